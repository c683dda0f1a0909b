/*
 * Checks the I/O helpers for retrying interrupted calls, writing a whole buffer and waiting under
 * a deadline. The first test scripts its failures through a lambda that sets errno. The other two
 * use real pipes and a second thread, which drains the pipe in one and sends signals in the other.
 */
#include "sys/io.hpp"

#include "sys/fd.hpp"
#include "sys/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace vantorel::sys {
namespace {

using namespace std::chrono_literals;

TEST(ProcessIo, RetryEintrRepeatsOnlyInterruptedCalls) {
    struct Case {
        std::vector<int> errors;  // errno of each failing call before the last
        int result;               // what the last call returns
        int calls;
    };
    // With {EINTR, EBADF} the first failure is retried and the second ends the loop: two calls,
    // result -1, errno EBADF.
    const Case cases[] = {
        {{}, 7, 1},
        {{EINTR, EINTR}, 7, 3},
        {{EAGAIN}, -1, 1},
        {{EINTR, EBADF}, -1, 2},
    };
    for (const auto& c : cases) {
        int calls = 0;
        const int r = retry_eintr([&] {
            const size_t i = static_cast<size_t>(calls++);
            if (i < c.errors.size()) {
                errno = c.errors[i];
                return -1;
            }
            return c.result;
        });
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(r, c.result);
        if (r < 0) {
            EXPECT_EQ(errno, c.errors.back()) << "errno is kept";
        }
    }
}

TEST(ProcessIo, WriteAllWritesPastAFullPipeOrTellsTheError) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Fd read_end(p[0]), write_end(p[1]);
    const std::string data(1 << 20, 'v');  // far more than a pipe holds
    std::string got;
    // Must run alongside the write: the pipe blocks once full, so without a reader the write would
    // never finish.
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            const ssize_t n = retry_eintr([&] { return ::read(read_end.get(), buf, sizeof buf); });
            if (n <= 0) return;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    const auto written = write_all(write_end.get(), data);
    // Closing the last write end gives the reader its end of file; otherwise the join would hang.
    write_end.reset();
    reader.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(got, data);

    const auto refused = write_all(read_end.get(), "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Bad file descriptor (os error 9)");
}

void on_usr1(int) {}

TEST(ProcessIo, PollUntilKeepsItsDeadlineThroughInterrupts) {
    struct sigaction act {}, old{};
    act.sa_handler = on_usr1;  // no SA_RESTART: every signal interrupts poll
    ASSERT_EQ(::sigaction(SIGUSR1, &act, &old), 0);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Fd read_end(p[0]), write_end(p[1]);

    // Signals are aimed at this thread, since one sent to the process could land on the
    // interrupter instead of the poll.
    const pthread_t self = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done) {
            ::pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    // About 20 signals arrive during this wait.
    const int quiet = wait_readable(read_end.get(), deadline_after(400ms));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
    const int ready = wait_readable(read_end.get(), deadline_after(10s));
    // The sender is stopped before the old action returns, as a late SIGUSR1 could then kill the
    // process.
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &old, nullptr);

    EXPECT_EQ(quiet, 0) << "timed out, not failed with EINTR";
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 30s) << "an interrupt does not restart the full wait";
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(poll_timeout(std::nullopt), -1);
    // A passed deadline gives 0, because poll takes a negative timeout as endless.
    EXPECT_EQ(poll_timeout(deadline_after(-5ms)), 0);
}

}  // namespace
}  // namespace vantorel::sys
