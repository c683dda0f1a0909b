/*
 * Wraps the system calls for error texts, waiting and writing, with interrupted calls repeated
 * through `retry_eintr`.
 */
#include "util/io.hpp"

#include <fmt/format.h>

#include <cstring>

#include <poll.h>
#include <unistd.h>

#include <cstdint>

namespace vantorel::util {

std::string os_error_text(int err) {
    char buf[256];
    // The GNU form may return a text of its own and leave `buf` untouched, so only the result is
    // used.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

int wait_beside_wake(int wake, int fd, short events, int timeout_ms) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
    if (retry_eintr([&] { return ::poll(fds, 2, timeout_ms); }) < 0) return -1;
    // Unless the count is read away, the next poll would return at once.
    if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)retry_eintr([&] { return ::read(wake, &count, sizeof count); });
    }
    // This is 0 after a timeout or when only `wake` fired.
    return fds[1].revents;
}

Expected<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (n < 0) return err(os_error_text(errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace vantorel::util
