#pragma once
// The application's per-user folders: $XDG_CONFIG_HOME or ~/.config, and
// $XDG_DATA_HOME or ~/.local/share, each joined with the application
// identifier. Folders this code creates get mode 0700.
#include "util/build_info.hpp"
#include "util/expected.hpp"

#include <filesystem>
#include <optional>

namespace vantorel::util {

inline constexpr std::string_view kAppIdentifier = kIdentifier;

// The configuration folder (holds the application database), created when
// missing.
Expected<std::filesystem::path> config_dir();

// The per-user data folder of the application, created when missing.
Expected<std::filesystem::path> data_dir();

// The user's home folder: HOME when set and not empty, else the folder the
// account database records for this user; nullopt when neither gives one.
std::optional<std::filesystem::path> home_dir();

// Creates `dir` and any missing parent with mode 0700 (less the umask);
// folders that already exist keep their mode.
Expected<void> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace vantorel::util
