// The change picture on real repositories where git refuses, where names
// collide with revisions, mid-merge, and with many new files.
#include "await.hpp"
#include "fixtures/git_repo.hpp"
#include "command_client.hpp"
#include "fixtures/ipc_client.hpp"
#include "git/changes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
namespace ch = git::changes;
using util::Json;

// Each test builds real repositories through `repos`, brings them into one awkward state, and
// reads them back either through the commands (`ok` for an answer, `error` for a refusal) or by
// calling the `ch::` functions with `real`. Commands are compared as JSON and direct calls as
// typed entries, so field names, order and counts are all pinned. The setup order matters, since
// what is committed, staged or left loose before a reading decides which list a file lands in.
class ChangePicture : public ::testing::Test, public ExpectingClient {
protected:
    // Builds the payload of the commands that take `worktreePath`. Commands keyed by `path` or
    // `projectPath` spell theirs out in the test.
    static Json at(const fs::path& p) { return {{"worktreePath", p.string()}}; }

    GitRepos repos;
    // Passed straight to the `ch::` functions by the tests that choose how lines are measured or
    // need typed entries instead of JSON.
    git::ProcessGitRunner real;
};

// Keeps the order of the list, so a comparison with a fixed vector also checks how the answer is
// sorted. Every entry must carry a `status`; no match gives an empty vector.
std::vector<std::string> paths_with_status(const Json& list, std::string_view status) {
    std::vector<std::string> out;
    for (const auto& f : list)
        if (f["status"] == status) out.push_back(f["path"].get<std::string>());
    return out;
}

// With both a branch and a folder called `main`, a bare `main` on git's command line is ambiguous
// between revision and path, and git refuses it. The lookup of the base has to survive that.
TEST_F(ChangePicture, DiffStatsWereEmptyWhenAFolderIsNamedLikeTheDefaultBranch) {
    auto remote = repos.remote_and_clone();
    const auto& w = remote.clone;
    repos.git(w, {"switch", "-q", "-c", "work"});
    // The folder sits at the root of the clone, where git would look for a path named `main`.
    repos.write(w / "main" / "notes.txt", "one\ntwo\n");
    repos.commit_all(w, "a folder named main");
    // Left uncommitted on purpose: it must count in the line statistics, but not in the comparison
    // with the base.
    repos.write(w / "README.md", "hello\nagain\n");

    // The statistics span committed and uncommitted work together: one added line in README.md
    // plus two in the committed notes.txt give the total of 3.
    Json stats = ok("git_diff_stats", at(w));
    EXPECT_EQ(stats, Json::parse(R"({"files":[
        {"path":"README.md","additions":1,"deletions":0,"status":"modified","binary":false},
        {"path":"main/notes.txt","additions":2,"deletions":0,"status":"added","binary":false}],
        "totalAdditions":3,"totalDeletions":0})"));
    Json changes = ok("get_worktree_changes", at(w));
    // Only the committed file is listed here; the README.md edit is no part of what the branch
    // adds to its base.
    EXPECT_EQ(changes["againstBase"], Json::parse(R"([{"path":"main/notes.txt","status":"added"}])"));
    EXPECT_EQ(changes["commits"].size(), 1u);
    EXPECT_EQ(changes["ahead"], 1);
}

// A repository owned by someone else: git refuses it (the fixture's own
// configuration names no safe.directory), and every reading says why.
TEST_F(ChangePicture, RepositoryOfAnotherUserAnsweredEmptyListsInsteadOfGitsRefusal) {
    // Changing a file's owner to another user needs root, so elsewhere the state cannot be set up
    // at all.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a repository to another user";
    auto repo = repos.init("foreign");
    repos.write(repo / "new.txt", "n\n");
    // `lchown` changes a symbolic link itself and not what it points to, so nothing outside the
    // repository is touched.
    for (const auto& e : fs::recursive_directory_iterator(repo)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    // The recursive iterator does not visit the folder it starts from, so the repository's root is
    // handed over separately.
    ASSERT_EQ(::lchown(repo.c_str(), 65534, 65534), 0);

    // Only the start of git's message is compared, because git follows this line with advice on
    // how to allow the folder.
    const std::string dubious = "fatal: detected dubious ownership in repository at '" + repo.string() + "'";
    // The prefix names the git call that was refused, so it differs between the three commands
    // while git's own reason stays the same.
    EXPECT_TRUE(error("get_worktree_changes", at(repo)).starts_with("git status failed: " + dubious));
    EXPECT_TRUE(error("git_diff_stats", at(repo)).starts_with("git diff --numstat failed: " + dubious));
    EXPECT_TRUE(error("git_current_branch", {{"path", repo.string()}}).starts_with("git rev-parse failed: " + dubious));
}

// The fixture stops a merge on three conflicted files and leaves a folder `nd` with 1000 untracked
// files. The test reads that state, stages everything and reads again.
TEST_F(ChangePicture, ConflictsAndFilesOfANewFolderWereMissingFromThePicture) {
    auto repo = repos.init("merging");
    repos.make_three_way_conflict(repo);

    Json changes = ok("get_worktree_changes", at(repo));
    EXPECT_EQ(paths_with_status(changes["unstaged"], "conflicted"),
              (std::vector<std::string>{"added.txt", "both.txt", "theirs.txt"}));
    auto fresh = paths_with_status(changes["unstaged"], "untracked");
    // The new folder has to be listed file by file; collapsed into a single `nd/` entry, this
    // count would be 1.
    ASSERT_EQ(fresh.size(), 1000u);
    for (const auto& p : fresh) EXPECT_TRUE(p.starts_with("nd/f")) << p;
    // Unmerged entries appear as conflicted under `unstaged` only, not a second time as staged
    // changes.
    EXPECT_EQ(changes["staged"], Json::array());
    // Empty although the files hold markers: while an entry is still unmerged its conflict is told
    // by its status, and this list is for files staged with markers left in.
    EXPECT_EQ(changes["conflictMarkers"], Json::array());
    EXPECT_EQ(changes["operation"], "merge");

    Json stats = ok("git_diff_stats", at(repo));
    size_t counted = 0;
    // The comparison adds 1 or 0. The view points into a temporary string, which lives until the
    // end of this full expression, so the view must not be kept beyond it.
    for (const auto& f : stats["files"]) counted += std::string_view(f["path"].get<std::string>()).starts_with("nd/");
    EXPECT_EQ(counted, 1000u);

    // Staging everything resolves the entries but keeps the markers: the
    // picture names the staged files that still hold them.
    ok("git_stage_all", at(repo));
    Json staged = ok("get_worktree_changes", at(repo));
    EXPECT_EQ(paths_with_status(staged["unstaged"], "conflicted"), std::vector<std::string>{});
    // theirs.txt was conflicted as well but is not named, since it holds no markers to leave
    // behind.
    EXPECT_EQ(staged["conflictMarkers"], Json::parse(R"(["added.txt","both.txt"])"));
    EXPECT_EQ(staged["staged"].size(), 1003u);  // both.txt, added.txt, theirs.txt (theirs, added) and nd/
}

// The same records in the same order, one run per file or batched, over
// the kinds of file whose counts could differ.
TEST_F(ChangePicture, BatchedUntrackedCountsEqualTheOnePerFile) {
    // The same set of files is placed in new folders, beside a tracked file and at the root, then
    // measured by both methods. The per-file answer is the reference for the batched one.
    auto repo = repos.init("kinds");
    repos.write(repo / ".gitignore", "*.log\n");
    // The attribute makes git treat `*.bin` as binary whatever the content, so a count taken from
    // the bytes alone would differ.
    repos.write(repo / ".gitattributes", "*.bin -diff\n");
    repos.write(repo / "keep" / "tracked.txt", "t\n");
    repos.commit_all(repo, "ignore rules");
    // The single byte 0xe9 followed by `v` is not valid UTF-8, so this name cannot go into an
    // answer unchanged.
    const std::string latin1 = std::string("n") + char(0xe9) + "v.txt";
    // `nd` and `nd/deep` are wholly new, `keep` already has a tracked file, and the root holds
    // loose files.
    for (const fs::path& dir : {repo / "nd", repo / "nd" / "deep", repo / "keep", repo}) {
        repos.write(dir / "text.txt", "1\n2\n3\n");
        // The explicit length keeps the leading NUL; without it the string would end there and the
        // file would be empty.
        repos.write(dir / "binary.dat", std::string("\0\1\2", 3));
        repos.write(dir / "marked.bin", "1\n2\n");
        repos.write(dir / "empty", "");
        repos.write(dir / "run.sh", "#!/bin/sh\necho\n");
        fs::permissions(dir / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
        repos.write(dir / latin1, "x\n");
        fs::create_symlink("text.txt", dir / "link");
        // The target does not exist. Git compares the text stored in a link, so a dangling one
        // still has a line to count.
        fs::create_symlink("deep-or-none", dir / "dangling");
    }
    // A link to a folder has to be measured as a link; following it would count the files of
    // `nd/deep` twice.
    fs::create_symlink("deep", repo / "nd" / "folder-link");
    repos.write(repo / "logs" / "a.txt", "a\nb\n");
    repos.write(repo / "logs" / "skip.log", "ignored\n");

    auto per_file = await(ch::diff_stats_by(real, repo.string(), ch::Measure::PerFile));
    auto batched = await(ch::diff_stats_by(real, repo.string(), ch::Measure::Batched));
    // Asserted, not expected, because the lines below dereference both results.
    ASSERT_TRUE(per_file) << per_file.error();
    ASSERT_TRUE(batched) << batched.error();
    EXPECT_EQ(batched->files, per_file->files);
    EXPECT_EQ(batched->total_additions, per_file->total_additions);
    // Eight entries in each of four folders, plus `nd/folder-link` and `logs/a.txt`: 34. The
    // ignored log is not among them.
    EXPECT_EQ(per_file->files.size(), 4u * 8u + 1u + 1u);

    // Returns -1 for a path that is not listed, which keeps "absent" apart from "listed with no
    // lines".
    auto count_of = [&](const std::string& path) -> int {
        for (const auto& f : batched->files)
            if (f.path == path) return int(f.additions);
        return -1;
    };
    // Also false for a path that is not listed, so presence is shown by `count_of` and not by
    // this.
    auto binary = [&](const std::string& path) {
        for (const auto& f : batched->files)
            if (f.path == path) return f.binary;
        return false;
    };
    EXPECT_TRUE(binary("nd/binary.dat"));
    EXPECT_TRUE(binary("marked.bin")) << "marked binary by the attributes";
    EXPECT_FALSE(binary("nd/empty"));
    EXPECT_FALSE(binary("keep/text.txt"));
    EXPECT_EQ(count_of("nd/deep/text.txt"), 3);
    EXPECT_EQ(count_of("nd/binary.dat"), 0);
    // The file has two lines of text, but binary files report none.
    EXPECT_EQ(count_of("nd/marked.bin"), 0);
    EXPECT_EQ(count_of("nd/empty"), 0);
    EXPECT_EQ(count_of("nd/run.sh"), 2);
    // The answer shows U+FFFD, the bytes ef bf bd, in place of 0xe9, while the count of 1 shows
    // that the file was still found under its real name.
    EXPECT_EQ(count_of("nd/n\xef\xbf\xbdv.txt"), 1) << "a name that is no UTF-8 is measured by its bytes";
    EXPECT_EQ(count_of("logs/a.txt"), 2);
    EXPECT_EQ(count_of("logs/skip.log"), -1);
}

// git cannot compare a FIFO: the one run over its new folder failed, and
// with it the whole answer. A repository inside a new folder would be read
// by that run too. Both folders are measured file by file instead.
TEST_F(ChangePicture, ANewFolderHoldingAFifoFailedTheLineStatistics) {
    auto repo = repos.init("odd-folders");
    repos.write(repo / "pipes" / "a.txt", "1\n2\n");
    // Opening a FIFO for reading blocks until a writer comes, so it must not be read as an
    // ordinary file.
    ASSERT_EQ(::mkfifo((repo / "pipes" / "fifo").c_str(), 0600), 0);
    repos.write(repo / "vendored" / "lib" / "x.txt", "x\n");
    // Initialised after x.txt is written, which turns `lib` into a repository that the outer one
    // sees as a single untracked entry.
    repos.git(repo / "vendored" / "lib", {"init", "-q"});
    repos.write(repo / "vendored" / "own.txt", "own\n");

    auto per_file = await(ch::diff_stats_by(real, repo.string(), ch::Measure::PerFile));
    auto batched = await(ch::diff_stats_by(real, repo.string(), ch::Measure::Batched));
    ASSERT_TRUE(per_file) << per_file.error();
    ASSERT_TRUE(batched) << batched.error();
    EXPECT_EQ(batched->files, per_file->files);
    // The FIFO is absent, the inner repository is one entry with a trailing slash and no lines,
    // and the files beside them keep their counts.
    EXPECT_EQ(batched->files, (std::vector<ch::DiffStatEntry>{{"pipes/a.txt", 2, 0, git::FileStatus::Added},
                                                              {"vendored/lib/", 0, 0, git::FileStatus::Added},
                                                              {"vendored/own.txt", 1, 0, git::FileStatus::Added}}));
}

// Every kind of untracked file, loose beside tracked ones and inside new
// folders (one plain, one holding a FIFO, one with ignored files, one a
// repository of its own): each answer pinned, in the listing's order.
TEST_F(ChangePicture, UntrackedFilesOfEveryKindKeepTheirExactCounts) {
    auto repo = repos.init("untracked-kinds");
    repos.write(repo / ".gitignore", "*.log\n");
    repos.write(repo / "keep" / "tracked.txt", "t\n");
    repos.commit_all(repo, "tracked folder");
    // One file to write, together with the answer expected for it wherever it is placed.
    struct Kind {
        const char* name;
        std::string content;
        uint32_t lines;
        bool binary;
    };
    // Only a line feed ends a line, and an unfinished last line counts: "1\n2" gives 2, while
    // "1\r2\r" gives 1. Git looks for a NUL in the first 8000 bytes only, so the one at offset
    // 9001 in late-nul.txt leaves that file as text with two lines, whereas the early one in
    // binary.dat makes it binary.
    const std::vector<Kind> kinds = {
        {"text.txt", "1\n2\n3\n", 3, false},
        {"no-newline.txt", "1\n2", 2, false},
        {"empty", "", 0, false},
        {"crlf.txt", "1\r\n2\r\n", 2, false},
        {"lone-cr.txt", "1\r2\r", 1, false},
        {"binary.dat", std::string("a\nb\0c\n", 6), 0, true},
        {"late-nul.txt", std::string(9000, 'x') + "\n" + std::string("\0", 1) + "\n", 2, false},
    };
    for (const fs::path& dir : {repo / "keep", repo / "nd", repo / "nd" / "deep", repo / "ign"})
        for (const auto& k : kinds) repos.write(dir / k.name, k.content);
    repos.write(repo / "ign" / "skip.log", "ignored\n");
    fs::create_symlink("text.txt", repo / "keep" / "link");
    fs::create_symlink("text.txt", repo / "nd" / "link");
    // An empty folder: git lists files, not folders, so no entry is expected for it.
    fs::create_directories(repo / "plain");
    repos.write(repo / "pipes" / "a.txt", "1\n2\n");
    ASSERT_EQ(::mkfifo((repo / "pipes" / "fifo").c_str(), 0600), 0);
    // This FIFO lies beside a tracked file, the other one in a folder that is new as a whole.
    ASSERT_EQ(::mkfifo((repo / "keep" / "fifo").c_str(), 0600), 0);
    repos.write(repo / "inner" / "x.txt", "x\n");
    repos.git(repo / "inner", {"init", "-q"});
    // A new folder holding another repository, ignored files and a FIFO
    // below its subfolders: each part is measured as it would be alone.
    for (const fs::path& dir : {repo / "outer" / "a", repo / "outer" / "b", repo / "outer" / "c" / "deep"})
        for (const auto& k : kinds) repos.write(dir / k.name, k.content);
    repos.write(repo / "outer" / "top.txt", "1\n");
    fs::create_symlink("text.txt", repo / "outer" / "a" / "link");
    repos.write(repo / "outer" / "repo" / "x.txt", "x\n");
    repos.git(repo / "outer" / "repo", {"init", "-q"});
    repos.write(repo / "outer" / "b" / "skip.log", "ignored\n");
    ASSERT_EQ(::mkfifo((repo / "outer" / "c" / "deep" / "fifo").c_str(), 0600), 0);

    // No FIFO is listed, nor the ignored file; the inner repository is one
    // entry; everything comes bytewise sorted by path.
    std::vector<ch::DiffStatEntry> want;
    // Every expected entry is an addition without deletions; `binary` is set afterwards because
    // the initialiser stops at the status.
    auto add = [&](std::string path, uint32_t lines, bool binary) {
        ch::DiffStatEntry e{std::move(path), lines, 0, git::FileStatus::Added};
        e.binary = binary;
        want.push_back(std::move(e));
    };
    for (const char* dir : {"keep/", "nd/", "nd/deep/", "ign/"})
        for (const auto& k : kinds) add(std::string(dir) + k.name, k.lines, k.binary);
    add("keep/link", 1, false);
    add("nd/link", 1, false);
    add("pipes/a.txt", 2, false);
    add("inner/", 0, false);
    for (const char* dir : {"outer/a/", "outer/b/", "outer/c/deep/"})
        for (const auto& k : kinds) add(std::string(dir) + k.name, k.lines, k.binary);
    add("outer/top.txt", 1, false);
    add("outer/a/link", 1, false);
    add("outer/repo/", 0, false);
    // The entries were added by group, so they are sorted into the listing's order here. Names
    // inside `nd/deep/` then fall between `nd/crlf.txt` and `nd/empty`.
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.path < b.path; });

    auto stats = await(ch::diff_stats(real, repo.string()));
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->files, want);
    uint32_t total = 0;
    // Each full set of kinds sums to 3+2+0+2+1+0+2 = 10. Seven folders give 70, and the links,
    // `pipes/a.txt` and `outer/top.txt` add 6, so 76 in all.
    for (const auto& e : want) total += e.additions;
    EXPECT_EQ(stats->total_additions, total);
    EXPECT_EQ(stats->total_deletions, 0u);
    // The reading without a chosen measure was compared first; counting file by file must give the
    // same entries.
    auto per_file = await(ch::diff_stats_by(real, repo.string(), ch::Measure::PerFile));
    ASSERT_TRUE(per_file) << per_file.error();
    EXPECT_EQ(per_file->files, want);
}

// A rebase stopped on a conflict leaves HEAD detached, as a plain detached
// checkout does: only the picture's operation tells the two apart.
TEST_F(ChangePicture, AStoppedRebaseLookedLikeAnyOtherDetachedHead) {
    auto project = repos.init("rebasing");
    repos.write(project / "shared.txt", "base\n");
    repos.commit_all(project, "base");
    // The worktree branches off before the next commit on main, so both sides change the same line
    // and the rebase has to conflict.
    auto wt = repos.add_workstream(project, "rb");
    repos.write(wt / "shared.txt", "mine\n");
    // The returned commit id is compared with `head` before the rebase and again after the abort.
    const std::string tip = repos.commit_all(wt, "mine");
    repos.write(project / "shared.txt", "theirs\n");
    repos.commit_all(project, "theirs");

    Json before = ok("get_worktree_changes", at(wt));
    EXPECT_EQ(before["operation"], nullptr);
    EXPECT_EQ(before["branch"], "vantorel/rb");
    EXPECT_EQ(before["head"], tip);

    // The rebase is meant to stop, so its status is checked for failure.
    EXPECT_FALSE(repos.git_raw(wt, {"rebase", "main"}).status.success());
    Json stopped = ok("get_worktree_changes", at(wt));
    EXPECT_EQ(stopped["operation"], "rebase");
    // Git detaches HEAD for the length of a rebase, so the branch is null even though
    // `vantorel/rb` is the one being rebased.
    EXPECT_EQ(stopped["branch"], nullptr);
    EXPECT_EQ(paths_with_status(stopped["unstaged"], "conflicted"), std::vector<std::string>{"shared.txt"});

    repos.git(wt, {"rebase", "--abort"});
    Json aborted = ok("get_worktree_changes", at(wt));
    EXPECT_EQ(aborted["operation"], nullptr);
    EXPECT_EQ(aborted["branch"], "vantorel/rb");
    EXPECT_EQ(aborted["head"], tip);

    // Again no branch, but this time with no operation, which is the difference the picture must
    // show.
    repos.git(wt, {"checkout", "-q", "--detach"});
    Json detached = ok("get_worktree_changes", at(wt));
    EXPECT_EQ(detached["operation"], nullptr);
    EXPECT_EQ(detached["branch"], nullptr);

    const fs::path empty = repos.root() / "fresh";
    fs::create_directories(empty);
    // The branch name is given explicitly so that it does not depend on git's configured default.
    repos.git(empty, {"init", "-q", "-b", "main"});
    Json fresh = ok("get_worktree_changes", at(empty));
    // Without a commit the head is an empty string, not null, while the branch is already known
    // from HEAD.
    EXPECT_EQ(fresh["head"], "") << "no commit yet";
    EXPECT_EQ(fresh["branch"], "main");
}

// Follows one rename through three states: only moved, edited but not staged, and staged with the
// edit.
TEST_F(ChangePicture, AStagedRenameLostThePathItCameFrom) {
    auto repo = repos.init("renames");
    repos.write(repo / "a.txt", "one\ntwo\n");
    repos.commit_all(repo, "a");
    repos.git(repo, {"mv", "a.txt", "b.txt"});
    Json moved = ok("get_worktree_changes", at(repo));
    // Reused below: an edit in the working tree must not change what is reported for the index.
    const Json pure = Json::parse(R"([{"path":"b.txt","status":"renamed","from":"a.txt","sameContent":true}])");
    EXPECT_EQ(moved["staged"], pure);
    EXPECT_EQ(moved["unstaged"], Json::array());

    // An edit not staged leaves the staged rename without content change.
    repos.write(repo / "b.txt", "one\ntwo\nthree\n");
    Json edited = ok("get_worktree_changes", at(repo));
    EXPECT_EQ(edited["staged"], pure);
    EXPECT_EQ(edited["unstaged"], Json::parse(R"([{"path":"b.txt","status":"modified"}])"));

    repos.git(repo, {"add", "b.txt"});
    Json staged = ok("get_worktree_changes", at(repo));
    // The staged content now differs from a.txt, so `sameContent` is left out instead of being
    // false. It still counts as a rename: 8 of 14 bytes are shared, about 57 percent, above git's
    // default threshold of 50.
    EXPECT_EQ(staged["staged"], Json::parse(R"([{"path":"b.txt","status":"renamed","from":"a.txt"}])"));
}

// Git's similarity score cannot decide `sameContent`, since it ignores the order of lines. The
// untouched rename beside the reordered one shows that the flag is settled for each entry.
TEST_F(ChangePicture, ARenameWithItsLinesReorderedPassedForUnchanged) {
    auto repo = repos.init("reordered");
    repos.write(repo / "a.txt", "kept as it is\n");
    repos.write(repo / "c.txt", "one\ntwo\nthree\nfour\n");
    repos.commit_all(repo, "two files");
    repos.git(repo, {"mv", "a.txt", "b.txt"});
    repos.git(repo, {"mv", "c.txt", "d.txt"});
    // git scores this rename 100 too: its lines are all there, in another order.
    repos.write(repo / "d.txt", "four\nthree\ntwo\none\n");
    repos.git(repo, {"add", "d.txt"});
    Json moved = ok("get_worktree_changes", at(repo));
    EXPECT_EQ(moved["staged"], Json::parse(R"([{"path":"b.txt","status":"renamed","from":"a.txt","sameContent":true},
                                               {"path":"d.txt","status":"renamed","from":"c.txt"}])"));
}

// Arguments and paths reach git as C strings, which end at the first NUL. A value cut there would
// still be valid, and the command would act on something the caller did not send.
TEST_F(ChangePicture, ANulByteSilentlyCutAGitValue) {
    auto remote = repos.remote_and_clone();
    const auto& w = remote.clone;
    // Gives the staging case a real file to act on, so a cut `filePath` would leave a visible
    // trace.
    repos.write(w / "a.txt", "new\n");
    // The length is needed: without it the literal would end at its first byte and the cases would
    // carry no NUL.
    const std::string nul("\0junk", 5);
    const std::string folder = w.string();
    struct Case {
        const char* command;
        Json payload;
        // The argument that the refusal has to name.
        const char* key;
    };
    // Apart from the NUL each value is usable, as "HEAD" is in "HEAD\0junk", so no other check is
    // needed to explain the refusal.
    const std::vector<Case> cases = {
        {"get_worktree_changes", {{"worktreePath", folder + nul}}, "worktreePath"},
        {"git_stage_file", {{"worktreePath", folder}, {"filePath", "a.txt" + nul}}, "filePath"},
        {"git_commit_staged", {{"worktreePath", folder}, {"message", "m" + nul}}, "message"},
        {"git_stash_push", {{"worktreePath", folder}, {"message", "m" + nul}}, "message"},
        {"git_commit_files", {{"worktreePath", folder}, {"hash", "HEAD" + nul}}, "hash"},
        {"git_push_branch", {{"projectPath", folder}, {"branchName", "main" + nul}}, "branchName"},
        {"git_fetch_all", {{"projectPath", folder + nul}}, "projectPath"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error(c.command, c.payload),
                  fmt::format("invalid args `{}` for command `{}`: contains a NUL character", c.key, c.command));
    }
    // Nothing ran: the new file is still unstaged and there is no stash.
    Json changes = ok("get_worktree_changes", at(w));
    EXPECT_TRUE(changes["staged"].empty()) << changes.dump();
    EXPECT_EQ(repos.git(w, {"stash", "list"}), "");
}

}  // namespace
}  // namespace vantorel::testing
