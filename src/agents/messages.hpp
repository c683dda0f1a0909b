#pragma once
// Every exact text the agent runs answer with or log; the tests pin them.
// Templates take their values in order through fmt.
namespace vantorel::agents::msg {

// Command lines (command_line.cpp)
inline constexpr const char* kUnsupportedCli = "Unsupported agent CLI: {}";

// spawn_agent (spawn.cpp): errors of the call and contents of its error event.
inline constexpr const char* kInvalidSessionId = "Invalid session id: {}";
inline constexpr const char* kCannotFind = "Cannot find {}: {}";
inline constexpr const char* kNoWorktree = "Worktree directory does not exist: {}. The worktree may have been removed.";
inline constexpr const char* kBinaryGone =
    "CLI binary no longer exists at {}. It may have been updated \u2014 try restarting the app.";
inline constexpr const char* kSpawnFailed = "Failed to spawn {} in PTY: {}";

// Log lines (spawn.cpp)
inline constexpr const char* kLogHookSetupFailed = "[vantorel] hook setup failed: {}";
inline constexpr const char* kLogSpawning = "[vantorel] spawning: {} {} in {}";
inline constexpr const char* kLogFailure = "[vantorel] {}";
inline constexpr const char* kLogKilled = "[vantorel] agent PTY killed: session={}";
inline constexpr const char* kLogExited = "[vantorel] agent exited with code {} (cli={})";

// Event contents
inline constexpr const char* kStarted = "started";
inline constexpr const char* kExited = "exited:{}";

// Parsed events (parse.cpp)
inline constexpr const char* kSessionInitialized = "Session initialized";
inline constexpr const char* kClaudeCost = "result:Cost: ${:.4f}";
inline constexpr const char* kCursorCompleted = "result:Completed in {:.1f}s";
inline constexpr const char* kOpencodeStep = "result:step completed (${:.4f})";
inline constexpr const char* kUnknownError = "Unknown error";

// The commit policy a claude run finds in its worktree's .claude folder.
inline constexpr const char* kCommitPolicy =
    "# Commit Policy\n\nCommit your changes after completing a coherent set of related edits \u2014 not after "
    "individual file changes.\nEnsure all related files are updated consistently before committing (e.g. update "
    "both function signatures and all call sites together).\nUse descriptive commit messages. Never leave work "
    "uncommitted.\n";

}  // namespace vantorel::agents::msg
