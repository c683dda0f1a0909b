// History, the content check, the preflight, merges, rebase and the reset
// against real repositories: a project on main with a workstream worktree
// on vantorel/x.
#include "await.hpp"
#include "fixtures/git_repo.hpp"
#include "git/history.hpp"
#include "git/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
namespace hi = git::history;
namespace mg = git::merge;
using boost::asio::awaitable;


// The real git, with every argument list recorded and a hook that may run
// before a call whose subcommand it names.
class RecordingGit : public git::GitRunner {
public:
    // The arguments are recorded before the hook and the real call, so ran() sees a call even when
    // git then fails.
    awaitable<git::GitOutcome> run(git::GitCall call) override {
        {
            // The lock has a block of its own so that it is released before the hook runs and
            // before the co_await. Holding a std::mutex across a suspension could unlock it on
            // another thread.
            std::lock_guard lock(mu_);
            calls_.push_back(call.args);
        }
        // The name is compared with every argument, because options may stand before the
        // subcommand. The hook runs synchronously and again at each matching call, so it has to
        // bear being repeated.
        if (before_ && std::find(call.args.begin(), call.args.end(), before_name_) != call.args.end()) before_();
        auto r = co_await real_.run(std::move(call));
        co_return r;
    }
    // One hook is held at a time, and a second call replaces the first. The fields are written
    // without the lock, so set the hook before handing the runner to the code under test.
    void before(std::string subcommand, std::function<void()> hook) {
        before_name_ = std::move(subcommand);
        before_ = std::move(hook);
    }
    // Compares whole arguments: "merge" does not match a recorded "merge-tree". A file or branch
    // name equal to the word would count as well.
    bool ran(std::string_view subcommand) const {
        std::lock_guard lock(mu_);
        for (const auto& c : calls_)
            if (std::find(c.begin(), c.end(), subcommand) != c.end()) return true;
        return false;
    }

private:
    git::ProcessGitRunner real_;
    // Mutable so that the const ran() can lock it. It guards calls_ and not the hook fields below.
    mutable std::mutex mu_;
    std::vector<std::vector<std::string>> calls_;
    std::string before_name_;
    std::function<void()> before_;
};

// The project checkout and the worktree share one repository, so a commit made in wt is visible
// from project at once, without a fetch. Googletest builds a new fixture object for each test, so
// commits and dirty files do not carry over from one test to the next.
class MergeRepo : public ::testing::Test {
protected:
    // The project has to exist before a worktree can be added to it. The string copies serve the
    // functions under test, which take paths as text.
    void SetUp() override {
        project = repos.init("project");
        wt = repos.add_workstream(project, "x");
        p = project.string();
        w = wt.string();
    }
    // rev-parse ends its output with a newline, which has to go before hashes can be compared.
    std::string rev(const fs::path& repo, const std::string& r) { return trimmed(repos.git(repo, {"rev-parse", r})); }
    // Writes and commits in the project checkout and returns the new commit's hash. Whatever else
    // lies uncommitted there goes into the same commit, which some tests use to commit two files
    // at once.
    std::string on_main(const char* file, const char* content, const char* message) {
        repos.write(project / file, content);
        return repos.commit_all(project, message);
    }
    // The same for the worktree, so the commit lands on the branch and leaves the project's files
    // as they were.
    std::string on_branch(const char* file, const char* content, const char* message) {
        repos.write(wt / file, content);
        return repos.commit_all(wt, message);
    }
    // The helpers use EXPECT because a fatal ASSERT returns without a value and so needs a void
    // function. On an error the failure is recorded and the caller goes on with an empty history.
    hi::BranchHistory history() {
        auto h = await(hi::branch_history(git, p, branch));
        EXPECT_TRUE(h) << h.error();
        return h ? *h : hi::BranchHistory{};
    }
    // An error also gives false, but the EXPECT has by then failed the test, so a caller expecting
    // false cannot pass on an error.
    bool content_merged() {
        auto m = await(hi::branch_content_merged(git, p, branch));
        EXPECT_TRUE(m) << m.error();
        return m && *m;
    }
    // The checks come in a fixed order that the tests index: 0 is the worktree's uncommitted
    // files, 1 the main checkout's, 2 main against its upstream, 3 the conflicts. The branch can
    // be swapped while the worktree stays w.
    mg::PreflightResult preflight(const std::string& b = "vantorel/x") {
        auto r = await(mg::merge_preflight(git, p, w, b));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : mg::PreflightResult{};
    }

    GitRepos repos;
    git::ProcessGitRunner git;
    fs::path project, wt;
    std::string p, w;
    const std::string branch = "vantorel/x";
};

TEST_F(MergeRepo, DefaultBranchHistoryByLimitAndWithoutADefaultBranch) {
    on_main("a.txt", "a\n", "second | with a bar");
    auto h = await(hi::default_branch_history(git, p, 5));
    ASSERT_TRUE(h) << h.error();
    // The limit of 5 is more than there is: the repository holds the commit made by init and the
    // one above.
    ASSERT_EQ(h->commits.size(), 2u);
    EXPECT_EQ(h->commits[0].message, "second | with a bar");
    // Newest first: the parent of entry 0 is entry 1, and entry 1 is the root commit with no
    // parent.
    EXPECT_EQ(h->commits[0].parents, std::vector<std::string>{h->commits[1].hash});
    EXPECT_TRUE(h->commits[1].parents.empty());
    EXPECT_EQ(h->commits[0].refs, std::vector<std::string>{"HEAD -> main"});
    EXPECT_EQ(h->commits[0].timestamp, 1704067200);  // the fixture's date
    EXPECT_EQ(h->commits[0].author, "Vantorel Test");

    // A limit of 0 is a valid request: the default branch is still named and the list is empty.
    auto none = await(hi::default_branch_history(git, p, 0));
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->default_branch, "main");
    EXPECT_TRUE(none->commits.empty());

    // With trunk as its branch the repository has no main. That is reported as main with no
    // commits, not as an error, unlike the missing folder below, where git itself cannot run.
    auto trunk = repos.init("trunk", "trunk");
    auto other = await(hi::default_branch_history(git, trunk.string(), 5));
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->default_branch, "main");
    EXPECT_TRUE(other->commits.empty());

    auto missing = await(hi::default_branch_history(git, (repos.root() / "missing").string(), 5));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("git log failed: ")) << missing.error();
}

TEST_F(MergeRepo, BranchHistoryOfOwnCommitsNewestFirstWithTheForkPoint) {
    std::string fork = rev(project, "HEAD");
    // The dates are deliberately not in commit order: the commit made last is the tip, yet by
    // author date it belongs between the other two. A plain walk from the tip would list it first.
    for (const char* day : {"2024-02-01T00:00:00Z", "2024-02-03T00:00:00Z", "2024-02-02T00:00:00+05:30"}) {
        // Declared inside the loop so that each date applies to one commit and is gone before main
        // gets its own commit below.
        ScopedEnv date;
        date.set("GIT_AUTHOR_DATE", day);
        // The first ten characters of the date name the file, as in 2024-02-01.txt, so each commit
        // adds a file of its own and the full date serves as its message.
        on_branch((std::string(day).substr(0, 10) + ".txt").c_str(), "x\n", day);
    }
    on_main("main.txt", "m\n", "main moves on");
    auto h = history();
    EXPECT_TRUE(h.branch_exists);
    // Three commits of the branch and the fork point as the last entry. The fork point is shown
    // but not counted, so ahead is 3 and not 4.
    ASSERT_EQ(h.commits.size(), 4u);
    EXPECT_EQ(h.commits[0].message, "2024-02-03T00:00:00Z");
    EXPECT_EQ(h.commits[1].message, "2024-02-02T00:00:00+05:30");
    // 1706832000 is midnight UTC on 2 February 2024. Midnight at +05:30 comes 19800 seconds
    // earlier, at 18:30 UTC on 1 February, which is still later than the first commit's midnight
    // and so keeps its place in the list.
    EXPECT_EQ(h.commits[1].timestamp, 1706832000 - 19800);
    EXPECT_EQ(h.commits[3].hash, fork);
    EXPECT_EQ(h.ahead, 3u);
    EXPECT_EQ(h.behind, 1u);
    EXPECT_FALSE(h.merge_info);

    // The other side of the fork: the one commit main gained, without the fork point itself.
    auto since = await(hi::main_commits_since_fork(git, p, branch));
    ASSERT_TRUE(since) << since.error();
    ASSERT_EQ(since->size(), 1u);
    EXPECT_EQ(since->front().message, "main moves on");
}

// A branch with no commits of its own still lists its fork point, here main's tip. Its tip is
// contained in main, so the history calls it merged, but there is no merge commit to name and the
// hash stays empty. The content check answers differently on purpose.
TEST_F(MergeRepo, BranchAtTheDefaultTipIsContainedAndUnknownBranchIsNot) {
    auto h = history();
    ASSERT_EQ(h.commits.size(), 1u);
    EXPECT_EQ(h.commits[0].hash, rev(project, "main"));
    EXPECT_EQ(h.ahead, 0u);
    ASSERT_TRUE(h.merge_info);
    EXPECT_EQ(*h.merge_info, (hi::MergeInfo{"", "squash", "Branch was merged"}));
    EXPECT_FALSE(content_merged()) << "a branch that changed nothing brought nothing";

    // An unknown branch is an ordinary answer for both history functions: a result that says so or
    // an empty list, and no error.
    auto unknown = await(hi::branch_history(git, p, "no-such"));
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_FALSE(unknown->branch_exists);
    EXPECT_TRUE(unknown->commits.empty());
    auto since = await(hi::main_commits_since_fork(git, p, "no-such"));
    ASSERT_TRUE(since) << since.error();
    EXPECT_TRUE(since->empty());
}

TEST_F(MergeRepo, TrueMergeIsFoundByItsMessageAndSquashByContent) {
    on_branch("a.txt", "a\n", "work");
    // Both tips are read before the merge, because they are the parents the merge commit has to
    // have.
    std::string old = rev(project, "main");
    std::string tip = rev(wt, "HEAD");
    auto merged = await(mg::merge_branch(git, p, branch));
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(merged->message, "Merged successfully");
    // %P prints the parents in order: main's old tip first, the branch's tip second. The order
    // matters, since first-parent history is what keeps main's own line.
    EXPECT_EQ(trimmed(repos.git(project, {"log", "-1", "--format=%P%n%s", "main"})),
              old + " " + tip + "\nMerge branch 'vantorel/x'");
    auto h = history();
    ASSERT_TRUE(h.merge_info);
    EXPECT_EQ(h.merge_info->merge_type, "merge");
    EXPECT_EQ(h.merge_info->merge_message, "Merge branch 'vantorel/x'");
    // The merge is found by its message and named by its abbreviated hash, so it is compared with
    // the short form of main's tip.
    EXPECT_EQ(h.merge_info->merge_hash, trimmed(repos.git(project, {"rev-parse", "--short", "main"})));

    auto wt2 = repos.add_workstream(project, "y");
    repos.write(wt2 / "b.txt", "b\n");
    repos.commit_all(wt2, "work of y");
    std::string before = rev(project, "main");
    auto squashed = await(mg::squash_merge(git, p, "vantorel/y", "Squash y"));
    ASSERT_TRUE(squashed) << squashed.error();
    EXPECT_EQ(squashed->message, "Squash merged successfully");
    // One parent only: the squash commit has no link to the branch. That is why the history below
    // finds no merge, and the content check has to answer instead.
    EXPECT_EQ(trimmed(repos.git(project, {"log", "-1", "--format=%P%n%s", "main"})), before + "\nSquash y");
    auto y = await(hi::branch_history(git, p, "vantorel/y"));
    ASSERT_TRUE(y) << y.error();
    EXPECT_FALSE(y->merge_info) << "a squash leaves the tip outside the default branch";
    auto y_merged = await(hi::branch_content_merged(git, p, "vantorel/y"));
    ASSERT_TRUE(y_merged) << y_merged.error();
    EXPECT_TRUE(*y_merged);

    // Puts the index and files at main's current tip first. on_main commits everything it finds,
    // so a checkout still holding an older state would commit that state back.
    repos.git(project, {"reset", "-q", "--hard"});
    on_main("b.txt", "changed again\n", "main edits b");
    y_merged = await(hi::branch_content_merged(git, p, "vantorel/y"));
    ASSERT_TRUE(y_merged) << y_merged.error();
    // The branch was merged once, but main's b.txt no longer has its content, so the answer goes
    // back to false.
    EXPECT_FALSE(*y_merged) << "compared with the default branch's current tip";
}

// Clean-up listed a branch squash merged and then worked on as "3 commits
// not on the default branch", with no word of the two the merge took.
TEST_F(MergeRepo, CleanUpSaidNothingOfTheCommitsASquashMergeTook) {
    const auto count = [&] {
        auto n = await(hi::merged_commit_count(git, p, branch));
        EXPECT_TRUE(n) << n.error();
        // 99 is a count that none of the expectations below accept, so an error cannot pass for a
        // real answer.
        return n ? *n : 99u;
    };
    on_branch("a.txt", "a\n", "one");
    on_branch("b.txt", "b\n", "two");
    EXPECT_EQ(count(), 0u) << "nothing merged yet";
    auto r = await(mg::squash_merge(git, p, branch, "squash two"));
    ASSERT_TRUE(r && r->success) << (r ? r->message : r.error());
    // Both commits are counted although neither is an ancestor of main: a squash leaves their
    // files on main, not their hashes.
    EXPECT_EQ(count(), 2u);
    on_branch("c.txt", "c\n", "three, after the merge");
    // The count tells the two cases apart: two of three commits are on main, while the check of
    // the branch as a whole says no.
    EXPECT_EQ(count(), 2u);
    EXPECT_FALSE(content_merged());
    // The default branch changed b.txt again: only the first commit's work is there as it was.
    on_main("b.txt", "b, changed on main\n", "main moves on");
    // The commit "two" drops out because b.txt on main now differs from what it wrote. "one" still
    // counts through a.txt, and "three" was not merged.
    EXPECT_EQ(count(), 1u);
    auto unknown = await(hi::merged_commit_count(git, p, "vantorel/none"));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, 0u);
}

// The name is "café" in UTF-8. By default git prints such a path quoted, with octal escapes, and
// that printed form names no file if passed back to git. The three steps cover a file missing on
// main, one with other content and one with the same content.
TEST_F(MergeRepo, ContentMergedClaimedANonAsciiFileThatWasNotMerged) {
    on_branch("caf\xc3\xa9.txt", "new\n", "accented name");
    EXPECT_FALSE(content_merged());
    on_main("caf\xc3\xa9.txt", "other\n", "same name, other content");
    EXPECT_FALSE(content_merged());
    on_main("caf\xc3\xa9.txt", "new\n", "same content");
    EXPECT_TRUE(content_merged());
}

TEST_F(MergeRepo, ContentMergedClaimedARenameWhileTheDefaultBranchKeptTheOldName) {
    on_main("a", "content\n", "a on main");
    // The branch has to hold a before it can rename it, so it is fast-forwarded to main first.
    repos.git(wt, {"merge", "-q", "--ff-only", "main"});
    repos.git(wt, {"mv", "a", "b"});
    repos.commit_all(wt, "rename a to b");
    // The default branch gets b with the same content but keeps a.
    on_main("b", "content\n", "copy a to b");
    // A rename is a deletion and an addition, and main has to show both. Here it has b, but a is
    // still there; dropping a completes it.
    EXPECT_FALSE(content_merged());
    repos.git(project, {"rm", "-q", "a"});
    repos.commit_all(project, "drop a");
    EXPECT_TRUE(content_merged());
}

TEST_F(MergeRepo, ContentMergedReadsPatternLikeNamesLiterally) {
    on_branch("*.txt", "star\n", "a name like a pattern");
    // Written without a commit of its own: on_main commits it together with x.txt.
    repos.write(project / "*.txt", "star\n");
    on_main("x.txt", "x\n", "the same file and one the pattern would match");
    // Taken as a pattern, *.txt would also match x.txt, which main has and the branch lacks, and
    // the comparison would find a difference. Taken literally, the one file is the same on both
    // sides.
    EXPECT_TRUE(content_merged());
    // A name beginning with a dash could be read by git as an option, so it is refused with an
    // error before it is used as a revision.
    auto dashed = await(hi::branch_content_merged(git, p, "-x"));
    ASSERT_FALSE(dashed);
    EXPECT_EQ(dashed.error(), "Invalid revision: -x");
}

TEST_F(MergeRepo, PreflightAllCleanThenDirtyWorktreeOfThreeFiles) {
    on_branch("a.txt", "a\n", "work");
    auto clean = preflight();
    ASSERT_EQ(clean.checks.size(), 4u);
    std::vector<std::string> messages;
    for (const auto& c : clean.checks) {
        messages.push_back(c.key + ": " + c.message);
        EXPECT_TRUE(c.files.empty());
    }
    // Joining key and message fixes the wording and the order together; other tests rely on that
    // order when they index the checks.
    EXPECT_EQ(messages, (std::vector<std::string>{"worktree_dirty: Worktree is clean", "main_dirty: Main is clean",
                                                  "main_behind: Main is up to date", "conflicts: No merge conflicts"}));
    EXPECT_TRUE(clean.ready);

    // Two tracked files edited and one untracked file added: all three count as uncommitted.
    repos.write(wt / "a.txt", "edited\n");
    repos.write(wt / "README.md", "edited\n");
    repos.write(wt / "new file.txt", "new\n");
    auto dirty = preflight();
    EXPECT_FALSE(dirty.ready);
    EXPECT_EQ(dirty.checks[0].message, "3 uncommitted file(s) in worktree");
    // The names appear as git status prints them: tracked changes first, then untracked files, and
    // a name with a space in double quotes.
    EXPECT_EQ(dirty.checks[0].files, (std::vector<std::string>{"README.md", "a.txt", "\"new file.txt\""}));
    // Edits left in the worktree affect the first check alone. The conflict check compares
    // commits, so it still passes.
    EXPECT_TRUE(dirty.checks[1].passed && dirty.checks[2].passed && dirty.checks[3].passed);
}

TEST_F(MergeRepo, PreflightCountsCommitsTheUpstreamHasAndNamesUnknownBranches) {
    auto remote = repos.remote_and_clone("upstreamed");
    auto seed_wt = repos.add_workstream(remote.clone, "z");
    repos.git(remote.clone, {"update-ref", "refs/remotes/origin/main", "HEAD"});
    // The clone commits twice, the remote-tracking ref is moved to the result, and main is then
    // put back by two. Main ends up 2 behind origin/main without a push or a fetch.
    for (int i = 0; i < 2; ++i) {
        repos.write(remote.clone / ("u" + std::to_string(i)), "u\n");
        repos.commit_all(remote.clone, "upstream commit");
    }
    repos.git(remote.clone, {"update-ref", "refs/remotes/origin/main", "HEAD"});
    repos.git(remote.clone, {"reset", "-q", "--hard", "HEAD~2"});
    // The worktree was added before the extra commits, so its branch stands where main is again
    // and the behind check is the one under test.
    auto behind = await(mg::merge_preflight(git, remote.clone.string(), seed_wt.string(), "vantorel/z"));
    ASSERT_TRUE(behind) << behind.error();
    EXPECT_EQ(behind->checks[2].message, "Main is 2 commit(s) behind remote");
    EXPECT_FALSE(behind->ready);

    auto unknown = preflight("no-such");
    // A branch that cannot be resolved fails the conflict check, with a note in parentheses in
    // place of a file name. The preflight still returns its checks, unlike the missing worktree
    // folder below, which is an error.
    EXPECT_EQ(unknown.checks[3].message, "1 file(s) with conflicts");
    EXPECT_EQ(unknown.checks[3].files, std::vector<std::string>{"(could not resolve branch refs)"});

    auto gone = await(mg::merge_preflight(git, p, (repos.root() / "gone").string(), branch));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().starts_with("git status (worktree) failed: ")) << gone.error();
}

// A content conflict in two files and one modify/delete conflict, made on
// both sides of the fork.
void make_conflicts(GitRepos& repos, const fs::path& project, const fs::path& wt) {
    // These versions become the merge base. Both sides then change the two text files differently,
    // and gone.txt is changed on the branch and deleted on main.
    repos.write(project / "one.txt", "base\n");
    repos.write(project / "two words.txt", "base\n");
    repos.write(project / "gone.txt", "base\n");
    repos.commit_all(project, "base");
    // Brings the base commit onto the branch, so that the later edits are changes to shared files
    // and not files added separately on each side.
    repos.git(wt, {"merge", "-q", "--ff-only", "main"});
    repos.write(wt / "one.txt", "branch\n");
    repos.write(wt / "two words.txt", "branch\n");
    repos.write(wt / "gone.txt", "branch\n");
    repos.commit_all(wt, "branch side");
    repos.write(project / "one.txt", "main\n");
    repos.write(project / "two words.txt", "main\n");
    fs::remove(project / "gone.txt");
    repos.commit_all(project, "main side");
}

TEST_F(MergeRepo, PreflightListsContentConflictsInAnyLocale) {
    make_conflicts(repos, project, wt);
    const std::vector<std::string> both{"one.txt", "two words.txt"};
    auto c = preflight();
    // gone.txt conflicts too but is absent: the list holds content conflicts, and modify/delete is
    // not one. The name with a space comes back whole and unquoted.
    EXPECT_EQ(c.checks[3].files, both);
    EXPECT_EQ(c.checks[3].message, "2 file(s) with conflicts");

    // git speaks German here when it may; the list is read in the C locale.
    ScopedEnv german;
    // All three variables are set because gettext lets LANGUAGE override LC_ALL and LANG when it
    // picks a translation.
    german.set("LANG", "de_DE.UTF-8").set("LC_ALL", "de_DE.UTF-8").set("LANGUAGE", "de");
    // A probe made to fail: the unknown name draws a fatal error, whose German prefix contains the
    // word searched for. Without it there is no translation to test, and the rest is skipped after
    // the first half has already been checked.
    auto localised = repos.git_raw(project, {"merge-base", "main", "no-such"});
    if (localised.err.find("Schwerwiegend") == std::string::npos) GTEST_SKIP() << "no German locale installed";
    auto g = preflight();
    EXPECT_EQ(g.checks[3].files, both);
    EXPECT_EQ(g.checks[3].message, "2 file(s) with conflicts");
}

TEST_F(MergeRepo, PreflightModifyDeleteConflictNamesNoContentFile) {
    repos.write(project / "gone.txt", "base\n");
    repos.commit_all(project, "base");
    repos.git(wt, {"merge", "-q", "--ff-only", "main"});
    on_branch("gone.txt", "branch\n", "modify");
    repos.git(project, {"rm", "-q", "gone.txt"});
    repos.commit_all(project, "delete");
    auto c = preflight();
    // The check fails with an empty list, so passed has to follow the outcome of the merge and not
    // the number of files. Code that judged by files.empty() would call this branch ready.
    EXPECT_FALSE(c.checks[3].passed);
    EXPECT_EQ(c.checks[3].message, "0 file(s) with conflicts");
    EXPECT_TRUE(c.checks[3].files.empty());
    EXPECT_FALSE(c.ready);
}

TEST_F(MergeRepo, ConflictingMergeChangesNoBranchNoCheckoutAndNoWorktree) {
    make_conflicts(repos, project, wt);
    repos.write(wt / "untracked.txt", "keep\n");
    std::string main_before = rev(project, "main"), branch_before = rev(wt, "HEAD");
    // The status texts are taken with the untracked file in place, so the comparison also notices
    // a file added, removed or staged by a failed merge.
    std::string project_status = repos.git(project, {"status", "--porcelain"});
    std::string wt_status = repos.git(wt, {"status", "--porcelain"});
    // Both kinds of merge run on the same repository. The second starts from the same state
    // because the first is checked to have changed nothing.
    for (bool squash : {false, true}) {
        auto r = squash ? await(mg::squash_merge(git, p, branch, "s")) : await(mg::merge_branch(git, p, branch));
        // A conflict is an answer, not an error: the call succeeds, and success is false with
        // git's conflict lines in the message.
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->success);
        EXPECT_TRUE(r->message.starts_with("Merge conflicts detected:\n")) << r->message;
        EXPECT_NE(r->message.find("Merge conflict in one.txt"), std::string::npos) << r->message;
        EXPECT_EQ(rev(project, "main"), main_before);
        EXPECT_EQ(rev(wt, "HEAD"), branch_before);
        EXPECT_EQ(repos.git(project, {"status", "--porcelain"}), project_status);
        EXPECT_EQ(repos.git(wt, {"status", "--porcelain"}), wt_status);
    }
}

TEST_F(MergeRepo, UnknownBranchRunsNoMergeTree) {
    RecordingGit recording;
    auto r = await(mg::merge_branch(recording, p, "no-such"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Cannot resolve no-such: ")) << r.error();
    // The branch is resolved before any merge is computed, so a wrong name stops before merge-tree
    // is called.
    EXPECT_FALSE(recording.ran("merge-tree"));
    auto dashed = await(mg::squash_merge(recording, p, "--all", "m"));
    ASSERT_FALSE(dashed);
    EXPECT_EQ(dashed.error(), "Invalid revision: --all");
}

TEST_F(MergeRepo, ACommitLandingDuringTheMergeIsNotLost) {
    on_branch("a.txt", "a\n", "work");
    RecordingGit racing;
    std::string landed;
    // The commit lands after the merge has been computed from the old tip and just before main is
    // moved. on_main uses the fixture's own git, so it does not pass through this runner or set
    // off the hook again.
    racing.before("update-ref", [&] { landed = on_main("late.txt", "late\n", "landed meanwhile"); });
    auto r = await(mg::squash_merge(racing, p, branch, "squash"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success);
    EXPECT_TRUE(r->message.starts_with("Failed to update branch: ")) << r->message;
    // main stays at the commit that landed. Moving the ref has to depend on main still being at
    // the tip the merge started from; an unconditional update would drop late.txt.
    EXPECT_EQ(rev(project, "main"), landed);
}

TEST_F(MergeRepo, MergeWithoutAWorkingTreeThenSyncMakesTheCheckoutClean) {
    on_branch("a.txt", "a\n", "work");
    repos.write(project / "untracked.txt", "stays\n");
    // An uncommitted edit keeps the merge from touching the checkout.
    repos.write(project / "README.md", "edited\n");
    auto r = await(mg::squash_merge(git, p, branch, "squash x"));
    ASSERT_TRUE(r && r->success) << (r ? r->message : r.error());
    // The merge succeeded and main has moved; a checkout that was left behind is reported beside
    // that and does not turn the merge into a failure.
    ASSERT_TRUE(r->checkout);
    EXPECT_FALSE(r->checkout->updated);
    EXPECT_FALSE(fs::exists(project / "a.txt")) << "the checkout is not touched";
    // Untracked files are left out, so what shows here is the edit and the distance between the
    // old index and the new main.
    EXPECT_NE(repos.git(project, {"status", "--porcelain", "--untracked-files=no"}), "");
    ASSERT_TRUE(await(mg::sync_working_dir(git, p)));
    // The sync discards the README.md edit and brings in a.txt. The untracked file stays and is
    // all that status still lists.
    EXPECT_EQ(repos.git(project, {"status", "--porcelain"}), "?? untracked.txt\n");
    EXPECT_TRUE(fs::exists(project / "a.txt"));

    auto not_repo = await(mg::sync_working_dir(git, repos.root().string()));
    ASSERT_FALSE(not_repo);
    EXPECT_TRUE(not_repo.error().starts_with("Failed to sync working directory: ")) << not_repo.error();
}

// Branch vantorel/tg has t1 and t2, the default branch has t1's change and
// a tag vantorel/tg points at t1: the squash merge wrote an empty commit,
// the content check said merged and the history said 1 ahead.
TEST_F(MergeRepo, ATagNamedLikeTheBranchWasTakenForIt) {
    auto tg = repos.add_workstream(project, "tg");
    repos.write(tg / "t1.txt", "one\n");
    const std::string t1 = repos.commit_all(tg, "t1");
    repos.write(tg / "t2.txt", "two\n");
    repos.commit_all(tg, "t2");
    repos.write(project / "t1.txt", "one\n");
    repos.commit_all(project, "t1's change on main");
    // When a tag and a branch share a name, git resolves the bare name to the tag. Here that would
    // give t1, one commit short of the branch's tip, so each call has to name the branch by its
    // full ref.
    repos.git(project, {"tag", "vantorel/tg", t1});
    const std::string b = "vantorel/tg";

    auto merged = await(hi::branch_content_merged(git, p, b));
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_FALSE(*merged) << "t2 is on the branch only";
    auto h = await(hi::branch_history(git, p, b));
    ASSERT_TRUE(h) << h.error();
    // t1 and t2; starting from the tag would count t1 alone. The list has the fork point as well,
    // hence 3.
    EXPECT_EQ(h->ahead, 2u);
    EXPECT_EQ(h->commits.size(), 3u);
    auto since = await(hi::main_commits_since_fork(git, p, b));
    ASSERT_TRUE(since) << since.error();
    EXPECT_EQ(since->size(), 1u);
    auto checked = await(mg::merge_preflight(git, p, tg.string(), b));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_TRUE(checked->ready);

    auto squashed = await(mg::squash_merge(git, p, b, "squash tg"));
    ASSERT_TRUE(squashed && squashed->success) << (squashed ? squashed->message : squashed.error());
    EXPECT_EQ(repos.git(project, {"show", "main:t2.txt"}), "two\n") << "the squash carries t2";
    // t1.txt is already on main with the same content, so t2.txt is all the squash changes. Merged
    // from the tag, the commit would be empty.
    EXPECT_EQ(repos.git(project, {"diff", "--name-only", "main~1", "main"}), "t2.txt\n");
    auto after = await(hi::branch_content_merged(git, p, b));
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(*after);

    // Takes the squash back so that the true merge starts from the same main.
    repos.git(project, {"reset", "-q", "--hard", "main~1"});
    auto true_merge = await(mg::merge_branch(git, p, b));
    ASSERT_TRUE(true_merge && true_merge->success) << (true_merge ? true_merge->message : true_merge.error());
    // main^2 is the merge's second parent, the commit that was actually merged.
    EXPECT_EQ(rev(project, "main^2"), rev(project, "refs/heads/vantorel/tg")) << "the branch, not the tag, is merged";
}

// A tag named `rel|1` read as field separators: timestamp 0, the date as
// author, a wrong message and wrong refs.
TEST_F(MergeRepo, ATagHoldingABarCorruptedTheHistoryRecords) {
    // One bar in the subject and one in a tag name test both free-text fields of the same record.
    on_main("a.txt", "a\n", "fix | with a bar");
    repos.git(project, {"tag", "rel|1"});
    auto h = await(hi::default_branch_history(git, p, 1));
    ASSERT_TRUE(h) << h.error();
    ASSERT_EQ(h->commits.size(), 1u);
    const auto& c = h->commits[0];
    EXPECT_EQ(c.message, "fix | with a bar");
    EXPECT_EQ(c.author, "Vantorel Test");
    EXPECT_EQ(c.timestamp, 1704067200);
    EXPECT_EQ(c.refs, (std::vector<std::string>{"HEAD -> main", "tag: rel|1"}));
}

// After a squash merge the project checkout with main checked out kept
// staged changes that would undo the merge if committed there.
TEST_F(MergeRepo, SquashMergeLeftTheCheckoutHoldingChangesThatUndoIt) {
    on_branch("a.txt", "a\n", "work");
    repos.write(project / "notes.txt", "untracked, stays\n");
    auto r = await(mg::squash_merge(git, p, branch, "squash x"));
    ASSERT_TRUE(r && r->success) << (r ? r->message : r.error());
    ASSERT_TRUE(r->checkout);
    // The whole state is compared, so a value in any of the lists would fail it too: nothing was
    // discarded and nothing stood in the way.
    EXPECT_EQ(*r->checkout, (mg::CheckoutState{p, true, p + " has main checked out and was brought to the merge.", {}, {}, {}, ""}));
    // No staged or modified entry is left: index and files match the merged main, and the
    // untracked file is still there.
    EXPECT_EQ(repos.git(project, {"status", "--porcelain"}), "?? notes.txt\n");
    EXPECT_EQ(repos.git(project, {"show", "HEAD:a.txt"}), "a\n");
    EXPECT_TRUE(fs::exists(project / "a.txt"));

    // No checkout has the default branch: nothing to bring along.
    repos.git(project, {"switch", "-q", "--detach"});
    on_branch("b.txt", "b\n", "more work");
    auto detached = await(mg::merge_branch(git, p, branch));
    ASSERT_TRUE(detached && detached->success) << (detached ? detached->message : detached.error());
    EXPECT_FALSE(detached->checkout);
}

// What a checkout left behind says, and that it keeps what it held.
TEST_F(MergeRepo, ACheckoutThatCannotBeBroughtAlongSaysWhatTheUpdateWouldDo) {
    // prepare makes the checkout's own change, the two lists are what the report has to name, and
    // tail is the part of the message that differs after the common beginning.
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::vector<std::string> discards, overwrites;
        std::string tail;
    };
    const std::string discards_one =
        ". Updating it resets them to the merge and discards the uncommitted changes to 1 file(s); the update names "
        "each first and keeps your copy beside it; other untracked files stay.";
    const std::vector<Row> rows{
        {"edited", [&](const fs::path& at) { repos.write(at / "README.md", "edited\n"); }, {"README.md"}, {},
         discards_one},
        {"staged",
         [&](const fs::path& at) {
             // A new file that is staged counts as an uncommitted change to discard, although main
             // has no version of it.
             repos.write(at / "staged.txt", "s\n");
             repos.git(at, {"add", "staged.txt"});
         },
         {"staged.txt"}, {}, discards_one},
        {"untracked in the way", [&](const fs::path& at) { repos.write(at / "c.txt", "mine\n"); }, {}, {"c.txt"},
         " (the merge would overwrite c.txt, which git does not track here). "
         "Updating it resets them to the merge, and replaces 1 untracked file(s) with the merge's; the update names "
         "each first and keeps your copy beside it; other untracked files stay."},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own numbered repository, so the leftovers of one cannot affect the
        // next.
        const fs::path at = repos.init("checkout-" + std::to_string(++n));
        const fs::path work = repos.add_workstream(at, "w");
        repos.write(work / "c.txt", "theirs\n");
        repos.commit_all(work, "c.txt");
        row.prepare(at);
        // Taken before the merge, against the commit main has then.
        const std::string before = repos.git(at, {"diff", "HEAD"});
        auto r = await(mg::squash_merge(git, at.string(), "vantorel/w", row.name));
        ASSERT_TRUE(r && r->success) << (r ? r->message : r.error());
        ASSERT_TRUE(r->checkout);
        EXPECT_FALSE(r->checkout->updated);
        EXPECT_EQ(r->checkout->discards, row.discards);
        EXPECT_EQ(r->checkout->overwrites, row.overwrites);
        EXPECT_EQ(r->checkout->message,
                  at.string() + " has main checked out and is now behind it: its index and files still hold main "
                                "from before the merge, so a commit made there would undo the merge" + row.tail);
        // The squash adds one commit, so HEAD~1 is the commit HEAD was before. An equal diff shows
        // that index and tracked files did not move. Untracked files are not part of it, so it is
        // empty both times in the last row.
        EXPECT_EQ(repos.git(at, {"diff", "HEAD~1"}), before) << "what the checkout held is kept";
    }
}

// Bringing the checkout along replaced the user's ignored `.env` with the
// branch's: git counts ignored entries as expendable.
TEST_F(MergeRepo, BringingTheCheckoutAlongOverwroteIgnoredAndUntrackedEntries) {
    // mine and theirs are run in the checkout and in the branch's worktree. entry is the path the
    // report has to name, and words is how the message describes it.
    struct Row {
        const char* name;
        const char* ignore;                              // the project's .gitignore
        std::function<void(const fs::path&)> mine;       // the checkout's own entry
        std::function<void(const fs::path&)> theirs;     // the branch's commit
        const char* entry;
        const char* words;
    };
    const std::vector<Row> rows{
        {"ignored file replaced by a tracked file", ".env\n",
         [&](const fs::path& at) { repos.write(at / ".env", "SECRET=mine\n"); },
         [&](const fs::path& at) {
             // The path is ignored in the worktree as well, so adding it takes -f. After that the
             // branch tracks a file that the checkout ignores.
             repos.write(at / ".env", "SECRET=placeholder\n");
             repos.git(at, {"add", "-f", ".env"});
         },
         ".env", ".env, which git ignores here"},
        {"ignored folder replaced by a tracked link", "build/\n",
         [&](const fs::path& at) { repos.write(at / "build/out.bin", "built\n"); },
         [&](const fs::path& at) {
             // The pattern "build/" matches folders alone. The branch tracks a link of the same
             // name, and checking it out would mean removing the whole folder and the built file
             // in it.
             fs::create_symlink("dist", at / "build");
             repos.git(at, {"add", "-f", "build"});
         },
         "build", "build, which git ignores here"},
        {"untracked file", "",
         [&](const fs::path& at) { repos.write(at / "notes.txt", "my notes\n"); },
         [&](const fs::path& at) {
             repos.write(at / "notes.txt", "their notes\n");
             repos.git(at, {"add", "notes.txt"});
         },
         "notes.txt", "notes.txt, which git does not track here"},
        {"a file written into an ignored folder", "local/\n",
         [&](const fs::path& at) { repos.write(at / "local/settings.json", "{\"mine\":1}\n"); },
         [&](const fs::path& at) {
             // The two sides write different files, so nothing would be overwritten byte for byte.
             // The merge would still write into a folder the user keeps ignored, and the folder as
             // a whole is reported.
             repos.write(at / "local/defaults.json", "{}\n");
             repos.git(at, {"add", "-f", "local/defaults.json"});
         },
         "local", "local, which git ignores here"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path at = repos.init("in-the-way-" + std::to_string(++n));
        // Committed before the workstream is added, so both sides have the same ignore rules. The
        // untracked row has none and skips this.
        if (*row.ignore) {
            repos.write(at / ".gitignore", row.ignore);
            repos.commit_all(at, "ignore");
        }
        const fs::path work = repos.add_workstream(at, "w");
        row.theirs(work);
        // theirs has staged exactly what belongs in the commit, so a plain commit is enough.
        repos.git(work, {"commit", "-q", "-m", row.name});
        row.mine(at);
        const std::string before = entry_picture(at / row.entry);
        const std::string index_before = repos.git(at, {"diff", "--cached", "HEAD"});

        auto r = await(mg::squash_merge(git, at.string(), "vantorel/w", row.name));
        ASSERT_TRUE(r && r->success) << (r ? r->message : r.error());
        ASSERT_TRUE(r->checkout);
        EXPECT_FALSE(r->checkout->updated);
        EXPECT_EQ(entry_picture(at / row.entry), before) << "the entry is byte-identical";
        // As above, HEAD~1 is the commit HEAD was before the squash; this time the index alone is
        // compared.
        EXPECT_EQ(repos.git(at, {"diff", "--cached", "HEAD~1"}), index_before) << "the index is untouched";
        EXPECT_EQ(r->checkout->overwrites, std::vector<std::string>{row.entry});
        EXPECT_NE(r->checkout->message.find(std::string(" is now behind it")), std::string::npos);
        EXPECT_NE(r->checkout->message.find(std::string("(the merge would overwrite ") + row.words + ")"),
                  std::string::npos)
            << r->checkout->message;
    }

    // Nothing standing in the way: the checkout is brought along, ignored files beside it kept.
    const fs::path clear = repos.init("clear");
    repos.write(clear / ".gitignore", ".env\n");
    repos.commit_all(clear, "ignore");
    const fs::path work = repos.add_workstream(clear, "w");
    // The branch adds a path that nothing in the checkout occupies, so the ignored .env and the
    // untracked file are no reason to hold the update back.
    repos.write(work / "src/app.js", "app\n");
    repos.commit_all(work, "app");
    repos.write(clear / ".env", "SECRET=mine\n");
    repos.write(clear / "scratch.txt", "untracked, not on the way\n");
    auto r = await(mg::squash_merge(git, clear.string(), "vantorel/w", "app"));
    ASSERT_TRUE(r && r->success && r->checkout) << (r ? r->message : r.error());
    EXPECT_TRUE(r->checkout->updated) << r->checkout->message;
    EXPECT_EQ(repos.read(clear / "src/app.js"), "app\n");
    EXPECT_EQ(repos.read(clear / ".env"), "SECRET=mine\n");
}

// The first workstream's .gitignore (the block alone, untracked) failed
// the preflight as "1 uncommitted file(s) on main", and a block appended
// to the user's tracked .gitignore would be lost by the update.
TEST_F(MergeRepo, TheApplicationsOwnIgnoreEntryCountedAgainstTheUser) {
    const std::string block(mg::kOwnIgnoreBlock);
    // The file holds the application's block and nothing else, and it is untracked.
    repos.write(project / ".gitignore", block);
    on_branch("a.txt", "a\n", "work");
    auto clean = preflight();
    EXPECT_EQ(clean.checks[1].message, "Main is clean");
    EXPECT_TRUE(clean.ready);
    auto r = await(mg::squash_merge(git, p, branch, "squash a"));
    ASSERT_TRUE(r && r->success && r->checkout) << (r ? r->message : r.error());
    EXPECT_TRUE(r->checkout->updated) << r->checkout->message;
    // The block's file survives the update and is still untracked, since no commit took it in.
    EXPECT_EQ(repos.git(project, {"status", "--porcelain"}), "?? .gitignore\n");

    // The branch brings a .gitignore of its own: ours goes after its lines.
    repos.write(wt / ".gitignore", "*.log\n");
    repos.commit_all(wt, "ignore logs");
    r = await(mg::squash_merge(git, p, branch, "squash ignore"));
    ASSERT_TRUE(r && r->success && r->checkout) << (r ? r->message : r.error());
    EXPECT_TRUE(r->checkout->updated) << r->checkout->message;
    // The branch's .gitignore arrives at a path where an untracked file stands, which would
    // normally keep the checkout behind. As that file is just our block, it is set aside and put
    // back below the branch's lines.
    EXPECT_EQ(repos.read(project / ".gitignore"), "*.log\n" + block);

    // Appended to the tracked file, and an edit of the user's besides.
    repos.write(project / "README.md", "edited\n");
    // .gitignore is now tracked and differs from main by the block, yet only the user's edit is
    // named.
    EXPECT_EQ(preflight().checks[1].files, std::vector<std::string>{"README.md"});
    on_branch("b.txt", "b\n", "more");
    r = await(mg::squash_merge(git, p, branch, "squash b"));
    ASSERT_TRUE(r && r->success && r->checkout) << (r ? r->message : r.error());
    EXPECT_FALSE(r->checkout->updated);
    // The block does not count as something to discard either; README.md alone keeps the checkout
    // from being updated.
    EXPECT_EQ(r->checkout->discards, std::vector<std::string>{"README.md"});
    ASSERT_TRUE(await(mg::sync_working_dir(git, p)));
    EXPECT_EQ(repos.read(project / ".gitignore"), "*.log\n" + block) << "the update keeps our entry";
    EXPECT_EQ(repos.read(project / "README.md"), "hello\n");
    // " M" means changed in the working tree and not staged: the block was put back in the file
    // without touching the index.
    EXPECT_EQ(repos.git(project, {"status", "--porcelain"}), " M .gitignore\n");
}

// A tracked .gitignore holding our block: the block is cut in place for the
// update, which left git's stat data stale, and git refused the update as
// "not uptodate" every time the merge changed the file.
TEST_F(MergeRepo, ATrackedGitignoreHoldingOurBlockKeptTheCheckoutBehind) {
    const std::string block(mg::kOwnIgnoreBlock);
    repos.write(project / ".gitignore", "*.log\n");
    // Older than the index, so git trusts the stat data it records.
    fs::last_write_time(project / ".gitignore", fs::last_write_time(project / ".gitignore") - std::chrono::hours(1));
    repos.commit_all(project, "ignore logs");
    repos.git(wt, {"merge", "-q", "--ff-only", "main"});
    // Appended after the commit and left uncommitted, as the block is in a real project. The
    // branch then changes the same file, so the update has to rewrite it.
    std::ofstream(project / ".gitignore", std::ios::app) << block;
    repos.write(wt / ".gitignore", "*.log\n*.tmp\n");
    repos.commit_all(wt, "ignore temporaries");

    auto r = await(mg::squash_merge(git, p, branch, "squash ignore"));
    ASSERT_TRUE(r && r->success && r->checkout) << (r ? r->message : r.error());
    EXPECT_TRUE(r->checkout->updated) << r->checkout->message;
    // Main's new lines come first, with the block again at the end.
    EXPECT_EQ(repos.read(project / ".gitignore"), "*.log\n*.tmp\n" + block);
    EXPECT_EQ(repos.git(project, {"diff", "HEAD", "--name-only"}), ".gitignore\n") << "only our block differs";
}

TEST_F(MergeRepo, RebaseUpToDateConflictedAndRefusedOnADirtyWorktree) {
    on_branch("a.txt", "a\n", "work");
    // Main has not moved since the fork, so there is nothing to replay, and that counts as
    // success.
    auto up = await(mg::rebase_onto_main(git, w));
    ASSERT_TRUE(up) << up.error();
    EXPECT_TRUE(up->success);
    EXPECT_EQ(up->message, "Rebased successfully");

    repos.write(wt / "a.txt", "dirty\n");
    on_main("m.txt", "m\n", "main moves");
    auto dirty = await(mg::rebase_onto_main(git, w));
    ASSERT_TRUE(dirty) << dirty.error();
    EXPECT_FALSE(dirty->success);
    EXPECT_TRUE(dirty->message.starts_with("Rebase conflicts: ")) << dirty->message;
    // Git refuses to start on a dirty worktree. The message begins as it does for a conflict, so
    // the empty file list is what tells a refusal from a conflict.
    EXPECT_TRUE(dirty->conflict_files.empty());
    // Drops the edit, so that the next rebase gets as far as replaying the commit.
    repos.git(wt, {"checkout", "-q", "--", "a.txt"});

    // The branch also adds a.txt, with other content, so replaying its commit conflicts in that
    // file.
    on_main("a.txt", "main\n", "main writes a");
    auto conflicted = await(mg::rebase_onto_main(git, w));
    ASSERT_TRUE(conflicted) << conflicted.error();
    EXPECT_FALSE(conflicted->success);
    EXPECT_EQ(conflicted->conflict_files, std::vector<std::string>{"a.txt"});
    // The rebase-merge folder exists while a rebase is in progress. --git-path finds it because a
    // linked worktree keeps this state in its own git folder. Finding it shows the rebase was not
    // aborted, so a caller has to continue or abort it.
    EXPECT_TRUE(fs::exists(trimmed(repos.git(wt, {"rev-parse", "--git-path", "rebase-merge"})))) << "left mid-rebase";
}

TEST_F(MergeRepo, ChangedFilesHeadHashAndDeletion) {
    on_main("m.txt", "m\n", "main only");
    // The comparison starts at the fork point: a file that main alone gained is not a change of
    // the branch.
    EXPECT_EQ(await(mg::changed_files_vs_main(git, w)).value(), std::vector<std::string>{});
    on_branch("caf\xc3\xa9.txt", "x\n", "a file");
    EXPECT_EQ(await(mg::changed_files_vs_main(git, w)).value(), std::vector<std::string>{"caf\xc3\xa9.txt"});

    auto head = await(mg::head_hash(git, w));
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(*head, trimmed(repos.git(wt, {"rev-parse", "--short", "HEAD"})));
    EXPECT_NE(*head, trimmed(repos.git(project, {"rev-parse", "--short", "HEAD"})));
    auto missing = await(mg::head_hash(git, (repos.root() / "missing").string()));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("git rev-parse failed: ")) << missing.error();

    // Git refuses to delete a branch that a worktree has checked out, even when forced.
    auto checked_out = await(mg::delete_branch(git, p, branch));
    ASSERT_FALSE(checked_out);
    EXPECT_TRUE(checked_out.error().starts_with("Failed to delete branch: ")) << checked_out.error();
    // Removing the worktree frees the branch. Its commit is not on main, so a deletion that
    // checked for merging would still refuse it.
    repos.git(project, {"worktree", "remove", "--force", w});
    ASSERT_TRUE(await(mg::delete_branch(git, p, branch))) << "unmerged, deleted all the same";
    EXPECT_FALSE(await(hi::branch_exists(git, p, branch)));
    auto no_folder = await(mg::delete_branch(git, (repos.root() / "missing").string(), "main"));
    ASSERT_FALSE(no_folder);
    // A missing folder gives a different prefix from a refusal by git, so the two failures can be
    // told apart.
    EXPECT_TRUE(no_folder.error().starts_with("git branch -D failed: ")) << no_folder.error();
}

}  // namespace
}  // namespace vantorel::testing
