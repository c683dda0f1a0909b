// The project walk and the file list over generated trees of ignore rules.
#include "files/search.hpp"
#include "files/walk.hpp"
#include "fixtures/deadline.hpp"
#include "fixtures/git_repo.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>

namespace vantorel::files {
namespace {

using testing::GitRepos;
using testing::ScopedEnv;
using testing::TempDir;
using Paths = std::vector<std::string>;

// A failure is recorded without ending the test, since the fatal checks can't be used in a
// function that returns a value. The empty list then fails the caller's comparison too. Order
// counts in those comparisons, so they also fix the sorting.
Paths listed(const std::filesystem::path& p) {
    auto r = list_project_files(p.string());
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Paths{};
}

// Each test gets its own home folder, so an excludes file written by one can't change what another
// lists.
class Walk : public ::testing::Test {
protected:
    // XDG_CONFIG_HOME is unset because git prefers it to .config under HOME. GIT_CONFIG_GLOBAL
    // names a file that does not exist until a test writes it.
    void SetUp() override {
        testing::isolate_git_config();
        // No global excludes unless a test writes one.
        env_.set("HOME", home_.str()).unset("XDG_CONFIG_HOME").set("GIT_CONFIG_GLOBAL", (home_ / "gitconfig").string());
    }
    // Declared before env_, so it is destroyed after it: the folder is still there while the
    // variables name it.
    TempDir home_;
    ScopedEnv env_;
};

TEST_F(Walk, NestedGitignoresNegationsAndAnchorsFromAParent) {
    GitRepos repos;
    const auto repo = repos.init("r");
    // A pattern without an inner slash, such as *.log, holds at any depth, while the leading slash
    // ties /sub/build/ to this folder.
    repos.write(repo / ".gitignore", "*.log\n/sub/build/\n!.config/\nnode_modules/\n");
    // The nearer file wins over its parent: keep.log comes back, while drop.log still falls to the
    // parent's *.log.
    repos.write(repo / "sub/.gitignore", "!keep.log\nlocal.txt\n");
    repos.write(repo / "sub/keep.log", "k");
    repos.write(repo / "sub/drop.log", "d");
    repos.write(repo / "sub/local.txt", "l");
    repos.write(repo / "sub/build/out.o", "o");
    repos.write(repo / "sub/deeper/build/out.o", "o");  // anchored: only sub/build
    repos.write(repo / ".config/settings.toml", "s");    // hidden, re-included
    repos.write(repo / ".secret/x", "x");                 // hidden
    repos.write(repo / "node_modules/pkg/index.js", "js");
    repos.write(repo / "src/main.rs", "fn main() {}");
    // README.md is not written here; it comes with the repository that init() makes. The
    // .gitignore files are missing because they are hidden themselves.
    EXPECT_EQ(listed(repo), (Paths{".config/settings.toml", "README.md", "src/main.rs", "sub/deeper/build/out.o",
                                   "sub/keep.log"}));
    // Started below the root, the parents' rules still hold, anchors included.
    EXPECT_EQ(listed(repo / "sub"), (Paths{"deeper/build/out.o", "keep.log"}));
}

TEST_F(Walk, KeptIgnoreRulesGaveStaleVerdictsAfterTheirFilesChanged) {
    GitRepos repos;
    const auto repo = repos.init("r");
    repos.write(repo / ".gitignore", "*.log\n");
    repos.write(repo / ".git/info/exclude", "scratch/\n");
    const std::string log = (repo / "a.log").string(), tmp = (repo / "a.tmp").string();
    const std::string scratch = (repo / "scratch").string();
    // One object serves all the steps, so whatever it keeps from one step is put to the test by
    // the next change.
    IgnoreRules rules;
    struct Step {
        const char* after;
        std::function<void()> change;
        // The verdicts expected after the step, true meaning ignored.
        bool log, tmp, scratch;
    };
    // The steps build on each other. After the third, .gitignore holds *.tmp and info/exclude
    // holds *.log, so both files are ignored and scratch no longer is. In the fourth the linked
    // .gitignore goes unread, so the .tmp file is free again while the .log file stays ignored
    // through info/exclude.
    const std::vector<Step> cases{
        {"first read", [] {}, true, false, true},
        {".gitignore rewritten", [&] { repos.write(repo / ".gitignore", "*.tmp\n"); }, false, true, true},
        {"info/exclude rewritten", [&] { repos.write(repo / ".git/info/exclude", "*.log\n"); }, true, true, false},
        {".gitignore replaced by a link", [&] {
             std::filesystem::remove(repo / ".gitignore");
             repos.write(repo / "rules.txt", "*.tmp\n");
             std::filesystem::create_symlink("rules.txt", repo / ".gitignore");
         }, true, false, false},
    };
    for (const auto& c : cases) {
        c.change();
        // Each asked twice: the second answer comes from the kept rules.
        for (int twice = 0; twice < 2; ++twice) {
            EXPECT_EQ(rules.ignored(log, false), c.log) << c.after;
            EXPECT_EQ(rules.ignored(tmp, false), c.tmp) << c.after;
            // The flag says the path is a folder, which the pattern scratch/ requires. None of the
            // three paths is created, so the verdict rests on path and flag.
            EXPECT_EQ(rules.ignored(scratch, true), c.scratch) << c.after;
            EXPECT_EQ(rules.ignored(log, false), ignored(log, false)) << c.after << ": unlike a fresh read";
        }
    }
}

TEST_F(Walk, OuterGitignoreHidCommittedFilesOfANestedRepositoryAndASubmodule) {
    GitRepos repos;
    const auto outer = repos.init("r");
    repos.write(outer / ".gitignore", "dist/\n*.log\n");
    repos.write(outer / "dist/bundle.js", "ignored here");
    repos.commit_all(outer, "ignore dist");
    // A clone kept inside the project, with dist/ committed in it.
    const auto nested = repos.init("r/sub");
    repos.write(nested / "dist/app.js", "nested");
    repos.write(nested / "run.log", "kept");
    repos.write(nested / ".gitignore", "tmp/\n");
    repos.write(nested / "tmp/scratch.txt", "its own rule still holds");
    repos.commit_all(nested, "dist");
    // A submodule: its .git is a file naming a folder under the outer .git.
    const auto source = repos.init("lib-src");
    repos.write(source / "dist/lib.js", "lib");
    repos.commit_all(source, "dist");
    // Git may refuse to clone a submodule from a local path by default, so the protocol is allowed
    // for this one command.
    repos.git(outer, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", source.string(), "mod"});
    // A repository boundary can thus be a .git file as well as a .git folder, and the walk has to
    // stop the outer rules at both.
    ASSERT_TRUE(std::filesystem::is_regular_file(outer / "mod/.git"));
    EXPECT_NE(repos.git(nested, {"ls-files"}).find("dist/app.js"), std::string::npos);

    // The outer rules remove dist/bundle.js but reach neither sub nor mod, so run.log and both
    // inner dist folders stay. The nested repository's own tmp/ rule still removes scratch.txt.
    EXPECT_EQ(listed(outer), (Paths{"README.md", "mod/README.md", "mod/dist/lib.js", "sub/README.md",
                                    "sub/dist/app.js", "sub/run.log"}));
    // Started inside the nested repository, the outer rules do not reach it either.
    EXPECT_EQ(listed(outer / "sub/dist"), (Paths{"app.js"}));
    // The search must honour the same boundary as the list: its one hit lies in a folder the outer
    // rules would have hidden.
    auto found = search_in_files(outer.string(), "nested", std::nullopt);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].file, "sub/dist/app.js");
}

TEST_F(Walk, OutsideARepositoryOnlyDotIgnoreCounts) {
    TempDir dir;
    dir.write_file(".gitignore", "*.txt\n");
    dir.write_file(".ignore", "*.tmp\n");
    dir.write_file("a.txt", "a");
    dir.write_file("b.tmp", "b");
    dir.write_file("sub/.ignore", "!b.tmp\n");
    dir.write_file("sub/b.tmp", "b");
    // a.txt stays because .gitignore has no say here. The top .ignore drops b.tmp, and the one in
    // sub brings its own b.tmp back.
    EXPECT_EQ(listed(dir.path()), (Paths{"a.txt", "sub/b.tmp"}));
}

TEST_F(Walk, DotIgnoreOverridesGitignoreInsideARepository) {
    GitRepos repos;
    const auto repo = repos.init("r");
    repos.write(repo / ".gitignore", "gen/\n");
    // The negation has to free the folder itself, since files below an excluded folder would not
    // be reached.
    repos.write(repo / ".ignore", "!gen/\n");
    repos.write(repo / "gen/out.txt", "x");
    EXPECT_EQ(listed(repo), (Paths{"README.md", "gen/out.txt"}));
}

TEST_F(Walk, GlobalExcludesThroughConfigAndDefaultFile) {
    GitRepos repos;
    const auto repo = repos.init("r");
    repos.write(repo / "a.bak", "a");
    repos.write(repo / "b.orig", "b");
    // Git's default place first.
    home_.write_file(".config/git/ignore", "*.bak\n");
    EXPECT_EQ(listed(repo), (Paths{"README.md", "b.orig"}));
    // A configured file replaces it; "~/" is the home folder.
    home_.write_file("gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = \"~/my ignore\" ; comment\n");
    // The space in the name tests the quoting: the parser must remove the quotes, drop the
    // trailing comment and expand the tilde to find this file.
    home_.write_file("my ignore", "*.orig\n");
    // a.bak returns because the default file is no longer read once another is configured; the two
    // do not add up.
    EXPECT_EQ(listed(repo), (Paths{"README.md", "a.bak"}));
    // Section and key names match in any letter case, and the same key under another section must
    // not replace the value.
    EXPECT_EQ(excludes_file_setting("[Core]\nExcludesFile=/x\n[other]\nexcludesfile=/y\n"), "/x");
}

TEST_F(Walk, InfoExcludeOfALinkedWorktreeIsTheSharedOne) {
    GitRepos repos;
    const auto repo = repos.init("r");
    // Written in the main repository's .git folder. The worktree has only a .git file, so the walk
    // must follow it to the shared folder to find this rule.
    repos.write(repo / ".git/info/exclude", "secret.txt\n");
    const auto wt = repos.root() / "wt";
    repos.git(repo, {"worktree", "add", "-q", "-b", "side", wt.string()});
    repos.write(wt / "secret.txt", "s");
    repos.write(wt / "open.txt", "o");
    ASSERT_TRUE(std::filesystem::is_regular_file(wt / ".git"));
    EXPECT_EQ(listed(wt), (Paths{"README.md", "open.txt"}));
}

TEST_F(Walk, DepthLinksSpecialFilesAndSortOrder) {
    TempDir dir;
    // Seven folders deep is the last level listed: found.txt is the eighth path component and is
    // kept, lost.txt would be the ninth and is not.
    std::string seven = "1/2/3/4/5/6/7/";
    dir.write_file(seven + "found.txt", "f");
    dir.write_file(seven + "8/lost.txt", "l");
    dir.write_file("README.md", "r");
    dir.write_file("main.rs", "m");
    dir.write_file("a.txt", "a");
    dir.write_file("a/b", "b");
    // Neither link may appear, nor linkdir/b, although both targets are listed under their own
    // names.
    dir.make_symlink(dir / "a.txt", "link.txt");
    dir.make_symlink(dir / "a", "linkdir");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    // Whole paths are sorted by byte: capitals come before small letters, and a.txt before a/b
    // because '.' is 2E and '/' is 2F. Sorting folder by folder on bare names would put a/b first.
    EXPECT_EQ(listed(dir.path()), (Paths{"1/2/3/4/5/6/7/found.txt", "README.md", "a.txt", "a/b", "main.rs"}));
    // A regular file as the start: one empty path.
    EXPECT_EQ(listed(dir / "a.txt"), (Paths{""}));
    auto missing = list_project_files((dir / "nope").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Project path does not exist: " + (dir / "nope").string());
}

TEST_F(Walk, AByteOrderMarkOrALinkedGitignoreMisledTheList) {
    GitRepos repos;
    const auto repo = repos.init("r");
    // If the three bytes of the mark stayed on the pattern, it would match no file and secret.txt
    // would be listed.
    repos.write(repo / ".gitignore", "\xEF\xBB\xBFsecret.txt\n");
    repos.write(repo / "secret.txt", "s");
    repos.write(repo / "rules.txt", "kept.txt\n");
    repos.write(repo / "sub/kept.txt", "k");
    // The target is relative to sub, so it leads to rules.txt at the top. Were the link followed,
    // sub/kept.txt would vanish from the list.
    std::filesystem::create_symlink("../rules.txt", repo / "sub/.gitignore");
    // git passes over the mark and does not read a linked .gitignore.
    const auto git = repos.git(repo, {"ls-files", "--cached", "--others", "--exclude-standard"});
    EXPECT_EQ(git.find("secret.txt"), std::string::npos) << git;
    EXPECT_NE(git.find("sub/kept.txt"), std::string::npos) << git;
    EXPECT_EQ(listed(repo), (Paths{"README.md", "rules.txt", "sub/kept.txt"}));
}

TEST_F(Walk, HostileIgnoreFilesAreSkippedAtOnce) {
    GitRepos repos;
    const auto repo = repos.init("r");
    repos.write(repo / "a.txt", "a");
    // Every kind is planted at six places in turn: the per-folder ignore files, info/exclude, the
    // global configuration and the default excludes file.
    for (auto kind : TempDir::kHostileKinds) {
        for (const auto& at : {repo / ".gitignore", repo / ".ignore", repo / "sub/.gitignore",
                               repo / ".git/info/exclude", home_ / "gitconfig", home_ / ".config/git/ignore"}) {
            home_.plant(kind, at);
            // The lambda holds its own copy of the path, so a call that outlasts the deadline does
            // not refer to a local of this test.
            auto list = testing::answer_within(std::chrono::seconds(30), [start = repo.string()] {
                return list_project_files(start);
            });
            // There are two layers: the outer result is empty when no answer came in time, the
            // inner one carries the list or its error.
            ASSERT_TRUE(list) << TempDir::hostile_name(kind) << " at " << at << " held the walk";
            ASSERT_TRUE(*list) << list->error();
            EXPECT_NE(std::find((*list)->begin(), (*list)->end(), "a.txt"), (*list)->end()) << TempDir::hostile_name(kind);
            // Just one planted entry exists at a time, so a failure names the kind and the place
            // that caused it.
            std::filesystem::remove(at);
        }
    }
}

TEST_F(Walk, GitFolderReincludedStillListsNothingInside) {
    GitRepos repos;
    const auto repo = repos.init("r");
    repos.write(repo / ".ignore", "!.git/\n");
    EXPECT_EQ(listed(repo), (Paths{"README.md"}));
    bool saw_git_file = false;
    walk(repo.string(), [&](const WalkEntry& e) {
        // The test is for the prefix ".git/", so .gitignore does not count, and one match is
        // enough to keep the flag set.
        saw_git_file = saw_git_file || std::string(e.rel).rfind(".git/", 0) == 0;
        return true;
    });
    EXPECT_TRUE(saw_git_file);  // the walk itself yields them; only the list drops them
}

TEST_F(Walk, UnreadableFolderIsSkippedAndTheWalkGoesOn) {
    // Mode 0 does not keep root out, so the folder would be read and the expectation would not
    // hold.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    TempDir dir;
    dir.write_file("closed/x", "x");
    dir.write_file("open/y", "y");
    ::chmod((dir / "closed").c_str(), 0);
    // This check does not end the test when it fails, so the mode is always given back below and
    // the folder can be removed.
    EXPECT_EQ(listed(dir.path()), (Paths{"open/y"}));
    ::chmod((dir / "closed").c_str(), 0755);
}

// Thousands of files and a large ignored folder: the list matches what a
// plain walk with the same rules must give, and the ignored part is pruned.
TEST_F(Walk, ThousandsOfFilesWithALargeIgnoredFolder) {
    GitRepos repos;
    const auto repo = repos.init("big");
    repos.write(repo / ".gitignore", "node_modules/\n*.o\n");
    Paths expected{"README.md"};
    // 40 folders of 100 make 4,000 files of each sort: the .c files are expected, the .o and .js
    // files are not. With README.md the list has 4,001 entries.
    for (int d = 0; d < 40; ++d)
        for (int f = 0; f < 100; ++f) {
            const std::string base = "src/m" + std::to_string(d) + "/f" + std::to_string(f);
            repos.write(repo / (base + ".c"), "int x;\n");
            repos.write(repo / (base + ".o"), "bin");
            expected.push_back(base + ".c");
            repos.write(repo / ("node_modules/p" + std::to_string(d) + "/i" + std::to_string(f) + ".js"), "x");
        }
    // The loops count by number while the list is ordered by byte: src/m10 sorts before src/m2.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed(repo), expected);
    const auto git_view = repos.git(repo, {"ls-files", "--others", "--cached", "--exclude-standard"});
    // git's own view, less the hidden entries the walk skips.
    Paths by_git;
    std::istringstream lines(git_view);
    // Dropping names that begin with a dot or contain "/." takes out the hidden entries, here
    // .gitignore.
    for (std::string line; std::getline(lines, line);)
        if (line[0] != '.' && line.find("/.") == std::string::npos) by_git.push_back(line);
    // Git does not merge tracked and untracked names into one order, so its answer is sorted
    // before it is compared.
    std::sort(by_git.begin(), by_git.end());
    EXPECT_EQ(by_git, expected);
}

}  // namespace
}  // namespace vantorel::files
