#pragma once
// Retrying interrupted system calls and writing a buffer out whole: the one
// place every layer takes these from.
#include "util/expected.hpp"

#include <cerrno>
#include <string>
#include <string_view>

namespace vantorel::util {

// Calls `fn` again for as long as it fails with EINTR. `fn` fails as system
// calls do: a negative result with errno set; errno is kept for the caller.
template <class F>
auto retry_eintr(F&& fn) {
    for (;;) {
        auto r = fn();
        if (!(r < 0 && errno == EINTR)) return r;
    }
}

// Waits up to `timeout_ms` (-1: no limit) for `events` on `fd` (none when
// it is negative) or a count on the eventfd `wake`, which is then read
// empty. Answers what came on `fd`, or -1 when the wait failed.
int wait_beside_wake(int wake, int fd, short events, int timeout_ms);

// "No such file or directory (os error 2)": how a system error is told.
std::string os_error_text(int err);

// Writes all of `bytes`, through short and interrupted writes. The error is
// the system's text ("Broken pipe (os error 32)").
Expected<void> write_all(int fd, std::string_view bytes);

}  // namespace vantorel::util
