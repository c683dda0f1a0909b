/*
 * Keeps the wording of the hooks' errors and log lines apart from the code that fills them.
 * setup.cpp passes most of its texts by name to fmt::format or util::log, so the number and order
 * of placeholders must agree with those calls. Texts nest: the reason that ends an error template
 * is often itself an error handed up from a lower call.
 */
#pragma once
// Every exact text of the hooks: errors handed to callers and log lines.
// Templates take their values in order through fmt.
namespace vantorel::hooks::msg {

// Folders and files (setup.cpp, files.cpp).
inline constexpr const char* kNoHome = "Cannot determine home directory";
// Path first, then the reason; ensure_notify_script uses it for whichever folder could not be
// made.
inline constexpr const char* kCreateFailed = "Failed to create {}: {}";
inline constexpr const char* kNotOurs = "owned by another user";
inline constexpr const char* kWriteScriptFailed = "Failed to write notify script: {}";
inline constexpr const char* kScriptWritten = "[hooks] notify script written to {}";
inline constexpr const char* kSessionsDirFailed = "Failed to create sessions dir: {}";
// This text and the next three reach write_hook_file as plain pointers and are formatted through
// fmt::runtime, so a wrong placeholder shows up only when the text is produced. Each takes exactly
// one value: the failure texts the error, the written texts the file's path.
inline constexpr const char* kWriteSettingsFailed = "Failed to write settings file: {}";
inline constexpr const char* kWriteCursorFailed = "Failed to write cursor hooks file: {}";
inline constexpr const char* kClaudeWritten = "[hooks] claude settings written to {}";
inline constexpr const char* kCursorWritten = "[hooks] cursor hooks written to {}";
// Has no placeholder and goes out through log_line, without formatting.
inline constexpr const char* kOpencodeEnvOnly = "[hooks] opencode: env-based hooks only (VANTOREL_SESSION_ID, VANTOREL_CLI)";
inline constexpr const char* kNoHookSetup = "[hooks] no hook setup for CLI: {}";
inline constexpr const char* kInvalidSessionId = "Invalid session id: {}";
inline constexpr const char* kRemoved = "[hooks] removed {}";
inline constexpr const char* kRemoveFailed = "[hooks] failed to remove {}: {}";

// The listener (listener.cpp).
inline constexpr const char* kBindFailed = "Failed to bind {}: {}";
inline constexpr const char* kSocketInUse = "another running instance answers on it";
inline constexpr const char* kListenerStarted = "[vantorel] hook listener started on {}";
inline constexpr const char* kListenerRegistered = "[vantorel] hook listener registered as managed state";
inline constexpr const char* kListenerFailed = "[vantorel] failed to start hook listener: {}";
inline constexpr const char* kSocketRemoved = "[vantorel] hook listener socket removed";
inline constexpr const char* kAcceptError = "[hook] accept error: {}";
inline constexpr const char* kPeerRefused = "[hook] refused a connection from uid {}";
inline constexpr const char* kPeerUnknown = "[hook] refused a connection whose peer is unknown: {}";
inline constexpr const char* kLineTooLong = "[hook] line over {} bytes, connection closed";
inline constexpr const char* kIdleClosed = "[hook] connection idle for {} ms, closed";
inline constexpr const char* kTooManyConnections = "[hook] more than {} connections open, the oldest closed";
inline constexpr const char* kInvalidJson = "[hook] invalid JSON: {} \u2014 line: {}";
inline constexpr const char* kReceived = "[hook] {} {} session={}";

// The setup step (program/startup.cpp).
inline constexpr const char* kScriptFailed = "[vantorel] failed to create notify script: {}";

}  // namespace vantorel::hooks::msg
