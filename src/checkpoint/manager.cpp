/*
 * Creates the shared checkpoint manager and stops its task at exit without waiting for the lock.
 */
#include "checkpoint/manager.hpp"

#include "util/log.hpp"

namespace vantorel::checkpoint {

std::shared_ptr<CheckpointManager> CheckpointManager::create(std::chrono::steady_clock::duration period) {
    return std::make_shared<CheckpointManager>(period);
}

void CheckpointManager::shutdown() {
    auto guard = state_->try_lock();
    if (!guard) return;
    // Emptying the slot keeps a second shutdown from aborting or logging again.
    auto task = std::exchange((*guard)->task, std::nullopt);
    if (task) {
        if (task->abort) task->abort();
        util::log_line(msg::kAborted);
    }
    (*guard)->worktrees.clear();
}

}  // namespace vantorel::checkpoint
