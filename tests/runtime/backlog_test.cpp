/*
 * Checks the count of bytes a producer has outstanding: it pauses at a high mark and wakes the
 * producer once when settling takes it under a low one. A Charge holds a share of that count and
 * gives it back once, while a Scope makes a backlog current for its thread.
 */
#include "runtime/backlog.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vantorel {
namespace {

using runtime::Backlog;
using runtime::Charge;

TEST(Backlog, PausesAtTheHighMarkAndResumesOnlyBelowTheLowOne) {
    int drained = 0;
    auto backlog = std::make_shared<Backlog>([&] { ++drained; }, 100, 40);
    struct Step {
        bool add;
        std::size_t bytes;
        bool paused;
        int drained;
    };
    // Rows run in order on one backlog and drained is the running total of wakes, so each row
    // depends on those before it.
    const std::vector<Step> steps = {
        {true, 60, false, 0},  {true, 39, false, 0},  // 99: below the high mark
        {true, 1, true, 0},                           // 100: paused
        {false, 30, true, 0},  {false, 30, true, 0},  // 40: not below the low mark yet
        {false, 1, false, 1},                         // 39: resumed, once
        {true, 50, false, 1},                         // 89: still below the high mark
        {false, 500, false, 1},                       // more than pending: 0, no second wake
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        if (s.add) backlog->add(s.bytes);
        else backlog->settle(s.bytes);
        EXPECT_EQ(backlog->paused(), s.paused) << "step " << i;
        EXPECT_EQ(drained, s.drained) << "step " << i;
    }
    // Settling 500 of 89 stopped at zero; an unsigned count that wrapped would be huge here.
    EXPECT_EQ(backlog->pending(), 0u);
}

TEST(Backlog, AChargeIsSettledOnceWhetherSettledMovedOrDropped) {
    auto backlog = std::make_shared<Backlog>(nullptr, 100, 10);
    {
        Charge a(backlog, 30);
        Charge b(backlog, 20);
        EXPECT_EQ(backlog->pending(), 50u);
        a.settle();
        // The repeat changes nothing: 50 - 30 leaves 20.
        a.settle();
        EXPECT_EQ(backlog->pending(), 20u);
        Charge moved = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(backlog->pending(), 20u);
        // Pending is now 25, 5 for other and 20 for moved; after the assignment other holds the
        // 20.
        Charge other(backlog, 5);
        other = std::move(moved);  // the old charge of `other` is settled
        EXPECT_EQ(backlog->pending(), 20u);
    }
    // Only other still held bytes when the block ended, so its destructor settled the last 20.
    EXPECT_EQ(backlog->pending(), 0u);
    Charge none(nullptr, 10);  // no producer waits: nothing to count
    EXPECT_FALSE(none);
}

TEST(Backlog, TheScopeNamesTheBacklogOnItsOwnThreadOnly) {
    auto outer = std::make_shared<Backlog>();
    auto inner = std::make_shared<Backlog>();
    EXPECT_EQ(Backlog::current(), nullptr);
    {
        Backlog::Scope a(outer);
        {
            Backlog::Scope b(inner);
            EXPECT_EQ(Backlog::current(), inner);
        }
        EXPECT_EQ(Backlog::current(), outer);
        // Starts non-null, so a null afterwards can only come from the thread's own lookup.
        std::shared_ptr<Backlog> seen = outer;
        std::thread([&] { seen = Backlog::current(); }).join();
        EXPECT_EQ(seen, nullptr);
    }
    EXPECT_EQ(Backlog::current(), nullptr);
}

}  // namespace
}  // namespace vantorel
