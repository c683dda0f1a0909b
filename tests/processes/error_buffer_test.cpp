/*
 * Pins down how output lines are classed as errors or warnings, normalised, and folded into a
 * bounded list of recent problems. The classifier and the normaliser are tested on their own; the
 * buffer tests then push messages and look at entries, counts and time windows. Tests of time
 * windows hand one fixed now to the functions ending in _at, so their results do not depend on how
 * fast the run is.
 */
#include "processes/error_buffer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantorel::processes::error_buffer {
namespace {

using namespace std::chrono_literals;

struct Line {
    const char* text;
    std::optional<ErrorSeverity> severity;
};

// A line that matches both kinds counts as an error, as the unhandled rejection row shows. Plurals
// do not match: "2 errors" and "warnings were found" give nothing.
TEST(Classification, ErrorPatternsWinOverWarnings) {
    const std::vector<Line> cases = {
        {"TypeError: x is not a function", ErrorSeverity::Error},
        {"compiled with 2 errors", std::nullopt},
        {"warning: unhandled rejection in worker", ErrorSeverity::Error},
        {"\x1b[33mwarning\x1b[0m: something old", ErrorSeverity::Warning},
        {"WARN deprecated API", ErrorSeverity::Warning},
        {"thread 'main' panicked at src/main.rs", ErrorSeverity::Error},
        {"FATAL: out of memory", ErrorSeverity::Error},
        {"    at Object.<anonymous> (/a/b.js:1:2)", ErrorSeverity::Error},
        {"at foo.js:10:5", ErrorSeverity::Error},
        {"warnings were found", std::nullopt},
        {"deprecation notice", std::nullopt},
        {"ready in 300 ms", std::nullopt},
        {"\x1b[31merror\x1b[0m", ErrorSeverity::Error},  // the colour code before the word is stripped first
    };
    for (const auto& c : cases) EXPECT_EQ(classify_severity(c.text), c.severity) << c.text;
}

TEST(Normalisation, ColourClockAndHexGoNothingElse) {
    // The clock leaves [] behind, and removing the hex number joins the space before it to the two
    // at the end, which are not trimmed.
    EXPECT_EQ(normalize_for_dedup("\x1b[31m[12:34:56.789] Error at 0xDEADbeef\x1b[0m  "), "[] Error at   ");
    // One-digit fields, 0x without digits and a clock without seconds stay as they are.
    EXPECT_EQ(normalize_for_dedup("1:2:3 0x 12:34"), "1:2:3 0x 12:34");
    EXPECT_EQ(strip_ansi("\x1b[1;32mok\x1b[0m \x1b[2K"), "ok \x1b[2K");  // only colour and style sequences
}

TEST(Buffer, RepeatsWithChangingTimesFoldIntoTheNewestEntry) {
    ErrorBuffer b;
    b.push(ErrorSeverity::Error, "[10:00:01] Error: boom at 0x1f");
    EXPECT_EQ(b.newest_count(), 1u);
    b.push(ErrorSeverity::Error, "[10:00:02] Error: boom at 0x2f");
    EXPECT_EQ(b.newest_count(), 2u);
    b.push(ErrorSeverity::Error, "[10:00:03.5] Error: boom at 0xabc");
    ASSERT_EQ(b.entries().size(), 1u);
    EXPECT_EQ(b.entries().back().count, 3u);
    EXPECT_EQ(b.entries().back().message, "[10:00:01] Error: boom at 0x1f");  // the first text stays
    // Equal times are allowed, since the clock need not advance between two pushes.
    EXPECT_LE(b.entries().back().first_seen, b.entries().back().last_seen);
}

TEST(Buffer, OnlyTheNewestEntryIsCompared) {
    ErrorBuffer b;
    b.push(ErrorSeverity::Error, "A");
    b.push(ErrorSeverity::Error, "B");
    // The newest entry is B here, so the second A opens a new entry instead of raising the first
    // one's count.
    b.push(ErrorSeverity::Error, "A");
    EXPECT_EQ(b.entries().size(), 3u);
    ErrorBuffer kinds;
    kinds.push(ErrorSeverity::Error, "same text");
    kinds.push(ErrorSeverity::Warning, "same text");
    EXPECT_EQ(kinds.entries().size(), 2u);
}

TEST(Buffer, FiftyEntriesAtMostTheOldestGoesFirst) {
    ErrorBuffer b;
    EXPECT_EQ(b.max_entries(), 50u);
    // Each message differs from the one before, so nothing folds. The letter is i modulo 26: after
    // A0 is dropped the oldest is B1, and 50 % 26 = 24 gives Y50 as the newest.
    for (int i = 0; i < 51; ++i) b.push(ErrorSeverity::Error, "error number " + std::string(1, char('A' + i % 26)) + std::to_string(i));
    EXPECT_EQ(b.entries().size(), 50u);
    EXPECT_EQ(b.entries().front().message, "error number B1");
    EXPECT_EQ(b.entries().back().message, "error number Y50");
}

// The limit is 200 bytes, dots included: 200 bytes stay whole, 201 are cut to 197 plus three dots.
TEST(Buffer, MessagesAreCutAtCharacterBoundaries) {
    const auto check = [](const std::string& line, const std::string& message) {
        ErrorBuffer b;
        b.push(ErrorSeverity::Error, line);
        EXPECT_EQ(b.entries().back().message, message) << line.size();
        EXPECT_EQ(shorten_message(line), message);
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const std::string a195(195, 'a');
    check(std::string(200, 'a'), std::string(200, 'a'));
    check(std::string(201, 'a'), fmt::format("{}...", std::string(197, 'a')));
    // The character at bytes 196 to 198 does not fit: cut before it.
    check(a195 + euro + std::string(10, 'b'), fmt::format("{}...", a195));
    // One letter fewer: 194 plus the three bytes of the character make exactly 197, so it is kept.
    check(a195.substr(1) + euro + std::string(10, 'b'), fmt::format("{}{}...", a195.substr(1), euro));
}

TEST(Buffer, FiltersAndSummary) {
    ErrorBuffer b;
    const auto now = Clock::now();
    b.push_at(ErrorSeverity::Error, "old error", now - 10min);
    b.push_at(ErrorSeverity::Warning, "old warning", now - 7min);
    b.push_at(ErrorSeverity::Error, "new error", now - 1min);
    b.push_at(ErrorSeverity::Warning, "new warning", now - 30s);
    b.push_at(ErrorSeverity::Warning, "new warning", now - 10s);  // a repeat counts once

    EXPECT_EQ(b.get_entries_at(std::nullopt, std::nullopt, now).size(), 4u);
    EXPECT_EQ(b.get_entries_at(ErrorSeverity::Error, std::nullopt, now).size(), 2u);
    // Eight minutes keep the warning of 7 minutes ago and the folded one, hence two.
    EXPECT_EQ(b.get_entries_at(ErrorSeverity::Warning, 8, now).size(), 2u);
    EXPECT_TRUE(b.get_entries_at(std::nullopt, 0, now).empty());
    // A span too large for the clock applies no cut-off.
    EXPECT_EQ(b.get_entries_at(std::nullopt, UINT64_MAX, now).size(), 4u);

    // Without a span the summary uses five minutes, which drops the entries of 10 and 7 minutes
    // ago.
    EXPECT_EQ(b.summary_at(std::nullopt, now), "1 errors, 1 warnings in last 5 min");
    EXPECT_EQ(b.summary_at(60, now), "2 errors, 2 warnings in last 60 min");
    EXPECT_EQ(b.summary_at(0, now), "0 errors, 0 warnings in last 0 min");
    EXPECT_EQ(b.summary_at(UINT64_MAX, now), "2 errors, 2 warnings in last 18446744073709551615 min");
}

TEST(Times, Rfc3339InUtc) {
    using namespace std::chrono;
    const Clock::time_point t = Clock::time_point(seconds(1700000000));
    // The fraction is left out when it is zero; 5 ms takes three digits and 5 microseconds six.
    EXPECT_EQ(rfc3339(t), "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(rfc3339(t + milliseconds(5)), "2023-11-14T22:13:20.005+00:00");
    EXPECT_EQ(rfc3339(t + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
}

}  // namespace
}  // namespace vantorel::processes::error_buffer
