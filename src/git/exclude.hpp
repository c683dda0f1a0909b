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

}  // namespace vantorel::git
