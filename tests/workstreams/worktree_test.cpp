// The worktree commands against real repositories made by the fixture.
#include "fixtures/git_repo.hpp"
#include "fixtures/ipc_client.hpp"
#include "fixtures/log_capture.hpp"
#include "slug_shape.hpp"
#include "git/await.hpp"
#include "workstreams/worktree.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Binary mode keeps carriage returns and bytes that are not UTF-8 as they are, which the
// byte-for-byte comparisons need. A missing file reads as an empty string, so an expected text
// that is not empty also proves that the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class WorktreeTest : public ::testing::Test {
protected:
    // Commands are invoked by name with JSON arguments, so the tests cover argument reading and
    // the error text a caller sees, not just the functions behind them.
    ipc::Reply call(const std::string& cmd, Json args) { return client.invoke(cmd, std::move(args)); }
    ipc::Reply create(const fs::path& project, const std::string& slug) {
        return call("create_worktree", {{"projectPath", project.string()}, {"slug", slug}});
    }
    ipc::Reply remove(const fs::path& project, const std::string& slug) {
        return call("remove_worktree", {{"projectPath", project.string()}, {"slug", slug}});
    }
    bool branch(const fs::path& repo, const std::string& name) {
        // The full refs/heads/ name keeps a tag or a remote branch of the same name from counting.
        // The raw call is used because a failing status is a normal answer here.
        return repos.git_raw(repo, {"rev-parse", "--verify", "refs/heads/" + name}).status.success();
    }

    GitRepos repos;
    IpcClient client;
};

TEST_F(WorktreeTest, CreatesOnTheDefaultBranchWhetherMainOrMaster) {
    for (bool master : {false, true}) {
        // The two repositories differ in the name of their default branch; the command is not told
        // which one it is.
        fs::path repo = master ? repos.local_master_only() : repos.init("main-only");
        auto r = create(repo, "fix-login");
        ASSERT_TRUE(r.ok) << r.error;
        const std::string path = repo.string() + "/.vantorel/worktrees/fix-login";
        EXPECT_EQ(r.value, (Json{{"path", path}, {"branchName", "vantorel/fix-login"}}));
        EXPECT_TRUE(fs::exists(fs::path(path) / "README.md"));
        // Equal commits prove that the new branch starts at the tip of the default branch.
        EXPECT_EQ(repos.git(path, {"rev-parse", "HEAD"}), repos.git(repo, {"rev-parse", master ? "master" : "main"}));
        // The block opens with a line feed, so it starts on a fresh line even after a file that
        // does not end in one.
        EXPECT_EQ(slurp(repo / ".gitignore"), "\n# Vantorel worktrees\n.vantorel/\n");
        // With all untracked files listed one by one, the worktree's own files would appear here
        // if the new entry did not hide them. Only the ignore file itself is left.
        EXPECT_EQ(repos.git(repo, {"status", "--porcelain", "--untracked-files=all"}), "?? .gitignore\n");
    }
}

TEST_F(WorktreeTest, NeitherMainNorMasterFailsWithGitsMessage) {
    auto repo = repos.init("trunk-only", "trunk");
    auto r = create(repo, "x");
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with("git worktree add failed: ")) << r.error;
    // Something must follow the prefix: git's own message has to reach the caller.
    EXPECT_GT(r.error.size(), std::string("git worktree add failed: ").size());
}

TEST_F(WorktreeTest, SameSlugTwiceTakesASuffixedSlug) {
    auto repo = repos.init("twice");
    ASSERT_TRUE(create(repo, "dup").ok);
    auto r = create(repo, "dup");
    ASSERT_TRUE(r.ok) << r.error;
    // The suffix is not known beforehand, so the slug is taken back from the returned path and
    // checked for its form, such as dup-0a1b2c. The branch must carry the same suffixed slug, or
    // path and branch would no longer belong together.
    const std::string path = r.value["path"];
    const std::string slug = fs::path(path).filename().string();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(repo) / ".vantorel" / "worktrees");
    ASSERT_TRUE(prefix_then_hex(slug, "dup-", 6)) << path;
    EXPECT_EQ(r.value["branchName"], "vantorel/" + slug);
    EXPECT_TRUE(fs::is_directory(path));
    // The block was added once.
    EXPECT_EQ(slurp(repo / ".gitignore"), "\n# Vantorel worktrees\n.vantorel/\n");
}

TEST_F(WorktreeTest, TakenBranchAloneAlsoTakesTheRetry) {
    auto repo = repos.init("branch-taken");
    // Only the branch exists and there is no worktree folder, so looking for a free folder would
    // not be enough to notice the clash.
    repos.git(repo, {"branch", "vantorel/held"});
    auto r = create(repo, "held");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(prefix_then_hex(r.value["branchName"].get<std::string>(), "vantorel/held-", 6));
}

// git removed the worktree a link named like the slug led to, another
// workstream's included.
TEST_F(WorktreeTest, RemoveThroughALinkDeletedTheWorktreeItLedTo) {
    auto repo = repos.init("linked");
    auto live = create(repo, "live");
    ASSERT_TRUE(live.ok) << live.error;
    // The link sits exactly where the worktree for the slug alias would be, so the path built from
    // the slug exists and leads to live.
    fs::create_symlink(live.value["path"].get<std::string>(), repo / ".vantorel/worktrees/alias");
    auto r = remove(repo, "alias");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Refused to remove " + (repo / ".vantorel/worktrees/alias").string() +
                           ": it is a symbolic link, and git would remove the worktree it leads to");
    // Both ends must survive: the worktree the link leads to and, checked next, the link itself.
    EXPECT_TRUE(fs::exists(repo / ".vantorel/worktrees/live/README.md"));
    EXPECT_TRUE(fs::is_symlink(repo / ".vantorel/worktrees/alias"));
}

TEST_F(WorktreeTest, RemoveKeepsABranchWithUnmergedCommitsAndDeletesAMergedOne) {
    auto repo = repos.init("remove");
    auto kept = create(repo, "kept");
    auto merged = create(repo, "merged");
    ASSERT_TRUE(kept.ok && merged.ok);
    fs::path kept_path = kept.value["path"].get<std::string>();
    // This commit is on no other branch, so deleting vantorel/kept would lose it. The branch
    // merged has no commit of its own and counts as merged already.
    repos.write(kept_path / "work.txt", "work\n");
    repos.commit_all(kept_path, "work");
    repos.write(kept_path / "loose.txt", "uncommitted\n");  // --force removes it anyway

    for (const char* slug : {"kept", "merged"}) {
        auto r = remove(repo, slug);
        ASSERT_TRUE(r.ok) << r.error;
        // The reply is null for both slugs; a branch that had to stay is not reported as a failure
        // of the removal.
        EXPECT_TRUE(r.value.is_null());
        EXPECT_FALSE(fs::exists(repo / ".vantorel/worktrees" / slug));
    }
    EXPECT_TRUE(branch(repo, "vantorel/kept"));
    EXPECT_FALSE(branch(repo, "vantorel/merged"));

    // The kept branch can be put back.
    auto again = call("reopen_worktree", {{"projectPath", repo.string()}, {"slug", "kept"}, {"branchName", "vantorel/kept"}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value["branchName"], "vantorel/kept");
    // The committed file is back because it lives on the branch. The loose file was never
    // committed and went with the folder.
    EXPECT_TRUE(fs::exists(repo / ".vantorel/worktrees/kept/work.txt"));

    // The slug is well formed but has no worktree, so this gets past the slug check and the error
    // comes from git.
    auto gone = remove(repo, "never-made");
    ASSERT_FALSE(gone.ok);
    EXPECT_TRUE(gone.error.starts_with("git worktree remove failed: ")) << gone.error;
}

TEST_F(WorktreeTest, ReopenOfABranchCheckedOutElsewhereFails) {
    auto repo = repos.init("reopen");
    // The project itself has main checked out, and git does not check out one branch in two
    // worktrees. Reopening must report that, as another slug would not help.
    auto r = call("reopen_worktree", {{"projectPath", repo.string()}, {"slug", "again"}, {"branchName", "main"}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with("git worktree add failed: ")) << r.error;
}

TEST_F(WorktreeTest, RefusedSlugsTouchNothing) {
    auto repo = repos.init("refused");
    // A snapshot of all refs, compared at the end, reveals a branch made or deleted by a command
    // that then failed.
    const std::string before = repos.git(repo, {"for-each-ref"});
    // Some of these would leave the worktrees folder or name it (a/b, .., .), one would look like
    // an option (-b), and others are not allowed in a git branch name (a..b, x.lock, a~1, a:b,
    // a@{1}). The slug becomes both a folder and part of a branch, so it has to be valid as both.
    for (std::string slug : {"", "a/b", "a\\b", ".", "..", "-b", "a..b", "a b", "x.lock", "a~1", "a:b", "a@{1}"}) {
        const std::string expected = "Invalid slug: " + slug;
        auto c = create(repo, slug);
        // The branch name is a valid one here, so the refusal can only be due to the slug.
        auto o = call("reopen_worktree", {{"projectPath", repo.string()}, {"slug", slug}, {"branchName", "main"}});
        auto d = remove(repo, slug);
        for (const auto* r : {&c, &o, &d}) {
            EXPECT_FALSE(r->ok) << slug;
            EXPECT_EQ(r->error, expected);
        }
    }
    // No ignore file and no folder: the check has to come before the first write.
    EXPECT_FALSE(fs::exists(repo / ".gitignore"));
    EXPECT_FALSE(fs::exists(repo / ".vantorel"));
    EXPECT_EQ(repos.git(repo, {"for-each-ref"}), before);

    git::ProcessGitRunner git;
    // The length of 3 keeps the NUL and the b after it. Without it the string would end at a,
    // which is a fine slug, and the test would check nothing.
    auto nul = await(workstreams::check_slug(git, std::string("a\0b", 3)));
    EXPECT_FALSE(nul);

    // The slug is valid this time and the branch name is at fault: git could read a name with a
    // leading dash as an option.
    auto dash = call("reopen_worktree", {{"projectPath", repo.string()}, {"slug", "ok"}, {"branchName", "-f"}});
    EXPECT_EQ(dash.error, "Invalid branch name: -f");
    EXPECT_FALSE(fs::exists(repo / ".vantorel"));
}

TEST_F(WorktreeTest, IgnoreFileIsMatchedByteForByteAndOnlyAppendedWhenRegular) {
    const std::string block = "\n# Vantorel worktrees\n.vantorel/\n";
    struct Case {
        const char* what;
        std::string content;
        bool appended;
    };
    // Blanks and a carriage return around the entry do not matter, nor does the final slash. Any
    // other spelling does not count as the entry, even one that git would treat much the same, and
    // gets the block added. Bytes that are not UTF-8 elsewhere in the file must neither hide the
    // entry nor be changed.
    const std::vector<Case> cases = {
        {"plain entry with blanks", "node_modules\n  .vantorel  \r\n", false},
        {"entry with slash", ".vantorel/", false},
        {"not UTF-8 around the entry", "\xff\xfe\n.vantorel/\n\xc3\n", false},
        {"trailing wildcard", ".vantorel/*\n", true},
        {"leading slash", "/.vantorel/\n", true},
        {"commented", "# .vantorel/\n", true},
        {"no final line feed", "build", true},
    };
    for (const auto& c : cases) {
        auto repo = repos.init(c.what);
        repos.write(repo / ".gitignore", c.content);
        auto r = create(repo, "w");
        ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
        // Existing content stays untouched in front of the block. For the last case the result is
        // build, a line feed from the block and then its comment line, so the entry does not run
        // into build.
        EXPECT_EQ(slurp(repo / ".gitignore"), c.appended ? c.content + block : c.content) << c.what;
    }
}

TEST_F(WorktreeTest, ALinkedGitignoreFailedTheCreateEvenWhenItListedTheWorktrees) {
    // Read through the link; without the entry nothing is written through
    // it or over it, a log line says so, and the worktree is made.
    struct Case {
        const char* what;
        std::string target_text;
    };
    const std::vector<Case> cases{
        {"listed", "dist\n.vantorel/\n"},
        {"unlisted", "outside\n"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto linked = repos.init(c.what);
        // The target lies outside the repository, where the command has no business writing.
        const auto target = repos.root() / (std::string(c.what) + ".txt");
        repos.write(target, c.target_text);
        fs::create_symlink(target, linked / ".gitignore");
        auto r = create(linked, "w");
        ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
        // Unchanged text shows that nothing was written through the link, and the check after it
        // that the link was not replaced by a regular file.
        EXPECT_EQ(slurp(target), c.target_text) << c.what;
        EXPECT_TRUE(fs::is_symlink(linked / ".gitignore")) << c.what;
        const std::string line = "[vantorel] " + linked.string() +
                                 "/.gitignore was not used (not a regular file): the worktrees were added to the "
                                 "repository's info/exclude";
        EXPECT_TRUE(log.contains(line)) << c.what << ": git reads no linked .gitignore, listed or not";
    }
}

// git reads no .gitignore that is a link: the entry written through one
// left `?? .vantorel/` in the project's status for ever, and a stage of
// everything there took the worktrees in as embedded repositories.
TEST_F(WorktreeTest, ALinkedGitignoreLeftTheWorktreesInTheProjectsStatus) {
    struct Case {
        const char* what;
        // Puts something at .gitignore that is not a regular file; the argument is the project
        // folder.
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases{
        {"a link to a file listing the entry",
         [&](const fs::path& at) {
             // The listed file goes beside the project, not into it, so it does not show up in the
             // project's status.
             repos.write(at.parent_path() / "listed.txt", ".vantorel/\n");
             fs::create_symlink(at.parent_path() / "listed.txt", at / ".gitignore");
         }},
        {"a link to nothing", [&](const fs::path& at) { fs::create_symlink("missing", at / ".gitignore"); }},
        {"a folder", [&](const fs::path& at) { repos.write(at / ".gitignore" / "inside", "x\n"); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto project = repos.init("linked-ignore-" + std::to_string(++n));
        c.make(project);
        // Taken after the odd .gitignore was put in place, since that is itself untracked and
        // shows up. What must not change is the status from here on.
        const std::string before = repos.git(project, {"status", "--porcelain"});
        auto r = create(project, "w");
        ASSERT_TRUE(r.ok) << r.error;
        // A second worktree in the same project gives the command a chance to write the entry
        // twice.
        auto again = create(project, "v");
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_EQ(repos.git(project, {"status", "--porcelain"}), before) << "the worktrees are no change of the project";
        // The first and the last occurrence are at the same place, so there is at most one. With
        // no entry at all both searches would give npos and agree too, which is why the next check
        // is needed.
        EXPECT_EQ(slurp(project / ".git/info/exclude").find("/.vantorel/\n"),
                  slurp(project / ".git/info/exclude").rfind("/.vantorel/\n"))
            << "the entry is written once";
        EXPECT_NE(slurp(project / ".git/info/exclude").find("/.vantorel/\n"), std::string::npos);
        // Staging everything is the real test of the exclude entry: a worktree that is not ignored
        // would be taken into the index as an embedded repository.
        repos.git(project, {"add", "-A"});
        EXPECT_EQ(repos.git(project, {"diff", "--cached", "--name-only"}).find(".vantorel"), std::string::npos);
    }
}

// A `.vantorel` or `worktrees` folder that is a link had the worktree
// checked out wherever it led, and the leftover scan then listed that
// folder's entries as orphan worktrees.
TEST_F(WorktreeTest, ALinkedWorktreesFolderHadTheWorktreeCheckedOutOutsideTheProject) {
    // Either level of the path can be the link, and a check of the last folder alone would miss a
    // linked .vantorel.
    for (const std::string linked : {".vantorel", ".vantorel/worktrees"}) {
        SCOPED_TRACE(linked);
        const std::string name = fs::path(linked).filename().string();
        const auto project = repos.init("linked" + name);
        const auto outside = repos.root() / ("elsewhere" + name);
        fs::create_directories(outside);
        // For .vantorel/worktrees the folder above the link has to exist as a real one. For
        // .vantorel that folder is the project, which is there already, and the call does nothing.
        fs::create_directories((project / linked).parent_path());
        fs::create_symlink(outside, project / linked);
        const std::string expected = "Refused to make the worktree: " + (project / linked).string() +
                                     " is a symbolic link, and the worktrees are kept only in a folder of the project "
                                     "itself";
        auto made = create(project, "w");
        EXPECT_FALSE(made.ok);
        EXPECT_EQ(made.error, expected);
        // The branch exists and is not checked out, so reopening it could succeed but for the
        // link. The refusal is thus down to the link alone.
        repos.git(project, {"branch", "kept"});
        auto reopened = call("reopen_worktree", {{"projectPath", project.string()}, {"slug", "k"}, {"branchName", "kept"}});
        EXPECT_FALSE(reopened.ok);
        EXPECT_EQ(reopened.error, expected);
        EXPECT_TRUE(fs::is_empty(outside)) << "nothing was checked out there";
        // The refusal must come before git is asked to make the branch, or a failed create would
        // leave one behind.
        EXPECT_FALSE(branch(project, "vantorel/w"));
    }
}

TEST_F(WorktreeTest, RepositoryTestAcceptsAGitFileAndRefusesAPlainFolder) {
    auto repo = repos.init("outer");
    auto linked = repos.add_worktree(repo, "linked");
    // In a linked worktree .git is a file that points to the main repository, not a folder. A test
    // for a .git folder would wrongly refuse it.
    ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
    auto r = create(linked, "inner");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["path"], linked.string() + "/.vantorel/worktrees/inner");

    fs::create_directories(repos.root() / "plain");
    auto plain = create(repos.root() / "plain", "x");
    EXPECT_EQ(plain.error, "Not a git repository");
    // The repository check comes before the ignore file is written, so a folder that is refused
    // stays as it was.
    EXPECT_FALSE(fs::exists(repos.root() / "plain/.gitignore"));
}

TEST(WorktreeLayout, PathsJoinWithOneSeparator) {
    EXPECT_EQ(workstreams::worktree_path("/p", "s"), "/p/.vantorel/worktrees/s");
    // A slash at the end of the project path must not be doubled, as the path is compared as text
    // elsewhere. A relative project path stays relative.
    EXPECT_EQ(workstreams::worktree_path("/p/", "s"), "/p/.vantorel/worktrees/s");
    EXPECT_EQ(workstreams::worktree_path("rel", "s"), "rel/.vantorel/worktrees/s");
    EXPECT_EQ(workstreams::branch_for("s"), "vantorel/s");
}

}  // namespace
}  // namespace vantorel::testing
