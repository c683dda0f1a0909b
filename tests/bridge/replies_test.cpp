/*
 * Checks that held replies are answered once, and that answers given on other threads are sent and
 * released on the owner thread. The thread running the test plays the owner: answers from workers
 * wait in Owner's queue until drain() runs them, and FakeReply notes in Seen what happens to it.
 * Seen has no lock and relies on exactly that rule. Owner and Seen are declared before the table
 * in each test because both must outlive it.
 */
#include "bridge/replies.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vantorel {
namespace {

// The owner thread is the test's: work for it is queued and run by drain().
struct Owner {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    // Taken when the object is constructed, so an Owner has to be created on the thread that will
    // call drain().
    std::thread::id id = std::this_thread::get_id();

    bridge::ReplyTable::ToOwner to_owner() {
        // Captures `this`, so the Owner must outlive whatever may still call the returned
        // function.
        return [this](std::function<void()> fn) {
            if (std::this_thread::get_id() == id) return fn();
            std::lock_guard l(mu);
            queue.push_back(std::move(fn));
            cv.notify_one();
        };
    }
    // Runs queued work until `n` functions ran or a second passed idle.
    void drain(std::size_t n) {
        for (std::size_t ran = 0; ran < n; ++ran) {
            std::unique_lock l(mu);
            // The predicate also covers work queued before the wait began. On a timeout drain()
            // gives up, so a missing answer shows as a failed check instead of a hang.
            if (!cv.wait_for(l, std::chrono::seconds(1), [&] { return !queue.empty(); })) return;
            auto fn = std::move(queue.front());
            queue.pop_front();
            // Released before the call so that workers can queue more work while fn runs.
            l.unlock();
            fn();
        }
    }
};

// What the page received, and the threads it was sent and released on.
struct Seen {
    std::vector<std::string> texts;
    std::vector<std::thread::id> sent_on, released_on;
};

class FakeReply final : public bridge::HeldReply {
public:
    explicit FakeReply(Seen& seen) : seen_(seen) {}
    ~FakeReply() override { seen_.released_on.push_back(std::this_thread::get_id()); }
    // A copy would record a second release when destroyed.
    FakeReply(const FakeReply&) = delete;
    FakeReply& operator=(const FakeReply&) = delete;
    void send(const std::string& text) override {
        seen_.texts.push_back(text);
        seen_.sent_on.push_back(std::this_thread::get_id());
    }

private:
    Seen& seen_;
};

// The last reference to a held reply used to be dropped on worker threads.
TEST(ReplyTable, HeldReplyReleasedOnWorkerThread) {
    Owner owner;
    Seen seen;
    bridge::ReplyTable table(owner.to_owner());
    constexpr int kCalls = 8;
    std::vector<std::thread> workers;
    for (int i = 0; i < kCalls; ++i) {
        const auto id = table.hold(std::make_unique<FakeReply>(seen));
        workers.emplace_back([resolver = table.resolver(id, "c" + std::to_string(i)), i]() mutable {
            if (i % 2) {
                resolver.resolve(i);
            } else {
                resolver.reject("no " + std::to_string(i));
            }
            resolver.resolve("twice");  // ignored: answered once
        });
    }
    // Holds even if workers have already answered, because their answers stay queued until
    // drain().
    EXPECT_EQ(table.held(), static_cast<std::size_t>(kCalls));
    for (auto& w : workers) w.join();
    EXPECT_TRUE(seen.texts.empty());  // nothing reaches the page off the owner thread
    EXPECT_TRUE(seen.released_on.empty());
    owner.drain(kCalls);
    EXPECT_EQ(table.held(), 0u);
    ASSERT_EQ(seen.texts.size(), static_cast<std::size_t>(kCalls));
    // Workers finish in no fixed order. Sorting puts "ok":false before "ok":true, so the first
    // text is the rejection of call 0 and the last is the value of call 7.
    std::sort(seen.texts.begin(), seen.texts.end());
    EXPECT_EQ(seen.texts.front(), R"({"ok":false,"error":"no 0"})");
    EXPECT_EQ(seen.texts.back(), R"({"ok":true,"value":7})");
    for (auto id : seen.sent_on) EXPECT_EQ(id, owner.id);
    ASSERT_EQ(seen.released_on.size(), static_cast<std::size_t>(kCalls));
    for (auto id : seen.released_on) EXPECT_EQ(id, owner.id);
}

TEST(ReplyTable, AResolverDroppedUnansweredStillAnswersThePage) {
    Owner owner;
    Seen seen;
    bridge::ReplyTable table(owner.to_owner());
    const auto id = table.hold(std::make_unique<FakeReply>(seen));
    // The thread does nothing but destroy its closure, and the resolver in it, unanswered.
    std::thread([r = table.resolver(id, "pty_kill")] {}).join();
    owner.drain(1);
    ASSERT_EQ(seen.texts.size(), 1u);
    EXPECT_EQ(seen.texts[0], R"({"ok":false,"error":"command pty_kill ended without an answer"})");
    EXPECT_EQ(seen.released_on, std::vector<std::thread::id>{owner.id});
}

TEST(ReplyTable, AnAnswerOnTheOwnerThreadIsSentAtOnce) {
    Owner owner;
    Seen seen;
    bridge::ReplyTable table(owner.to_owner());
    const auto id = table.hold(std::make_unique<FakeReply>(seen));
    // No drain() is needed: to_owner() runs the work directly when called on the owner thread.
    table.resolver(id, "x").resolve(util::Json{{"n", 1}});
    EXPECT_EQ(seen.texts, std::vector<std::string>{R"({"ok":true,"value":{"n":1}})"});
    EXPECT_EQ(table.held(), 0u);
}

// A late answer for a table that is gone reaches nothing.
TEST(ReplyTable, AnswersAfterTheTableIsGoneAreDropped) {
    Owner owner;
    Seen seen;
    ipc::Resolver late;
    {
        bridge::ReplyTable table(owner.to_owner());
        late = table.resolver(table.hold(std::make_unique<FakeReply>(seen)), "x");
    }
    // Destroying the table releases the held reply without sending it anything.
    EXPECT_EQ(seen.released_on.size(), 1u);
    std::thread([&] { late.resolve(1); }).join();
    owner.drain(1);
    EXPECT_TRUE(seen.texts.empty());
}

}  // namespace
}  // namespace vantorel
