#pragma once
// The local default-branch rule and the local-branch test.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace vantorel::git::history {

// Local main, else local master, else "main"; remotes are not consulted.
boost::asio::awaitable<std::string> detect_default_branch(std::string_view folder);

// True when refs/heads/<branch> exists.
boost::asio::awaitable<bool> branch_exists(std::string_view folder, std::string_view branch);

}  // namespace vantorel::git::history
