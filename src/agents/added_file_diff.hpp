#pragma once
// The diff of a file change a tool names without one (codex's file_change
// items carry only the path and the kind): for a file the change added, its
// head as it stands in the worktree, as added lines.
#include "agents/parse.hpp"

#include <string>

namespace vantorel::agents::spawn {

// The kind a file change's content names for a file it added.
inline constexpr const char* kAddedKind = "add";

// Gives `e` a diff when it is a file change of kind "add" without one and
// its path lies beneath `worktree`: only the worktree is read, no link leads
// out of it, and no more than the head of the file.
void add_worktree_diff(ParsedEvent& e, const std::string& worktree);

}  // namespace vantorel::agents::spawn
