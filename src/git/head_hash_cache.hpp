#pragma once
// The abbreviated id of a worktree's HEAD kept between calls: the page asks
// for it again and again, and `git rev-parse --short HEAD` answers the same
// while the repository's state (git/repo_state.hpp: its configuration,
// environment, history rewrites, HEAD's id, and the packs and loose objects
// that decide how long the id is written) stays as it was. Anything that
// cannot be pinned so is never kept and always runs. Only successful
// answers are kept. The calls block on the disk. Internal to git/.
#include "git/repo_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace vantorel::git::head_hash_cache {

// The answer kept for `key` (a state read now), while nothing it depends on changed.
std::optional<std::string> find(const repo_state::State& key);

// Keeps `shown`, git's answer from a run after `before` was read, when it
// is HEAD's id abbreviated, the state read again is the same and nothing
// it depends on changed too close to `before` for the file times to tell.
boost::asio::awaitable<void> keep(repo_state::State before, std::string shown);

// Drops every kept answer, as a process that just started has none.
void forget();

}  // namespace vantorel::git::head_hash_cache
