/*
 * Checks a bounded store of recent output that forwards each chunk to a callback while keeping the
 * latest bytes for a replay. A table runs chunks through small capacities and compares what was
 * forwarded, what was kept and the running total. A second test reads the kept bytes while another
 * thread adds more, relying on both callbacks running under the store's lock.
 */
#include "pty/recent_output.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::pty {
namespace {

struct KeptCase {
    const char* what;
    std::size_t capacity;
    std::vector<std::string> chunks;
    std::string kept;
};

class RecentOutputKeeps : public ::testing::TestWithParam<KeptCase> {};

TEST_P(RecentOutputKeeps, TheLastBytesInOrder) {
    const auto& c = GetParam();
    RecentOutput recent(c.capacity);
    std::string passed;
    std::uint64_t total = 0;
    for (const auto& chunk : c.chunks) {
        recent.keep(chunk, [&](std::string_view s) { passed += s; });
        total += chunk.size();
    }
    EXPECT_EQ(passed, [&] {
        std::string all;
        for (const auto& chunk : c.chunks) all += chunk;
        return all;
    }()) << "every chunk goes on unchanged";
    // The bytes are copied inside the callback, so the comparison does not use the view after the
    // call has returned.
    EXPECT_EQ(recent.with_kept([](std::string_view kept) { return std::string(kept); }), c.kept);
    // The total counts everything passed in, including bytes that were dropped since.
    EXPECT_EQ(recent.total(), total);
}

// Once bytes are dropped, what is left starts after its first line feed, if it has one.
// "1\n22\n333\n" is 9 bytes; a capacity of 8 leaves "\n22\n333\n", which becomes "22\n333\n". With
// 10 for 13 bytes, "b\n" goes too.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecentOutputKeeps,
    ::testing::Values(
        KeptCase{"nothing yet", 8, {}, ""},
        KeptCase{"under the bound", 8, {"ab", "cd"}, "abcd"},
        KeptCase{"exactly the bound", 8, {"abcd", "efgh"}, "abcdefgh"},
        KeptCase{"wrapped, no line feed kept: all of it", 8, {"abcdef", "ghij"}, "cdefghij"},
        KeptCase{"wrapped twice in one chunk's copy", 8, {"abcdefg", "hijklmn", "op"}, "ijklmnop"},
        KeptCase{"one chunk over the bound", 8, {"x", "0123456789ab"}, "456789ab"},
        KeptCase{"cut at a line feed: the whole lines after it", 8, {"1\n22\n333\n"}, "22\n333\n"},
        KeptCase{"cut inside a line: from the next line", 10, {"x\nbb\n", "ccc\nddd\n"}, "ccc\nddd\n"},
        KeptCase{"nul and high bytes kept as they are", 4, {std::string("\0\xff", 2), std::string("\x1b[", 2)},
                 std::string("\0\xff\x1b[", 4)}),
    [](const auto& case_info) {
        std::string name;
        // Test names may hold only letters, digits and underscores. The cast matters because
        // isalnum is undefined for negative char values.
        for (const char* p = case_info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// A reader thread keeps and forwards while replays are taken: each replay
// is exactly what went on before it, so the forwarded bytes after it join
// it without a gap or a byte twice.
TEST(RecentOutput, AReplayMeetsTheForwardedBytesAtItsSeam) {
    // The 20000 lines come to 108,890 bytes, far below this capacity of 1,048,576, so nothing is
    // dropped and the kept bytes must equal all that was forwarded.
    RecentOutput recent(1u << 20);
    std::string forwarded;  // guarded by recent's own lock
    std::atomic<bool> done{false};
    std::thread reader([&] {
        for (int i = 0; i < 20000; ++i) {
            const std::string line = std::to_string(i) + "\n";
            recent.keep(line, [&](std::string_view s) { forwarded += s; });
        }
        done = true;
    });
    int replays = 0;
    // The second condition forces one comparison even if the reader finishes before the loop
    // starts.
    while (!done || replays == 0) {
        // The comparison has to happen inside the callback: outside the lock, the reader could be
        // appending to the string.
        const bool seamless = recent.with_kept([&](std::string_view kept) { return kept == forwarded; });
        ASSERT_TRUE(seamless);
        ++replays;
    }
    reader.join();
    EXPECT_GT(replays, 0);
}

}  // namespace
}  // namespace vantorel::pty
