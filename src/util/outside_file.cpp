/*
 * Opens regular files and folders under a chosen rule for links, and reads files whole up to a
 * cap. An open has two stages: the path is first found with O_PATH and its type checked, then that
 * same descriptor is reopened for reading through /proc and checked again. The link rule is
 * applied in one helper that both stages and the folder open share, and failures pass through one
 * function that turns errno into text. Since errno carries the cause between these helpers, it has
 * to be saved before any further system call.
 */
#include "util/outside_file.hpp"

#include "util/io.hpp"
#include "util/messages.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

namespace vantorel::util {

namespace {

// O_NONBLOCK: opening a FIFO does not wait for a writer, nor a device for
// its line; regular files read the same with it.
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr int kFolderFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY;
// Finds a file without opening it for reading or writing.
constexpr int kFindFlags = O_PATH | O_CLOEXEC;

Error os_error(int e) { return err(os_error_text(e)); }

// Answers false when the lookup itself fails. It can overwrite errno, so callers save theirs
// first.
bool is_link(int dirfd, const char* name) {
    struct stat st {};
    return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int open_beneath(int dirfd, const std::string& name, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    // The kernel refuses with EXDEV a step that leaves dirfd, and does not follow the magic links
    // found under /proc.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced the lookup; a few more tries settle it.
    for (int tries = 0; tries < 16; ++tries) {
        const long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == EINTR || errno == EAGAIN) continue;
        // ENOSYS means the kernel lacks openat2, and a system call filter may answer EPERM
        // instead. Both go to the stricter walk, which reports its own errno if the refusal was
        // real.
        if (errno == ENOSYS || errno == EPERM) return open_beneath_by_parts(dirfd, name, flags);
        return -1;
    }
    // The tries are used up, and errno still holds EAGAIN or EINTR from the last one.
    return -1;
}

int open_with(int dirfd, const std::string& name, int flags, Links links) {
    switch (links) {
    case Links::Follow:
        return retry_eintr([&] { return ::openat(dirfd, name.c_str(), flags); });
    case Links::NotLast:
        return retry_eintr([&] { return ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW); });
    case Links::Beneath:
        return open_beneath(dirfd, name, flags);
    }
    return -1;
}

Error open_error(int e, int dirfd, const std::string& name, Links links) {
    if (e == EXDEV && links == Links::Beneath) return err(msg::kLeavesFolder);
    // ELOOP also means too many links on the way, so the last component is looked at before the
    // file is called a link.
    if (e == ELOOP && links == Links::NotLast && is_link(dirfd, name.c_str())) return err(msg::kFileIsLink);
    return os_error(e);
}

}  // namespace

int open_beneath_by_parts(int dirfd, std::string_view name, int flags) {
    if (name.starts_with('/')) {
        errno = EXDEV;
        return -1;
    }
    std::vector<std::string> parts;
    // The bound includes name.size(), so an empty name or a trailing slash gives one last empty
    // part, which is dropped. "a//./b/" yields the parts a and b.
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        // Refused wherever it stands, even in "a/../b", which would stay inside.
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    // Names such as "" or "." mean the starting folder itself.
    if (parts.empty()) return retry_eintr([&] { return ::openat(dirfd, ".", flags); });
    Fd here;
    int at = dirfd;
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        // The caller's flags apply to the last part alone; the parts before it are opened as
        // folders, and O_NOFOLLOW holds at each step.
        const int f = last ? flags | O_NOFOLLOW : kFolderFlags | O_NOFOLLOW;
        const int fd = retry_eintr([&] { return ::openat(at, parts[i].c_str(), f); });
        if (fd < 0) {
            const int e = errno;
            // A link can fail with ELOOP, or with ENOTDIR when O_DIRECTORY is set, so the entry is
            // checked instead of the number. Any link is reported as a way out.
            errno = is_link(at, parts[i].c_str()) ? EXDEV : e;
            return -1;
        }
        if (last) return fd;
        // The walk owns the folders it opens, while dirfd remains the caller's to close.
        here.reset(fd);
        at = here.get();
    }
    return -1;  // not reached: the last part returns
}

std::string too_large_text(uint64_t max_bytes) {
    std::string size;
    // Decimal units are tried first: 50000000 gives "50 MB", 4194304 gives "4 MiB" and 1500 gives
    // "1500 bytes".
    if (max_bytes >= 1000000 && max_bytes % 1000000 == 0) size = fmt::format("{} MB", max_bytes / 1000000);
    else if (max_bytes >= (1u << 20) && max_bytes % (1u << 20) == 0) size = fmt::format("{} MiB", max_bytes >> 20);
    else size = fmt::format("{} bytes", max_bytes);
    // The pattern is parsed at run time, so the message may not ask for more than this one
    // argument.
    return fmt::format(fmt::runtime(msg::kFileTooLarge), size);
}

namespace {

Expected<void> check_regular(const struct stat& st) {
    // A folder gets the system's own text instead of the general "not a regular file".
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return err(msg::kNotRegularFile);
    return {};
}

// The file the path names, found without opening it for reading: opening a
// device can act on it (a tape rewinds, a line is taken) before its type
// is known.
int find_with(int dirfd, const std::string& name, Links links) {
    const int fd = open_with(dirfd, name, kFindFlags, links);
    if (fd < 0) return -1;
    Fd found(fd);
    struct stat st {};
    if (::fstat(found.get(), &st) != 0) return -1;
    // With O_PATH a last component that may not be a link is found as the
    // link itself instead of failing.
    if (S_ISLNK(st.st_mode)) {
        // These numbers are the ones open_error knows: EXDEV becomes the "leads out of its folder"
        // text and ELOOP the "symbolic link" text. Under Links::Beneath a link gets here through
        // the walk by parts, which adds O_NOFOLLOW.
        errno = links == Links::Beneath ? EXDEV : ELOOP;
        return -1;
    }
    // Ownership passes to the caller; the returns above let the Fd close it.
    return found.release();
}

}  // namespace

Expected<OutsideFile> OutsideFile::open_at(int dirfd, const std::string& name, Links links, int& os_err) {
    // Stays 0 when the file is refused for its type, so open_if_present cannot take that for a
    // missing file.
    os_err = 0;
    const int path_fd = find_with(dirfd, name, links);
    if (path_fd < 0) {
        os_err = errno;
        return open_error(os_err, dirfd, name, links);
    }
    const Fd found(path_fd);
    struct stat st {};
    if (::fstat(found.get(), &st) != 0) return os_error(errno);
    if (auto regular = check_regular(st); !regular) return std::move(regular).take_error();
    // Opened through the descriptor, it is the file looked at, even if the
    // path was changed meanwhile.
    const std::string self = fmt::format("/proc/self/fd/{}", found.get());
    // The /proc entry is itself a link, so it is opened without O_NOFOLLOW; the caller's link rule
    // was already applied when the file was found.
    int fd = retry_eintr([&] { return ::open(self.c_str(), kFileFlags); });
    if (fd < 0 && errno == ENOENT) fd = open_with(dirfd, name, kFileFlags, links);  // no /proc
    if (fd < 0) {
        os_err = errno;
        return open_error(os_err, dirfd, name, links);
    }
    Fd owned(fd);
    // The fallback goes by name and may reach another file than the one looked at, so type and
    // size are taken anew from the descriptor that will be read.
    if (::fstat(owned.get(), &st) != 0) return os_error(errno);
    if (auto regular = check_regular(st); !regular) return std::move(regular).take_error();
    return OutsideFile(std::move(owned), static_cast<uint64_t>(st.st_size));
}

Expected<OutsideFile> OutsideFile::open(int dirfd, const std::string& name, Links links) {
    int os_err = 0;
    return open_at(dirfd, name, links, os_err);
}

Expected<OutsideFile> OutsideFile::open(const std::filesystem::path& path, Links links) {
    return open(AT_FDCWD, path.string(), links);
}

Expected<std::optional<OutsideFile>> OutsideFile::open_if_present(const std::filesystem::path& path, Links links) {
    int os_err = 0;
    auto file = open_at(AT_FDCWD, path.string(), links, os_err);
    if (file) return std::optional<OutsideFile>(std::move(*file));
    // ENOENT also covers a missing folder on the way and, when links are followed, a link whose
    // target is gone.
    if (os_err == ENOENT) return std::optional<OutsideFile>{};
    return std::move(file).take_error();
}

Expected<std::string> OutsideFile::read_all(uint64_t max_bytes) {
    // Tested before the buffer is allocated, so a huge file costs no memory.
    if (size_ > max_bytes) return err(too_large_text(max_bytes));
    std::string out(static_cast<size_t>(size_), '\0');
    size_t got = 0;
    std::array<char, 4096> extra;
    for (;;) {
        // Into the buffer while it has room, then into a small one: a file
        // that grew since the open is still read to its end and capped.
        const bool room = got < out.size();
        const ssize_t n = retry_eintr([&] {
            // pread takes its offset from got and leaves the file position alone, so a second call
            // starts from the beginning again.
            return room ? ::pread(fd_.get(), out.data() + got, out.size() - got, static_cast<off_t>(got))
                        : ::pread(fd_.get(), extra.data(), extra.size(), static_cast<off_t>(got));
        });
        if (n < 0) return os_error(errno);
        if (n == 0) break;
        if (!room) {
            // With a size of 10 at the open and a cap of 12, growth to 11 adds one byte and
            // passes, while growth to 13 gives 10 + 3 and fails.
            if (got + static_cast<size_t>(n) > max_bytes) return err(too_large_text(max_bytes));
            out.append(extra.data(), static_cast<size_t>(n));
        }
        got += static_cast<size_t>(n);
    }
    // A file that shrank since the open leaves zero bytes at the end of the buffer, and they are
    // cut here.
    out.resize(got);
    return out;
}

Expected<std::string> read_outside_file(int dirfd, const std::string& name, uint64_t max_bytes, Links links) {
    VANTOREL_TRY(file, OutsideFile::open(dirfd, name, links));
    return file.read_all(max_bytes);
}

Expected<std::string> read_outside_file(const std::filesystem::path& path, uint64_t max_bytes, Links links) {
    return read_outside_file(AT_FDCWD, path.string(), max_bytes, links);
}

Expected<std::optional<std::string>> read_outside_file_if_present(const std::filesystem::path& path, uint64_t max_bytes,
                                                                  Links links) {
    VANTOREL_TRY(file, OutsideFile::open_if_present(path, links));
    if (!file) return std::optional<std::string>{};
    VANTOREL_TRY(text, file->read_all(max_bytes));
    return std::optional<std::string>(std::move(text));
}

Expected<Fd> open_outside_folder(int dirfd, const std::string& name, Links links) {
    // Needs no look beforehand: O_DIRECTORY makes the kernel refuse anything but a folder.
    const int fd = open_with(dirfd, name, kFolderFlags, links);
    if (fd < 0) return open_error(errno, dirfd, name, links);
    return Fd(fd);
}

}  // namespace vantorel::util
