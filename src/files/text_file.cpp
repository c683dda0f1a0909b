#include "files/text_file.hpp"

#include "files/messages.hpp"
#include "util/io.hpp"
#include "util/outside_file.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <fmt/format.h>

namespace vantorel::files {

namespace {

util::Error os_error(int e) { return util::err(util::os_error_text(e)); }

// A temporary file that is removed unless it was renamed into place.
struct TempFile {
    std::string path;
    int fd = -1;
    bool keep = false;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

// The path a write lands on: a symbolic link is followed to its final
// target (which need not exist yet), so the link itself stays.
util::Expected<std::string> final_target(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::array<char, PATH_MAX> buf;
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return os_error(errno);
        std::string target(buf.data(), static_cast<size_t>(n));
        if (target.empty() || target[0] != '/') {
            const size_t slash = path.rfind('/');
            target = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
        }
        path = std::move(target);
    }
    return util::err(msg::kTooManyLinks);
}

util::Expected<void> write_atomically(const std::string& path, const std::string& content) {
    VANTOREL_TRY(target, final_target(path));
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) return os_error(EISDIR);
    if (exists && !S_ISREG(old.st_mode)) return util::err(msg::kNotRegular);

    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    TempFile tmp;
    tmp.path = dir + "." + name + ".tmp-XXXXXX";
    tmp.fd = ::mkostemp(tmp.path.data(), O_CLOEXEC);
    if (tmp.fd < 0) {
        const int e = errno;
        tmp.path.clear();
        return os_error(e);
    }
    mode_t mode;
    if (exists) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(tmp.fd, mode) != 0) return os_error(errno);
    if (auto w = util::write_all(tmp.fd, content); !w) return std::move(w).take_error();
    if (util::retry_eintr([&] { return ::fsync(tmp.fd); }) != 0) return os_error(errno);
    const int fd = tmp.fd;
    tmp.fd = -1;
    if (::close(fd) != 0) return os_error(errno);
    if (::rename(tmp.path.c_str(), target.c_str()) != 0) return os_error(errno);
    tmp.keep = true;
    return {};
}

}  // namespace

util::Expected<std::string> read_text_file(const std::string& path, uint64_t max_bytes) {
    auto r = util::read_outside_file(path, max_bytes);
    if (!r) return util::err(fmt::format(fmt::runtime(msg::kReadFailed), path, r.error()));
    if (!util::is_valid_utf8(*r)) return util::err(fmt::format(fmt::runtime(msg::kReadFailed), path, msg::kNotUtf8));
    return r;
}

util::Expected<void> write_text_file(const std::string& path, const std::string& content) {
    auto r = write_atomically(path, content);
    if (!r) return util::err(fmt::format(fmt::runtime(msg::kWriteFailed), path, r.error()));
    return {};
}

}  // namespace vantorel::files
