#include "sys/bulk_thread.hpp"

#include "sys/process.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <csignal>
#include <thread>

namespace vantorel::sys {
namespace {

// A bulk thread gives way to its process's other threads only: the thread
// that made it, the threads it did not make and what it starts keep the
// normal policy. A child that inherited the bulk policy could never leave
// it (an unprivileged process cannot), so a dev server or an agent started
// from a bulk thread would run behind every other program for good.
TEST(BulkThread, OnlyTheMarkedThreadGivesWay) {
    const int before = ::sched_getscheduler(0);
    ASSERT_EQ(before, SCHED_OTHER);
    int own = -1, child = -1;
    bool marked = false, told = false;
    std::thread([&] {
        marked = run_as_bulk();
        told = is_bulk_thread();
        own = ::sched_getscheduler(0);
        SpawnOptions o;
        o.program = "/bin/sleep";
        o.args = {"30"};
        auto started = spawn(o);
        if (!started) {
            // Refused by the kernel: never started with the bulk policy.
            EXPECT_EQ(started.error(), os_error_text(EPERM));
            return;
        }
        child = ::sched_getscheduler(started->pid());
        started->signal(SIGKILL);
        (void)started->wait();
    }).join();
    ASSERT_TRUE(marked) << "the kernel refused SCHED_IDLE";
    EXPECT_TRUE(told);
    EXPECT_EQ(own, SCHED_IDLE);
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER) << "the thread that made it";
    EXPECT_FALSE(is_bulk_thread());
    if (child != -1) {
        EXPECT_EQ(child, SCHED_OTHER) << "a child started from a bulk thread";
    }
}

}  // namespace
}  // namespace vantorel::sys
