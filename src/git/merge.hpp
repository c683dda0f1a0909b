#pragma once
// Default branch and revisions as the merge commands see them: the
// repository is named with "-C".
#include "git/runner.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vantorel::git::merge {

// origin's HEAD, else local main, else local master, else "main".
boost::asio::awaitable<std::string> detect_default_branch(GitRunner& git, std::string repo);

// Full object name of `revision`, or "Cannot resolve {}: {}".
Task<std::string> rev_parse(GitRunner& git, std::string repo, std::string revision);

}  // namespace vantorel::git::merge
