/*
 * Exercises an asynchronous reader-writer lock from a single thread. The fixture's helpers spawn
 * coroutines that await a guard, note their name once they have it and park the guard in a vector,
 * so a test releases a lock by emptying that vector. Spawned or woken coroutines move on only when
 * the io_context is polled, so the tests alternate between an action and a pump before they look
 * at the order of grants.
 */
#include "util/rwlock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel::util {
namespace {

// Single-threaded and polled by hand, so every hand-over is deterministic.
class RwLockTest : public ::testing::Test {
protected:
    void reader(std::string name) {
        boost::asio::co_spawn(
            ctx_,
            [this, name]() -> boost::asio::awaitable<void> {
                auto g = co_await lock_.lock_shared();
                order_.push_back(name + "+");
                held_.push_back(std::move(g));
            },
            boost::asio::detached);
    }
    void writer(std::string name) {
        boost::asio::co_spawn(
            ctx_,
            [this, name]() -> boost::asio::awaitable<void> {
                auto g = co_await lock_.lock();
                // The increment goes through the guard to the protected int, so a later reader can
                // tell that a writer was there.
                ++*g;
                order_.push_back(name + "+");
                writers_.push_back(std::move(g));
            },
            boost::asio::detached);
    }

    // An io_context that ran out of work stays stopped until restarted.
    void pump() {
        ctx_.restart();
        ctx_.poll();
    }

    boost::asio::io_context ctx_;
    // Members are destroyed in reverse order, so guards still parked in the vectors go while the
    // lock exists.
    AsyncRwLock<int> lock_;
    std::vector<std::string> order_;
    std::vector<AsyncRwLock<int>::ReadGuard> held_;
    std::vector<AsyncRwLock<int>::WriteGuard> writers_;
};

TEST_F(RwLockTest, ReadersShareAndKeepWritersOut) {
    reader("r1");
    reader("r2");
    pump();
    EXPECT_EQ(order_, (std::vector<std::string>{"r1+", "r2+"}));
    // The guard is a temporary that is gone at the end of the statement, so it does not count as a
    // third reader below.
    EXPECT_TRUE(lock_.try_lock_shared());
    EXPECT_FALSE(lock_.try_lock());

    writer("w");
    pump();
    EXPECT_EQ(order_.size(), 2u);
    // One of two readers leaves; the writer must go on waiting until the last one does.
    held_.pop_back();
    pump();
    EXPECT_EQ(order_.size(), 2u);
    held_.clear();
    pump();
    EXPECT_EQ(order_.back(), "w+");
    EXPECT_FALSE(lock_.try_lock_shared());  // the writer holds it now
}

TEST_F(RwLockTest, WriterExcludesEveryoneAndTryNeverWaits) {
    auto w = lock_.try_lock();
    ASSERT_TRUE(w);
    EXPECT_FALSE(lock_.try_lock_shared());
    EXPECT_FALSE(lock_.try_lock());
    reader("r");
    pump();
    EXPECT_TRUE(order_.empty());
    w.reset();
    pump();
    EXPECT_EQ(order_, (std::vector<std::string>{"r+"}));
}

TEST_F(RwLockTest, AWaitingWriterIsServedBeforeLaterReaders) {
    reader("r1");
    pump();
    writer("w");
    reader("r2");
    pump();
    EXPECT_FALSE(lock_.try_lock_shared());  // queued behind the writer
    held_.clear();
    pump();
    EXPECT_EQ(order_, (std::vector<std::string>{"r1+", "w+"}));
    writers_.clear();
    pump();
    EXPECT_EQ(order_, (std::vector<std::string>{"r1+", "w+", "r2+"}));
    EXPECT_EQ(*held_.at(0), 1);
}

TEST_F(RwLockTest, MovedAndResetGuardsReleaseExactlyOnce) {
    auto a = lock_.try_lock_shared();
    ASSERT_TRUE(a);
    // The optional still holds the moved-from guard. Destroying that must release nothing, which
    // the failed try_lock shows, and the second reset of b must do nothing either.
    auto b = std::move(*a);
    a.reset();
    EXPECT_FALSE(lock_.try_lock());
    b.reset();
    b.reset();
    auto w = lock_.try_lock();
    ASSERT_TRUE(w);
    **w = 5;
    w.reset();
    EXPECT_EQ(**lock_.try_lock_shared(), 5);
}

}  // namespace
}  // namespace vantorel::util
