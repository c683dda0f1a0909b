#pragma once
// What `git remote` prints, read from the configuration files git reads,
// without a git run: every remote.<name>.* key names a remote, and git
// prints the names sorted, each once. Only files in the plain form are
// read so; anything git might read otherwise or refuse (a continued line,
// an escape in a section name, an old-style section, a value-less key or a
// boolean in the sections the listing reads, a file git may skip) is
// nullopt: git's to answer. Internal to git/.
#include "sys/process.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::git::remote_names {

// `files`: each configuration file git would read for a repository, in its
// order (path, bytes; nullopt bytes: no such file); `env`: what git runs
// with; `own` and `common`: the repository's git folders. The listing's
// standard output, or nullopt.
std::optional<std::string> listed(const std::vector<std::pair<std::string, std::optional<std::string>>>& files,
                                  const sys::EnvMap& env, const std::string& own, const std::string& common);

}  // namespace vantorel::git::remote_names
