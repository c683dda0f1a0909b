#include "shell/terminal_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel {
namespace {

struct Frame {
    char kind;
    std::string session;
    std::string payload;
    bool operator==(const Frame&) const = default;
};

// Everything queued for `stream`, cut into frames, read `piece` bytes at a time.
std::vector<Frame> read_frames(shell::TerminalStream& terminals, std::uint64_t stream, std::size_t piece = 7) {
    std::string bytes;
    std::vector<char> buf(piece);
    for (;;) {
        auto got = terminals.read(stream, buf.data(), buf.size());
        if (got.bytes == 0) break;
        bytes.append(buf.data(), got.bytes);
    }
    std::vector<Frame> out;
    for (std::size_t at = 0; at + shell::kFrameHeader <= bytes.size();) {
        const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
        const std::size_t id = u(1), size = u(2) | u(3) << 8 | u(4) << 16 | u(5) << 24;
        out.push_back({bytes[at], bytes.substr(at + shell::kFrameHeader, id),
                       bytes.substr(at + shell::kFrameHeader + id, size)});
        at += shell::kFrameHeader + id + size;
    }
    return out;
}

TEST(TerminalStream, FramesKeepTheOrderTheyWereWrittenInAndEveryByteValue) {
    shell::TerminalStream terminals;
    EXPECT_FALSE(terminals.push_bytes("s", "dropped: no page reads"));
    int wakes = 0;
    const auto stream = terminals.open([&] { ++wakes; });
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    EXPECT_TRUE(terminals.push_bytes("a", every));
    EXPECT_TRUE(terminals.push_bytes("b", "\xe6\x97"));
    EXPECT_TRUE(terminals.push_bytes("b", "\xa5"));
    terminals.push_end("a", R"({"exitCode":0,"sessionId":"a"})");
    const auto frames = read_frames(terminals, stream);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].kind, shell::kFrameOpen);
    EXPECT_EQ(frames[1], (Frame{shell::kFrameBytes, "a", every}));
    EXPECT_EQ(frames[2], (Frame{shell::kFrameBytes, "b", "\xe6\x97"}));
    EXPECT_EQ(frames[3], (Frame{shell::kFrameBytes, "b", "\xa5"}));
    EXPECT_EQ(frames[4], (Frame{shell::kFrameEnd, "a", R"({"exitCode":0,"sessionId":"a"})"}));
    // A reader that found nothing is woken by the next frame, once.
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(terminals.push_bytes("a", "x"));
    EXPECT_TRUE(terminals.push_bytes("a", "y"));
    EXPECT_EQ(wakes, 1);
}

TEST(TerminalStream, BytesHoldTheirBacklogUntilThePageAcknowledgesThemOrGoes) {
    shell::TerminalStream terminals;
    int drained = 0;
    // The stream's own marks replace the backlog's.
    auto backlog = std::make_shared<runtime::Backlog>([&] { ++drained; }, 64u << 20, 32u << 20);
    constexpr std::size_t kKiB = 1024;
    auto stream = terminals.open([] {});
    {
        runtime::Backlog::Scope charged(backlog);
        ASSERT_TRUE(terminals.push_bytes("s", std::string(600 * kKiB, 'x')));
        ASSERT_TRUE(terminals.push_bytes("s", std::string(600 * kKiB, 'y')));
    }
    EXPECT_TRUE(backlog->paused());
    (void)read_frames(terminals, stream);
    EXPECT_TRUE(backlog->paused()) << "read by WebKit is not written by xterm.js";
    terminals.ack("s", 600 * kKiB);
    EXPECT_TRUE(backlog->paused());
    terminals.ack("s", 100 * kKiB);
    EXPECT_FALSE(backlog->paused());
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(terminals.owed("s"), 500 * kKiB);

    // A new page's stream ends the old one, whose reader learns it, and
    // settles what the old page held.
    {
        runtime::Backlog::Scope charged(backlog);
        ASSERT_TRUE(terminals.push_bytes("s", std::string(800 * kKiB, 'z')));
    }
    EXPECT_TRUE(backlog->paused());
    const auto next = terminals.open([] {});
    EXPECT_EQ(backlog->pending(), 0u);
    EXPECT_FALSE(backlog->paused());
    char c;
    EXPECT_TRUE(terminals.read(stream, &c, 1).ended);
    EXPECT_EQ(read_frames(terminals, next).size(), 1u) << "only its open frame";
    terminals.close();
    EXPECT_TRUE(terminals.read(next, &c, 1).ended);
    EXPECT_FALSE(terminals.push_bytes("s", "late"));
}

}  // namespace
}  // namespace vantorel
