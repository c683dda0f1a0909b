#pragma once
// The repository's own exclude file (info/exclude of the common git folder,
// which every worktree of the repository reads): where the program keeps
// out of git what it puts into a working tree itself. Plain file work, no
// git run; the calls block on the disk.
#include "util/expected.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::git {

// The nearest folder at or above `folder` that holds a `.git` entry: the
// top of the working tree `folder` lies in, if any.
std::optional<std::filesystem::path> enclosing_top(const std::filesystem::path& folder);

// The common git folder of the working tree whose top is `top`: its `.git`
// folder, or the folder a `.git` file names, or that folder's `commondir`.
util::Expected<std::filesystem::path> common_git_folder(const std::filesystem::path& top);

// The exclude line that matches the path `relative` (to the top, '/'
// separated) and nothing else. None for a path no line can hold (a line break).
std::optional<std::string> exact_pattern(std::string_view relative);

// Makes `pattern` a line of the exclude file of the working tree whose top
// is `top`, unless a line is it already. The file, and its `info` folder,
// are written only as what they are: a link there is refused. True when the
// line was added.
util::Expected<bool> add_exclude(const std::filesystem::path& top, std::string_view pattern);

// The working trees of the repository whose common git folder is
// `common`: its main one (when it has one) and each linked worktree git
// lists there, as their tops.
std::vector<std::filesystem::path> working_trees(const std::filesystem::path& common);

// A link the program put at `relative` (to `top`) kept out of git: the
// exact line for it, marked as the program's by a comment line before it,
// unless a line is that pattern already (the user's own, which is never
// removed). True when the lines were added.
util::Expected<bool> add_link_exclude(const std::filesystem::path& top, std::string_view relative);
// Removes the program's marked lines whose path holds no symbolic link in
// any working tree of the repository of `top`: the line lives only as long
// as a link it is for. The file is rewritten (a temporary renamed over it)
// only when a line goes; the user's lines stay as they are. Answers how
// many went.
util::Expected<size_t> drop_unlinked_excludes(const std::filesystem::path& top);

}  // namespace vantorel::git
