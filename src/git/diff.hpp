#pragma once
// The two versions of one worktree file that a review view compares: whole
// texts, not a computed difference. Repository versions come from
// `git show REV:PATH` run in the worktree with the reading settings pinned.
#include "git/runner.hpp"
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::git::diff {

struct FileDiff {
    std::string old_content;
    std::string new_content;
    bool is_new_file = false;
    bool operator==(const FileDiff&) const = default;
};
util::Json to_json(const FileDiff& d);

// `file` (absolute, or relative to `worktree`) as a path relative to the
// worktree, compared component by component. A ".." anywhere in `file` is
// refused before anything else, so a path cannot climb out and back in.
util::Expected<std::string> relative_to_worktree(std::string_view worktree, std::string_view file);

// The working file's bytes are read up to this; a larger file is refused.
inline constexpr uint64_t kMaxWorkingFile = 50ull * 1000 * 1000;

// The working file's text at `rel` (relative, no "..") inside `worktree`:
// a symbolic link reads as its target text (what git stores for it), never
// as the file it points to; anything else must be a regular file of valid
// UTF-8 within the cap. The folders on the way must stay inside the worktree
// ("File is not inside worktree" otherwise).
util::Expected<std::string> read_working_text(const std::string& worktree, const std::string& rel);

// "staged", "against_base", "commit:<hash>"; anything else is the working
// file against HEAD. A commit hash must be 4 to 64 hexadecimal digits.
Task<FileDiff> file_diff(GitRunner& git, std::string worktree, std::string file, std::string mode);

boost::asio::awaitable<ipc::Answer> get_file_diff(ipc::Request req);

}  // namespace vantorel::git::diff
