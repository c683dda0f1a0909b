#pragma once
// Default branch and revisions as the merge commands see them: the
// repository is named with "-C".
#include "util/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace vantorel::git::merge {

// origin's HEAD, else local main, else local master, else "main".
boost::asio::awaitable<std::string> detect_default_branch(std::string_view repo);

// Full object name of `revision`, or "Cannot resolve {}: {}".
boost::asio::awaitable<util::Expected<std::string>> rev_parse(std::string_view repo, std::string_view revision);

}  // namespace vantorel::git::merge
