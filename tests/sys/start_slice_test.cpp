#include "sys/start_slice.hpp"

#include "sys/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace vantorel::sys {
namespace {

SpawnOptions sleeper() {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    return o;
}

// What the kernel gives a thread that never asked for a slice.
std::optional<std::uint64_t> default_slice() {
    std::optional<std::uint64_t> seen;
    std::thread([&] { seen = StartSlice::slice_of(); }).join();
    return seen;
}

// Neither the child nor the thread that started it keeps the short slice
// of the start, which would make a long-lived child (a dev server, an
// agent) preempt the window as often as it could.
TEST(StartSlice, NoChildKeepsTheShortSliceOfItsStart) {
    const auto plain = default_slice();
    ASSERT_TRUE(plain) << "sched_getattr";
    struct Case {
        const char* thread;
        bool keeps_short;
    };
    for (const Case c : {Case{"a plain thread", false}, Case{"a thread that keeps a short slice", true}}) {
        std::optional<std::uint64_t> before, after, child;
        std::thread([&] {
            if (c.keeps_short) (void)keep_short_slice();
            before = StartSlice::slice_of();
            auto started = spawn(sleeper());
            ASSERT_TRUE(started) << started.error();
            after = StartSlice::slice_of();
            child = StartSlice::slice_of(started->pid());
            started->signal(SIGKILL);
            (void)started->wait();
        }).join();
        ASSERT_TRUE(before && after && child) << c.thread;
        EXPECT_EQ(*after, *before) << c.thread << ": the thread's own slice is back";
        EXPECT_EQ(*child, *plain) << c.thread << ": the child has the default slice";
        // Where the kernel has slices, the kept one is short.
        if (c.keeps_short && *plain != 0) {
            EXPECT_LT(*before, *plain);
        }
    }
}

}  // namespace
}  // namespace vantorel::sys
