#pragma once
// Bringing a branch into the default branch: the preflight, merge and
// squash merge written into the object database without a working tree,
// rebase onto the default branch, the branch's changed files, the reset of
// the project checkout, the head hash and branch deletion. The repository is
// named with "-C" except where a command works in a folder it is given.
#include "git/runner.hpp"
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::git::merge {

using git::to_json;

// origin's HEAD, else local main, else local master, else "main".
boost::asio::awaitable<std::string> detect_default_branch(GitRunner& git, std::string repo);

// Full object name of `revision`, or "Cannot resolve {}: {}".
Task<std::string> rev_parse(GitRunner& git, std::string repo, std::string revision);

struct PreflightCheck {
    std::string key;  // "worktree_dirty", "main_dirty", "main_behind", "conflicts"
    bool passed = false;
    std::string message;
    std::vector<std::string> files;
    bool operator==(const PreflightCheck&) const = default;
};
util::Json to_json(const PreflightCheck& c);

struct PreflightResult {
    std::vector<PreflightCheck> checks;  // always the four, in that order
    bool ready = false;
};
util::Json to_json(const PreflightResult& r);

// Where a merge leaves the checkout that has the default branch checked
// out (as a rule the project folder): brought to the merge when nothing in
// it was uncommitted, otherwise behind, with what the update (the reset of
// git_sync_working_dir) would do there.
struct CheckoutState {
    std::string path;
    bool updated = false;
    std::string message;
    // Files with uncommitted changes the update would discard, and untracked
    // files it would replace with the ones the merge brings.
    std::vector<std::string> discards;
    std::vector<std::string> overwrites;
    // Those of `overwrites` git ignores.
    std::vector<std::string> ignored;
    // The commit the checkout was on, which the update reads the user's
    // changes against; set only when it is left behind.
    std::string old_head;
    bool operator==(const CheckoutState&) const = default;
};
util::Json to_json(const CheckoutState& c);

struct MergeResult {
    bool success = false;
    std::string message;
    std::optional<CheckoutState> checkout;  // none: no checkout has the default branch, or no merge
};
util::Json to_json(const MergeResult& r);

// The block create_worktree appends to a project's .gitignore so its
// worktrees stay out of the project's status. A .gitignore whose only
// change is this block (an untracked file of exactly it, or the index's
// file with it appended) is the application's, not the user's: the
// preflight does not count it and the updates of the checkout keep it.
inline constexpr std::string_view kOwnIgnoreBlock = "\n# Vantorel worktrees\n.vantorel/\n";

struct RebaseResult {
    bool success = false;
    std::string message;
    std::vector<std::string> conflict_files;
};
util::Json to_json(const RebaseResult& r);

// Paths of "status --porcelain" lines, each without its status letters.
std::vector<std::string> parse_porcelain_paths(std::string_view text);
// Files named by the content-conflict notices of merge-tree (C locale).
std::vector<std::string> parse_conflict_notices(std::string_view text);

// --- operations ----------------------------------------------------------------
// The abbreviated hash `repo` has checked out.
Task<std::string> head_hash(GitRunner& git, std::string repo);
// Deletes a local branch, merged or not.
Task<void> delete_branch(GitRunner& git, std::string project, std::string branch);
// Uncommitted files in the worktree and the project checkout, commits the
// checkout's upstream has and it lacks, and whether merging the branch into
// the checkout's HEAD meets conflicts. Changes nothing but the object store.
Task<PreflightResult> merge_preflight(GitRunner& git, std::string project, std::string worktree,
                                      std::string branch);
// A merge commit (default branch first, then the branch) or one squash
// commit on the default branch, moved there only if the default branch
// still is where it was read: a commit that landed meanwhile makes it fail.
// A checkout of the default branch with nothing uncommitted is then brought
// to the merge (git's two-tree read-tree, which replaces no untracked file
// and no change); any other is left behind and the answer says so.
Task<MergeResult> merge_branch(GitRunner& git, std::string project, std::string branch);
Task<MergeResult> squash_merge(GitRunner& git, std::string project, std::string branch, std::string message);
// Replays the worktree's branch onto the default branch (refreshed from
// origin when git can); a stopped rebase is left for the user with its
// unmerged files listed.
Task<RebaseResult> rebase_onto_main(GitRunner& git, std::string worktree);
// Files the worktree's HEAD changed since its fork from the default branch.
Task<std::vector<std::string>> changed_files_vs_main(GitRunner& git, std::string worktree);
// Resets the project checkout's index and tracked files to its HEAD; the
// application's own .gitignore entry stays. It refuses rather than replace
// an entry git does not track (git_update_checkout asks about those).
Task<void> sync_working_dir(GitRunner& git, std::string project);

// --- the IPC commands over them ----------------------------------------------
boost::asio::awaitable<ipc::Answer> git_head_hash(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_delete_branch(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_merge_preflight(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_merge(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_squash_merge(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_rebase_onto_main(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_changed_files_vs_main(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_sync_working_dir(ipc::Request req);

}  // namespace vantorel::git::merge
