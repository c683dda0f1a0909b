/*
 * Keeps one process per data folder and lets a later start reach it. claim_instance takes a write
 * lock on instance.lock and only then opens the instance.sock listener; when another process has
 * the lock, the result carries that holder's pid instead. The later start can then call
 * ask_to_come_forward, which sends one line and waits for bytes or the end of the connection. On
 * the running side forward_request_id parses that line and answer_forward_request replies. The
 * lock must come first, since the socket's path is cleared and bound again without asking whether
 * someone listens there.
 */
#include "program/instance.hpp"

#include "util/io.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>  // renameat2
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vantorel::program {

namespace {

// Written by ask_to_come_forward and matched by forward_request_id, so a change here alters both
// ends, also between a running and a later start.
constexpr std::string_view kRequestWord = "forward";
// The asking side does not compare this text: whatever bytes arrive count as the answer.
constexpr std::string_view kAnswer = "forwarded\n";
// Applied when sending and again when parsing. The longest request is 7 + 1 + 256 + 1 = 265 bytes,
// within kMaxForwardRequest.
constexpr std::size_t kMaxId = 256;

// The error number comes in by value, so the calls made while formatting cannot change it first.
util::Error failed(std::string_view what, const std::filesystem::path& path, int e) {
    return util::err(fmt::format("{} {}: {}", what, path.string(), util::os_error_text(e)));
}

// Gives nullopt for a path that does not fit with its closing zero byte, since a shortened one
// would name another socket. With the 108 bytes Linux has in sun_path, 107 characters still fit.
std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof(addr.sun_path)) return std::nullopt;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

// The link case can match only a mode taken with lstat, which both callers use; stat would
// describe the link's target.
const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a link";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

// Moves what stands at `path` to a free name beside it; it may be the
// user's, so nothing is removed.
util::Expected<void> move_aside(const std::filesystem::path& path, const struct stat& st) {
    for (int n = 1; n <= 100; ++n) {
        auto aside = path;
        aside += fmt::format(".moved-aside-{}", n);
        // RENAME_NOREPLACE makes the check for a free name and the move one step, so an earlier
        // leftover is not overwritten. With names 1 and 2 taken, EEXIST twice leads to
        // .moved-aside-3.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            util::log("[vantorel] start-up: {} was {}, which no lock can be taken on: moved aside to {}", path.string(),
                      kind_of(st.st_mode), aside.string());
            return {};
        }
        if (errno == ENOENT) return {};  // another start moved it first
        if (errno != EEXIST)
            return util::err(fmt::format("{} is {} and could not be moved aside: {}", path.string(),
                                         kind_of(st.st_mode), util::os_error_text(errno)));
    }
    return util::err(fmt::format("{} is {} and every name beside it to move it to is taken", path.string(),
                                 kind_of(st.st_mode)));
}

util::Expected<util::Fd> listen_for_requests(const std::filesystem::path& path) {
    auto addr = address_of(path);
    if (!addr) return util::err(fmt::format("the path {} is too long for a socket", path.string()));
    // Only a holder of the lock gets here: a socket at the path is an ended
    // instance's; anything else is moved aside.
    if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        if (auto moved = move_aside(path, st); !moved) return std::move(moved).take_error();
    }
    // bind fails on a path that exists, even when no process listens there any more. ENOENT is the
    // usual case on a first start or after the move above.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed("Failed to remove", path, errno);
    util::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return failed("Failed to make a socket for", path, errno);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
        return failed("Failed to bind", path, errno);
    // A connect can succeed while the request still waits in this backlog, before any accept. That
    // is why the asking side waits for an answer and does not take the connection as one.
    if (::listen(fd.get(), 8) != 0) return failed("Failed to listen on", path, errno);
    return fd;
}

// The home is ours: the lock held, later starts listened for.
util::Expected<InstanceCheck> claimed(const std::filesystem::path& dir, util::Fd lock) {
    InstanceClaim claim;
    claim.lock = std::move(lock);
    if (auto requests = listen_for_requests(dir / "instance.sock"))
        claim.requests = std::move(*requests);
    else
        util::log("[vantorel] start-up: a later start cannot bring this window forward: {}", requests.error());
    return InstanceCheck(std::move(claim));
}

}  // namespace

util::Expected<InstanceCheck> claim_instance(const std::filesystem::path& dir) {
    if (auto made = util::ensure_private_dir(dir); !made) return std::move(made).take_error();
    const auto file = dir / "instance.lock";
    // Once for what stands at the path, once for a start that raced us.
    for (int attempt = 0;; ++attempt) {
        // A write lock needs a descriptor open for writing, hence O_RDWR. O_NOFOLLOW makes a link
        // at the path fail to open, so the lock is not taken on its target.
        util::Fd lock(util::retry_eintr(
            [&] { return ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600); }));
        // Kept now because the lstat below may overwrite errno.
        const int open_error = lock ? 0 : errno;
        struct stat st {};
        if (lock && ::fstat(lock.get(), &st) != 0) return failed("Failed to read", file, errno);
        if (!lock || !S_ISREG(st.st_mode)) {
            struct stat at {};
            const bool there = ::lstat(file.c_str(), &at) == 0;
            // Attempts 0 and 1 may move the obstacle and go round; attempt 2 gives up. A regular
            // file that would not open, for instance for lack of permission, is left in place and
            // its error returned.
            if (attempt >= 2 || !there || S_ISREG(at.st_mode)) {
                if (open_error != 0) return failed("Failed to open", file, open_error);
                return util::err(fmt::format("Failed to open {}: not a regular file", file.string()));
            }
            lock.reset();
            if (auto moved = move_aside(file, at); !moved) return std::move(moved).take_error();
            continue;
        }
        // Zero start and length cover the whole file, however it grows. The lock belongs to the
        // process: closing any descriptor of this file in it drops the lock, so no other code here
        // may open and close instance.lock.
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (util::retry_eintr([&] { return ::fcntl(lock.get(), F_SETLK, &whole); }) != 0) {
            // POSIX allows either number for a lock held elsewhere; other errors are real
            // failures.
            if (errno != EACCES && errno != EAGAIN) return failed("Failed to lock", file, errno);
            struct flock held {};
            held.l_type = F_WRLCK;
            held.l_whence = SEEK_SET;
            OtherInstance other;
            // The kernel overwrites `held` with the lock in the way. If the holder let go since
            // the failed attempt, the type is F_UNLCK and the pid stays 0.
            if (::fcntl(lock.get(), F_GETLK, &held) == 0 && held.l_type != F_UNLCK) other.pid = held.l_pid;
            return InstanceCheck(other);
        }
        // A lock on a file no longer at the path guards nothing: a start
        // that moved it aside meanwhile claims the new one.
        struct stat now {};
        // Device and inode together identify the file. If inode 10 was locked but the path now
        // names inode 12, the loop closes this descriptor, and its lock with it, and starts over.
        if (::stat(file.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            if (attempt >= 2) return util::err(fmt::format("Failed to lock {}: it was replaced while it was locked", file.string()));
            continue;
        }
        return claimed(dir, std::move(lock));
    }
}


util::Expected<void> ask_to_come_forward(const std::filesystem::path& dir, std::string_view startup_id,
                                         std::chrono::milliseconds answer_within) {
    const auto path = dir / "instance.sock";
    auto addr = address_of(path);
    if (!addr) return util::err(fmt::format("the path {} is too long for a socket", path.string()));
    util::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return failed("Failed to make a socket for", path, errno);
    if (util::retry_eintr([&] { return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)); }) != 0)
        return failed("Failed to connect to", path, errno);
    // An empty id still leaves the space, giving "forward \n", which the parser reads as a request
    // without an id.
    std::string request = fmt::format("{} {}\n", kRequestWord, startup_id.substr(0, kMaxId));
    // A fresh socket's buffer takes the one short line whole.
    const ssize_t sent = util::retry_eintr(
        [&] { return ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL); });
    // MSG_NOSIGNAL makes a closed peer show up here as EPIPE instead of raising SIGPIPE.
    if (sent < 0) return failed("Failed to write to", path, errno);
    if (static_cast<std::size_t>(sent) != request.size())
        return util::err(fmt::format("Failed to write to {}: the request was cut short", path.string()));
    // The answer, or the end of the connection from an instance that reads
    // requests but does not answer them: either way it took the request.
    const auto until = std::chrono::steady_clock::now() + answer_within;
    // The time left is worked out afresh from a fixed end, so a wake-up without data does not
    // restart the limit: after 1200 of 5000 ms the next poll gets 3800. Once nothing is left, r is
    // 0 without a poll.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        const int r = left.count() > 0 ? util::retry_eintr([&] { return ::poll(&p, 1, static_cast<int>(left.count())); }) : 0;
        if (r < 0) return failed("Failed to read from", path, errno);
        if (r == 0)
            return util::err(fmt::format("it took the request on {} but did not answer within {} s: it may be stopped "
                                         "or hung",
                                         path.string(), answer_within.count() / 1000.0));
        char buf[64];
        const ssize_t n = util::retry_eintr([&] { return ::read(fd.get(), buf, sizeof(buf)); });
        // Readiness is only a hint; with nothing to read yet, wait again for what time remains.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return failed("Failed to read from", path, errno);
        return {};
    }
}

// The result is dropped because the asker may have gone already. The descriptor stays open and
// remains the caller's to close.
void answer_forward_request(int fd) {
    (void)util::retry_eintr([&] { return ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
}

// The first variable that is set and not empty wins, in the order listed.
std::string own_startup_id() {
    for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"})
        if (const char* v = std::getenv(name); v && v[0] != '\0') return v;
    return {};
}

// "forward abc\n" gives "abc" and "forward\n" gives an empty id, while "forwarded\n" gives nullopt
// because an 'e' follows the word.
std::optional<std::string> forward_request_id(std::string_view received) {
    if (!received.starts_with(kRequestWord)) return std::nullopt;
    received.remove_prefix(kRequestWord.size());
    if (!received.empty() && received.front() != ' ' && received.front() != '\n') return std::nullopt;
    if (!received.empty() && received.front() == ' ') received.remove_prefix(1);
    std::string id;
    // Without a newline find returns npos and substr takes all the rest, so an unterminated line
    // is read too.
    for (char c : received.substr(0, received.find('\n'))) {
        if (id.size() == kMaxId) break;
        // Keeps printable ASCII other than the space: "a b" becomes "ab". Dropped bytes do not
        // count towards kMaxId.
        if (c > ' ' && c < 0x7f) id.push_back(c);
    }
    return id;
}

}  // namespace vantorel::program
