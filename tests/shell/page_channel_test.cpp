/*
 * Runs a PageChannel over a real socket pair, with the test acting on both sides of it. PageSide
 * plays the page, writing calls and reading frames, while Posts stands where the IPC thread would
 * be and collects the posts the channel hands over. A typical test writes a call, waits for its
 * post, makes a resolver from it and answers, then checks the frames that come back by kind, id
 * and payload. Event tests go through the hub instead, and follow a Backlog whose charge must last
 * until the page reports the batch done or goes away.
 */
#include "shell/page_channel.hpp"

#include "bridge/protocol.hpp"
#include "shell/page_frames.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantorel {
namespace {

using namespace std::chrono_literals;
namespace pf = shell::page_frames;

// One whole frame as the page got it. The defaulted comparison covers kind, id and payload, so a
// single EXPECT_EQ checks all three.
struct Seen {
    char kind;
    std::uint32_t id;
    std::string payload;
    bool operator==(const Seen&) const = default;
};

// The page's process: writes calls, reads frames.
class PageSide {
public:
    explicit PageSide(util::Fd fd) : fd_(std::move(fd)) {}

    void call(std::uint32_t id, std::string_view text) { send_frame(pf::kCall, id, text); }
    void done(std::uint32_t batch) { send_frame(pf::kBatchDone, batch, {}); }
    // Accepts any kind, so tests can also send frames a page has no business sending.
    void send_frame(char kind, std::uint32_t id, std::string_view payload) {
        std::string out;
        pf::append_frame(out, kind, id, payload);
        write_all(out);
    }
    void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error return, where the default SIGPIPE would end the test program.
            const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // The next frame, or none within `quiet`.
    std::optional<Seen> next(std::chrono::milliseconds quiet = 5000ms) {
        for (;;) {
            if (in_.size() >= pf::kHeader) {
                const auto f = pf::read_header(in_.data());
                // The header may arrive before its payload, so its size is checked against what is
                // buffered before anything is cut out.
                if (in_.size() >= pf::kHeader + f.size) {
                    Seen s{f.kind, f.id, in_.substr(pf::kHeader, f.size)};
                    // One read can bring several frames; the rest stays for the next call.
                    in_.erase(0, pf::kHeader + f.size);
                    return s;
                }
            }
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return std::nullopt;
            char buf[1 << 16];
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            in_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // True once the core closed its end.
    bool closed() {
        for (;;) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return false;
            char buf[1 << 16];
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n == 0) return true;
            if (n < 0) return false;
        }
    }

private:
    util::Fd fd_;
    // Bytes read from the socket but not yet returned as a frame.
    std::string in_;
};

// The IPC thread's side: the posts the channel hands over.
class Posts {
public:
    // Called by the channel, possibly on another thread than the test's, hence the lock around the
    // queue.
    void take(shell::PagePost post) {
        std::lock_guard l(mu_);
        posts_.push_back(std::move(post));
        cv_.notify_all();
    }
    shell::PagePost wait() {
        std::unique_lock l(mu_);
        EXPECT_TRUE(cv_.wait_for(l, 5s, [&] { return !posts_.empty(); }));
        // After a timeout the failure is already recorded; an empty post is returned so the test
        // doesn't touch an empty queue.
        if (posts_.empty()) return {};
        auto p = std::move(posts_.front());
        posts_.pop_front();
        return p;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<shell::PagePost> posts_;
};

// The member order matters: the channel uses the hub and the posts, so it is built after them and
// destroyed before them. Its callbacks hold this, so a Fixture must stay where it was made.
struct Fixture {
    shell::EventHub hub;
    Posts posts;
    // The last argument picks the calls whose replies must keep their order, here those whose
    // command starts with "ordered:".
    shell::PageChannel channel{hub, nullptr, [this](shell::PagePost p) { posts.take(std::move(p)); },
                               [](const std::string& command) { return command.starts_with("ordered:"); }};

    // Gives one end of the pair to the channel and the other to the page. Opening again replaces
    // the page that was there, which then sees its end closed.
    PageSide open(ipc::Origin origin = {}) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        channel.open(util::Fd(sv[0]), std::move(origin));
        return PageSide(util::Fd(sv[1]));
    }
    // A page listening to `event`, its events going through the channel.
    PageSide open_listening(const std::string& event) {
        // The wake is set before listening, so an event that gets queued already has a way to
        // reach the channel.
        hub.set_wake([this] { channel.wake_events(); });
        hub.listen(event);
        return open();
    }
    void emit_charged(const std::shared_ptr<runtime::Backlog>& backlog, std::string_view event, std::string payload) {
        // What is emitted while the scope lives is charged to this backlog. The charge outlasts
        // the scope and counts payload bytes: "1" makes pending() 1.
        runtime::Backlog::Scope scope(backlog);
        hub.emit_text(event, std::move(payload));
    }
    // The call's resolver, as the IPC thread makes it once it read the post.
    ipc::Resolver resolver_of(shell::PagePost& post, const std::string& command) { return post.resolver(command); }
};

// The exact payload expected for a successful reply.
std::string reply_text(const util::Json& value) { return bridge::encode_reply({true, value, {}}); }

TEST(PageChannel, ACallReachesTheIpcSideWithTheWindowsOriginAndItsReplyComesBackUnderItsId) {
    Fixture f;
    ipc::Origin origin;
    origin.url = "vantorel://localhost/index.html";
    auto page = f.open(origin);
    page.call(7, R"({"cmd":"plugin:app|version","args":{}})");
    auto post = f.posts.wait();
    EXPECT_EQ(post.text, R"({"cmd":"plugin:app|version","args":{}})");
    EXPECT_EQ(post.origin.url, origin.url);
    EXPECT_TRUE(post.origin.local);
    f.resolver_of(post, "plugin:app|version").resolve("1.2.3");
    EXPECT_EQ(page.next(), (Seen{pf::kReply, 7, reply_text("1.2.3")}));
}

// The inner braces destroy the resolver unused, and that alone must send the failure reply.
TEST(PageChannel, ACallDroppedUnansweredIsAnsweredThatItEndedWithoutAnAnswer) {
    Fixture f;
    auto page = f.open();
    page.call(3, R"({"cmd":"x","args":{}})");
    auto post = f.posts.wait();
    { auto dropped = f.resolver_of(post, "x"); }
    EXPECT_EQ(page.next(), (Seen{pf::kReply, 3, bridge::encode_reply({false, nullptr, "command x ended without an answer"})}));
}

TEST(PageChannel, AReplyForAPageThatWentIsDroppedAndNeverReachesTheNextPage) {
    Fixture f;
    auto first = f.open();
    first.call(1, R"({"cmd":"x","args":{}})");
    auto post = f.posts.wait();
    auto resolver = f.resolver_of(post, "x");
    auto second = f.open();
    EXPECT_TRUE(first.closed());
    // The resolver still belongs to the first page. If its answer leaked, the second page would
    // read id 1 before its own reply with id 2.
    resolver.resolve(1);
    second.call(2, R"({"cmd":"y","args":{}})");
    auto later = f.posts.wait();
    f.resolver_of(later, "y").resolve(2);
    EXPECT_EQ(second.next(), (Seen{pf::kReply, 2, reply_text(2)}));
}

// A reply larger than a part goes in parts under its id; a small reply
// answered after it reaches the page before its last part.
TEST(PageChannel, ASmallReplyIsNotHeldBehindALargeOneStillBeingSent) {
    Fixture f;
    auto page = f.open();
    page.call(1, R"({"cmd":"big","args":{}})");
    page.call(2, R"({"cmd":"small","args":{}})");
    auto big = f.posts.wait();
    auto small = f.posts.wait();
    // Answered first, so the small reply has something to overtake: 8 MiB is sent as many parts.
    const std::string large(8u << 20, 'x');  // one string: nothing to split
    f.resolver_of(big, "big").resolve(large);
    f.resolver_of(small, "small").resolve("quick");
    std::string whole;
    bool small_first = false;
    for (;;) {
        auto s = page.next();
        ASSERT_TRUE(s);
        if (s->id == 2) {
            EXPECT_EQ(*s, (Seen{pf::kReply, 2, reply_text("quick")}));
            small_first = true;
            continue;
        }
        ASSERT_EQ(s->id, 1u);
        whole += s->payload;
        // Parts carry kReplyPart and the last piece carries kReply. Leaving here before id 2 was
        // seen keeps small_first false and fails the test.
        if (s->kind == pf::kReply) break;
        ASSERT_EQ(s->kind, pf::kReplyPart);
        EXPECT_LE(s->payload.size(), shell::kPieceBytes);
    }
    EXPECT_TRUE(small_first);
    EXPECT_EQ(whole, reply_text(large));
}

// A large answer with one large array goes as a head, runs of the array's
// elements and an end; put together, it is the reply the core wrote.
TEST(PageChannel, ALargeListGoesInPiecesThatPutTogetherGiveTheReply) {
    Fixture f;
    auto page = f.open();
    page.call(9, R"({"cmd":"list_project_files","args":{}})");
    auto post = f.posts.wait();
    util::Json files = util::Json::array();
    // An entry with a five-digit number takes 57 bytes as JSON, so the list comes to about 3.4 MB.
    for (int i = 0; i < 60000; ++i) files.push_back({{"path", "packages/m/src/component_" + std::to_string(i) + ".tsx"}, {"dir", false}});
    f.resolver_of(post, "list_project_files").resolve(files);
    auto head = page.next();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->kind, pf::kReplyHead);
    // The head is two JSON texts split by a newline: the path of the array within the reply, then
    // the reply that the elements are to be added to.
    const auto newline = head->payload.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(head->payload.substr(0, newline), R"(["value"])");
    util::Json whole = util::Json::parse(head->payload.substr(newline + 1));
    int pieces = 0;
    for (;;) {
        auto s = page.next();
        ASSERT_TRUE(s);
        ASSERT_EQ(s->id, 9u);
        if (s->kind == pf::kReplyEnd) break;
        ASSERT_EQ(s->kind, pf::kReplyPiece);
        // A piece is a JSON array that parses by itself, so it ends between elements and not at an
        // exact byte; the extra 1024 leaves room for that.
        EXPECT_LT(s->payload.size(), shell::kPieceBytes + 1024);
        for (auto& e : util::Json::parse(s->payload)) whole["value"].push_back(e);
        ++pieces;
    }
    EXPECT_GT(pieces, 4);
    EXPECT_EQ(whole, (util::Json{{"ok", true}, {"value", files}}));
}

// Replies of calls that keep order reach the page in the order they were
// answered, a large one's last frame first; others may pass them.
TEST(PageChannel, RepliesOfCallsThatKeepOrderNeverOvertakeOneAnother) {
    Fixture f;
    auto page = f.open();
    page.call(1, R"({"cmd":"ordered:get","args":{}})");
    page.call(2, R"({"cmd":"ordered:set","args":{}})");
    page.call(3, R"({"cmd":"other","args":{}})");
    auto a = f.posts.wait();
    auto b = f.posts.wait();
    auto c = f.posts.wait();
    f.resolver_of(a, "ordered:get").resolve(std::string(4u << 20, 'a'));
    f.resolver_of(b, "ordered:set").resolve("b");
    f.resolver_of(c, "other").resolve("c");
    std::vector<std::uint32_t> finished;
    while (finished.size() < 3) {
        auto s = page.next();
        ASSERT_TRUE(s);
        // Parts are skipped, so a reply counts as finished when its last frame arrives.
        if (s->kind == pf::kReply) finished.push_back(s->id);
    }
    // Position in the finishing order. With finished as 3, 1, 2 the positions are 0, 1 and 2: the
    // unordered reply passes the large one, while the ordered "b" waits for it.
    const auto at = [&](std::uint32_t id) { return std::find(finished.begin(), finished.end(), id) - finished.begin(); };
    EXPECT_LT(at(1), at(2));
    EXPECT_LT(at(3), at(1));
}

TEST(PageChannel, EventsComeInBatchesThatStayChargedUntilThePageSaysItHandledThem) {
    Fixture f;
    auto page = f.open_listening("tick");
    auto backlog = std::make_shared<runtime::Backlog>();
    f.emit_charged(backlog, "tick", "1");
    auto first = page.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, pf::kEvents);
    // A batch is a list of pairs, event name first and then the payload.
    EXPECT_EQ(first->payload, R"([["tick",1]])");
    // Reading the frame settles nothing; the charge waits for done().
    EXPECT_EQ(backlog->pending(), 1u);
    // A busy page still gets what comes meanwhile.
    f.hub.emit_text("tick", "2");
    auto second = page.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, R"([["tick",2]])");
    EXPECT_NE(second->id, first->id);
    page.done(first->id);
    page.done(second->id);
    // The done frames are handled on the channel's side at its own pace, so the test polls for up
    // to five seconds.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((backlog->pending() != 0 || f.channel.batches_in_flight() != 0) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(backlog->pending(), 0u);
    EXPECT_EQ(f.channel.batches_in_flight(), 0u);
}

// A flood's batch is cut in parts; a reply answered meanwhile goes before
// its last part.
TEST(PageChannel, AReplyIsNotHeldBehindALargeBatchOfEvents) {
    Fixture f;
    auto page = f.open_listening("flood");
    page.call(5, R"({"cmd":"git_head_hash","args":{}})");
    auto post = f.posts.wait();
    const std::string payload = "\"" + std::string(6u << 20, 'y') + "\"";
    f.hub.emit_text("flood", payload);
    std::string batch;
    bool reply_first = false;
    // Reads one part before answering the call, so the batch is known to be under way when the
    // reply is queued.
    auto first = page.next();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->kind, pf::kEventsPart);
    batch += first->payload;
    f.resolver_of(post, "git_head_hash").resolve("abc1234");
    for (;;) {
        auto s = page.next();
        ASSERT_TRUE(s);
        if (s->kind == pf::kReply) {
            EXPECT_EQ(*s, (Seen{pf::kReply, 5, reply_text("abc1234")}));
            reply_first = true;
            continue;
        }
        ASSERT_EQ(s->id, first->id);
        batch += s->payload;
        if (s->kind == pf::kEvents) break;
        ASSERT_EQ(s->kind, pf::kEventsPart);
    }
    EXPECT_TRUE(reply_first);
    EXPECT_EQ(batch, "[[\"flood\"," + payload + "]]");
}

// In a flood the core sent batch after batch while the page had not read
// the ones before, and a reply queued behind megabytes of them: only
// kBatchesAhead go until the page takes one, a reply goes meanwhile, and a
// batch the page took but whose listeners still hold it stays charged.
TEST(PageChannel, AFloodQueuedRepliesBehindBatchesThePageHadNotRead_FewGoUntilItTakesOne) {
    Fixture f;
    auto page = f.open_listening("flood");
    auto backlog = std::make_shared<runtime::Backlog>(std::function<void()>{}, 1u << 30, 1u << 29);
    // With its two quotes the payload is 62 bytes short of kBatchBytes, leaving no room for a
    // second event, so each event travels as its own batch.
    const std::string payload = "\"" + std::string(shell::kBatchBytes - 64, 'z') + "\"";
    constexpr std::size_t kQueued = shell::kBatchesAhead * 3;
    for (std::size_t i = 0; i < kQueued; ++i) f.emit_charged(backlog, "flood", payload);
    std::vector<std::uint32_t> sent;
    for (std::size_t i = 0; i < shell::kBatchesAhead; ++i) {
        auto s = page.next();
        ASSERT_TRUE(s);
        ASSERT_EQ(s->kind, pf::kEvents);
        sent.push_back(s->id);
    }
    // Twice as many batches are still queued, yet none may come until the page reports one taken.
    EXPECT_FALSE(page.next(300ms));
    page.call(7, R"({"cmd":"git_head_hash","args":{}})");
    auto post = f.posts.wait();
    f.resolver_of(post, "git_head_hash").resolve("abc1234");
    auto reply = page.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Seen{pf::kReply, 7, reply_text("abc1234")}));
    // Taken, still held: one more goes, and the charges stay.
    page.send_frame(pf::kBatchTaken, sent[0], {});
    auto next = page.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->kind, pf::kEvents);
    sent.push_back(next->id);
    EXPECT_FALSE(page.next(300ms));
    EXPECT_EQ(backlog->pending(), kQueued * payload.size());
    // Done with every batch it gets: the rest comes, in order, and all is settled.
    std::size_t got = sent.size();
    // Includes the batch that was already reported taken: taken and done are separate reports, and
    // done is the one that settles.
    for (auto id : sent) page.done(id);
    std::string last = next->payload;
    while (got < kQueued) {
        auto s = page.next();
        ASSERT_TRUE(s);
        ASSERT_EQ(s->kind, pf::kEvents);
        // Batch ids rise in sending order, so this catches a repeated or reordered batch.
        EXPECT_GT(s->id, sent.back());
        sent.push_back(s->id);
        EXPECT_EQ(s->payload, "[[\"flood\"," + payload + "]]");
        page.done(s->id);
        ++got;
    }
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (backlog->pending() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(backlog->pending(), 0u);
}

TEST(PageChannel, ABatchStillInThePageIsSettledWhenThePageGoes) {
    Fixture f;
    auto page = f.open_listening("tick");
    auto backlog = std::make_shared<runtime::Backlog>();
    f.emit_charged(backlog, "tick", "1");
    ASSERT_TRUE(page.next());
    EXPECT_EQ(backlog->pending(), 1u);
    f.channel.close();
    EXPECT_FALSE(f.channel.open_now());
    // Checked without polling, so the charge has to be settled by the time close() returns.
    EXPECT_EQ(backlog->pending(), 0u);
}

TEST(PageChannel, ACallOverTheSizeLimitIsRefusedAndTheCallsAfterItAreRead) {
    Fixture f;
    auto page = f.open();
    const std::size_t over = bridge::kMaxMessageBytes + 1;
    // The write is far larger than a socket buffer and blocks until the channel reads, so it runs
    // apart from the thread that waits for the refusal. Writing doesn't touch in_, which the
    // reading side uses.
    std::thread writer([&] {
        page.call(1, std::string(over, ' '));
        page.call(2, R"({"cmd":"after","args":{}})");
    });
    auto refused = page.next(20000ms);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (Seen{pf::kReply, 1, bridge::encode_reply({false, nullptr, bridge::message_too_large_message(over)})}));
    auto post = f.posts.wait();
    writer.join();
    // The first post to arrive is the second call, so the oversized one was refused without being
    // handed over and its bytes were skipped up to the next frame.
    EXPECT_EQ(post.text, R"({"cmd":"after","args":{}})");
}

// The frame is well formed, but its kind belongs to the core's direction, and that is enough to
// close the channel.
TEST(PageChannel, WhatIsNotThePagesFramesClosesTheChannel) {
    Fixture f;
    auto page = f.open();
    page.send_frame(pf::kReply, 1, "a reply is not the page's to send");
    EXPECT_TRUE(page.closed());
    EXPECT_FALSE(f.channel.open_now());
}

}  // namespace
}  // namespace vantorel
