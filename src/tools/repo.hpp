#pragma once
// Project repositories: whether a folder is one (with commits), turning a
// folder into one with an initial commit, a checkpoint commit on request
// and a short status of a worktree. All of it through the git runner.
#include "git/runner.hpp"
#include "ipc/request.hpp"
#include "util/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::tools {

namespace msg {
inline constexpr const char* kInitFailed = "Failed to run git init: {}";
inline constexpr const char* kStageFailed = "Failed to stage files: {}";
inline constexpr const char* kInitialCommitFailed = "Failed to create initial checkpoint: {}";
inline constexpr const char* kInitialMessage = "Initial checkpoint \u2014 {}";
inline constexpr const char* kEmptyPath = "the path is empty";
inline constexpr const char* kRunAddFailed = "Failed to run git add: {}";
inline constexpr const char* kRunStatusFailed = "Failed to run git status: {}";
inline constexpr const char* kRunCommitFailed = "Failed to run git commit: {}";
inline constexpr const char* kNothingToCommit = "Nothing to commit \u2014 working tree clean";
inline constexpr const char* kTreeClean = "Working tree clean \u2014 no changes";
inline constexpr const char* kNotRecorded = "[checkpoint] the checkpoint made in {} is not recorded as made by hand: {}";
inline constexpr const char* kInsideRepository = "This folder is inside the repository {}.";
inline constexpr const char* kLinkedWorktree = "This folder is a linked worktree of the repository {}.";
inline constexpr const char* kLinkedWorktreeBare = "This folder is a linked worktree of another repository.";
}  // namespace msg

struct GitRepoStatus {
    bool is_git_repo = false;  // a `.git` entry right in the folder
    bool has_commits = false;
    bool operator==(const GitRepoStatus&) const = default;
};
// The two keys "is_git_repo" and "has_commits", in this order.
util::Json to_json(const GitRepoStatus& s);

// The repository a folder already belongs to, for the page to offer in its
// place: the top of the working tree above it that tracks something in it
// (a folder it ignores, or where it tracks nothing, is no part of it), and
// whether the folder (or that top) is a linked worktree of another
// repository, whose main working tree is `main_worktree` (none for a bare
// one).
struct EnclosingRepo {
    std::optional<std::string> top;
    bool linked_worktree = false;
    std::optional<std::string> main_worktree;
    bool operator==(const EnclosingRepo&) const = default;
};
// "top", "linkedWorktree", "mainWorktree".
util::Json to_json(const EnclosingRepo& r);

// Runs one git call to its end on the calling thread (the synchronous
// commands answer inside the dispatcher's call).
git::GitOutcome run_blocking(git::GitRunner& git, git::GitCall call);

// The last normal component of `path`, trailing "/" and "." passed over;
// empty for "/", "", "." and a path ending in "..".
std::string folder_name(std::string_view path);

GitRepoStatus check_git_repo(git::GitRunner& git, const std::string& path);
EnclosingRepo enclosing_git_repo(git::GitRunner& git, const std::string& path);
// init, add -A, then the initial commit; each step must succeed, and a
// failure carries git's own message. A folder inside another repository's
// working tree (as enclosing_git_repo finds it), or a linked worktree, is
// refused before git runs.
util::Expected<void> init_git_repo(git::GitRunner& git, const std::string& path);

// Number of non-empty lines ("\r\n" counts as one end).
size_t count_entries(std::string_view porcelain);
// "checkpoint 2026-03-14 09:05 — 2 files changed" in local time.
std::string default_checkpoint_message(size_t changed);

git::Task<std::string> git_checkpoint(git::GitRunner& git, std::string worktree, std::optional<std::string> message);
// The checkpoints of `worktree` saved by hand ("git_checkpoint"), oldest
// first, as the program recorded them; none for a worktree without a record.
git::Task<std::vector<std::string>> checkpoints_by_hand(git::GitRunner& git, std::string worktree);
git::Task<std::string> git_status_short(git::GitRunner& git, std::string worktree);

namespace commands {
ipc::Answer check_git_repo(ipc::Request& req);
ipc::Answer enclosing_git_repo(ipc::Request& req);
ipc::Answer init_git_repo(ipc::Request& req);
boost::asio::awaitable<ipc::Answer> git_checkpoint(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_checkpoints_by_hand(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_status_short(ipc::Request req);
}  // namespace commands

}  // namespace vantorel::tools
