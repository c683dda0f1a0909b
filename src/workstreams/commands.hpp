#pragma once
// The worktree and naming commands: argument reading over the typed cores.
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

namespace vantorel::workstreams::commands {

boost::asio::awaitable<ipc::Answer> create_worktree(ipc::Request req);
boost::asio::awaitable<ipc::Answer> reopen_worktree(ipc::Request req);
boost::asio::awaitable<ipc::Answer> remove_worktree(ipc::Request req);
boost::asio::awaitable<ipc::Answer> generate_workstream_name(ipc::Request req);

}  // namespace vantorel::workstreams::commands
