// The git commands against real repositories made by the fixture.
#include "await.hpp"
#include "fixtures/git_repo.hpp"
#include "command_client.hpp"
#include "fixtures/ipc_client.hpp"
#include "git/changes.hpp"
#include "git/history.hpp"
#include "git/merge.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using util::Json;


// Arrays compare element by element, so a test that expects this value fixes the order of the
// entries as well as their paths and statuses.
Json files(std::initializer_list<std::pair<const char*, const char*>> list) {
    Json a = Json::array();
    for (auto [p, s] : list) a.push_back(Json{{"path", p}, {"status", s}});
    return a;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own repos
// and nothing one test commits is seen by the next.
class GitRepoTest : public ::testing::Test, public ExpectingClient {
protected:
    // Goes through the command by its name, as a client would, and returns the command's JSON
    // result for the folder.
    Json changes(const fs::path& p) { return ok("get_worktree_changes", {{"worktreePath", p.string()}}); }
    Json stats(const fs::path& p) { return ok("git_diff_stats", {{"worktreePath", p.string()}}); }

    GitRepos repos;
};

// Three modules each have their own detect_default_branch, and their answers differ for some
// repositories. The test pins each probe separately, so merging them into one would change
// behaviour here.
TEST_F(GitRepoTest, DefaultBranchProbesFollowTheirOwnReferences) {
    git::ProcessGitRunner git;
    auto remote = repos.remote_and_clone();
    EXPECT_EQ(await(git::changes::detect_default_branch(git, remote.clone.string())), "main");
    EXPECT_EQ(await(git::merge::detect_default_branch(git, remote.clone.string())), "main");

    // Writes the remote-tracking reference by hand, without a push. The slash in the name matters:
    // the answer has to be the whole "release/2024", not just its last part "2024".
    repos.git(remote.clone, {"update-ref", "refs/remotes/origin/release/2024", "HEAD"});
    repos.git(remote.clone, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/release/2024"});
    EXPECT_EQ(await(git::changes::detect_default_branch(git, remote.clone.string())), "release/2024");
    EXPECT_EQ(await(git::merge::detect_default_branch(git, remote.clone.string())), "release/2024");

    // A repository with master and no main separates the probes: merge and history find master,
    // while changes still answers main.
    auto master = repos.local_master_only();
    EXPECT_EQ(await(git::merge::detect_default_branch(git, master.string())), "master");
    EXPECT_EQ(await(git::history::detect_default_branch(git, master.string())), "master");
    EXPECT_EQ(await(git::changes::detect_default_branch(git, master.string())), "main");

    // With both main and master present, history prefers main, so the answer flips from the
    // "master" expected just above.
    repos.git(master, {"branch", "main"});
    EXPECT_EQ(await(git::history::detect_default_branch(git, master.string())), "main");

    // One repository whose branch is neither main nor master, the fixture's root folder and a
    // folder that does not exist: each probe falls back to "main" instead of reporting a failure.
    auto other = repos.init("other", "trunk");
    for (const fs::path& p : {other, repos.root(), repos.root() / "missing"}) {
        EXPECT_EQ(await(git::merge::detect_default_branch(git, p.string())), "main") << p;
        EXPECT_EQ(await(git::changes::detect_default_branch(git, p.string())), "main") << p;
        EXPECT_EQ(await(git::history::detect_default_branch(git, p.string())), "main") << p;
    }
}

TEST_F(GitRepoTest, RevParseAndBranchExists) {
    git::ProcessGitRunner git;
    auto remote = repos.remote_and_clone();
    // The expected hash is read from git directly, and trimmed because git ends its output with a
    // newline.
    std::string head = trimmed(repos.git(remote.clone, {"rev-parse", "HEAD"}));
    auto resolved = await(git::merge::rev_parse(git, remote.clone.string(), "main"));
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, head);
    // A name that does not resolve comes back as an error value whose text starts with the name
    // that was asked for.
    auto missing = await(git::merge::rev_parse(git, remote.clone.string(), "no-such-branch"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Cannot resolve no-such-branch: ")) << missing.error();
    EXPECT_NE(missing.error().find("no-such-branch"), 24u) << "git's own text follows";

    // The name now exists under refs/remotes/origin and not under refs/heads. branch_exists has to
    // say no, which shows that it looks at local branches.
    repos.git(remote.clone, {"update-ref", "refs/remotes/origin/remote-only", "HEAD"});
    EXPECT_FALSE(await(git::history::branch_exists(git, remote.clone.string(), "remote-only")));
    EXPECT_TRUE(await(git::history::branch_exists(git, remote.clone.string(), "main")));
}

// The clone sits on main with no commits of its own, so everything that differs is in the index or
// the working tree, and the sides that describe a branch stay empty with both counts at 0.
TEST_F(GitRepoTest, WorktreeChangesOfADirtyCheckout) {
    auto remote = repos.remote_and_clone();
    repos.make_dirty(remote.clone);
    Json c = changes(remote.clone);
    EXPECT_EQ(c["defaultBranch"], "main");
    EXPECT_EQ(c["againstBase"], Json::array());
    EXPECT_EQ(c["commits"], Json::array());
    Json staged = files({{"added.txt", "added"}, {"edit.txt", "modified"}, {"moved.txt", "renamed"}});
    // A staged rename carries two fields that files() does not write: the old path, and a flag
    // that the content did not change. They are added to the third entry by hand because the
    // comparison is exact.
    staged[2]["from"] = "old.txt";
    staged[2]["sameContent"] = true;
    EXPECT_EQ(c["staged"], staged);
    // edit.txt is in both lists, since it was staged and then changed again. Tracked changes come
    // before untracked files, and the untracked folder fresh is listed file by file rather than as
    // "fresh/".
    EXPECT_EQ(c["unstaged"], files({{"edit.txt", "modified"},
                                    {"gone.txt", "deleted"},
                                    {"fresh/a.txt", "untracked"},
                                    {"fresh/b.txt", "untracked"},
                                    {"new.txt", "untracked"}}));
    EXPECT_EQ(c["ahead"], 0);
    EXPECT_EQ(c["behind"], 0);
}

TEST_F(GitRepoTest, WorkstreamBranchAheadAndBehind) {
    auto remote = repos.remote_and_clone();
    // The worktree gets a branch named with a prefix, vantorel/fix-it, which the branch query
    // further down confirms.
    auto wt = repos.add_worktree(remote.clone, "fix-it");
    repos.write(wt / "a.txt", "1\n2\n3\n");
    repos.commit_all(wt, "first on branch");
    repos.write(wt / "docs" / "b.md", "doc\n");
    repos.git(wt, {"mv", "README.md", "READ.md"});
    repos.commit_all(wt, "second on branch");
    // This commit goes to main after the branch has forked, which makes the branch one behind.
    repos.write(remote.clone / "main-only.txt", "m\n");
    repos.commit_all(remote.clone, "main moves on");

    Json c = changes(wt);
    EXPECT_EQ(c["defaultBranch"], "main");
    // A fatal check, because the next lines index into the array. The newest commit comes first.
    ASSERT_EQ(c["commits"].size(), 2u);
    EXPECT_EQ(c["commits"][0]["message"], "second on branch");
    EXPECT_EQ(c["commits"][1]["message"], "first on branch");
    EXPECT_EQ(c["ahead"], 2);
    EXPECT_EQ(c["behind"], 1);
    // main-only.txt is absent although main has it and the branch does not, so the comparison
    // starts at the fork point and not at main's tip. A rename here is a single path holding the
    // old and new names with a tab between them, unlike the separate "from" field of a staged
    // rename.
    EXPECT_EQ(c["againstBase"], files({{"README.md\tREAD.md", "renamed"}, {"a.txt", "added"}, {"docs/b.md", "added"}}));
    EXPECT_EQ(c["staged"], Json::array());
    EXPECT_EQ(c["unstaged"], Json::array());

    EXPECT_EQ(ok("git_current_branch", {{"path", wt.string()}}), "vantorel/fix-it");
    // On a detached HEAD there is no branch name to give, and the command answers "HEAD" as an
    // ordinary result, not an error.
    repos.git(wt, {"checkout", "-q", "--detach"});
    EXPECT_EQ(ok("git_current_branch", {{"path", wt.string()}}), "HEAD");
}

// The branch's commits and counts as git's own listings give them: "log
// --oneline <d>..HEAD" and "rev-list --left-right --count <d>...HEAD".
struct BranchListing {
    Json commits = Json::array();
    uint32_t ahead = 0, behind = 0;
};
// Builds the expected values for a folder by asking git itself, then turning its text into the
// same JSON shape the command returns. The repository needs a local main and a commit on HEAD.
BranchListing listed_by_git(const GitRepos& repos, const fs::path& w) {
    BranchListing l;
    // The full name refs/heads/main cannot be mistaken for a tag or another reference called main,
    // and the closing "--" ends the revisions. Subjects may hold bytes that are not UTF-8, so the
    // text is made valid before it goes into JSON.
    for (const auto& c : git::changes::parse_log_oneline(
             util::lossy_utf8(repos.git(w, {"log", "--oneline", "refs/heads/main..HEAD", "--"}))))
        l.commits.push_back(Json{{"hash", c.hash}, {"message", c.message}});
    // For main...HEAD git prints main's own count first and HEAD's second. The tie receives ahead
    // first, so it relies on the parser returning the pair in the order ahead, behind.
    std::tie(l.ahead, l.behind) =
        git::changes::parse_rev_list_count(repos.git(w, {"rev-list", "--left-right", "--count", "refs/heads/main...HEAD", "--"}));
    return l;
}

// A commit of `message` exactly (no clean-up) on HEAD, raw header lines added.
void commit_raw(const GitRepos& repos, const fs::path& w, std::string_view message, std::string_view extra_header = {}) {
    auto line = [&](std::string_view field, std::string_view v) { return std::string(field) + " " + std::string(v) + "\n"; };
    // Assembles the commit object by hand: header lines, one blank line, then the message.
    // extra_header must end with its own newline, otherwise the blank line that separates headers
    // from message is lost. Reusing HEAD's tree means that the new commit changes no files, and
    // HEAD must already have a commit to serve as the parent.
    std::string body = line("tree", trimmed(repos.git(w, {"rev-parse", "HEAD^{tree}"}))) +
                       line("parent", trimmed(repos.git(w, {"rev-parse", "HEAD"}))) +
                       "author A <a@vantorel.invalid> 1700000000 +0000\n"
                       "committer A <a@vantorel.invalid> 1700000000 +0000\n" +
                       std::string(extra_header) + "\n" + std::string(message);
    // With --literally git stores the object without checking its format, so odd messages and
    // headers reach the repository byte for byte. A normal git commit would tidy or refuse several
    // of them.
    auto made = repos.git_raw(w, {"hash-object", "-t", "commit", "-w", "--stdin", "--literally"}, body);
    // A fatal check in a helper returns from the helper alone; the calling test goes on, with the
    // failure recorded.
    ASSERT_TRUE(made.status.success()) << made.err;
    // HEAD normally points at a branch, so this moves that branch to the new commit. The index and
    // working files are left as they are, and still match because the tree is the same.
    repos.git(w, {"update-ref", "HEAD", trimmed(made.out)});
}

// Arranges several histories and compares the command's commits and counts with listed_by_git for
// each, so the expected values do not have to be written out by hand.
TEST_F(GitRepoTest, BranchCommitsAndCountsAreWhatGitsOwnListingsSay) {
    // A commit adding `file`, named after it.
    auto add = [&](const fs::path& folder, const char* file) {
        repos.write(folder / file, "x\n");
        repos.commit_all(folder, file);
    };
    // One history to try. arrange receives the main clone and the branch's folder; for
    // "on_the_default_branch" both are the same folder.
    struct Shape {
        const char* name;
        std::function<void(const fs::path& clone, const fs::path& wt)> arrange;
    };
    const std::vector<Shape> shapes{
        {"awkward_subjects", [&](const fs::path&, const fs::path& wt) {
             // Subjects that are empty, blank, padded, spread over lines or hold carriage returns,
             // tabs and invalid UTF-8. Each has to come out the way git's own one-line log shows
             // it.
             for (const char* m : {"", "\n\n", "   \n", "  lead and trail  \t \n\nbody", "one\ntwo\r\nthree\n\nbody",
                                   "cr\rinside\n", "\n\n  after blanks\n", "tab\there\n", "caf\xe9 no header\n",
                                   "trailing cr\r\n", "a\n \nb\n"})
                 commit_raw(repos, wt, m);
             std::string longest(300, 'x');
             longest.push_back('\n');
             commit_raw(repos, wt, longest);
             // The encoding header tells git to convert the Latin-1 byte when it prints the
             // subject. The next commit names an encoding that does not exist, so no conversion is
             // possible there.
             commit_raw(repos, wt, "caf\xe9 latin\n", "encoding ISO-8859-1\n");
             commit_raw(repos, wt, "bogus \xff encoding\n", "encoding no-such-encoding\n");
         }},
        {"ahead_and_behind_with_a_merge", [&](const fs::path& clone, const fs::path& wt) {
             // Traced through: a.txt, the merge and b.txt are reachable from HEAD and not from
             // main, so ahead is 3. m.txt came in with the merge and no longer counts as behind,
             // which leaves n.txt and a behind of 1.
             add(wt, "a.txt");
             add(clone, "m.txt");
             repos.git(wt, {"merge", "-q", "--no-edit", "main"});
             add(clone, "n.txt");
             add(wt, "b.txt");
         }},
        {"detached_head", [&](const fs::path&, const fs::path& wt) {
             // The second commit is on HEAD but on no branch. Both must be listed, so the command
             // has to follow HEAD and not the branch that was left.
             add(wt, "a.txt");
             repos.git(wt, {"checkout", "-q", "--detach"});
             add(wt, "b.txt");
         }},
        {"behind_only", [&](const fs::path& clone, const fs::path&) {
             // The branch gains nothing while main gains three commits: an empty list, 0 ahead and
             // 3 behind.
             for (const char* f : {"x.txt", "y.txt", "z.txt"}) add(clone, f);
         }},
        {"on_the_default_branch", [&](const fs::path&, const fs::path&) {}},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // Each shape gets its own named remote and clone, because they all live under the same
        // fixture within this one test.
        auto remote = repos.remote_and_clone(std::string("shape-") + shape.name);
        // This shape needs no worktree: the clone itself has main checked out, so both sides of
        // the range are the same commit.
        const bool on_main = std::string_view(shape.name) == "on_the_default_branch";
        const fs::path wt = on_main ? remote.clone : repos.add_worktree(remote.clone, shape.name);
        shape.arrange(remote.clone, wt);
        const BranchListing want = listed_by_git(repos, wt);
        Json c = changes(wt);
        EXPECT_EQ(c["commits"], want.commits);
        EXPECT_EQ(c["ahead"], want.ahead);
        EXPECT_EQ(c["behind"], want.behind);
        if (std::string_view(shape.name) == "awkward_subjects") {
            // Eleven messages from the list, the long one and the two with an encoding header make
            // 14. Without this check, a listing that lost commits on both sides would still
            // compare equal.
            EXPECT_EQ(want.commits.size(), 14u);
        }
    }
}

TEST_F(GitRepoTest, NoDefaultBranchOrNoCommitLeavesTheBranchSidesEmpty) {
    // The first repository has a commit but no main; the second has main as its current branch but
    // no commit. In both, refs/heads/main cannot be resolved, and the command still succeeds and
    // names "main".
    auto trunk = repos.init("trunk-only", "trunk");
    repos.write(trunk / "t.txt", "t\n");
    repos.commit_all(trunk, "on trunk");
    auto unborn = repos.root() / "unborn";
    fs::create_directories(unborn);
    repos.git(unborn, {"init", "-q", "-b", "main"});
    for (const fs::path& w : {trunk, unborn}) {
        SCOPED_TRACE(w.filename().string());
        Json c = changes(w);
        EXPECT_EQ(c["defaultBranch"], "main");
        EXPECT_EQ(c["againstBase"], Json::array());
        EXPECT_EQ(c["commits"], Json::array());
        EXPECT_EQ(c["ahead"], 0);
        EXPECT_EQ(c["behind"], 0);
    }
}

// Dates that go back in time on both sides: the two-dot walk stops before
// it has marked everything the default branch reaches and lists commits
// merged long ago; the commits now come from the same walk as the counts.
TEST_F(GitRepoTest, BranchCommitsOfTheDefaultBranchWereListedWhenClocksDisagree) {
    // One row for each commit. parent and merged are positions in the table and must point to
    // earlier rows, since the import stream can refer only to marks it has already defined.
    struct Made {
        const char* branch;
        int date;    // seconds after the first
        int parent;  // index of an earlier commit, -1 for none
        int merged;  // index of a commit merged in, -1 for none
    };
    // Main merged c7 in c8, so everything side had up to c7 is already reachable from main. What
    // remains of side alone is c12, c14 and c15. The negative dates make children older than their
    // parents.
    const std::vector<Made> history{
        {"main", 0, -1, -1},  {"side", 1, 0, -1},    {"side", 0, 1, -1},   {"side", 0, 2, -1},
        {"main", 4, 0, -1},   {"side", 0, 3, 4},     {"main", 6, 4, -1},   {"side", -21, 5, -1},
        {"main", 0, 6, 7},    {"main", 0, 8, -1},    {"main", -30, 9, -1}, {"main", 0, 10, -1},
        {"side", -36, 7, -1}, {"main", 0, 11, -1},   {"side", -42, 12, -1}, {"side", -45, 14, -1},
        {"main", 0, 13, -1},  {"main", -51, 16, -1},
    };
    std::string stream;
    for (size_t i = 0; i < history.size(); ++i) {
        const Made& m = history[i];
        const std::string message = fmt::format("c{} {}", i, m.branch);
        // Marks start at 1 because fast-import reserves :0, hence the i + 1 here and the + 1 on
        // parents. The data line gives the exact byte count of the message. Row 5, for example,
        // becomes mark :6 on side, from :4, merge :5.
        stream += fmt::format("commit refs/heads/{}\nmark :{}\ncommitter A <a@vantorel.invalid> {} +0000\ndata {}\n{}\n",
                              m.branch, i + 1, 1700000000 + m.date, message.size(), message);
        // The order is set by the stream's grammar: from comes before merge, and both come before
        // the file changes. A row with -1 as parent, as c0 has, starts a history without a parent.
        if (m.parent >= 0) stream += fmt::format("from :{}\n", m.parent + 1);
        if (m.merged >= 0) stream += fmt::format("merge :{}\n", m.merged + 1);
        // Every commit adds a file of its own, so none is empty. The remainder keeps the content
        // to one digit, which with its newline is the 2 bytes announced: row 12 writes "2".
        stream += fmt::format("M 100644 inline f{}\ndata 2\n{}\n\n", i, i % 10);
    }
    auto repo = repos.root() / "skewed";
    fs::create_directories(repo);
    repos.git(repo, {"init", "-q", "-b", "main"});
    auto imported = repos.git_raw(repo, {"fast-import", "--quiet"}, stream);
    ASSERT_TRUE(imported.status.success()) << imported.err;
    // fast-import writes objects and references but leaves the index and working tree alone. The
    // checkout fills them and puts HEAD on side, the branch whose commits are counted.
    repos.git(repo, {"checkout", "-q", "side"});

    Json c = changes(repo);
    std::vector<std::string> messages;
    for (const auto& commit : c["commits"]) messages.push_back(commit["message"]);
    // c12 has the latest date of the three yet comes last, because the walk starts at c15 and
    // reaches c12 only through c14.
    EXPECT_EQ(messages, (std::vector<std::string>{"c15 side", "c14 side", "c12 side"}));
    EXPECT_EQ(c["ahead"], 3);
    // The count is compared with git's own rev-list. Here it is 8: c6, c8, c9, c10, c11, c13, c16
    // and c17 are on main and not reachable from side.
    EXPECT_EQ(c["behind"], listed_by_git(repos, repo).behind);
}

TEST_F(GitRepoTest, ConflictedFilesAreListedAsConflictedAndNotStaged) {
    auto repo = repos.init("conflicted");
    repos.make_conflict(repo);
    Json c = changes(repo);
    EXPECT_EQ(c["staged"], Json::array());
    // A conflicted path has several entries in the index, yet it must appear once, on the unstaged
    // side, and not also as a staged change.
    EXPECT_EQ(c["unstaged"], files({{"conflict.txt", "conflicted"}}));
}

TEST_F(GitRepoTest, FoldersThatAreNotRepositoriesOrDoNotExist) {
    // An existing folder that is no repository gives empty results for changes, stats and stashes,
    // but asking for its branch is an error.
    fs::create_directories(repos.root() / "plain");
    Json c = changes(repos.root() / "plain");
    EXPECT_EQ(c["defaultBranch"], "main");
    EXPECT_EQ(c["staged"], Json::array());
    EXPECT_EQ(stats(repos.root() / "plain")["files"], Json::array());
    EXPECT_EQ(error("git_current_branch", {{"path", (repos.root() / "plain").string()}}), "Not a git repository");
    EXPECT_EQ(ok("git_stash_list", {{"worktreePath", (repos.root() / "plain").string()}}), Json::array());

    // A missing folder is an error for each of these commands. The prefix names the git command
    // that failed; what follows depends on the system, so only the start is compared.
    const std::string missing = (repos.root() / "missing").string();
    EXPECT_TRUE(error("get_worktree_changes", {{"worktreePath", missing}}).starts_with("git status failed: "));
    EXPECT_TRUE(error("git_diff_stats", {{"worktreePath", missing}}).starts_with("git diff --numstat failed: "));
    EXPECT_TRUE(error("git_current_branch", {{"path", missing}}).starts_with("git rev-parse failed: "));
    EXPECT_TRUE(error("git_stage_all", {{"worktreePath", missing}}).starts_with("git add failed: "));

    // A repository without a first commit has no HEAD to resolve, and the branch query gives it
    // the same message as a folder that is no repository.
    auto fresh = repos.root() / "fresh-repo";
    fs::create_directories(fresh);
    repos.git(fresh, {"init", "-q"});
    EXPECT_EQ(error("git_current_branch", {{"path", fresh.string()}}), "Not a git repository");
}

// An inherited GIT_DIR (say, from a hook that runs the app) must not make
// the commands read another repository.
TEST_F(GitRepoTest, InheritedGitDirDoesNotRedirectCommands) {
    auto a = repos.init("a");
    auto b = repos.init("b");
    repos.write(b / "only-in-b.txt", "b\n");
    ::setenv("GIT_DIR", (a / ".git").c_str(), 1);
    // The environment is shared by the whole process, so the variable is set after the fixture has
    // finished its own git calls and removed straight after this one; left in place, it would
    // reach the tests that follow.
    Json c = changes(b);
    ::unsetenv("GIT_DIR");
    EXPECT_EQ(c["unstaged"], files({{"only-in-b.txt", "untracked"}}));
}

TEST_F(GitRepoTest, DiffStatsCountCommittedStagedUnstagedAndUntracked) {
    auto remote = repos.remote_and_clone();
    repos.write(remote.clone / "edit.txt", "a\nb\nc\n");
    repos.write(remote.clone / "seven.txt", "1\n2\n3\n4\n5\n6\n7\n");
    // The length is given because the content starts with a zero byte, where a plain C string
    // would end at once. That byte is also what makes git treat the file as binary.
    repos.write(remote.clone / "bin.dat", std::string("\0\1\2", 3));
    repos.commit_all(remote.clone, "base");
    // Keeps origin's main level with the local one, so the base is the same commit whichever of
    // the two is compared against.
    repos.git(remote.clone, {"push", "-q", "origin", "main"});
    auto wt = repos.add_worktree(remote.clone, "stats");
    repos.write(wt / "edit.txt", "a\nB\nc\nd\n");
    repos.commit_all(wt, "partly committed");
    // edit.txt changes over two commits but is counted once against the base: "b" goes, and "B",
    // "d", "e" and "f" come, which gives 4 additions and 1 deletion.
    repos.write(wt / "edit.txt", "a\nB\nc\nd\ne\nf\n");
    fs::remove(wt / "seven.txt");
    repos.write(wt / "bin.dat", std::string("\0\3\2", 3));
    repos.write(wt / "added.txt", "x\n");
    repos.commit_all(wt, "add and change binary");
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "line\n";
    repos.write(wt / "ten.txt", ten);
    repos.write(wt / "dir" / "one.txt", "1\n");
    repos.write(wt / "dir" / "two.txt", "1\n2\n");

    Json s = stats(wt);
    // Tracked files come first, then untracked ones, each group sorted by path. Untracked files
    // count as "added" here, where the changes command calls them "untracked". A binary file has
    // no line counts and is given zeros. The totals are 1+4+1+2+10 = 18 additions and 1+7 = 8
    // deletions.
    Json expected = Json::parse(R"({"files":[
        {"path":"added.txt","additions":1,"deletions":0,"status":"added","binary":false},
        {"path":"bin.dat","additions":0,"deletions":0,"status":"modified","binary":true},
        {"path":"edit.txt","additions":4,"deletions":1,"status":"modified","binary":false},
        {"path":"seven.txt","additions":0,"deletions":7,"status":"deleted","binary":false},
        {"path":"dir/one.txt","additions":1,"deletions":0,"status":"added","binary":false},
        {"path":"dir/two.txt","additions":2,"deletions":0,"status":"added","binary":false},
        {"path":"ten.txt","additions":10,"deletions":0,"status":"added","binary":false}],
        "totalAdditions":18,"totalDeletions":8})");
    EXPECT_EQ(s, expected);

    auto clean = repos.remote_and_clone("clean");
    EXPECT_EQ(stats(clean.clone), Json::parse(R"({"files":[],"totalAdditions":0,"totalDeletions":0})"));
}

TEST_F(GitRepoTest, AwkwardNamesStageUnstageAndDiffExactly) {
    auto remote = repos.remote_and_clone();
    const auto& w = remote.clone;
    // A tracked file whose only role is to be modified while another name is staged, so that a
    // name read as a pattern would show itself by staging this one too.
    repos.write(w / "secret.env", "KEY=1\n");
    repos.git(w, {"add", "secret.env"});
    repos.git(w, {"commit", "-q", "-m", "tracked env"});
    for (const auto& name : GitRepos::awkward_names()) {
        SCOPED_TRACE(name);
        repos.write(w / name, "one\ntwo\n");
        Json payload{{"worktreePath", w.string()}, {"filePath", name}};
        Json before = changes(w);
        EXPECT_EQ(before["unstaged"], files({{name.c_str(), "untracked"}}));
        Json s = stats(w);
        // The name is written through the JSON serializer so that quotes, backslashes and control
        // characters in it are escaped and parse back to the same text.
        EXPECT_EQ(s["files"], Json::parse(R"([{"path":)" + Json(name).dump() +
                                          R"(,"additions":2,"deletions":0,"status":"added","binary":false}])"));

        repos.write(w / "secret.env", "KEY=2\n");  // a glob like *.env must not stage this
        ok("git_stage_file", payload);
        Json staged = changes(w);
        EXPECT_EQ(staged["staged"], files({{name.c_str(), "added"}}));
        EXPECT_EQ(staged["unstaged"], files({{"secret.env", "modified"}}));

        ok("git_unstage_file", payload);
        EXPECT_EQ(changes(w)["staged"], Json::array());
        // Removes the file and restores secret.env, since the next name is again checked against
        // exact lists and any leftover would appear in them.
        fs::remove(w / name);
        repos.git(w, {"checkout", "-q", "--", "secret.env"});
    }
}

TEST_F(GitRepoTest, StageAllCommitAndCommitFiles) {
    auto remote = repos.remote_and_clone();
    const auto& w = remote.clone;
    Json wp{{"worktreePath", w.string()}};
    // With nothing staged git refuses to commit, and the command passes that on as an error
    // instead of making an empty commit.
    EXPECT_TRUE(error("git_commit_staged", {{"worktreePath", w.string()}, {"message", "nothing"}})
                    .starts_with("git commit failed: "));

    repos.write(w / "README.md", "changed\n");
    repos.write(w / "docs" / "b.md", "b\n");
    ok("git_stage_all", wp);
    // The blank line and the quotes have to reach git unchanged, as the log check below confirms.
    // The result is the full hash of the new commit.
    Json hash = ok("git_commit_staged", {{"worktreePath", w.string()}, {"message", "first line\n\nsecond \"quoted\""}});
    EXPECT_EQ(hash, trimmed(repos.git(w, {"rev-parse", "HEAD"})));
    EXPECT_EQ(trimmed(repos.git(w, {"log", "-1", "--format=%B"})), "first line\n\nsecond \"quoted\"");
    EXPECT_EQ(ok("git_commit_files", {{"worktreePath", w.string()}, {"hash", hash}}),
              files({{"README.md", "modified"}, {"docs/b.md", "added"}}));

    repos.git(w, {"mv", "docs/b.md", "c.md"});
    std::string moved = repos.commit_all(w, "move");
    // A moved file is listed here as one added and one deleted path, while the changes command
    // reports a rename.
    EXPECT_EQ(ok("git_commit_files", {{"worktreePath", w.string()}, {"hash", moved}}),
              files({{"c.md", "added"}, {"docs/b.md", "deleted"}}));

    // The first commit has no parent to compare with, so git diff-tree prints nothing for it by
    // default. The command returns an empty list, which is not an error, although the commit may
    // hold files.
    std::string root = trimmed(repos.git(w, {"rev-list", "--max-parents=0", "HEAD"}));
    EXPECT_EQ(ok("git_commit_files", {{"worktreePath", w.string()}, {"hash", root}}), Json::array());
    EXPECT_TRUE(error("git_commit_files", {{"worktreePath", w.string()}, {"hash", "nope"}})
                    .starts_with("git diff-tree failed: "));
    EXPECT_TRUE(error("git_commit_staged", {{"worktreePath", w.string()}, {"message", ""}})
                    .starts_with("git commit failed: "));
}

TEST_F(GitRepoTest, StashPushListAndPop) {
    auto remote = repos.remote_and_clone();
    const auto& w = remote.clone;
    Json wp{{"worktreePath", w.string()}};
    EXPECT_EQ(ok("git_stash_list", wp), Json::array());
    EXPECT_TRUE(error("git_stash_pop", wp).starts_with("git stash pop failed: "));

    repos.write(w / "README.md", "one\n");
    // The bar inside the message must survive into the list below, so the listing may not cut the
    // message at that character.
    ok("git_stash_push", {{"worktreePath", w.string()}, {"message", "first|with bar"}});
    repos.write(w / "untracked.txt", "u\n");
    // Without a message git writes its own "WIP on main: " text. The only new change at this point
    // is an untracked file, so this stash exists only if untracked files are included.
    ok("git_stash_push", wp);
    EXPECT_FALSE(fs::exists(w / "untracked.txt")) << "untracked files are stashed too";
    Json list = ok("git_stash_list", wp);
    ASSERT_EQ(list.size(), 2u);
    // Index 0 is the newest stash, so the unnamed one comes before the first. The pop below takes
    // that one, which brings untracked.txt back and leaves one entry.
    EXPECT_EQ(list[0]["index"], 0);
    EXPECT_TRUE(list[0]["message"].get<std::string>().starts_with("WIP on main: "));
    EXPECT_EQ(list[1], Json::parse(R"({"index":1,"message":"On main: first|with bar"})"));

    ok("git_stash_pop", wp);
    EXPECT_TRUE(fs::exists(w / "untracked.txt"));
    EXPECT_EQ(ok("git_stash_list", wp).size(), 1u);
}

TEST_F(GitRepoTest, PushPublishesExactlyTheNamedBranch) {
    auto remote = repos.remote_and_clone();
    auto wt = repos.add_worktree(remote.clone, "ship");
    repos.write(wt / "f.txt", "f\n");
    std::string tip = repos.commit_all(wt, "to ship");

    // The push is asked of the main clone although the branch is checked out in a worktree; the
    // two share their references.
    Json pushed = ok("git_push_branch", {{"projectPath", remote.clone.string()}, {"branchName", "vantorel/ship"}});
    EXPECT_EQ(pushed, (Json{{"success", true}, {"remoteUrl", remote.bare.string().substr(0, remote.bare.string().size() - 4)},
                            {"message", "Pushed successfully"}}));
    // Read from the bare repository itself, to show that the commit arrived under the full branch
    // name and not just that the command reported success.
    EXPECT_EQ(trimmed(repos.git(remote.bare, {"rev-parse", "refs/heads/vantorel/ship"})), tip);
    EXPECT_EQ(trimmed(repos.git(wt, {"rev-parse", "--abbrev-ref", "@{upstream}"})), "origin/vantorel/ship");

    std::string refs_before = repos.git(remote.bare, {"for-each-ref"});
    // To git push these would be an option naming a program to run, a refspec that deletes main
    // and one that forces it. Each has to be refused as a name, before git could act on it.
    for (const char* name : {"--receive-pack=touch pwned", ":main", "+main:main"}) {
        EXPECT_EQ(error("git_push_branch", {{"projectPath", remote.clone.string()}, {"branchName", name}}),
                  std::string("Invalid revision: ") + name);
    }
    EXPECT_EQ(repos.git(remote.bare, {"for-each-ref"}), refs_before) << "the remote is untouched";
    EXPECT_FALSE(fs::exists(remote.clone / "pwned"));

    // A valid name with no such branch is a result with success false and an empty URL, unlike the
    // names above, which are errors.
    Json missing = ok("git_push_branch", {{"projectPath", remote.clone.string()}, {"branchName", "no-such"}});
    EXPECT_EQ(missing["success"], false);
    EXPECT_EQ(missing["remoteUrl"], "");
    EXPECT_TRUE(missing["message"].get<std::string>().starts_with("Push failed: ")) << missing.dump();
}

TEST_F(GitRepoTest, FetchAndPullAgainstTheBareRemote) {
    auto remote = repos.remote_and_clone();
    // A second clone of the same bare repository plays the other contributor, whose pushes the
    // first clone then has to fetch.
    auto other = repos.root() / "other-clone";
    repos.git(repos.root(), {"clone", "-q", remote.bare.string(), other.string()});
    repos.write(other / "upstream.txt", "u\n");
    std::string upstream = repos.commit_all(other, "upstream change");
    repos.git(other, {"push", "-q", "origin", "main"});

    Json fetched = ok("git_fetch_all", {{"projectPath", remote.clone.string()}});
    EXPECT_EQ(fetched["success"], true);

    Json pulled = ok("git_pull_main", {{"projectPath", remote.clone.string()}});
    EXPECT_EQ(pulled["success"], true) << pulled.dump();
    EXPECT_EQ(trimmed(repos.git(remote.clone, {"rev-parse", "HEAD"})), upstream);

    repos.write(other / "again.txt", "a\n");
    std::string again = repos.commit_all(other, "another");
    repos.git(other, {"push", "-q", "origin", "main"});
    repos.add_worktree(remote.clone, "busy");
    // The clone leaves main and the extra worktree is on its own branch, so main is checked out
    // nowhere. The pull can then move the reference alone, with no working files to update.
    repos.git(remote.clone, {"checkout", "-q", "--detach"});
    // The raw string has the delimiter J because the message itself contains a closing bracket
    // followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(ok("git_pull_main", {{"projectPath", remote.clone.string()}}),
              Json::parse(R"J({"success":true,"message":"Updated main (not checked out)"})J"));
    EXPECT_EQ(trimmed(repos.git(remote.clone, {"rev-parse", "refs/heads/main"})), again);

    // Both clones now commit on top of the same commit, so main has diverged. The pull must
    // decline with success false and a message rather than make a merge.
    repos.git(remote.clone, {"checkout", "-q", "main"});
    repos.write(remote.clone / "local.txt", "l\n");
    repos.commit_all(remote.clone, "diverge locally");
    repos.write(other / "more.txt", "m\n");
    repos.commit_all(other, "diverge upstream");
    repos.git(other, {"push", "-q", "origin", "main"});
    Json refused = ok("git_pull_main", {{"projectPath", remote.clone.string()}});
    EXPECT_EQ(refused["success"], false);
    EXPECT_FALSE(refused["message"].get<std::string>().empty());

    EXPECT_TRUE(error("git_fetch_all", {{"projectPath", (repos.root() / "missing").string()}})
                    .starts_with("git fetch failed: "));
}

}  // namespace
}  // namespace vantorel::testing
