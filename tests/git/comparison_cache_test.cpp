// The branch's comparison kept between calls of the change picture gives
// the picture git gives, and every change of what it depends on makes the
// next call run git again.
#include "await.hpp"
#include "kept_answers.hpp"
#include "fixtures/git_repo.hpp"
#include "git/changes.hpp"
#include "git/runner.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

// Compares two runners on the same repositories: kept, which may reuse an earlier comparison, and
// fresh, whose answer serves as the reference. Each picture is reduced to a string, so successes
// and errors compare alike. The table test builds all its repositories first, calls settle(), then
// for each row asks twice, makes one change and asks again. The run counter of kept is shared by
// all rows, so only differences between two readings of it mean anything.
std::string picture(git::GitRunner& g, const fs::path& folder) {
    auto c = await(git::changes::worktree_changes(g, folder.string()));
    // An error becomes part of the text, so both runners must also fail with the same message to
    // count as equal.
    if (!c) return "error: " + c.error();
    return to_json(*c).dump();
}

class GitComparisonCache : public KeptAnswers {
public:
    // Every run but the status counts: those of the default branch and the comparison.
    GitComparisonCache() : KeptAnswers("status") {}
    // main with two files, and branch feature checked out two commits ahead
    // and one behind; origin/HEAD names origin/main, as a clone has it.
    fs::path branched(std::string_view name) {
        auto p = repos.init(name);
        repos.write(p / "a.txt", "a\n");
        repos.commit_all(p, "a");
        // Writing the ref directly needs no remote repository. It stays at the first commit, while
        // the local main moves on to m1.txt below.
        repos.git(p, {"update-ref", "refs/remotes/origin/main", "main"});
        repos.git(p, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
        repos.git(p, {"checkout", "-q", "-b", "feature"});
        commit(p, "f1.txt");
        commit(p, "f2.txt");
        repos.git(p, {"checkout", "-q", "main"});
        commit(p, "m1.txt");
        // Ends on feature, so in the rows HEAD is the commit of f2.txt, HEAD~1 that of f1.txt, and
        // HEAD~2 the commit shared with main.
        repos.git(p, {"checkout", "-q", "feature"});
        return p;
    }
    fs::path branched_with(std::string_view name, const std::vector<std::vector<std::string>>& runs) {
        return after(branched(name), runs);
    }
};

TEST_F(GitComparisonCache, AKeptComparisonAnswersAsGitAndEachChangeOfWhatItDependsOnIsNoticed) {
    struct Row {
        const char* name;
        // Runs for all rows before the first change is made, so a setup must not depend on another
        // row's change.
        std::function<fs::path(GitComparisonCache&)> setup;  // the folder asked about
        std::function<void(GitComparisonCache&, const fs::path&)> change;
        // When this is false the second call must run git, not merely be allowed to.
        bool kept = true;           // the second call runs no comparison
        bool runs_again = true;     // the call after the change runs it
        bool changes_answer = true;  // and its picture differs
    };
    // The variable must be set before this test runs: building a path from a null pointer is
    // undefined behaviour.
    const fs::path global = std::getenv("GIT_CONFIG_GLOBAL");
    const std::string global_before = repos.read(global);
    const std::vector<Row> rows{
        {"commit_on_head", [](auto& t) { return t.branched("head"); },
         [](auto& t, const fs::path& f) { t.commit(f, "f3.txt"); }},
        {"base_moved_to_an_older_commit", [](auto& t) { return t.branched("base"); },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"update-ref", "refs/heads/main", "main~1"}); }},
        {"base_moved_in_packed_refs_only",
         [](auto& t) { return t.branched_with("packed", {{"pack-refs", "--all"}}); },
         [](auto& t, const fs::path& f) {
             // main goes back from the commit of m1.txt to its parent. update-ref writes that as a
             // loose file, which the next command moves into packed-refs.
             t.repos.git(f, {"update-ref", "refs/heads/main", "main~1"});
             t.repos.git(f, {"pack-refs", "--all"});
             // Proves that the new value is in packed-refs alone, so watching only the loose
             // branch file would miss the move.
             ASSERT_FALSE(fs::exists(f / ".git/refs/heads/main"));
         }},
        {"head_detached", [](auto& t) { return t.branched("detached"); },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"checkout", "-q", "--detach", "HEAD~1"}); }},
        {"linked_worktree",
         [](auto& t) {
             // A linked worktree has its own HEAD but shares its branches with the main
             // repository, so what the answer depends on lies in two folders.
             auto wt = t.repos.add_worktree(t.branched("linked"), "lw");
             t.commit(wt, "w1.txt");
             return wt;
         },
         [](auto& t, const fs::path& f) { t.commit(f, "w2.txt"); }},
        // The new branch is the base's own commit: settled without a run.
        {"linked_worktree_checks_out_another_branch",
         [](auto& t) { return t.repos.add_worktree(t.branched("linked-switch"), "ls"); },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"checkout", "-q", "-b", "other", "main"}); }, true, false},
        {"replace_ref_added", [](auto& t) { return t.branched("replace"); },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"replace", "HEAD", "HEAD~1"}); }},
        {"graft_added", [](auto& t) { return t.branched("grafts"); },
         [](auto& t, const fs::path& f) {
             fs::create_directories(f / ".git/info");
             // A graft line with a commit id and nothing after it gives that commit no parents.
             // The history changes although no ref moves and no object is rewritten.
             t.repos.write(f / ".git/info/grafts", t.id(f, "HEAD") + "\n");
         }},
        {"shallow_boundary_added", [](auto& t) { return t.branched("shallow"); },
         [](auto& t, const fs::path& f) { t.repos.write(f / ".git/shallow", t.id(f, "HEAD~1") + "\n"); }},
        {"remote_added", [](auto& t) { return t.branched("remote-add"); },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"remote", "add", "up", "/nowhere"}); }},
        {"remote_removed",
         [](auto& t) { return t.branched_with("remote-remove", {{"remote", "add", "old", "/nowhere"}}); },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"remote", "remove", "old"}); }},
        // Renames are paired by content, through attributes: never kept.
        {"rename_limit_changed",
         [](auto& t) {
             auto p = t.branched("renames");
             std::string body;
             for (int i = 0; i < 20; ++i) body += "line " + std::to_string(i) + "\n";
             t.repos.write(p / "r1.txt", body);
             t.repos.write(p / "r2.txt", "other\n" + body);
             t.repos.commit_all(p, "to rename");
             // With main moved here, only the renaming commit below separates feature from it.
             t.repos.git(p, {"update-ref", "refs/heads/main", "HEAD"});
             t.repos.git(p, {"mv", "r1.txt", "s1.txt"});
             t.repos.git(p, {"mv", "r2.txt", "s2.txt"});
             // The extra line makes this an inexact rename. Exact ones are paired by object id and
             // are not subject to diff.renameLimit; here two sources and two targets need 4
             // comparisons, more than a limit of 1 allows.
             t.repos.write(p / "s1.txt", body + "more\n");
             t.repos.write(p / "s2.txt", "other\n" + body + "more\n");
             t.repos.commit_all(p, "renamed");
             return p;
         },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"config", "diff.renameLimit", "1"}); }, false},
        {"include_in_configuration",
         [](auto& t) { return t.branched_with("include", {{"config", "include.path", "extra.config"}}); },
         [](auto& t, const fs::path& f) {
             // The relative include.path is resolved from the folder of .git/config, so this
             // creates the included file while .git/config itself stays unchanged.
             t.repos.write(f / ".git/extra.config", "[remote \"inc\"]\n\turl = /nowhere\n");
         },
         false},
        {"branch_file_of_another_owner",
         [](auto& t) {
             auto p = t.branched("owner");
             // Giving a file to another owner needs root rights or CAP_CHOWN. EXPECT is used
             // because ASSERT cannot return from a lambda that returns a value.
             EXPECT_EQ(::lchown((p / ".git/refs/heads/feature").c_str(), 65534, 65534), 0);
             return p;
         },
         [](auto& t, const fs::path& f) { t.commit(f, "f3.txt"); }, false},
        {"branch_file_is_a_link",
         [](auto& t) {
             auto p = t.branched("link");
             const fs::path ref = p / ".git/refs/heads/feature";
             fs::rename(ref, p / ".git/feature-target");
             // The ref's path now holds only a link, so a later write to the target would not
             // alter the link's own metadata.
             fs::create_symlink(p / ".git/feature-target", ref);
             return p;
         },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"checkout", "-q", "--detach", "HEAD~1"}); }, false},
        // What the comparison never reads leaves it kept.
        {"tag_and_branch_named_like_the_base",
         [](auto& t) { return t.branched_with("tag", {{"tag", "main", "HEAD"}, {"branch", "heads/main", "HEAD~1"}}); },
         [](auto& t, const fs::path& f) { t.repos.git(f, {"tag", "-f", "main", "HEAD~2"}); }, true, false, false},
        {"no_origin",
         [](auto& t) {
             auto p = t.branched("no-origin");
             t.repos.git(p, {"update-ref", "-d", "refs/remotes/origin/HEAD"});
             t.repos.git(p, {"update-ref", "-d", "refs/remotes/origin/main"});
             // Clears whatever is left of origin on disk, including empty folders.
             fs::remove_all(p / ".git/refs/remotes");
             return p;
         },
         [](auto& t, const fs::path& f) { t.commit(f, "f3.txt"); }},
        // A workstream not yet committed to: nothing to compare.
        {"head_is_the_base",
         [](auto& t) { return t.branched_with("at-base", {{"update-ref", "refs/heads/main", "HEAD"}}); },
         [](auto& t, const fs::path& f) { t.commit(f, "f3.txt"); }},
        {"working_tree_edited", [](auto& t) { return t.branched("edited"); },
         [](auto& t, const fs::path& f) { t.repos.write(f / "new.txt", "n\n"); }, true, false, true},
        {"loose_objects_added_beside_the_commits", [](auto& t) { return t.branched("objects"); },
         [](auto& t, const fs::path& f) {
             std::string paths;
             for (int i = 0; i < 600; ++i) {
                 // The source files lie inside .git, so the status of the working tree does not
                 // list them and the picture stays the same.
                 const fs::path blob = f / ".git" / ("blob" + std::to_string(i));
                 t.repos.write(blob, "blob " + std::to_string(i) + "\n");
                 paths += blob.string() + "\n";
             }
             // Git spreads loose objects over 256 folders by the first byte of their id, so 600
             // blobs average more than two per folder and are likely to land beside the commits'
             // own objects.
             auto r = t.repos.git_raw(f, {"hash-object", "-w", "--stdin-paths"}, paths);
             ASSERT_TRUE(r.status.success()) << r.err;
         },
         true, true, false},
        // Last: every other repository reads the same file.
        {"global_configuration_changed", [](auto& t) { return t.branched("global"); },
         [&](auto& t, const fs::path&) { t.repos.write(global, global_before + "[remote \"g\"]\n\turl = /nowhere\n"); }},
    };
    std::vector<fs::path> folders;
    // Keeps folders in the order of rows, since the loop below pairs them by index.
    for (const auto& row : rows) folders.push_back(row.setup(*this));
    // Has to follow the last setup and precede the first question put to kept.
    settle();
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const fs::path& f = folders[i];
        const std::string first = picture(kept, f);
        // Stops the test if the first answer is already wrong, as the checks below build on it.
        ASSERT_EQ(first, picture(fresh, f));
        const int before = kept.runs;
        const std::string second = picture(kept, f);
        EXPECT_EQ(second, first);
        EXPECT_EQ(kept.runs == before, row.kept) << "kept: " << row.kept;
        row.change(*this, f);
        // Read again because the second call has raised the count in rows that are never kept.
        const int unchanged = kept.runs;
        const std::string third = picture(kept, f);
        // Holds also for rows where no new run is expected, so reusing a comparison is accepted
        // only if the answer is still right.
        EXPECT_EQ(third, picture(fresh, f));
        EXPECT_EQ(kept.runs > unchanged, row.runs_again) << "ran again: " << row.runs_again;
        EXPECT_EQ(third != second, row.changes_answer) << third;
    }
    // The last row changed this file, which lies outside the row's own repository, so its saved
    // text is put back.
    repos.write(global, global_before);
}

// The same picture whatever the folder holds where git would not look:
// no repository, none of its own, one not yet born.
TEST_F(GitComparisonCache, FoldersWithoutAComparisonAnswerAsGitDoes) {
    const fs::path plain = repos.root() / "plain";
    fs::create_directories(plain);
    // HEAD names main here, but no commit exists for it to resolve to.
    const fs::path unborn = repos.root() / "unborn";
    repos.git(repos.root(), {"init", "-q", "-b", "main", unborn.string()});
    // Lies inside a repository without being the top of its working tree.
    const fs::path sub = branched("outer") / "sub";
    fs::create_directories(sub);
    settle();
    for (const fs::path& f : {plain, unborn, sub, repos.root() / "missing"}) {
        SCOPED_TRACE(f.string());
        EXPECT_EQ(picture(kept, f), picture(fresh, f));
        // Asked twice on purpose: the second answer could come from something kept by the first,
        // and must still match.
        EXPECT_EQ(picture(kept, f), picture(fresh, f));
    }
}

}  // namespace
}  // namespace vantorel::testing
