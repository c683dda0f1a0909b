#pragma once
// The checkpoint task: every period it commits each registered worktree
// that has changes, tells the page with the "checkpoint" event, and stamps
// the heartbeat on the active workstream rows. Ticks fall on absolute
// deadlines (start + k * period), so a long pass is followed by the missed
// ticks at once and the schedule is kept.
#include "checkpoint/manager.hpp"
#include "git/runner.hpp"
#include "runtime/app.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>

namespace vantorel::checkpoint {

// "checkpoint: auto-save 2024-05-01 13:07 (SQUASH ME)", local time.
std::string commit_message(std::time_t now);

// Deferred: a checkpoint made by hand is younger than the interval.
// Waiting: the index holds a commit the user is composing.
enum class SaveStatus { Clean, Committed, Failed, Conflicted, Deferred, Waiting };

struct SaveResult {
    SaveStatus status = SaveStatus::Clean;
    std::string message;  // the commit message, when one was tried
    std::string reason;   // why the worktree was left alone (conflicted, waiting)
    std::string commit;   // the commit made
};

// One worktree's auto-commit: "status --porcelain", then "add -A" and
// "commit -m" when it has changes, both on a copy of the index that takes
// the index's place once the commit is made (see held_index.hpp). A
// worktree in the middle of a merge, rebase or cherry-pick, or with
// unmerged paths, is left alone so conflict markers are never committed as
// resolved; one whose index differs from HEAD waits until the user's commit
// is made or the staging undone. The interval counts from the last
// checkpoint of either kind: one made by hand ("git_checkpoint", known from
// the record of by_hand.hpp) within `interval` of now defers the automatic
// one to a later pass (the schedule already spaces the automatic ones). `stopped` is looked at after each git
// run: a stopped task discards what the run did and goes no further.
boost::asio::awaitable<SaveResult> save_worktree(git::GitRunner& git, std::string path,
                                                 const std::atomic<bool>& stopped, std::chrono::seconds interval);

// One pass over a copy of the registered worktrees, then the heartbeat.
boost::asio::awaitable<void> run_pass(runtime::App& app, CheckpointManager& manager, git::GitRunner& git,
                                      const std::atomic<bool>& stopped);

// "UPDATE workstreams SET last_heartbeat_at = ?" for the active rows, when
// the application database is loaded; nothing otherwise.
boost::asio::awaitable<void> heartbeat(runtime::App& app);

// The four operations under the commands. start does nothing when a task
// handle is stored; stop cancels the task and keeps the registrations.
boost::asio::awaitable<void> start(runtime::AppHandle app, std::shared_ptr<CheckpointManager> manager);
boost::asio::awaitable<void> stop(CheckpointManager& manager);
boost::asio::awaitable<void> register_worktree(CheckpointManager& manager, std::string id, std::string path);
boost::asio::awaitable<void> unregister_worktree(CheckpointManager& manager, std::string id);

}  // namespace vantorel::checkpoint
