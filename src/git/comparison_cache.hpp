#pragma once
// The branch's comparison with its default branch kept between calls of
// the change picture: the remote names and the two runs over d...HEAD
// answer the same while the two commit ids, every configuration file git
// reads, the history's rewrites (replace refs, grafts, shallow), the
// environment git runs with and the objects that make an abbreviated id
// unique stay as they were. All of that is read from the files, without a
// git run; anything that cannot be pinned so (a reftable, an include, a
// ref that is a link or another owner's, an alternate object store, a
// change too recent for the file times to tell) is never kept and always
// runs. Only successful runs are kept. The calls block on the disk.
// Internal to git/.
#include "git/runner.hpp"
#include "sys/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::git::comparison_cache {

struct Key {
    std::string folder;  // the worktree as the caller named it
    std::string branch;  // its default branch
    std::string own, common;  // its git folders
    sys::EnvMap env;          // what git runs with there
    std::string head, base;   // the commit ids of HEAD and refs/heads/<branch>
    // Each file read, with its bytes (nullopt: no such file).
    std::vector<std::pair<std::string, std::optional<std::string>>> files;
    // How many of `files`, from the first, are configuration files git reads.
    size_t settings_files = 0;
    // When the key was read, before any of the runs it is for; not compared.
    std::chrono::system_clock::time_point taken;
    bool operator==(const Key& o) const;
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
