#pragma once
// The four checkpoint commands: thin adapters over checkpoint/service.
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

namespace vantorel::checkpoint {

boost::asio::awaitable<ipc::Answer> checkpoint_start(ipc::Request req);
boost::asio::awaitable<ipc::Answer> checkpoint_stop(ipc::Request req);
boost::asio::awaitable<ipc::Answer> checkpoint_register_worktree(ipc::Request req);
boost::asio::awaitable<ipc::Answer> checkpoint_unregister_worktree(ipc::Request req);

}  // namespace vantorel::checkpoint
