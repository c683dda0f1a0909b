/*
 * Removes the session named in the request from the hook cleanup registry in the request's state
 * and answers JSON null.
 */
#include "hooks/commands.hpp"

#include "hooks/setup.hpp"

namespace vantorel::hooks {

boost::asio::awaitable<ipc::Answer> cleanup_session_hooks(ipc::Request req) {
    VANTOREL_CO_TRY(session_id, req.arg<std::string>("sessionId"));
    VANTOREL_CO_TRY(registry, req.state<setup::HookCleanupRegistry>("registry"));
    registry->remove(session_id);
    co_return util::Json(nullptr);
}

}  // namespace vantorel::hooks
