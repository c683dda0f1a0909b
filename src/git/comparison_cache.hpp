#pragma once
// The branch's comparison with its default branch kept between calls of
// the change picture: the remote names and the two runs over d...HEAD
// answer the same while the repository's state (git/repo_state.hpp: its
// configuration, environment, history rewrites, HEAD and the objects that
// make an abbreviated id unique) and the base branch's id stay as they
// were. Anything that cannot be pinned so is never kept and always runs.
// Only successful runs are kept. The calls block on the disk.
// Internal to git/.
#include "git/repo_state.hpp"
#include "git/runner.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vantorel::git::comparison_cache {

struct Key {
    repo_state::State repo;  // the worktree's repository
    std::string branch;      // its default branch
    std::string base;        // the commit id of refs/heads/<branch>
    bool operator==(const Key&) const = default;
};

// What the comparison in `folder` with refs/heads/<branch> depends on, as
// the files hold it now; nullopt where something cannot be pinned.
boost::asio::awaitable<std::optional<Key>> read_key(std::string folder, std::string branch);

// The outcomes kept under `key` (`git remote`, the diff, the log), while
// the objects they abbreviate ids among are unchanged.
std::optional<std::vector<GitOutcome>> find(const Key& key);

// Keeps `outcomes`, read after `before` was, when every run succeeded, the
// key read again is the same and nothing they depend on changed too close
// to `before` for the file times to tell.
boost::asio::awaitable<void> keep(Key before, const std::vector<GitOutcome>& outcomes);

// Drops every kept comparison, as a process that just started has none.
void forget();

// Whether the answer of `git diff --name-status -z` is one that no
// attribute file can change: git reads attributes (whether a file is
// binary) only when pairing removed and added files by content, so an
// answer without a rename or copy that lacks either side is kept.
bool free_of_attributes(std::string_view name_status);

}  // namespace vantorel::git::comparison_cache
