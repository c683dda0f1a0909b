#include "plugins/atomic_file.hpp"

#include "util/fd.hpp"
#include "util/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantorel::plugins {

namespace {

util::Error os_error(int e) { return util::err(util::os_error_text(e)); }

}  // namespace

util::Expected<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
    std::string tmp = target.string() + ".XXXXXX";
    util::Fd file(util::retry_eintr([&] { return ::mkostemp(tmp.data(), O_CLOEXEC); }));
    if (!file) return os_error(errno);
    bool keep = false;
    struct Unlink {
        const std::string& path;
        bool& keep;
        ~Unlink() {
            if (!keep) ::unlink(path.c_str());
        }
    } unlink_guard{tmp, keep};
    if (::fchmod(file.get(), mode) != 0) return os_error(errno);
    if (auto w = util::write_all(file.get(), bytes); !w) return w;
    if (util::retry_eintr([&] { return ::fsync(file.get()); }) != 0) return os_error(errno);
    if (::close(file.release()) != 0) return os_error(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return os_error(errno);
    keep = true;
    util::Fd dir(util::retry_eintr([&] { return ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (dir) (void)util::retry_eintr([&] { return ::fsync(dir.get()); });
    return {};
}

}  // namespace vantorel::plugins
