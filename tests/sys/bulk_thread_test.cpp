#include "sys/bulk_thread.hpp"

#include "sys/process.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace vantorel::sys {
namespace {

int own_nice() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    return errno == 0 ? nice : -100;
}

SpawnOptions bulk_sleeper() {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    return o;
}

// A bulk thread gives way to its process's other threads only: the thread
// that made it and the others keep their priority, and it starts no child,
// which would inherit the lowered priority and could never raise it again
// (an unprivileged process cannot): a dev server or an agent started there
// would run behind every other program for good.
TEST(BulkThread, OnlyTheMarkedThreadGivesWayAndItStartsNoChild) {
    const int before = own_nice();
    ASSERT_NE(before, -100);
    int nice = -100;
    bool marked = false, told = false;
    util::Expected<Child> started = util::err("not tried");
    std::thread([&] {
        marked = run_as_bulk();
        told = is_bulk_thread();
        nice = own_nice();
        started = spawn(bulk_sleeper());
    }).join();
    ASSERT_TRUE(marked) << "the kernel refused a lower priority";
    EXPECT_TRUE(told);
    EXPECT_GT(nice, before);
    ASSERT_FALSE(started) << "a child started from a bulk thread";
    EXPECT_EQ(started.error(), os_error_text(EPERM));

    EXPECT_EQ(own_nice(), before) << "the thread that made it";
    EXPECT_FALSE(is_bulk_thread());
    auto here = spawn(bulk_sleeper());
    ASSERT_TRUE(here) << here.error();
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(here->pid())), before) << "a child of another thread";
    here->signal(SIGKILL);
    (void)here->wait();
}

}  // namespace
}  // namespace vantorel::sys
