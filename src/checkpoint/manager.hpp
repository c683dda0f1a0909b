#pragma once
// The checkpoint service's shared object: the registered worktrees and the
// handle of the one running task, under one asynchronous lock.
#include "util/locks.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::checkpoint {

namespace msg {
inline constexpr const char* kAborted = "[vantorel] shutdown: checkpoint timer aborted";
inline constexpr const char* kAutoSaved = "[checkpoint] auto-saved {} at {}";
inline constexpr const char* kSkipped = "[checkpoint] skipped {} at {}: {}";
inline constexpr const char* kMessage = "checkpoint: auto-save {} (SQUASH ME)";
inline constexpr const char* kEvent = "checkpoint";
inline constexpr const char* kHeartbeat = "UPDATE workstreams SET last_heartbeat_at = ? WHERE status = 'active'";
// why a worktree is left alone for one pass
inline constexpr const char* kMergeInProgress = "a merge is in progress";
inline constexpr const char* kRebaseInProgress = "a rebase is in progress";
inline constexpr const char* kCherryPickInProgress = "a cherry-pick is in progress";
inline constexpr const char* kUnmergedPaths = "unmerged paths";
inline constexpr const char* kStagedForCommit = "files are staged for a commit";
}  // namespace msg

inline constexpr std::chrono::seconds kPeriod{300};

// Stops a running task when called.
struct TaskHandle {
    std::function<void()> abort;
};

struct CheckpointState {
    std::map<std::string, std::string> worktrees;  // workstream id -> worktree path
    std::optional<TaskHandle> task;
};

class CheckpointManager {
public:
    static constexpr const char* kStateName = "vantorel::checkpoint::CheckpointManager";

    // `period` is the time between passes; tests give a short one.
    static std::shared_ptr<CheckpointManager> create(std::chrono::steady_clock::duration period = kPeriod);

    explicit CheckpointManager(std::chrono::steady_clock::duration period = kPeriod) : period_(period) {}

    util::AsyncMutex<CheckpointState>& state() { return *state_; }
    std::chrono::steady_clock::duration period() const { return period_; }

    // Passes finished since creation, by any task.
    uint64_t passes() const { return passes_.load(); }
    void count_pass() { passes_.fetch_add(1); }

    // Exit step: only tries the lock; when free, aborts the running task and
    // forgets every registered worktree.
    void shutdown();

private:
    std::shared_ptr<util::AsyncMutex<CheckpointState>> state_ =
        std::make_shared<util::AsyncMutex<CheckpointState>>();
    std::chrono::steady_clock::duration period_;
    std::atomic<uint64_t> passes_{0};
};

}  // namespace vantorel::checkpoint
