/*
 * Two locks that own the value they guard are checked here: one that breaks when its holder leaves
 * by an exception, and one that coroutines await. In both, the value is reached through a guard,
 * and destroying the guard gives the lock up. The blocking lock can also answer with an error, so
 * its result is unwrapped once more than the awaited one. The handover test drives its event loop
 * by hand, so its steps must stay in order: park the waiter, release, then run.
 */
#include "util/locks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>

namespace vantorel::util {
namespace {

namespace asio = boost::asio;

TEST(PoisonMutex, HolderThatThrowsBreaksTheLock) {
    PoisonMutex<int> m(1);
    {
        auto g = m.lock();
        ASSERT_TRUE(g);
        **g = 2;
    }
    EXPECT_FALSE(m.is_poisoned());
    try {
        auto g = m.lock();
        // Unwinding destroys the guard while the exception is in flight, and that marks the lock.
        // The guard must therefore live inside the try block.
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.is_poisoned());
    auto again = m.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
    // Two layers answer here: an empty outer value would mean the lock is held, while a failed
    // inner one means it is poisoned.
    auto tried = m.try_lock();
    ASSERT_TRUE(tried.has_value());
    EXPECT_FALSE(*tried);
}

TEST(PoisonMutex, TryLockDoesNotWaitWhileHeld) {
    PoisonMutex<int> m;
    auto g = m.lock();
    ASSERT_TRUE(g);
    // Asking from a second thread tests contention, not relocking by the owner. The get() waits
    // for the answer while g still holds the lock.
    auto tried = std::async(std::launch::async, [&] { return m.try_lock().has_value(); }).get();
    EXPECT_FALSE(tried);
}

TEST(AsyncMutex, CoroutinesTakeTurnsWithoutBlockingThreads) {
    asio::thread_pool pool(4);
    AsyncMutex<std::vector<int>> m;
    std::atomic<int> inside{0}, max_inside{0}, done{0};
    constexpr int kTasks = 50;
    for (int i = 0; i < kTasks; ++i) {
        asio::co_spawn(pool, [&, i]() -> asio::awaitable<void> {
            auto g = co_await m.lock();
            int now = ++inside;
            int prev = max_inside.load();
            // A failed exchange reloads prev, so the loop ends once the stored maximum is at least
            // now.
            while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {}
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(200));
            co_await t.async_wait(asio::use_awaitable);  // suspended while holding
            g->push_back(i);
            --inside;
            ++done;
        }, asio::detached);
    }
    // Joining waits for the detached tasks, which refer to locals of this test, so the counters
    // are read only after it.
    pool.join();
    EXPECT_EQ(done.load(), kTasks);
    EXPECT_EQ(max_inside.load(), 1);
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_EQ((*g)->size(), static_cast<size_t>(kTasks));
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfter) {
    AsyncMutex<int> m;
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE(m.try_lock());
    g.reset();
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, ReleaseHandsTheLockToAWaiter) {
    // One thread, driven by hand: poll() runs the task until it parks on
    // the lock, so the waiter is known to be queued before the release.
    asio::io_context ctx;
    AsyncMutex<int> m;
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    std::optional<int> seen;
    bool still_locked_inside = false;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        seen = *g;
        // The coroutine's own guard is still alive here, so a second attempt has to fail.
        still_locked_inside = !m.try_lock().has_value();
    }, asio::detached);
    ctx.poll();
    ASSERT_FALSE(seen) << "the waiter ran while the lock was held";

    **held = 7;
    held.reset();
    // Handed over, not set free: nobody can take it before the waiter runs.
    EXPECT_FALSE(m.try_lock().has_value());
    ctx.run();
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, 7);
    EXPECT_TRUE(still_locked_inside);
    // The waiter's guard is gone, so the lock is free again.
    EXPECT_TRUE(m.try_lock().has_value());
}

}  // namespace
}  // namespace vantorel::util
