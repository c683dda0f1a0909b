#pragma once
// Bringing remotes and the local default branch up to date.
#include "git/runner.hpp"
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vantorel::git::sync {

// Fetches every remote, pruning gone branches; git's refusal is an
// unsuccessful result carrying its message, only a start failure an error.
Task<GitOpResult> fetch_all(GitRunner& git, std::string project);
// Fast-forwards the local default branch from origin: by a pull when it is
// checked out, else by a fetch into it that leaves the files alone.
Task<GitOpResult> pull_main(GitRunner& git, std::string project);

boost::asio::awaitable<ipc::Answer> git_fetch_all(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_pull_main(ipc::Request req);

}  // namespace vantorel::git::sync
