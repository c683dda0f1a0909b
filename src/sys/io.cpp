/*
 * Wakes and waits on descriptors. A limit becomes a fixed point on the steady clock first, so each
 * retry in poll_until works out the time left anew instead of starting the full limit over.
 */
#include "sys/io.hpp"

#include "sys/process.hpp"

#include <unistd.h>

#include <algorithm>

namespace vantorel::sys {

void post_eventfd(int fd) {
    // An eventfd takes writes of eight bytes, hence the 64-bit value.
    const uint64_t one = 1;
    (void)write_all(fd, std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
}

void clear_eventfd(int fd) {
    uint64_t count = 0;
    (void)retry_eintr([&] { return ::read(fd, &count, sizeof count); });
}

Deadline deadline_after(std::optional<std::chrono::milliseconds> limit) {
    if (!limit) return std::nullopt;
    return std::chrono::steady_clock::now() + *limit;
}

int poll_timeout(const Deadline& deadline) {
    if (!deadline) return -1;
    // Rounded up: with 0.4 ms left poll gets 1, not a 0 that would return at once.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

int poll_until(pollfd* fds, nfds_t count, const Deadline& deadline) {
    return retry_eintr([&] { return ::poll(fds, count, poll_timeout(deadline)); });
}

int wait_readable(int fd, const Deadline& deadline) {
    pollfd p{fd, POLLIN, 0};
    return poll_until(&p, 1, deadline);
}

}  // namespace vantorel::sys
