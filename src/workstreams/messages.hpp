#pragma once
// Every error and log text of the worktree commands.
namespace vantorel::workstreams::msg {
inline constexpr const char* kNotARepository = "Not a git repository";
inline constexpr const char* kGitignoreFailed = "Failed to update .gitignore: {}";
inline constexpr const char* kRunGitFailed = "Failed to run git: {}";
inline constexpr const char* kWorktreeAddFailed = "git worktree add failed: {}";
inline constexpr const char* kWorktreeRemoveFailed = "git worktree remove failed: {}";
inline constexpr const char* kInvalidSlug = "Invalid slug: {}";
inline constexpr const char* kInvalidBranch = "Invalid branch name: {}";
inline constexpr const char* kLogGitignoreNotRegular =
    "[vantorel] {} is not a regular file: the worktrees were not added to it";
}  // namespace vantorel::workstreams::msg
