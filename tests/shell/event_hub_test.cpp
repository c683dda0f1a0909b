#include "shell/events.hpp"

#include "bridge/protocol.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vantorel {
namespace {

TEST(EventHub, OnlyListenedNamesAreQueuedInEmitOrder) {
    shell::EventHub hub;
    hub.listen("pty-output");
    hub.emit("pty-output", {{"data", "a"}});
    hub.emit("session-event", {{"x", 1}});
    hub.emit("pty-output", {{"data", "b"}});
    auto events = hub.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload_json, R"({"data":"a"})");
    EXPECT_EQ(events[1].payload_json, R"({"data":"b"})");
    EXPECT_TRUE(hub.take().empty());
}

TEST(EventHub, OneWakePerBatchAndOrderPerThreadKept) {
    shell::EventHub hub;
    std::atomic<int> wakes{0};
    hub.set_wake([&] { ++wakes; });
    hub.listen("e");
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) hub.emit("e", {{"t", t}, {"i", i}});
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wakes.load(), 1);  // nobody drained yet: one wake is enough
    auto events = hub.take();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto& e : events) {
        auto j = util::Json::parse(e.payload_json);
        int t = j["t"];
        EXPECT_EQ(j["i"].get<int>(), next[t]++);
    }
    hub.emit("e", 1);
    EXPECT_EQ(wakes.load(), 2);  // drained, so the next event wakes again
}

TEST(EventHub, UnlistenAndPageReloadStopDelivery) {
    shell::EventHub hub;
    hub.listen("a");
    hub.listen("b");
    hub.unlisten("a");
    hub.emit("a", 1);
    hub.emit("b", 2);
    ASSERT_EQ(hub.take().size(), 1u);
    hub.emit("b", 3);
    hub.clear_listeners();
    hub.emit("b", 4);
    EXPECT_TRUE(hub.take().empty());
}

TEST(EventHub, InvalidUtf8InPayloadDoesNotThrow) {
    shell::EventHub hub;
    hub.listen("pty-output");
    EXPECT_NO_THROW(hub.emit("pty-output", {{"data", std::string("ok\xff\xfe", 4)}}));
    auto events = hub.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].payload_json.find("ok"), std::string::npos);
}

// The queue had no bound: output a page had not handled grew the program
// without limit. Events emitted under a producer's backlog are charged by
// their text until the window layer settles them; dropped events settle too.
TEST(EventHub, UnboundedQueue_EventsAreChargedToTheirProducerUntilSettledOrDropped) {
    shell::EventHub hub;
    auto backlog = std::make_shared<runtime::Backlog>();
    hub.listen("pty-output");
    {
        runtime::Backlog::Scope scope(backlog);
        hub.emit("pty-output", {{"data", "abcd"}});
        hub.emit("not-listened", {{"data", "abcd"}});  // nobody listens: nothing queued, nothing charged
    }
    hub.emit("pty-output", {{"data", "free"}});  // no producer waits on this one
    const std::size_t one = std::string(R"({"data":"abcd"})").size();
    EXPECT_EQ(backlog->pending(), one);

    auto events = hub.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].charge);
    EXPECT_FALSE(events[1].charge);
    EXPECT_EQ(backlog->pending(), one);  // taken is not handled
    events[0].charge.settle();
    EXPECT_EQ(backlog->pending(), 0u);

    {
        runtime::Backlog::Scope scope(backlog);
        hub.emit("pty-output", {{"data", "abcd"}});
    }
    EXPECT_EQ(backlog->pending(), one);
    hub.clear_listeners();  // the page went: its queue with it
    EXPECT_EQ(backlog->pending(), 0u);
}

// The window thread copied every batch's events into one text and GLib
// checked it again: the hub now writes the page's batch as events come, on
// their producers' threads, the same text the bridge's encoder writes,
// always valid UTF-8, with one charge per charged event.
TEST(EventHub, TheWindowThreadCopiedEveryBatch_ItsTextIsWrittenAsTheEventsCome) {
    shell::EventHub hub;
    auto backlog = std::make_shared<runtime::Backlog>();
    hub.listen("pty-output");
    hub.listen("session-event");
    EXPECT_EQ(hub.take_batch().text, "[]");
    const std::string bad = std::string(R"({"data":"ok)") + "\xff\xfe" + R"("})";
    {
        runtime::Backlog::Scope scope(backlog);
        hub.emit_text("pty-output", R"({"sessionId":"a","data":"eA=="})");
        hub.emit_text("session-event", bad);  // a producer that broke the contract
    }
    hub.emit("session-event", {{"x", 1}});
    auto batch = hub.take_batch();
    EXPECT_EQ(batch.count, 3u);
    EXPECT_EQ(batch.charges.size(), 2u);
    EXPECT_TRUE(util::is_valid_utf8(batch.text));
    const std::string repaired = util::lossy_utf8(bad);
    const std::vector<bridge::EventText> texts{
        {"pty-output", R"({"sessionId":"a","data":"eA=="})"}, {"session-event", repaired}, {"session-event", R"({"x":1})"}};
    EXPECT_EQ(batch.text, bridge::encode_event_batch(texts));
    EXPECT_EQ(util::Json::parse(batch.text).size(), 3u);
    EXPECT_EQ(backlog->pending(), std::string(R"({"sessionId":"a","data":"eA=="})").size() + repaired.size());
    batch = {};
    EXPECT_EQ(backlog->pending(), 0u);
    EXPECT_EQ(hub.take_batch().count, 0u);
}

// One batch of a flood's whole backlog took the page many milliseconds to
// handle, and every reply waited behind it: a flood is taken a batch of
// about kBatchBytes at a time, in emit order, each with its own charges,
// while the whole backlog can still be taken at once.
TEST(EventHub, AFloodWasOneBatchThePageTookLongOn_ItIsTakenInBatchesOfBoundedSize) {
    shell::EventHub hub;
    hub.listen("pty-output");
    auto backlog = std::make_shared<runtime::Backlog>(std::function<void()>{}, 1u << 30, 1u << 29);
    const std::string chunk = R"({"data":")" + std::string(10000, 'x') + R"("})";
    constexpr int kEvents = 60;
    const auto emit_all = [&] {
        runtime::Backlog::Scope scope(backlog);
        for (int i = 0; i < kEvents; ++i) hub.emit_text("pty-output", chunk);
    };
    emit_all();
    const std::size_t all = backlog->pending();
    std::size_t events = 0, batches = 0;
    for (bool more = true; more; ++batches) {
        auto batch = hub.take_next_batch();
        more = batch.more;
        ASSERT_GT(batch.count, 0u);
        EXPECT_LE(batch.text.size(), shell::kBatchBytes + 64);
        EXPECT_EQ(batch.charges.size(), batch.count);
        const auto parsed = util::Json::parse(batch.text);
        ASSERT_EQ(parsed.size(), batch.count);
        for (const auto& e : parsed) EXPECT_EQ(e[1].dump(), chunk);
        events += batch.count;
        const std::size_t before = backlog->pending();
        batch = {};
        EXPECT_EQ(backlog->pending(), before - chunk.size() * parsed.size());
    }
    EXPECT_EQ(events, static_cast<std::size_t>(kEvents));
    EXPECT_GE(batches, kEvents * chunk.size() / shell::kBatchBytes);
    EXPECT_EQ(backlog->pending(), 0u);
    EXPECT_EQ(hub.take_next_batch().count, 0u);

    emit_all();
    EXPECT_EQ(backlog->pending(), all);
    auto whole = hub.take_batch();
    EXPECT_EQ(whole.count, static_cast<std::size_t>(kEvents));
    EXPECT_FALSE(whole.more);
    EXPECT_EQ(util::Json::parse(whole.text).size(), static_cast<std::size_t>(kEvents));
    // One event larger than a batch goes alone.
    hub.emit_text("pty-output", R"({"data":")" + std::string(shell::kBatchBytes * 2, 'y') + R"("})");
    hub.emit_text("pty-output", chunk);
    auto large = hub.take_next_batch();
    EXPECT_EQ(large.count, 1u);
    EXPECT_TRUE(large.more);
    EXPECT_EQ(hub.take_next_batch().count, 1u);
}

}  // namespace
}  // namespace vantorel
