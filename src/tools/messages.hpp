/*
 * Gives fixed texts, many of them format strings whose placeholders are filled at run time, so the
 * compiler does not check a changed placeholder against the arguments passed for it.
 */
#pragma once
// Texts of the leftover-resource scan, the stale-file removal, the
// slash-command discovery and the agent tool installer.
namespace vantorel::tools::msg {

inline constexpr const char* kInvalidPath = "Invalid path {}: {}";
inline constexpr const char* kNoHomeToClean = "Cannot resolve home directory";
inline constexpr const char* kOutsideAllowed = "Path is outside allowed directories: {}";
inline constexpr const char* kRemoveDirFailed = "Failed to remove dir: {}";
inline constexpr const char* kRemoveFileFailed = "Failed to remove file: {}";
inline constexpr const char* kPathMissing = "Path does not exist";

inline constexpr const char* kNoHome = "Cannot determine home directory";
inline constexpr const char* kCannotRead = "Cannot read {}: {}";

inline constexpr const char* kNotInstallable = "'{}' is not installable from the app";
// For a run that gave no exit status for a reason other than its time limit; an installer that
// exits with a failure is answered with its own standard error.
inline constexpr const char* kInstallRunFailed = "Failed to run install command: {}";
inline constexpr const char* kInstallTimedOut = "The installer did not finish within {} minutes and was stopped";
inline constexpr const char* kDownloadFailed = "Failed to download the install script: {}";
// Also the answer when the file is missing or not a regular one.
inline constexpr const char* kDownloadEmpty = "The downloaded install script is empty";
inline constexpr const char* kScriptFileFailed = "Failed to create a file for the install script: {}";

}  // namespace vantorel::tools::msg
