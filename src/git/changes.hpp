#pragma once
// A worktree's change picture, line statistics, the current branch, a
// commit's files, staging, commits and stashes.
#include "git/runner.hpp"
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantorel::git::changes {

// The shared records' and lists' serialisers next to this module's own.
using git::to_json;

struct BranchCommit {
    std::string hash;
    std::string message;
    bool operator==(const BranchCommit&) const = default;
};
util::Json to_json(const BranchCommit& c);

struct WorktreeChanges {
    std::string default_branch;
    std::vector<ChangedFile> against_base;
    std::vector<BranchCommit> commits;
    std::vector<ChangedFile> staged;
    std::vector<ChangedFile> unstaged;
    // Paths git left unmerged; answered first in "unstaged" as "conflicted".
    std::vector<std::string> conflicted;
    uint32_t ahead = 0;
    uint32_t behind = 0;
    // Staged files that still hold conflict markers.
    std::vector<std::string> conflict_markers;
    // The repository's remotes by name: what fetch, pull and push can reach.
    std::vector<std::string> remotes;
    // The commit checked out ("" before the first commit) and its branch
    // ("" when HEAD is detached), read from the status run's headers.
    std::string head;
    std::string branch;
    // What git has under way in the worktree: "rebase", "merge",
    // "cherry-pick", or "" when nothing is.
    std::string operation;
    // (path, earlier path) of each renamed entry of the status run.
    std::vector<std::pair<std::string, std::string>> renamed_from;
    // The staged renames whose content is unchanged (the same blob).
    std::vector<std::string> renamed_unchanged;
};
util::Json to_json(const WorktreeChanges& c);

struct DiffStatEntry {
    std::string path;
    uint32_t additions = 0;
    uint32_t deletions = 0;
    FileStatus status = FileStatus::Modified;
    // git counted no lines: it took the file for binary.
    bool binary = false;
    bool operator==(const DiffStatEntry&) const = default;
};
util::Json to_json(const DiffStatEntry& e);

struct DiffStats {
    std::vector<DiffStatEntry> files;
    uint32_t total_additions = 0;
    uint32_t total_deletions = 0;
};
util::Json to_json(const DiffStats& s);

struct StashEntry {
    uint32_t index = 0;
    std::string message;
    bool operator==(const StashEntry&) const = default;
};
util::Json to_json(const StashEntry& e);

// origin's HEAD, else origin/main, else origin/master, else "main".
boost::asio::awaitable<std::string> detect_default_branch(GitRunner& git, std::string folder);
// The same where the repository's files settle it without a git run;
// nullopt: git is to be asked.
std::optional<std::string> default_branch_on_disk(const std::string& folder);

// Parsers of the decoded output; none fails, unknown records are skipped.
// (staged, unstaged) from "status --porcelain=v2 -z".
std::pair<std::vector<ChangedFile>, std::vector<ChangedFile>> parse_porcelain_v2(std::string_view text);
// The unmerged paths ("u" records) of the same output.
std::vector<std::string> parse_unmerged(std::string_view text);
// (path, earlier path) of its rename and copy ("2") records.
std::vector<std::pair<std::string, std::string>> parse_renames(std::string_view text);
// The paths of the staged renames and copies whose blob equals the one
// they came from.
std::vector<std::string> parse_unchanged_renames(std::string_view text);
// Its "--branch" headers: the commit ("" before the first) and the branch
// ("" when detached).
struct StatusHeads {
    std::string head;
    std::string branch;
};
StatusHeads parse_status_heads(std::string_view text);
// What git has under way in the repository folder `git_dir`: "rebase",
// "merge", "cherry-pick", or "".
std::string operation_in_progress(const std::string& git_dir);
// The repository folder of a worktree (its ".git" folder, or where its
// ".git" file points); "" when it has none.
std::string git_dir_of(const std::string& worktree);
// Paths that "diff --check" reports as holding leftover conflict markers.
std::vector<std::string> parse_conflict_markers(std::string_view text);
// Entries of "diff --no-index --numstat -z" of an empty folder against new
// files: each path is the new side.
std::vector<DiffStatEntry> parse_new_numstat(std::string_view text);
// "--name-status -z" output; a rename's path is the old path, a tab, the new.
std::vector<ChangedFile> parse_name_status(std::string_view text);
std::vector<BranchCommit> parse_log_oneline(std::string_view text);
// "log --left-right --format=%m%h %s <d>...HEAD": each line is one commit,
// '<' on the default branch only, '>' on HEAD only. HEAD's side read as
// "--oneline" prints it (the same text, in the same order), and both counts.
struct BranchSides {
    std::vector<BranchCommit> commits;
    uint32_t ahead = 0;
    uint32_t behind = 0;
};
BranchSides parse_left_right_log(std::string_view text);
// (ahead, behind) from "rev-list --left-right --count".
std::pair<uint32_t, uint32_t> parse_rev_list_count(std::string_view text);
// Entries of "diff --numstat -z", status left at modified.
std::vector<DiffStatEntry> parse_numstat(std::string_view text);
// "diff --raw --numstat -z": the numstat entries, and each path's status
// from the raw records before them (a rename's path is the old path, a
// tab, the new, in both).
std::pair<std::vector<DiffStatEntry>, std::unordered_map<std::string, FileStatus>> parse_raw_numstat(
    std::string_view text);
std::vector<StashEntry> parse_stash_list(std::string_view text);

// --- operations: each runs in the worktree (or folder) it is given ---------
// Staged, unstaged (every untracked file one by one) and unmerged files, and
// the branch against the default branch: its files, its commits, how far
// ahead and behind. A folder that is no repository answers empty lists and a
// default branch that does not resolve leaves the comparisons empty; any
// other refusal of git is the call's error. The comparisons run while the
// status walks the working tree.
Task<WorktreeChanges> worktree_changes(GitRunner& git, std::string worktree);
// How untracked files are measured: one git run each (the reference), or
// whole new folders in one run and the rest a few at a time in parallel.
enum class Measure { PerFile, Batched };
// Line counts against the default branch, untracked files counted as added.
// No repository or an unresolved default branch: no files; any other
// refusal of git is the call's error. The tracked files are compared in
// one run while the untracked ones are listed and measured.
Task<DiffStats> diff_stats(GitRunner& git, std::string worktree);
Task<DiffStats> diff_stats_by(GitRunner& git, std::string worktree, Measure measure);
// The checked-out branch's short name ("HEAD" when detached). No repository
// or no commit yet: "Not a git repository"; any other refusal: git's reason.
Task<std::string> current_branch(GitRunner& git, std::string folder);
// The files one commit changed; a root or a merge commit lists none.
Task<std::vector<ChangedFile>> commit_files(GitRunner& git, std::string worktree, std::string hash);
Task<void> stage_all(GitRunner& git, std::string worktree);
// `file` is taken literally: no glob, no pathspec magic.
Task<void> stage_file(GitRunner& git, std::string worktree, std::string file);
Task<void> unstage_file(GitRunner& git, std::string worktree, std::string file);
// Commits the index; the new HEAD's hash.
Task<std::string> commit_staged(GitRunner& git, std::string worktree, std::string message);
// Empty when git refuses the listing (no repository, no commits).
Task<std::vector<StashEntry>> stash_list(GitRunner& git, std::string worktree);
// Stashes untracked files too; no message: git's own.
Task<void> stash_push(GitRunner& git, std::string worktree, std::optional<std::string> message);
Task<void> stash_pop(GitRunner& git, std::string worktree);

// --- the IPC commands over them -------------------------------------------
boost::asio::awaitable<ipc::Answer> get_worktree_changes(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_diff_stats(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_current_branch(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_commit_files(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_stage_all(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_stage_file(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_unstage_file(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_commit_staged(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_stash_list(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_stash_push(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_stash_pop(ipc::Request req);

}  // namespace vantorel::git::changes
