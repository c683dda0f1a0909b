#pragma once
// Where the hooks live (the `.vantorel` folder of a home folder) and the
// file helpers they share: private folders and files replaced whole.
#include "util/expected.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::hooks {

struct HookPaths {
    std::filesystem::path root;  // ~/.vantorel

    static HookPaths under(const std::filesystem::path& home) { return HookPaths{home / ".vantorel"}; }
    // Under the user's home folder; the error is "Cannot determine home directory".
    static util::Expected<HookPaths> for_user();

    std::filesystem::path bin_dir() const { return root / "bin"; }
    std::filesystem::path notify_script() const { return bin_dir() / "notify"; }
    std::filesystem::path socket() const { return root / "notify.sock"; }
    std::filesystem::path sessions_dir() const { return root / "sessions"; }
};

// `dir` with missing parents, mode 0700; an existing folder of ours is made
// 0700, one of another user is refused. The error is the system's text.
util::Expected<void> ensure_owned_private_dir(const std::filesystem::path& dir);

// Writes `content` to a temporary file beside `path` with `mode`, then
// renames it over `path`: a reader sees the old file or the new one, never
// a part. The error is the system's text.
util::Expected<void> replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode);

// One word for a POSIX shell: in single quotes, each quote written as '\''.
std::string shell_quote(std::string_view text);

}  // namespace vantorel::hooks
