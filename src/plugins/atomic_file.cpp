#include "plugins/atomic_file.hpp"

#include "util/fd.hpp"
#include "util/io.hpp"

#include "plugins/messages.hpp"
#include "util/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <vector>

namespace vantorel::plugins {

namespace {

util::Error os_error(int e) { return util::err(util::os_error_text(e)); }

// mkostemp's suffix: six of [A-Za-z0-9] after the target's name and a dot.
constexpr std::size_t kSuffix = 6;

bool temporary_of(std::string_view entry, std::string_view name) {
    if (entry.size() != name.size() + 1 + kSuffix || !entry.starts_with(name) || entry[name.size()] != '.')
        return false;
    for (char c : entry.substr(name.size() + 1))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    util::Fd dir(util::retry_eintr(
        [&] { return ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!dir) return 0;
    DIR* listing = ::fdopendir(::dup(dir.get()));
    if (!listing) return 0;
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(listing))
        if (temporary_of(e->d_name, name)) found.emplace_back(e->d_name);
    ::closedir(listing);
    std::size_t removed = 0;
    for (const auto& entry : found) {
        struct stat st {};
        if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlinkat(dir.get(), entry.c_str(), 0) == 0) ++removed;
    }
    if (removed > 0) util::log(msg::kStaleTemporariesRemoved, removed, target.string());
    return removed;
}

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
