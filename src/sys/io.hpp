#pragma once
// The few system-call habits every layer over the kernel shares: retrying
// interrupted calls, writing a buffer out whole, waking and waiting on a
// descriptor against a deadline.
#include "util/expected.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantorel::sys {

// Calls `fn` again for as long as it fails with EINTR. `fn` fails as system
// calls do: a negative result with errno set; errno is kept for the caller.
template <class F>
auto retry_eintr(F&& fn) {
    for (;;) {
        auto r = fn();
        if (!(r < 0 && errno == EINTR)) return r;
    }
}

// Writes all of `bytes`, through short and interrupted writes. The error is
// the system's text ("Broken pipe (os error 32)").
util::Expected<void> write_all(int fd, std::string_view bytes);

// Adds one to an eventfd, so whoever polls it wakes.
void post_eventfd(int fd);
// Empties a non-blocking eventfd.
void clear_eventfd(int fd);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;
// nullopt (no deadline) for nullopt, else `limit` from now.
Deadline deadline_after(std::optional<std::chrono::milliseconds> limit);
// Milliseconds left until `deadline` for poll(): -1 without one, never below 0.
int poll_timeout(const Deadline& deadline);

// poll() until a descriptor is ready or the deadline passes; an interrupted
// poll goes on with the time that is left. >0: ready, 0: the time ran out,
// -1: error in errno.
int poll_until(pollfd* fds, nfds_t count, const Deadline& deadline);
// The same for one descriptor becoming readable.
int wait_readable(int fd, const Deadline& deadline);

}  // namespace vantorel::sys
