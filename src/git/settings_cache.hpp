#pragma once
// The read settings of a folder kept between operations: a listing costs a
// git run before every status, and the answer changes only with the
// repository's own configuration. An entry is used only while each file
// git read that configuration from holds the very bytes it held when git
// listed it; anything we cannot pin that way is listed every time.
// Internal to git/.
#include "git/runner.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::git::settings_cache {

// The bytes of the repository's own configuration files for `folder`: the
// common folder's config and config.worktree, and the worktree's own
// config.worktree (nullopt content: no such file). Nullopt for a folder
// without a `.git` of its own, a file that cannot be read whole, or one
// that names an include (an included file could change unseen).
struct Snapshot {
    std::vector<std::pair<std::string, std::optional<std::string>>> files;
    bool operator==(const Snapshot&) const = default;
};
std::optional<Snapshot> snapshot(const std::string& folder);

// One configuration file's bytes as a snapshot takes them (nullopt
// content: no such file); nullopt when it cannot be read whole or names
// an include.
std::optional<std::optional<std::string>> file_bytes(const std::string& path);

// Whether a listing shows that git read the repository's own configuration
// (its local core.repositoryformatversion): a repository git declined to
// read (foreign owner, a bare one it will not enter) lists nothing of its
// own, and that nothing is no answer to keep.
bool read_own_configuration(std::string_view listed);

// The settings `seen` settles alone: nothing to neutralise where no file
// names a filter or a merge section in any spelling (what a listing finds
// of the repository's own configuration then is nothing either). Null
// where a listing must tell.
std::shared_ptr<const ReadSettings> settled_by(const Snapshot& seen);

// Drops every kept listing, as a process that just started has none.
void forget();

// The settings kept for `folder` under `seen`; null when none or another snapshot's.
std::shared_ptr<const ReadSettings> find(const std::string& folder, const Snapshot& seen);
void keep(const std::string& folder, Snapshot seen, std::shared_ptr<const ReadSettings> settings);

}  // namespace vantorel::git::settings_cache
