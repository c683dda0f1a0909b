#include "shell/terminal_stream.hpp"

#include "shell/terminal_frames.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vantorel {
namespace {

using namespace std::chrono_literals;

struct Frame {
    char kind;
    std::string session;
    std::string payload;
    bool operator==(const Frame&) const = default;
};

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The page's end of the stream's socket.
class PageEnd {
public:
    explicit PageEnd(util::Fd fd) : fd_(std::move(fd)) {}

    // Frames as they come, until `count` of them or nothing for a while.
    std::vector<Frame> frames(std::size_t count, std::chrono::milliseconds quiet = 2000ms) {
        std::vector<Frame> out;
        while (out.size() < count) {
            if (auto f = cut()) {
                out.push_back(std::move(*f));
                continue;
            }
            if (!fill(quiet)) break;
        }
        return out;
    }
    // True once the core closed its end (everything before read and dropped).
    bool closed(std::chrono::milliseconds limit = 5000ms) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n == 0) return true;
        }
        return false;
    }
    void ack(std::string_view session, std::uint32_t bytes) {
        std::string out;
        shell::frames::append_header(out, shell::frames::kAck, session, bytes);
        write(out);
    }
    void write(std::string_view bytes) { ASSERT_EQ(::write(fd_.get(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void close() { fd_.reset(); }

private:
    bool fill(std::chrono::milliseconds quiet) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n <= 0) return false;
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    std::optional<Frame> cut() {
        if (in_.size() < shell::frames::kHeader) return std::nullopt;
        const std::size_t id = static_cast<unsigned char>(in_[1]);
        const std::size_t size = shell::frames::size_of(in_.data());
        if (in_.size() < shell::frames::kHeader + id + size) return std::nullopt;
        Frame f{in_[0], in_.substr(shell::frames::kHeader, id), in_.substr(shell::frames::kHeader + id, size)};
        in_.erase(0, shell::frames::kHeader + id + size);
        return f;
    }
    util::Fd fd_;
    std::string in_;
};

// A stream opened over a fresh socket pair, and the page's end of it.
std::pair<std::uint64_t, PageEnd> opened(shell::TerminalStream& terminals) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const auto id = terminals.open(util::Fd(sv[0]));
    return {id, PageEnd(util::Fd(sv[1]))};
}

// Frames until one of `kind` for `session` came (or nothing for a while).
std::vector<Frame> frames_until(PageEnd& page, char kind, std::string_view session) {
    std::vector<Frame> out;
    for (;;) {
        auto next = page.frames(1);
        if (next.empty()) return out;
        out.push_back(std::move(next[0]));
        if (out.back().kind == kind && out.back().session == session) return out;
    }
}

// Each session's bytes, its frames joined, and the kinds of its frames in order.
std::map<std::string, std::pair<std::string, std::string>> by_session(const std::vector<Frame>& frames) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& f : frames) {
        auto& [bytes, kinds] = out[f.session];
        if (f.kind == shell::frames::kBytes) bytes += f.payload;
        if (kinds.empty() || kinds.back() != f.kind || f.kind != shell::frames::kBytes) kinds += f.kind;
    }
    return out;
}

TEST(TerminalStream, FramesKeepTheOrderTheyWereWrittenInAndEveryByteValue) {
    shell::TerminalStream terminals;
    EXPECT_FALSE(terminals.push_bytes("s", "dropped: no page reads"));
    auto [stream, page] = opened(terminals);
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    EXPECT_TRUE(terminals.push_bytes("a", every));
    EXPECT_TRUE(terminals.push_bytes("b", "\xe6\x97"));
    EXPECT_TRUE(terminals.push_bytes("b", "\xa5"));
    terminals.push_end("a", R"({"exitCode":0,"sessionId":"a"})");
    EXPECT_TRUE(terminals.push_bytes("b", "!"));
    terminals.push_end("b", R"({"exitCode":1,"sessionId":"b"})");
    auto frames = frames_until(page, shell::frames::kEnd, "a");
    const auto more = frames_until(page, shell::frames::kEnd, "b");
    frames.insert(frames.end(), more.begin(), more.end());
    // A session's chunks may come as one frame; its end after all of them.
    const auto sessions = by_session(frames);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions.at("a"), (std::pair<std::string, std::string>{every, {shell::frames::kBytes, shell::frames::kEnd}}));
    EXPECT_EQ(sessions.at("b"),
              (std::pair<std::string, std::string>{"\xe6\x97\xa5!", {shell::frames::kBytes, shell::frames::kEnd}}));
    EXPECT_EQ(frames.back(), (Frame{shell::frames::kEnd, "b", R"({"exitCode":1,"sessionId":"b"})"}));
    // What comes after the stream slept is sent too.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(terminals.push_bytes("a", "x"));
    EXPECT_EQ(page.frames(1), (std::vector<Frame>{{shell::frames::kBytes, "a", "x"}}));
}

// While the page's process is behind, each session's chunks gather into a
// frame of many (one frame per chunk cost the page a frame's work for every
// read of every session), in order, and a replay or an end still comes
// after the session's bytes before it and before those after it.
TEST(TerminalStream, ChunksOfEachSessionGatherIntoFewFramesWhileThePageIsBehind) {
    shell::TerminalStream terminals;
    auto [stream, page] = opened(terminals);
    // More than the socket holds: the pump waits for the page.
    const std::string ahead(8u << 20, 'f');
    ASSERT_TRUE(terminals.push_bytes("flood", ahead));
    constexpr int kChunks = 2000;
    std::string s_bytes, t_before, t_after;
    for (int i = 0; i < kChunks; ++i) {
        const std::string chunk = std::to_string(i) + ";";
        ASSERT_TRUE(terminals.push_bytes("s", chunk));
        s_bytes += chunk;
        ASSERT_TRUE(terminals.push_bytes("t", chunk));
        (i < kChunks / 2 ? t_before : t_after) += chunk;
        if (i == kChunks / 2 - 1) {
            ASSERT_TRUE(terminals.push_replay("t", "kept"));
        }
    }
    terminals.push_end("s", R"({"exitCode":0,"sessionId":"s"})");
    terminals.push_end("t", R"({"exitCode":0,"sessionId":"t"})");
    auto frames = frames_until(page, shell::frames::kEnd, "s");
    auto more = frames_until(page, shell::frames::kEnd, "t");
    frames.insert(frames.end(), more.begin(), more.end());
    // Sessions keep no order among themselves: the flood may still be on its way.
    std::size_t flood_seen = 0;
    for (const auto& f : frames)
        if (f.session == "flood") flood_seen += f.payload.size();
    while (flood_seen < ahead.size()) {
        auto next = page.frames(1);
        if (next.empty()) break;
        if (next[0].session == "flood") flood_seen += next[0].payload.size();
        frames.push_back(std::move(next[0]));
    }
    std::map<std::string, int> count;
    std::string t_seen;
    for (const auto& f : frames) {
        ++count[f.session];
        EXPECT_LE(f.payload.size(), std::size_t{1} << 20) << "a frame holds at most 1 MiB";
        if (f.session == "t") t_seen += f.kind == shell::frames::kReplay ? "[" + f.payload + "]" : f.payload;
    }
    const auto sessions = by_session(frames);
    ASSERT_TRUE(sessions.contains("flood") && sessions.contains("s")) << "frames of every session";
    EXPECT_EQ(sessions.at("flood").first, ahead);
    EXPECT_EQ(sessions.at("s"), (std::pair<std::string, std::string>{s_bytes, {shell::frames::kBytes, shell::frames::kEnd}}));
    EXPECT_EQ(t_seen, t_before + "[kept]" + t_after + R"({"exitCode":0,"sessionId":"t"})");
    EXPECT_LE(count["s"], 4) << "2000 chunks in as many frames";
    EXPECT_LE(count["t"], 6);
}

// Two readers' chunks of every size up to 64 KiB, 8 MiB each, through a
// socket the page reads in its own time: each session's bytes arrive whole
// and in order, and its acknowledgements settle what it owed.
TEST(TerminalStream, ManyChunksOfTwoSessionsArriveWholeAndInOrderThroughPartialSends) {
    shell::TerminalStream terminals;
    auto [stream, page] = opened(terminals);
    constexpr std::size_t kEach = 8u << 20;
    auto pattern = [](int session, std::size_t at) { return static_cast<char>((at * 131 + at / 7 + session * 17) & 0xff); };
    std::vector<std::shared_ptr<runtime::Backlog>> backlogs;
    std::vector<std::thread> writers;
    for (int s = 0; s < 2; ++s) {
        backlogs.push_back(std::make_shared<runtime::Backlog>());
        writers.emplace_back([&, s] {
            runtime::Backlog::Scope charged(backlogs[static_cast<std::size_t>(s)]);
            std::string chunk;
            for (std::size_t at = 0, step = 1; at < kEach; step = step * 7 % 65521 + 1) {
                const std::size_t n = std::min(step, kEach - at);
                chunk.resize(n);
                for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(s, at + i);
                ASSERT_TRUE(terminals.push_bytes("s" + std::to_string(s), chunk));
                at += n;
            }
        });
    }
    std::map<std::string, std::string> got;
    std::size_t total = 0;
    while (total < 2 * kEach) {
        auto frames = page.frames(1);
        ASSERT_EQ(frames.size(), 1u) << "the stream stopped after " << total << " bytes";
        auto& f = frames[0];
        ASSERT_EQ(f.kind, shell::frames::kBytes);
        got[f.session] += f.payload;
        total += f.payload.size();
        page.ack(f.session, static_cast<std::uint32_t>(f.payload.size()));
    }
    for (auto& w : writers) w.join();
    for (int s = 0; s < 2; ++s) {
        const std::string& bytes = got["s" + std::to_string(s)];
        ASSERT_EQ(bytes.size(), kEach);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < kEach; ++i) wrong += bytes[i] != pattern(s, i);
        EXPECT_EQ(wrong, 0u) << "session " << s;
        EXPECT_TRUE(eventually([&] { return backlogs[static_cast<std::size_t>(s)]->pending() == 0; }));
    }
}

TEST(TerminalStream, AReplayComesInItsPlaceAmongTheBytesAndIsOwedByNobody) {
    shell::TerminalStream terminals;
    auto backlog = std::make_shared<runtime::Backlog>([] {}, 64u << 20, 32u << 20);
    EXPECT_FALSE(terminals.push_replay("s", "none open")) << "no page: nothing queued";
    auto [stream, page] = opened(terminals);
    const std::string kept(300u << 10, 'k');  // over a block of the queue
    {
        runtime::Backlog::Scope charged(backlog);
        ASSERT_TRUE(terminals.push_bytes("s", "before"));
        ASSERT_TRUE(terminals.push_replay("s", kept));
        ASSERT_TRUE(terminals.push_bytes("s", "after"));
    }
    EXPECT_EQ(terminals.owed("s"), 11u) << "only the bytes are charged";
    EXPECT_EQ(page.frames(3), (std::vector<Frame>{{shell::frames::kBytes, "s", "before"},
                                                  {shell::frames::kReplay, "s", kept},
                                                  {shell::frames::kBytes, "s", "after"}}));
}

TEST(TerminalStream, BytesHoldTheirBacklogUntilThePageAcknowledgesThemOrGoes) {
    shell::TerminalStream terminals;
    int drained = 0;
    // The stream's own marks replace the backlog's.
    auto backlog = std::make_shared<runtime::Backlog>([&] { ++drained; }, 64u << 20, 32u << 20);
    constexpr std::size_t kKiB = 1024;
    constexpr std::size_t kHigh = shell::kStreamHighWater, kLow = shell::kStreamLowWater;
    const std::size_t half = kHigh / 2 + kKiB;  // two of them pass the high mark
    auto [stream, page] = opened(terminals);
    {
        runtime::Backlog::Scope charged(backlog);
        ASSERT_TRUE(terminals.push_bytes("s", std::string(half, 'x')));
        ASSERT_TRUE(terminals.push_bytes("s", std::string(half, 'y')));
    }
    EXPECT_TRUE(backlog->paused());
    std::size_t read = 0;
    for (auto f = page.frames(1); !f.empty() && (read += f[0].payload.size()) < 2 * half;) f = page.frames(1);
    ASSERT_EQ(read, 2 * half);
    EXPECT_TRUE(backlog->paused()) << "read by the page is not written by xterm.js";
    // Down to the low mark: still paused; below it: the reader goes on.
    const auto first = static_cast<std::uint32_t>(2 * half - kLow);
    page.ack("s", first);
    ASSERT_TRUE(eventually([&] { return terminals.owed("s") == kLow; }));
    EXPECT_TRUE(backlog->paused());
    page.ack("s", 1);
    ASSERT_TRUE(eventually([&] { return !backlog->paused(); }));
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(terminals.owed("s"), kLow - 1);
    // An acknowledgement beyond what is owed settles only what is.
    page.ack("s", static_cast<std::uint32_t>(kHigh * 2));
    ASSERT_TRUE(eventually([&] { return terminals.owed("s") == 0; }));
    EXPECT_EQ(backlog->pending(), 0u);

    // A new page's stream ends the old one, whose socket is closed, and
    // settles what the old page held.
    {
        runtime::Backlog::Scope charged(backlog);
        ASSERT_TRUE(terminals.push_bytes("s", std::string(kHigh + kKiB, 'z')));
    }
    EXPECT_TRUE(backlog->paused());
    auto [next, next_page] = opened(terminals);
    EXPECT_NE(next, stream);
    EXPECT_EQ(backlog->pending(), 0u);
    EXPECT_FALSE(backlog->paused());
    EXPECT_TRUE(page.closed());
    EXPECT_TRUE(terminals.push_bytes("s", "new"));
    EXPECT_EQ(next_page.frames(1), (std::vector<Frame>{{shell::frames::kBytes, "s", "new"}}));
    terminals.close(stream);
    EXPECT_TRUE(terminals.open_now()) << "closing a stream that ended already leaves the current one";
    terminals.close();
    EXPECT_TRUE(next_page.closed());
    EXPECT_FALSE(terminals.push_bytes("s", "late"));
}

// What the page's end does; each ends the stream and settles what it held.
TEST(TerminalStream, APageThatClosesItsEndOrWritesWhatIsNotAnAcknowledgementEndsItsStream) {
    struct Case {
        const char* what;
        void (*act)(PageEnd&);
    };
    const Case cases[] = {
        {"closed", [](PageEnd& p) { p.close(); }},
        {"bytes frame", [](PageEnd& p) {
             std::string out;
             shell::frames::append_header(out, shell::frames::kBytes, "s", 0);
             p.write(out);
         }},
        {"acknowledgement without a session", [](PageEnd& p) {
             std::string out;
             shell::frames::append_header(out, shell::frames::kAck, "", 5);
             p.write(out);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shell::TerminalStream terminals;
        auto backlog = std::make_shared<runtime::Backlog>();
        auto [stream, page] = opened(terminals);
        {
            runtime::Backlog::Scope charged(backlog);
            ASSERT_TRUE(terminals.push_bytes("s", std::string(4096, 'x')));
        }
        ASSERT_EQ(page.frames(1).size(), 1u);
        c.act(page);
        EXPECT_TRUE(eventually([&] { return !terminals.open_now(); }));
        EXPECT_EQ(backlog->pending(), 0u);
    }
}

// A killed session's unacknowledged count and its reader's two eventfds
// stayed until the page's stream ended.
TEST(TerminalStream, AnEndedSessionWasHeldUntilThePagesStreamEnded) {
    shell::TerminalStream terminals;
    auto [stream, page] = opened(terminals);
    // The reader's eventfd, named by its backlog's resume call as a session's is.
    auto resume = std::make_shared<util::Fd>(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(*resume);
    const int fd = resume->get();
    auto backlog = std::make_shared<runtime::Backlog>([resume] { (void)resume; });
    resume.reset();
    {
        runtime::Backlog::Scope charged(backlog);
        ASSERT_TRUE(terminals.push_bytes("killed", std::string(4096, 'k')));
    }
    ASSERT_EQ(page.frames(1).size(), 1u);
    EXPECT_EQ(terminals.owed("killed"), 4096u);
    // The session is released; the page never acknowledges its bytes.
    std::weak_ptr<runtime::Backlog> gone = backlog;
    backlog.reset();
    EXPECT_TRUE(gone.expired()) << "the stream kept the ended session's backlog";
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the reader's eventfd stayed open";
    EXPECT_EQ(terminals.owed("killed"), 0u);
    // The next session's bytes find no count of it left.
    auto other = std::make_shared<runtime::Backlog>();
    {
        runtime::Backlog::Scope charged(other);
        ASSERT_TRUE(terminals.push_bytes("live", "x"));
    }
    EXPECT_EQ(terminals.owing(), 1u);
    page.ack("live", 1);
    ASSERT_TRUE(eventually([&] { return terminals.owing() == 0; }));
    EXPECT_TRUE(terminals.open_now());
}

}  // namespace
}  // namespace vantorel
