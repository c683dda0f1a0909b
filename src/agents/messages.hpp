/*
 * Holds the texts of the agent code as constants, so that a wording is changed in one place. Many
 * are fmt templates: a call fills the braces by position, so adding, dropping or reordering one
 * has to be matched wherever it is used. Others have no placeholder and stand as they are.
 * Prefixes such as "result:", "retry:" and "exited:" are part of the event contents, while the
 * bracketed tags open log lines.
 */
#pragma once
// Every exact text the agent runs answer with or log; the tests pin them.
// Templates take their values in order through fmt.
namespace vantorel::agents::msg {

// Command lines (command_line.cpp)
inline constexpr const char* kUnsupportedCli = "Unsupported agent CLI: {}";

// What an installed tool takes (tool_help.cpp, tool_forms.cpp).
inline constexpr const char* kHelpFailed = "Could not run `{}`: {}";
// The {:g} form drops trailing zeros from a floating-point number: 5.0 prints as 5 and 2.5 stays
// 2.5.
inline constexpr const char* kHelpTimedOut = "{} did not answer `{}` within {:g} seconds";
inline constexpr const char* kHelpUnreadable = "`{}` printed no usage that lists its options: {}";
// Five values are needed. Unnumbered placeholders do not reuse an argument, so a tool name wanted
// at both ends of the text has to be passed twice.
inline constexpr const char* kToolLacks =
    "{} at {} does not take {}: `{}` does not list it. Install a current release of {}.";

// spawn_agent (spawn.cpp): errors of the call and contents of its error event.
inline constexpr const char* kInvalidSessionId = "Invalid session id: {}";
inline constexpr const char* kCannotFind = "Cannot find {}: {}";
inline constexpr const char* kNoWorktree = "Worktree directory does not exist: {}. The worktree may have been removed.";
inline constexpr const char* kBinaryGone =
    "CLI binary no longer exists at {}. It may have been updated \u2014 try restarting the app.";
inline constexpr const char* kSpawnFailed = "Failed to spawn {} in PTY: {}";
inline constexpr const char* kPromptNotDelivered = "The prompt did not reach the agent: {}";

// Log lines (spawn.cpp)
inline constexpr const char* kLogHookSetupFailed = "[vantorel] hook setup failed: {}";
inline constexpr const char* kLogSpawning = "[vantorel] spawning: {} {} in {}";
inline constexpr const char* kLogFailure = "[vantorel] {}";
inline constexpr const char* kLogKilled = "[vantorel] agent PTY killed: session={}";
inline constexpr const char* kLogExited = "[vantorel] agent exited with code {} (cli={})";

// Event contents
inline constexpr const char* kStarted = "started";
// The code follows the colon without a space, so 0 gives "exited:0".
inline constexpr const char* kExited = "exited:{}";

// Parsed events (parse.cpp)
inline constexpr const char* kSessionInitialized = "Session initialized";
// The dollar sign is plain text; only the braces are replaced. Four decimals keep small amounts
// visible: 0.01234 becomes "result:Cost: $0.0123".
inline constexpr const char* kClaudeCost = "result:Cost: ${:.4f}";
// codex counts tokens, not money.
inline constexpr const char* kCodexUsage = "result:Tokens: {} in ({} cached), {} out";
// A file change codex recorded as moving the file: the kind and where to.
inline constexpr const char* kCodexMovedTo = "{}, moved to {}";
// A request the tool tries again: "retry:" heads it as "result:" heads a result.
inline constexpr const char* kRetry = "retry:{}";
// Attempt, limit and reason in that order: 2, 10 and "overloaded" give "retry:attempt 2 of 10:
// overloaded".
inline constexpr const char* kClaudeRetry = "retry:attempt {} of {}: {}";
// Starts with a space so it can be put straight after another text: 503 gives " (HTTP 503)".
inline constexpr const char* kClaudeRetryStatus = " (HTTP {})";
// Wants seconds as a floating-point number, rounded to one decimal: 12.34 gives "result:Completed
// in 12.3s". A time in milliseconds must be divided by 1000 first.
inline constexpr const char* kCursorCompleted = "result:Completed in {:.1f}s";
inline constexpr const char* kOpencodeStep = "result:step completed (${:.4f})";
inline constexpr const char* kUnknownError = "Unknown error";
// Carries the tool, the size of the line and the reason. parse_event_type passes the byte count
// and not the line, so a huge line is not copied into the log.
inline constexpr const char* kLogLineTooDeep = "[vantorel] {} output line of {} bytes skipped: {}";

// The commit policy a claude run finds in its worktree's .claude folder.
inline constexpr const char* kCommitPolicy =
    "# Commit Policy\n\nCommit your changes after completing a coherent set of related edits \u2014 not after "
    "individual file changes.\nEnsure all related files are updated consistently before committing (e.g. update "
    "both function signatures and all call sites together).\nUse descriptive commit messages. Never leave work "
    "uncommitted.\n";

// Terminal-mode agents (terminal.cpp)
inline constexpr const char* kTerminalNoWorktree = "Worktree path does not exist: {}";
inline constexpr const char* kTerminalUnsupported = "Unsupported CLI for terminal mode: {}";
// Meant for a value such as "--help", which a command line would take for an option and not as
// plain data.
inline constexpr const char* kOptionLike = "Refused {}: it begins with \"-\" and would be read as an option";
// Swapped arguments would still format without complaint, so the order session, workstream, cli,
// cwd must be kept at the call.
inline constexpr const char* kLogTerminalSpawned = "[vantorel] terminal agent spawned: session={} workstream={} cli={} cwd={}";

// Session watcher and transcripts (session_watcher.cpp)
inline constexpr const char* kLogWatchUnsupported = "[session_watcher] unsupported CLI: {}";
inline constexpr const char* kLogWatchNoFolder = "[session_watcher] no session folder for {}: {}";
inline constexpr const char* kFolderNotAbsolute = "{} is not an absolute path: {}";
inline constexpr const char* kCodexHomeMissing = "CODEX_HOME names no folder: {}";
inline constexpr const char* kNoHomeFolder = "no home folder";
inline constexpr const char* kNoSessionFiles = "{} keeps no session files";
inline constexpr const char* kLogWatcherCreate = "[session_watcher] failed to create watcher: {}";
inline constexpr const char* kLogWatchFailed = "[session_watcher] failed to watch {}: {}";
inline constexpr const char* kLogWatchTimeout = "[session_watcher] timeout waiting for session ID";
inline constexpr const char* kLogTranscriptRead = "[transcript_reader] read error: {}";
inline constexpr const char* kLogTranscriptTooDeep = "[transcript_reader] line of {} bytes skipped: {}";
inline constexpr const char* kLogTranscriptLineTooLong = "[transcript_reader] a line longer than {} bytes was passed over";
inline constexpr const char* kTranscriptNotFound = "Transcript file not found";
inline constexpr const char* kTranscriptOpen = "Failed to open transcript: {}";
inline constexpr const char* kTranscriptSeek = "Failed to seek: {}";
inline constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

// Identity environment (resolve.cpp)
inline constexpr const char* kDbNotInitialized = "Database not initialized";
inline constexpr const char* kDbQueryFailed = "DB query failed: {}";
inline constexpr const char* kNoCredential = "No {} credential on this identity \u2014 using system default";
inline constexpr const char* kUnknownAuthType = "Unknown auth type: {}";

// Attachments (attachments.cpp)
inline constexpr const char* kAttachDir = "Failed to create attachment dir: {}";
inline constexpr const char* kInvalidBase64 = "Invalid base64 data: {}";
inline constexpr const char* kAttachWrite = "Failed to write attachment file: {}";
inline constexpr const char* kDroppedWrite = "Failed to write dropped file: {}";
inline constexpr const char* kAttachCleanup = "Failed to clean up attachment temps: {}";
inline constexpr const char* kInvalidWorkstreamId = "Invalid workstream id: {}";
inline constexpr const char* kInvalidExtension = "Invalid attachment extension: {}";
// The actual size comes first and the limit second, both in bytes; swapped, the text would still
// format and state the opposite.
inline constexpr const char* kAttachTooLarge = "Attachment too large: {} bytes (the limit is {} bytes)";
inline constexpr const char* kAttachRootUnsafe =
    "Failed to create attachment dir: {} is not a private folder of this user";

// Agent messages (message.cpp)
inline constexpr const char* kReadAttachment = "Failed to read attachment {}: {}";
// agent_send_message answers this while it holds the session lock, before anything is queued.
inline constexpr const char* kNotAgentSession = "PTY session {} does not run an agent: messages go only to agent sessions";
inline constexpr const char* kReadsNoMessages =
    "The agent in PTY session {} reads no messages while it runs: send this as the prompt of its next run";
// Takes the place of the terminal's own refusal when a conversation's input has ended. A typed
// session keeps the terminal's text instead.
inline constexpr const char* kConversationEnded =
    "The agent in PTY session {} has finished its run and reads no more messages: continue the session to send this";

}  // namespace vantorel::agents::msg
