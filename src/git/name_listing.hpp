#pragma once

#include "git/runner.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace vantorel::git::merge {

// A "-z" name listing's outcome: git that could not start is told apart
// from git that refused, as a reset's own two failures are.
struct Listed {
    std::vector<std::string> names;
    bool started = true;
    std::string why;  // empty: listed
    bool ok() const { return why.empty(); }
};

// The paths a "-z" listing (`rest`, git's arguments after "-C checkout")
// names; git's refusal in its own words, or its exit status when it said
// nothing.
boost::asio::awaitable<Listed> listed(GitRunner& git, const std::string& checkout, std::vector<std::string> rest);

// Names joined for a sentence, the first ten only ("a, b, … and 3 more").
std::string some_names(const std::vector<std::string>& names);

}  // namespace vantorel::git::merge
