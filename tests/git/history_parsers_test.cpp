// The history log line, its dates, its order, and the preflight's readers.
#include "git/history.hpp"
#include "git/merge.hpp"

#include <gtest/gtest.h>

namespace vantorel::git {
namespace {

using history::BranchHistoryCommit;

// Fields joined by the log format's separator.
std::string line_of(std::initializer_list<std::string_view> fields) {
    std::string out;
    bool first = true;
    for (auto f : fields) {
        if (!first) out += history::kLogFieldSeparator;
        out += f;
        first = false;
    }
    return out;
}

TEST(GitLogLine, ReadsEveryFieldAndCountsTheLastOnesFromTheEnd) {
    struct Row {
        const char* name;
        std::string line;
        std::optional<BranchHistoryCommit> expected;
    };
    const std::vector<Row> rows{
        {"all fields", line_of({"aaa", "p1 p2", "Merge it", "Ann Lee", "2024-01-01T00:00:00Z", "HEAD -> main, tag: v1.0, origin/main"}),
         BranchHistoryCommit{"aaa", "Merge it", "Ann Lee", 1704067200, {"p1", "p2"}, {"HEAD -> main", "tag: v1.0", "origin/main"}}},
        {"bars in the subject", line_of({"h", "", "a | b || c", "Bob", "2024-03-01T12:00:00+05:30", ""}),
         BranchHistoryCommit{"h", "a | b || c", "Bob", 1709274600, {}, {}}},
        {"separators in the subject", line_of({"h", "", "a", "b", "c", "Bob", "2024-03-01T12:00:00+05:30", ""}),
         BranchHistoryCommit{"h", "a\x1f" "b\x1f" "c", "Bob", 1709274600, {}, {}}},
        {"negative offset", line_of({"h", "p", "s", "A", "2024-01-01T00:00:00-08:00", " "}),
         BranchHistoryCommit{"h", "s", "A", 1704067200 + 8 * 3600, {"p"}, {}}},
        {"a bad date reads as 0", line_of({"h", "p", "s", "A", "yesterday", "x"}), BranchHistoryCommit{"h", "s", "A", 0, {"p"}, {"x"}}},
        {"empty ref pieces dropped", line_of({"h", " p1  p2 ", "s", "A", "2024-01-01T00:00:00Z", " a ,, b ,"}),
         BranchHistoryCommit{"h", "s", "A", 1704067200, {"p1", "p2"}, {"a", "b"}}},
        {"untrimmed subject and author", line_of({"h", "p", " s ", " A ", "2024-01-01T00:00:00Z", ""}),
         BranchHistoryCommit{"h", " s ", " A ", 1704067200, {"p"}, {}}},
        {"bars are no separators", "h|p|s|A|2024-01-01T00:00:00Z|x", std::nullopt},
        {"five fields", line_of({"h", "p", "s", "A", "2024-01-01T00:00:00Z"}), std::nullopt},
        {"empty line", "", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(history::parse_log_line(r.line), r.expected) << r.name;
}

// A tag `rel|1` made every field after the subject come from the wrong place.
TEST(GitLogLine, ARefHoldingABarCorruptedTheRecord) {
    auto c = history::parse_log_line(line_of({"h", "p", "fix | it", "Ann", "2024-01-01T00:00:00Z", "HEAD -> main, tag: rel|1"}));
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (BranchHistoryCommit{"h", "fix | it", "Ann", 1704067200, {"p"}, {"HEAD -> main", "tag: rel|1"}}));
}

TEST(GitLogLine, LogKeepsOrderAndSkipsLinesThatAreNoCommit) {
    auto commits = history::parse_log(line_of({"b", "a", "two", "A", "2024-01-02T00:00:00Z", ""}) + "\r\nnoise\n\n" +
                                      line_of({"a", "", "one", "A", "2024-01-01T00:00:00Z", ""}));
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0].hash, "b");
    EXPECT_EQ(commits[1].hash, "a");
    EXPECT_TRUE(commits[1].refs.empty());
}

TEST(GitRfc3339, ReadsDateTimesWithTheirOffsets) {
    const std::vector<std::pair<std::string, std::optional<int64_t>>> rows{
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-01-01T00:00:00Z", 1704067200},
        {"2024-01-01T05:30:00+05:30", 1704067200},
        {"2023-12-31T16:00:00-08:00", 1704067200},
        {"2024-01-01T00:00:00.987654Z", 1704067200},
        {"2024-01-01t00:00:00z", 1704067200},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2000-02-29T00:00:00Z", 951782400},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00", std::nullopt},
        {"2024-01-01T00:00:00+0530", std::nullopt},
        {"2024-01-01T00:00:00Z ", std::nullopt},
        {"2024-01-01T00:00:00.Z", std::nullopt},
        {"2024-1-01T00:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, seconds] : rows) EXPECT_EQ(history::parse_rfc3339(text), seconds) << text;
}

TEST(GitHistoryOrder, NewestFirstAndEqualTimesKeepTheirOrder) {
    std::vector<BranchHistoryCommit> commits{
        {"a", "", "", 5, {}, {}}, {"b", "", "", 9, {}, {}}, {"c", "", "", 5, {}, {}}, {"d", "", "", 0, {}, {}},
        {"e", "", "", 9, {}, {}}};
    history::sort_newest_first(commits);
    std::string order;
    for (const auto& c : commits) order += c.hash;
    EXPECT_EQ(order, "beacd");
}

TEST(GitPreflightReaders, StripStatusLettersAndReadOnlyContentConflicts) {
    EXPECT_EQ(merge::parse_porcelain_paths(" M a.txt\n?? dir/\nR  old -> new\nAB\n\n?? \"q\\\"x\"\n"),
              (std::vector<std::string>{"a.txt", "dir/", "old -> new", "AB", "\"q\\\"x\""}));
    EXPECT_EQ(merge::parse_conflict_notices("CONFLICT (content): Merge conflict in a.txt\n"
                                            "CONFLICT (add/add): Merge conflict in Merge conflict in b\n"
                                            "CONFLICT (modify/delete): c deleted in X and modified in Y.\n"
                                            "Auto-merging Merge conflict in d\n"),
              (std::vector<std::string>{"a.txt", "b"}));
}

}  // namespace
}  // namespace vantorel::git
