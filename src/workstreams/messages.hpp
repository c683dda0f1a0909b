/*
 * Holds the texts that the worktree code returns as errors or writes to the log. Each {} is filled
 * in order by the call that uses the text, so a changed placeholder needs the same change in its
 * callers. A text without one is used as it stands.
 */
#pragma once
// Every error and log text of the worktree commands.
namespace vantorel::workstreams::msg {
inline constexpr const char* kNotARepository = "Not a git repository";
inline constexpr const char* kGitignoreFailed = "Failed to update .gitignore: {}";
inline constexpr const char* kRunGitFailed = "Failed to run git: {}";
inline constexpr const char* kWorktreeAddFailed = "git worktree add failed: {}";
inline constexpr const char* kWorktreeRemoveFailed = "git worktree remove failed: {}";
inline constexpr const char* kWorktreeIsLink =
    "Refused to remove {}: it is a symbolic link, and git would remove the worktree it leads to";
inline constexpr const char* kInvalidSlug = "Invalid slug: {}";
inline constexpr const char* kInvalidBranch = "Invalid branch name: {}";
// A reason rather than a whole message: ensure_ignored starts with it and puts it, or the error
// from opening the file, into the texts about .gitignore.
inline constexpr const char* kNotRegularFile = "not a regular file";
inline constexpr const char* kLogGitignoreNotUsed =
    "[vantorel] {} was not used ({}): the worktrees were added to the repository's info/exclude";
// Filled with the .gitignore path, why that file was refused, then why info/exclude failed; the
// last two must not be swapped.
inline constexpr const char* kLogExcludeFailed =
    "[vantorel] {} was not used ({}), and the repository's info/exclude could not take the worktrees: {}";
inline constexpr const char* kWorktreeFolderIsLink =
    "Refused to make the worktree: {} is a symbolic link, and the worktrees are kept only in a folder of the "
    "project itself";
inline constexpr const char* kLogExcludesKept =
    "[vantorel] the info/exclude lines of the links in the removed worktree of {} stay: {}";
}  // namespace vantorel::workstreams::msg
