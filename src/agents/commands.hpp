#pragma once
// The headless agent commands of the front end: start a run, stop a session's runs.
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

namespace vantorel::agents::commands {

boost::asio::awaitable<ipc::Answer> spawn_agent(ipc::Request req);
boost::asio::awaitable<ipc::Answer> kill_agent(ipc::Request req);

}  // namespace vantorel::agents::commands
