#pragma once
// The hooks' command: remove a session's hook files.
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

namespace vantorel::hooks {

boost::asio::awaitable<ipc::Answer> cleanup_session_hooks(ipc::Request req);

}  // namespace vantorel::hooks
