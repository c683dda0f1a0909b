// The pool for blocking work and its lanes: one lane keeps the order it was
// given and runs one piece at a time; a piece stuck in one lane holds only
// that lane.
#include "util/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace vantorel::util {
namespace {

using namespace std::chrono_literals;

TEST(Lane, RunsItsPiecesOneAtATimeInTheOrderPosted) {
    Lane lane;
    constexpr int kPieces = 2000;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> all;
    for (int i = 0; i < kPieces; ++i) {
        // Unguarded on purpose: one at a time means no two touch `order` at once.
        lane.post([&, i] {
            if (inside.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            inside.fetch_sub(1);
            if (i == kPieces - 1) all.set_value();
        });
    }
    ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kPieces));
    for (int i = 0; i < kPieces; ++i) ASSERT_EQ(order[i], i);
}

TEST(Lane, APieceStuckInOneLaneHoldsOnlyThatLane) {
    Lane stuck, other;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> behind_stuck, in_other, on_pool;
    stuck.post([released] { released.wait(); });
    stuck.post([&] { behind_stuck.set_value(); });
    other.post([&] { in_other.set_value(); });
    boost::asio::post(blocking_executor(), [&] { on_pool.set_value(); });

    EXPECT_EQ(in_other.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(on_pool.get_future().wait_for(10s), std::future_status::ready);
    auto behind = behind_stuck.get_future();
    EXPECT_EQ(behind.wait_for(50ms), std::future_status::timeout) << "a lane overtook its own piece";
    release.set_value();
    EXPECT_EQ(behind.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace vantorel::util
