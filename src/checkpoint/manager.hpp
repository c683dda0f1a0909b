#pragma once
#include "util/locks.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vantorel::checkpoint {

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

    static std::shared_ptr<CheckpointManager> create();

    util::AsyncMutex<CheckpointState>& state() { return *state_; }

    // Exit step: only tries the lock; when free, aborts the running task and
    // forgets every registered worktree.
    void shutdown();

private:
    std::shared_ptr<util::AsyncMutex<CheckpointState>> state_ =
        std::make_shared<util::AsyncMutex<CheckpointState>>();
};

}  // namespace vantorel::checkpoint
