// The text parsers and small rules of the git commands, without git.
#include "git/changes.hpp"
#include "git/probes.hpp"
#include "git/push.hpp"
#include "git/runner.hpp"

#include <gtest/gtest.h>

namespace vantorel::git {
namespace {

using namespace std::string_literals;
using changes::BranchCommit;
using changes::DiffStatEntry;

TEST(GitRevListCount, ReadsRightAsAheadAndLeftAsBehind) {
    struct Row {
        std::string text;
        uint32_t ahead, behind;
    };
    for (const auto& r : std::vector<Row>{{"3\t5\n", 5, 3},
                                          {"3 5\n", 0, 0},
                                          {"x\t2\n", 2, 0},
                                          {"+4\t+1", 1, 4},
                                          {"1\t2\t3", 0, 0},
                                          {"4294967296\t1", 1, 0},
                                          {"4294967295\t0", 0, 4294967295u},
                                          {"\t", 0, 0},
                                          {"", 0, 0}}) {
        auto [ahead, behind] = changes::parse_rev_list_count(r.text);
        EXPECT_EQ(ahead, r.ahead) << r.text;
        EXPECT_EQ(behind, r.behind) << r.text;
    }
}

TEST(GitLogOneline, SplitsAtTheFirstSpaceAndSkipsBareHashes) {
    EXPECT_EQ(changes::parse_log_oneline("abc  two spaces\r\ndeadbee\nf00 msg\n"),
              (std::vector<BranchCommit>{{"abc", " two spaces"}, {"f00", "msg"}}));
}


TEST(GitLeftRightLog, CountsEachSideAndReadsHeadsSideAsOneline) {
    auto sides = changes::parse_left_right_log(
        ">abc  two spaces\r\n<0ff1ce main only\n>deadbee\n>f00 msg\n<beef \nstray line\n");
    EXPECT_EQ(sides.commits, (std::vector<BranchCommit>{{"abc", " two spaces"}, {"f00", "msg"}}));
    EXPECT_EQ(sides.ahead, 3u) << "a bare hash is still a commit of the branch";
    EXPECT_EQ(sides.behind, 2u);
    auto none = changes::parse_left_right_log("");
    EXPECT_TRUE(none.commits.empty());
    EXPECT_EQ(none.ahead + none.behind, 0u);
}
TEST(GitPorcelainV2, SortsEntriesIntoStagedAndUnstaged) {
    auto [staged, unstaged] = changes::parse_porcelain_v2(
        "1 MM N... 100644 100644 100644 a b path with spaces.txt\0"
        "1 T. N... 100644 120000 120000 a b link\0"
        "2 R. N... 100644 100644 100644 a a R100 new.txt\0old.txt\0"
        "2 RM N... 100644 100644 100644 a a R100 tab\there.txt\0was\0"
        "1 M. short\0"
        "u UU N... 1 2 3 4 h1 h2 h3 conflict.txt\0"
        "! ignored.log\0"
        "? dir/\0"
        "? \"quoted\".txt\0"
        "x\0"s);
    EXPECT_EQ(staged, (std::vector<ChangedFile>{{"path with spaces.txt", FileStatus::Modified},
                                                {"link", FileStatus::Modified},
                                                {"new.txt", FileStatus::Renamed},
                                                {"tab\there.txt", FileStatus::Renamed}}));
    EXPECT_EQ(unstaged, (std::vector<ChangedFile>{{"path with spaces.txt", FileStatus::Modified},
                                                  {"tab\there.txt", FileStatus::Modified},
                                                  {"\"quoted\".txt", FileStatus::Untracked}}));
}

TEST(GitPorcelainV2, ReadsRenameOriginsAndTheBranchHeaders) {
    const std::string listing =
        "# branch.oid 89abcdef\0# branch.head vantorel/x\0"
        "2 R. N... 100644 100644 100644 a a R100 new.txt\0old.txt\0"
        "1 M. N... 100644 100644 100644 a b plain.txt\0"
        "2 RM N... 100644 100644 100644 a c R90 tab\there.txt\0was\0"
        "2 R. N... 100644 100644 100644 d e R100 reordered.txt\0sorted.txt\0"
        "2 .R N... 100644 100644 100644 f f R100 intent.txt\0planned.txt\0"
        "2 R. short\0skipped\0"s;
    EXPECT_EQ(changes::parse_renames(listing),
              (std::vector<std::pair<std::string, std::string>>{{"new.txt", "old.txt"},
                                                                {"tab\there.txt", "was"},
                                                                {"reordered.txt", "sorted.txt"},
                                                                {"intent.txt", "planned.txt"}}));
    // Only the staged rename whose blob is the one it came from kept its content; a score of
    // 100 with another blob (lines reordered) changed it, and a rename not staged is unproven.
    EXPECT_EQ(changes::parse_unchanged_renames(listing), std::vector<std::string>{"new.txt"});
    struct Row {
        std::string text;
        std::string head, branch;
    };
    for (const auto& r : std::vector<Row>{{listing, "89abcdef", "vantorel/x"},
                                          {"# branch.oid (initial)\0# branch.head main\0"s, "", "main"},
                                          {"# branch.oid 1234\0# branch.head (detached)\0"s, "1234", ""},
                                          {"1 M. N... 1 2 3 a b f\0# branch.head late\0"s, "", ""},
                                          {"", "", ""}}) {
        auto heads = changes::parse_status_heads(r.text);
        EXPECT_EQ(heads.head, r.head) << r.text;
        EXPECT_EQ(heads.branch, r.branch) << r.text;
    }
}

TEST(GitNameStatus, MapsLettersAndJoinsRenamesWithATab) {
    EXPECT_EQ(changes::parse_name_status("M\0a.txt\0A\0 lead space\0D\0d\0R100\0old\0new\0C75\0x\0y\0U\0u\0"s),
              (std::vector<ChangedFile>{{"a.txt", FileStatus::Modified},
                                        {" lead space", FileStatus::Added},
                                        {"d", FileStatus::Deleted},
                                        {"old\tnew", FileStatus::Renamed},
                                        {"x\ty", FileStatus::Modified},
                                        {"u", FileStatus::Modified}}));
    EXPECT_TRUE(changes::parse_name_status("").empty());
}

TEST(GitNumstat, ReadsCountsBinaryAsZeroAndRenamesAsBothPaths) {
    EXPECT_EQ(changes::parse_numstat("3\t1\ta.txt\0-\t-\tbin.png\0" "2\t0\t\0old\0new\0broken\0" "5\t2\tsp ace\0"s),
              (std::vector<DiffStatEntry>{{"a.txt", 3, 1, FileStatus::Modified},
                                          {"bin.png", 0, 0, FileStatus::Modified, true},
                                          {"old\tnew", 2, 0, FileStatus::Modified},
                                          {"sp ace", 5, 2, FileStatus::Modified}}));
}

TEST(GitStashList, NumbersEveryLineAndKeepsLaterBars) {
    auto entries = changes::parse_stash_list("stash@{0}|On main: a|b\nstash@{1}|\nplain\n");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].message, "On main: a|b");
    EXPECT_EQ(entries[1].message, "");
    EXPECT_EQ(entries[2].message, "plain");
    EXPECT_EQ(entries[2].index, 2u);
}

TEST(GitLines, SplitAtLineFeedsDroppingCarriageReturns) {
    EXPECT_EQ(split_lines("a\r\n\nb\n"), (std::vector<std::string_view>{"a", "", "b"}));
    EXPECT_EQ(split_lines("a"), (std::vector<std::string_view>{"a"}));
    EXPECT_TRUE(split_lines("").empty());
}

TEST(GitWebUrl, ConvertsTheHostingShortFormAndDropsCredentials) {
    struct Row {
        const char* url;
        const char* web;
    };
    for (const auto& r : std::vector<Row>{
             {"git@github.com:me/repo.git", "https://github.com/me/repo"},
             {"git@github.com:me/repo", "https://github.com/me/repo"},
             {"https://gitlab.com/me/repo.git.git", "https://gitlab.com/me/repo"},
             {"git@gitlab.com:me/repo.git", "git@gitlab.com:me/repo"},
             {"ssh://git@github.com/me/repo.git", "ssh://git@github.com/me/repo"},
             {"ssh://me:secret@host/repo.git", "ssh://me@host/repo"},
             {"https://user:token@github.com/me/repo.git", "https://github.com/me/repo"},
             {"https://ghp_token@github.com/me/repo", "https://github.com/me/repo"},
             {"HTTP://u:p@host:8080/r?x=@y", "HTTP://host:8080/r?x=@y"},
             {"/srv/git/project.git", "/srv/git/project"},
             {"", ""},
         }) {
        EXPECT_EQ(push::web_url(r.url), r.web) << r.url;
    }
}

TEST(GitBranchNames, AcceptsOrdinaryBranches) {
    for (const char* name : {"main", "vantorel/fix-login", "release/2024", "+main", "feature.x", "a@b", "naïve"}) {
        EXPECT_TRUE(check_branch_name(name)) << name;
    }
    EXPECT_TRUE(check_revision("HEAD~1"));
    EXPECT_FALSE(check_revision("--all"));
}

TEST(GitDefaultBranchName, StripsOnlyTheRemotePrefix) {
    EXPECT_EQ(probes::strip_remote_prefix("refs/remotes/origin/release/2024"), "release/2024");
    EXPECT_EQ(probes::strip_remote_prefix("refs/remotes/origin/main"), "main");
    EXPECT_EQ(probes::strip_remote_prefix("refs/remotes/up/dev/x"), "dev/x");
    EXPECT_EQ(probes::strip_remote_prefix(""), "");
}

TEST(GitEnvironment, DropsRepositoryRedirectsAndTurnsPromptsOff) {
    sys::EnvMap base{{"GIT_DIR", "/elsewhere/.git"}, {"GIT_WORK_TREE", "/elsewhere"}, {"GIT_INDEX_FILE", "/i"},
                     {"PATH", "/usr/bin"}, {"LANG", "de_DE.UTF-8"}, {"GIT_TRACE", "1"}, {"GIT_TRACE2_EVENT", "/t"},
                     {"GIT_TRACE_SETUP", "2"}};
    auto shown = git_env(base, false);
    EXPECT_EQ(shown, (sys::EnvMap{{"GIT_TERMINAL_PROMPT", "0"}, {"LANG", "de_DE.UTF-8"}, {"PATH", "/usr/bin"}}));
    auto parsed = git_env(base, true);
    EXPECT_EQ(parsed.at("LC_ALL"), "C");
}

TEST(GitRecords, SerialiseInDeclaredKeyOrder) {
    EXPECT_EQ(to_json(GitOpResult{true, "ok"}).dump(), R"({"success":true,"message":"ok"})");
    EXPECT_EQ(to_json(ChangedFile{"a", FileStatus::Untracked}).dump(), R"({"path":"a","status":"untracked"})");
    EXPECT_EQ(push::to_json(push::PushResult{true, "u", "m"}).dump(), R"({"success":true,"remoteUrl":"u","message":"m"})");
}

}  // namespace
}  // namespace vantorel::git
