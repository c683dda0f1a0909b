#pragma once
// The local default-branch rule and the local-branch test.
#include "git/runner.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vantorel::git::history {

// Local main, else local master, else "main"; remotes are not consulted.
boost::asio::awaitable<std::string> detect_default_branch(GitRunner& git, std::string folder);

// True when refs/heads/<branch> exists.
boost::asio::awaitable<bool> branch_exists(GitRunner& git, std::string folder, std::string branch);

}  // namespace vantorel::git::history
