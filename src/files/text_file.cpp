#include "files/text_file.hpp"

#include "files/messages.hpp"
#include "util/fd.hpp"
#include "util/io.hpp"
#include "util/log.hpp"
#include "util/outside_file.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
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

// Writes `content` over the file open at `fd` and flushes it. Once the
// content is in place a failed flush changes nothing the answer could say:
// it is logged.
util::Expected<void> write_over(const std::string& target, int fd, const std::string& content) {
    if (util::retry_eintr([&] { return ::ftruncate(fd, 0); }) != 0) return os_error(errno);
    if (auto w = util::write_all(fd, content); !w) return std::move(w).take_error();
    if (util::retry_eintr([&] { return ::fsync(fd); }) != 0) util::log(msg::kLogFlushFailed, target, target, util::os_error_text(errno));
    return {};
}

// The existing file written in place: what a replacement could not keep
// (further hard links, an owner we cannot give away, attributes we cannot
// set) stays, and a folder we cannot write does not matter.
util::Expected<void> write_in_place(const std::string& target, const struct stat& seen, const std::string& content) {
    // O_NONBLOCK: should a FIFO have taken the name since, the open must not wait.
    util::Fd f(util::retry_eintr([&] { return ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY); }));
    if (!f) return os_error(errno);
    struct stat now {};
    if (::fstat(f.get(), &now) != 0) return os_error(errno);
    if (!S_ISREG(now.st_mode) || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) return util::err(msg::kNotRegular);
    return write_over(target, f.get(), content);
}

// Copies every extended attribute of `from` (ACLs included: they are
// attributes too) onto the open file `to`; false when one cannot be carried.
bool copy_attributes(const std::string& from, int to) {
    ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    if (size == 0) return true;
    std::string names(static_cast<size_t>(size), '\0');
    size = ::listxattr(from.c_str(), names.data(), names.size());
    if (size < 0) return false;
    names.resize(static_cast<size_t>(size));
    std::string value;
    for (size_t pos = 0; pos < names.size();) {
        const char* name = names.c_str() + pos;
        pos += std::strlen(name) + 1;
        const ssize_t n = ::getxattr(from.c_str(), name, nullptr, 0);
        if (n < 0) return false;
        value.resize(static_cast<size_t>(n));
        const ssize_t got = n == 0 ? 0 : ::getxattr(from.c_str(), name, value.data(), value.size());
        if (got < 0) return false;
        if (::fsetxattr(to, name, value.data(), static_cast<size_t>(got), 0) != 0) return false;
    }
    return true;
}

}  // namespace

util::Expected<void> flush_folder(const std::string& dir) {
    util::Fd d(util::retry_eintr([&] { return ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!d) return os_error(errno);
    // Some file systems cannot flush a folder; the rename stands either way.
    if (util::retry_eintr([&] { return ::fsync(d.get()); }) != 0 && errno != EINVAL) return os_error(errno);
    return {};
}

namespace {

util::Expected<void> write_atomically(const std::string& path, const std::string& content, FlushFolder flush) {
    VANTOREL_TRY(target, final_target(path));
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) return os_error(EISDIR);
    if (exists && !S_ISREG(old.st_mode)) return util::err(msg::kNotRegular);
    // A renamed replacement would split the links from each other.
    if (exists && old.st_nlink > 1) return write_in_place(target, old, content);

    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    TempFile tmp;
    tmp.path = dir + "." + name + ".tmp-XXXXXX";
    tmp.fd = ::mkostemp(tmp.path.data(), O_CLOEXEC);
    if (tmp.fd < 0) {
        const int e = errno;
        tmp.path.clear();
        // A folder we may not write in still holds a file we may write.
        if (exists && (e == EACCES || e == EPERM || e == EROFS)) return write_in_place(target, old, content);
        return os_error(e);
    }
    mode_t mode;
    if (exists) {
        mode = old.st_mode & 07777;
        // The owner first: changing it clears the set-id bits the mode then restores.
        struct stat made {};
        if (::fstat(tmp.fd, &made) != 0) return os_error(errno);
        if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) && ::fchown(tmp.fd, old.st_uid, old.st_gid) != 0)
            return write_in_place(target, old, content);
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(tmp.fd, mode) != 0) return os_error(errno);
    if (exists && !copy_attributes(target, tmp.fd)) return write_in_place(target, old, content);
    if (auto w = util::write_all(tmp.fd, content); !w) return std::move(w).take_error();
    if (util::retry_eintr([&] { return ::fsync(tmp.fd); }) != 0) return os_error(errno);
    const int fd = tmp.fd;
    tmp.fd = -1;
    if (::close(fd) != 0) return os_error(errno);
    if (::rename(tmp.path.c_str(), target.c_str()) != 0) return os_error(errno);
    tmp.keep = true;
    // The new content is in place: a failure now is no failed write.
    if (auto flushed = flush(dir); !flushed) util::log(msg::kLogFlushFailed, target, dir, flushed.error());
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
    return write_text_file(path, content, &flush_folder);
}

util::Expected<void> write_text_file(const std::string& path, const std::string& content, FlushFolder flush) {
    // A relative path would land in the program's own working folder, which
    // means nothing to the page.
    if (path.empty() || path.front() != '/') return util::err(fmt::format(fmt::runtime(msg::kWriteFailed), path, msg::kNotAbsolute));
    auto r = write_atomically(path, content, flush);
    if (!r) return util::err(fmt::format(fmt::runtime(msg::kWriteFailed), path, r.error()));
    return {};
}

}  // namespace vantorel::files
