#pragma once
// Waking and waiting on a descriptor against a deadline. Retrying and
// writing out whole come from util/io.hpp.
#include "util/expected.hpp"
#include "util/io.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantorel::sys {

using util::retry_eintr;
using util::write_all;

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
