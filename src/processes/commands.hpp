#pragma once
// The dev-server commands of the front end as thin adapters: they read the
// call's arguments and call the typed cores of server.hpp and detect.hpp.
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

namespace vantorel::processes::commands {

// Synchronous: runs inside the dispatcher call.
ipc::Answer detect_dev_server(ipc::Request& req);

boost::asio::awaitable<ipc::Answer> start_dev_server(ipc::Request req);
boost::asio::awaitable<ipc::Answer> stop_dev_server(ipc::Request req);
boost::asio::awaitable<ipc::Answer> get_dev_server_errors(ipc::Request req);
boost::asio::awaitable<ipc::Answer> set_error_monitoring(ipc::Request req);
boost::asio::awaitable<ipc::Answer> open_preview_window(ipc::Request req);
boost::asio::awaitable<ipc::Answer> close_preview_window(ipc::Request req);

}  // namespace vantorel::processes::commands
