// What the runner decides from a call alone: the folder it acts in and the
// ceiling above it, which reads may run a repository's filters or merge
// drivers and what keeps them from running, and what a shown read keeps.
#include "fixtures/temp_dir.hpp"
#include "git/runner.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace vantorel::git {
namespace {

using Argv = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The expected folder is what git would act in: each -C before the subcommand applies on top of
// the previous one, and the call's own folder counts when there is none. A -C can also be a value
// of -c, or, after log, the option for finding copies; neither names a folder.
TEST(GitActingFolder, LastFolderNamedBeforeTheSubcommandElseTheCallsOwn) {
    struct Row {
        const char* name;
        GitCall call;
        std::optional<std::string> folder;
    };
    const std::vector<Row> rows{
        {"cwd", {{"status"}, std::string("/w"), true}, "/w"},
        {"dash_c", {{"-C", "/p", "reset", "--hard"}, std::nullopt, false}, "/p"},
        {"dash_c_over_cwd", {{"-C", "/p", "log"}, std::string("/w"), true}, "/p"},
        {"relative_joins", {{"-C", "/p", "-C", "sub", "status"}, std::nullopt, true}, "/p/sub"},
        {"config_value_is_no_folder", {{"-c", "a.b=-C", "status"}, std::string("/w"), true}, "/w"},
        {"after_the_subcommand_is_no_folder", {{"log", "-C", "/x"}, std::string("/w"), true}, "/w"},
        {"none", {{"check-ref-format", "--branch", "x"}, std::nullopt, true}, std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(acting_folder(r.call), r.folder) << r.name;
}

TEST(GitCeiling, TheRealFoldersParentAndNothingWhereNoneCanBeSet) {
    testing::TempDir dir;
    // The temporary folder may itself be reached through a link, and the ceiling is a resolved
    // path, so the expected values are built from the resolved folder too.
    const auto real = std::filesystem::canonical(dir.path());
    std::filesystem::create_directories(real / "a" / "b");
    // The link lies directly in the root while its target lies in a. The expected parent is a, so
    // the link must be resolved before the parent is taken.
    std::filesystem::create_directory_symlink(real / "a" / "b", real / "link");
    // Here the parent is the folder with the colon. In a list separated by colons it would be read
    // as two paths, hence the empty answer expected for z.
    std::filesystem::create_directories(real / "x:y" / "z");
    EXPECT_EQ(ceiling_for((real / "a" / "b").string()), (real / "a").string());
    EXPECT_EQ(ceiling_for((real / "link").string()), (real / "a").string()) << "the link's target's parent";
    EXPECT_EQ(ceiling_for((real / "a" / "b" / ".." / "b").string()), (real / "a").string());
    // The root has no parent and a missing folder cannot be resolved. Both give an empty string,
    // which stands for no ceiling.
    EXPECT_EQ(ceiling_for("/"), "");
    EXPECT_EQ(ceiling_for((real / "missing").string()), "");
    EXPECT_EQ(ceiling_for((real / "x:y" / "z").string()), "") << "a list separator cannot be written";
}

TEST(GitHoldsRepository, AGitEntryOrARepositorysOwnFolder) {
    testing::TempDir dir;
    dir.write_file("plain/file.txt", "x");
    // A .git file points to the real folder, as in a linked worktree. The path is relative to the
    // folder holding the file, and the target counts because it exists and has a HEAD.
    dir.write_file("gitfile/.git", "gitdir: ../linked\n");
    dir.write_file("linked/HEAD", "ref: refs/heads/main\n");
    // A worktree's link to an entry git pruned names no repository.
    dir.write_file("pruned/.git", "gitdir: /nowhere\n");
    // An empty .git directory is enough to count as a repository; its contents are not required.
    std::filesystem::create_directories(dir.path() / "gitdir" / ".git");
    dir.write_file("bare/HEAD", "ref: refs/heads/main\n");
    std::filesystem::create_directories(dir.path() / "bare" / "objects");
    // HEAD alone does not make a bare repository, since any user file may have that name. The case
    // above has an objects folder beside it.
    dir.write_file("head-only/HEAD", "a user's file\n");
    EXPECT_FALSE(holds_repository((dir.path() / "plain").string()));
    EXPECT_TRUE(holds_repository((dir.path() / "gitfile").string()));
    EXPECT_FALSE(holds_repository((dir.path() / "pruned").string()));
    EXPECT_TRUE(holds_repository((dir.path() / "gitdir").string()));
    EXPECT_TRUE(holds_repository((dir.path() / "bare").string()));
    EXPECT_FALSE(holds_repository((dir.path() / "head-only").string()));
    EXPECT_FALSE(holds_repository((dir.path() / "missing").string()));
}

TEST(GitReadsThroughAttributes, ReadsOfWorkingFilesAndMergesOnly) {
    struct Row {
        Argv args;
        bool parsed;
        bool runs_them;
    };
    // A diff against one commit reads working files, and so do status and diff-files. A range or
    // --cached compares stored content and runs nothing. After "--" the text "a..b" is a path and
    // not a range. merge-tree counts because it can run merge drivers. The last row repeats it as
    // a call that is not parsed, and the answer turns to false.
    const std::vector<Row> rows{
        {{"--no-optional-locks", "status", "--porcelain=v2"}, true, true},
        {{"diff", "--numstat", "refs/heads/main", "--"}, true, true},
        {{"diff", "--no-index", "--numstat", "--", "/tmp/e", "nd/"}, true, true},
        {{"-C", "/p", "merge-tree", "--write-tree", "a", "b"}, true, true},
        {{"diff-files", "--name-only"}, true, true},
        {{"diff", "--name-status", "-z", "refs/heads/main...HEAD", "--"}, true, false},
        {{"diff", "--name-only", "fork..refs/heads/x", "--"}, true, false},
        {{"diff", "--cached", "--check", "--"}, true, false},
        {{"diff-index", "--cached", "HEAD"}, true, false},
        {{"diff", "--", "a..b"}, true, true},
        {{"log", "--oneline"}, true, false},
        {{"ls-files", "--others"}, true, false},
        {{"add", "-A"}, false, false},
        {{"-C", "/p", "merge-tree", "--write-tree", "a", "b"}, false, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(reads_through_attributes(GitCall{r.args, std::string("/w"), r.parsed}), r.runs_them)
            << fmt::format("{}", fmt::join(r.args, " "));
}

TEST(GitNeutralSettings, EveryFilterOfTheRepositoryRunsNothingAndEveryDriverIsGitsOwnMerge) {
    using namespace std::string_literals;
    // The text is a run of scope and key pairs, each ended by a zero byte. The s suffix keeps the
    // whole length; without it the string would stop after the first "local". filter.x,
    // merge.renormalize and merge.evil.name name no command to run, so they give no setting.
    const std::string listed = "local\0filter.lfs.clean\0local\0filter.lfs.smudge\0local\0filter.lfs.process\0"
                               "local\0filter.lfs.required\0worktree\0merge.evil.driver\0"
                               "local\0merge.dotted.name.driver\0local\0merge.renormalize\0local\0filter.x\0"
                               "local\0merge.evil.name\0"
                               // the user's own run as git runs them
                               "global\0filter.users.clean\0system\0merge.users.driver\0command\0filter.c.clean\0"s;
    // git's own three-way file merge, written as a driver: %O is the common ancestor, %A the
    // current version, %B the other one and %L the marker length.
    const std::string merge = "git merge-file --marker-size=%L %A %O %B";
    // required has to become false along with the emptied commands, because git fails on a
    // required filter that has nothing to run. The name dotted.name keeps its inner dot, so a key
    // is split at its first and last dots. The drivers come out in name order, not in the order
    // listed.
    EXPECT_EQ(neutral_settings(listed), (Pairs{{"filter.lfs.clean", ""},
                                               {"filter.lfs.smudge", ""},
                                               {"filter.lfs.process", ""},
                                               {"filter.lfs.required", "false"},
                                               {"merge.dotted.name.driver", merge},
                                               {"merge.evil.driver", merge}}));
    EXPECT_EQ(neutral_settings(""), Pairs{});
}

// git_status_short answered with the runner's unquoted paths and folder-only
// untracked entries whatever the user had chosen.
TEST(GitCommandLine, AShownReadKeepsTheUsersQuotingAndUntrackedSettings) {
    // The two calls differ in the last field alone, which marks the first as a read shown to the
    // user; any difference between the command lines comes from it.
    const Argv shown = command_line(GitCall{{"-C", "/w", "status", "--short"}, std::nullopt, true, true});
    const Argv parsed = command_line(GitCall{{"-C", "/w", "status", "--short"}, std::nullopt, true, false});
    for (const char* kept : {"core.quotePath=false", "status.showUntrackedFiles=normal"}) {
        EXPECT_EQ(std::find(shown.begin(), shown.end(), kept), shown.end()) << kept;
        EXPECT_NE(std::find(parsed.begin(), parsed.end(), kept), parsed.end()) << kept;
    }
    // Colour stays off even for a shown read, so its text carries no terminal codes.
    EXPECT_NE(std::find(shown.begin(), shown.end(), "color.status=never"), shown.end());
    // Two settings, each passed as an option and its value, make the four extra arguments. The
    // exact count shows that a shown read drops nothing else.
    EXPECT_EQ(parsed.size(), shown.size() + 4);
}

}  // namespace
}  // namespace vantorel::git
