/*
 * Holds fmt templates and fixed texts; callers fill each {} in order, so a change to the
 * placeholders must be made in the calls too. A template passed directly to fmt::format can be
 * checked when compiling, while one passed through fmt::runtime fails when it is used.
 */
#pragma once
// The texts of the project-file commands.
namespace vantorel::files::msg {
inline constexpr const char* kReadFailed = "Failed to read {}: {}";
inline constexpr const char* kWriteFailed = "Failed to write {}: {}";
// Used by the search; the next one is its counterpart for the file listing.
inline constexpr const char* kPathMissing = "Path does not exist: {}";
inline constexpr const char* kProjectPathMissing = "Project path does not exist: {}";
inline constexpr const char* kNotRegular = "not a regular file";
inline constexpr const char* kNotUtf8 = "the content is not valid UTF-8";
inline constexpr const char* kNotAbsolute = "the path must be absolute";
inline constexpr const char* kTooManyLinks = "too many levels of symbolic links";
inline constexpr const char* kLogFlushFailed = "[vantorel] {} holds its new content, but flushing {} failed: {}";
// following worktrees
inline constexpr const char* kFollowNotAbsolute = "Cannot follow {}: the path must be absolute";
// The number given comes first, then the limit: "Cannot follow 70 folders: at most 64".
inline constexpr const char* kFollowTooMany = "Cannot follow {} folders: at most {}";
// What "watch_worktrees" answers of a path it could not follow (the others
// are followed all the same).
inline constexpr const char* kFollowMissing = "Cannot follow {}: there is no such folder ({})";
// The second value brings its own article, as in "a socket".
inline constexpr const char* kFollowNotAFolder = "Cannot follow {}: it is {}, not a folder";
inline constexpr const char* kFollowNoGit =
    "Only the files of {} are followed: it holds no git folder, so its index, branch and operations are not";
inline constexpr const char* kLogWatchThread = "[files] the worktree watch could not start: {}";
inline constexpr const char* kLogWatchCreate = "[files] inotify is not available: {}";
inline constexpr const char* kLogWatchLimit = "[files] no inotify watches left: {} is followed only in part";
inline constexpr const char* kLogWatchBounded = "[files] following the first {} folders of {}: its other folders are not watched";
}  // namespace vantorel::files::msg
