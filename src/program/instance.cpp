#include "program/instance.hpp"

#include "util/io.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vantorel::program {

namespace {

constexpr std::string_view kRequestWord = "forward";
constexpr std::size_t kMaxId = 256;

util::Error failed(std::string_view what, const std::filesystem::path& path, int e) {
    return util::err(fmt::format("{} {}: {}", what, path.string(), util::os_error_text(e)));
}

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof(addr.sun_path)) return std::nullopt;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

util::Expected<util::Fd> listen_for_requests(const std::filesystem::path& path) {
    auto addr = address_of(path);
    if (!addr) return util::err(fmt::format("the path {} is too long for a socket", path.string()));
    // Only a holder of the lock gets here: what is at the path is an ended instance's.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed("Failed to remove", path, errno);
    util::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return failed("Failed to make a socket for", path, errno);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
        return failed("Failed to bind", path, errno);
    if (::listen(fd.get(), 8) != 0) return failed("Failed to listen on", path, errno);
    return fd;
}

}  // namespace

util::Expected<InstanceCheck> claim_instance(const std::filesystem::path& dir) {
    if (auto made = util::ensure_private_dir(dir); !made) return std::move(made).take_error();
    const auto file = dir / "instance.lock";
    util::Fd lock(util::retry_eintr(
        [&] { return ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600); }));
    if (!lock) return failed("Failed to open", file, errno);
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0) return failed("Failed to read", file, errno);
    if (!S_ISREG(st.st_mode)) return util::err(fmt::format("Failed to open {}: not a regular file", file.string()));

    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (util::retry_eintr([&] { return ::fcntl(lock.get(), F_SETLK, &whole); }) != 0) {
        if (errno != EACCES && errno != EAGAIN) return failed("Failed to lock", file, errno);
        struct flock held {};
        held.l_type = F_WRLCK;
        held.l_whence = SEEK_SET;
        OtherInstance other;
        if (::fcntl(lock.get(), F_GETLK, &held) == 0 && held.l_type != F_UNLCK) other.pid = held.l_pid;
        return InstanceCheck(other);
    }
    InstanceClaim claim;
    claim.lock = std::move(lock);
    if (auto requests = listen_for_requests(dir / "instance.sock"))
        claim.requests = std::move(*requests);
    else
        util::log("[vantorel] start-up: a later start cannot bring this window forward: {}", requests.error());
    return InstanceCheck(std::move(claim));
}

util::Expected<void> ask_to_come_forward(const std::filesystem::path& dir, std::string_view startup_id) {
    const auto path = dir / "instance.sock";
    auto addr = address_of(path);
    if (!addr) return util::err(fmt::format("the path {} is too long for a socket", path.string()));
    util::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return failed("Failed to make a socket for", path, errno);
    if (util::retry_eintr([&] { return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)); }) != 0)
        return failed("Failed to connect to", path, errno);
    std::string request = fmt::format("{} {}\n", kRequestWord, startup_id.substr(0, kMaxId));
    // A fresh socket's buffer takes the one short line whole.
    const ssize_t sent = util::retry_eintr(
        [&] { return ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL); });
    if (sent < 0) return failed("Failed to write to", path, errno);
    if (static_cast<std::size_t>(sent) != request.size())
        return util::err(fmt::format("Failed to write to {}: the request was cut short", path.string()));
    return {};
}

std::string own_startup_id() {
    for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"})
        if (const char* v = std::getenv(name); v && v[0] != '\0') return v;
    return {};
}

std::optional<std::string> forward_request_id(std::string_view received) {
    if (!received.starts_with(kRequestWord)) return std::nullopt;
    received.remove_prefix(kRequestWord.size());
    if (!received.empty() && received.front() != ' ' && received.front() != '\n') return std::nullopt;
    if (!received.empty() && received.front() == ' ') received.remove_prefix(1);
    std::string id;
    for (char c : received.substr(0, received.find('\n'))) {
        if (id.size() == kMaxId) break;
        if (c > ' ' && c < 0x7f) id.push_back(c);
    }
    return id;
}

}  // namespace vantorel::program
