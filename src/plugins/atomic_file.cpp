#include "plugins/atomic_file.hpp"

#include "util/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantorel::plugins {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

util::Error os_error(int e) { return util::err(util::os_error_text(e)); }

}  // namespace

util::Expected<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
    std::string tmp = target.string() + ".XXXXXX";
    Fd file;
    file.fd = util::retry_eintr([&] { return ::mkostemp(tmp.data(), O_CLOEXEC); });
    if (file.fd < 0) return os_error(errno);
    bool keep = false;
    struct Unlink {
        const std::string& path;
        bool& keep;
        ~Unlink() {
            if (!keep) ::unlink(path.c_str());
        }
    } unlink_guard{tmp, keep};
    if (::fchmod(file.fd, mode) != 0) return os_error(errno);
    if (auto w = util::write_all(file.fd, bytes); !w) return w;
    if (util::retry_eintr([&] { return ::fsync(file.fd); }) != 0) return os_error(errno);
    if (::close(std::exchange(file.fd, -1)) != 0) return os_error(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return os_error(errno);
    keep = true;
    Fd dir;
    dir.fd = util::retry_eintr([&] { return ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dir.fd >= 0) (void)util::retry_eintr([&] { return ::fsync(dir.fd); });
    return {};
}

util::Expected<std::string> read_file_capped(const std::filesystem::path& path, size_t cap) {
    Fd file;
    file.fd = util::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (file.fd < 0) return os_error(errno);
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        auto n = util::retry_eintr([&] { return ::read(file.fd, buf, sizeof buf); });
        if (n < 0) return os_error(errno);
        if (n == 0) break;
        if (out.size() + static_cast<size_t>(n) > cap) return util::err("file too large");
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace vantorel::plugins
