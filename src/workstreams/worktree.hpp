#pragma once
// A workstream's worktree: the folder <project>/.vantorel/worktrees/<slug>
// on the branch vantorel/<slug>, made from the project's default branch,
// put back for a branch that still exists, and removed again.
#include "git/runner.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::workstreams {

struct WorktreeInfo {
    std::string path;
    std::string branch_name;
    bool operator==(const WorktreeInfo&) const = default;
};
util::Json to_json(const WorktreeInfo& w);

// Added once to the project's .gitignore, so the worktrees never show in
// the project's own status.
inline constexpr std::string_view kIgnoreBlock = "\n# Vantorel worktrees\n.vantorel/\n";

// The project path joined with .vantorel, worktrees and the slug (no second
// "/" after a project path that already ends in one).
std::string worktree_path(std::string_view project, std::string_view slug);
std::string branch_for(std::string_view slug);

// A slug names a folder and a branch: it must stay one plain component and
// make a valid branch name, otherwise "Invalid slug: {}".
git::Task<void> check_slug(git::GitRunner& git, std::string slug);

// The same entry where .gitignore cannot hold it: the repository's info/exclude.
inline constexpr std::string_view kExcludeEntry = "/.vantorel/";

// True when some trimmed line of `text` is exactly ".vantorel/" or
// ".vantorel", compared byte for byte.
bool ignores_worktrees(std::string_view text);
// Appends kIgnoreBlock to <project>/.gitignore unless it already ignores
// the worktrees. Only a regular file (or none) counts and is appended to, as
// git reads no linked .gitignore: under a link, a FIFO or a folder, or when
// the file cannot be written, kExcludeEntry goes to the repository's
// info/exclude instead and a log line says so; only when that fails too is
// the answer an error.
inline constexpr uint64_t kMaxGitignore = 16u << 20;
util::Expected<void> ensure_ignored(const std::string& project);

git::Task<WorktreeInfo> create_worktree(git::GitRunner& git, std::string project, std::string slug);
git::Task<WorktreeInfo> reopen_worktree(git::GitRunner& git, std::string project, std::string slug,
                                        std::string branch);
// Removes the worktree (uncommitted work included), then deletes its branch
// only if git considers it merged.
git::Task<void> remove_worktree(git::GitRunner& git, std::string project, std::string slug);

}  // namespace vantorel::workstreams
