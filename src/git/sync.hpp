#pragma once
// Bringing remotes and the local default branch up to date.
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

namespace vantorel::git::sync {

boost::asio::awaitable<ipc::Answer> git_fetch_all(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_pull_main(ipc::Request req);

}  // namespace vantorel::git::sync
