/*
 * Hands IPC requests to the checkpoint service: a handler finds the shared manager in the
 * request's state, reads its text arguments, awaits the matching service operation and answers
 * with JSON null.
 */
#include "checkpoint/commands.hpp"

#include "checkpoint/service.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::checkpoint {

using boost::asio::awaitable;
using ipc::Answer;
using util::Json;

awaitable<Answer> checkpoint_start(ipc::Request req) {
    VANTOREL_CO_TRY(manager, req.state<CheckpointManager>("manager"));
    auto app = req.app();
    // The null answer does not tell a new task from one already running: start leaves a stored
    // task alone.
    auto op = start(app, manager);
    co_await std::move(op);
    co_return Json(nullptr);
}

awaitable<Answer> checkpoint_stop(ipc::Request req) {
    VANTOREL_CO_TRY(manager, req.state<CheckpointManager>("manager"));
    co_await stop(*manager);
    co_return Json(nullptr);
}

awaitable<Answer> checkpoint_register_worktree(ipc::Request req) {
    VANTOREL_CO_TRY(manager, req.state<CheckpointManager>("manager"));
    VANTOREL_CO_TRY(id, req.text_arg<std::string>("workstreamId"));
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    // An id registered again gets the new path; a pass under way keeps the copy it took.
    auto op = register_worktree(*manager, std::move(id), std::move(path));
    co_await std::move(op);
    co_return Json(nullptr);
}

awaitable<Answer> checkpoint_unregister_worktree(ipc::Request req) {
    VANTOREL_CO_TRY(manager, req.state<CheckpointManager>("manager"));
    VANTOREL_CO_TRY(id, req.text_arg<std::string>("workstreamId"));
    auto op = unregister_worktree(*manager, std::move(id));
    co_await std::move(op);
    co_return Json(nullptr);
}

}  // namespace vantorel::checkpoint
