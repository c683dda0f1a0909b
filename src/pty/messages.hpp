#pragma once
// Every exact text the terminal layer answers with; the tests pin them.
// Templates take their values in order through fmt.
namespace vantorel::pty::msg {

// Finding the program (terminal.cpp).
inline constexpr const char* kUnableBecause = "Unable to spawn {} because:\n{}";
inline constexpr const char* kReasonSeparator = ".\n";
inline constexpr const char* kNoPath = "Unable to spawn {} because:\nUnable to resolve the PATH";
inline constexpr const char* kCandidateIsDirectory = "{} exists but is a directory";
inline constexpr const char* kCandidateNotExecutable = "{} exists but is not executable";
inline constexpr const char* kNoViableCandidate = "No viable candidates found in PATH \"{}\"";
inline constexpr const char* kIsDirectory = "Unable to spawn {} because it is a directory";
inline constexpr const char* kNotExecutable = "Unable to spawn {} because it is not executable";
inline constexpr const char* kNotExecutableWhy = "Unable to spawn {} because it is not executable ({})";
inline constexpr const char* kDoesNotExist = "Unable to spawn {} because it does not exist";
inline constexpr const char* kNotOnFilesystem = "Unable to spawn {} because it doesn't exist on the filesystem ({})";

// Starting it on the terminal (terminal.cpp).
inline constexpr const char* kNoControllingTty =
    "Unable to spawn {} because the terminal could not become its controlling tty ({})";
inline constexpr const char* kNoWorkingFolder = "Unable to spawn {} because its working folder could not be entered ({})";
inline constexpr const char* kCannotExecute = "Unable to spawn {} because it could not be executed ({})";

// Sessions (session.cpp): a start failure is "<what failed>: <why>".
inline constexpr const char* kShellFailed = "Failed to spawn shell";
inline constexpr const char* kCommandFailed = "Failed to spawn command";
inline constexpr const char* kStartFailed = "{}: {}";
inline constexpr const char* kOpenFailed = "Failed to open PTY: {}";
inline constexpr const char* kWriterFailed = "Failed to take PTY writer: {}";
inline constexpr const char* kReaderFailed = "Failed to clone PTY reader: {}";
inline constexpr const char* kReaderThreadFailed = "Failed to start PTY reader: {}";
inline constexpr const char* kWriteFailed = "PTY write: {}";
inline constexpr const char* kWriterLockFailed = "Writer lock: {}";
inline constexpr const char* kWriterThreadFailed = "Failed to start PTY writer: {}";
// Input that was queued but not taken: dropped, with how much of the write.
inline constexpr const char* kWriteStalled =
    "PTY write: the terminal took no input for {} seconds; {} of {} bytes were dropped";
inline constexpr const char* kWriteClosed = "PTY write: the terminal was closed; {} of {} bytes were dropped";
inline constexpr const char* kInputEnded =
    "PTY write: the program's input has ended; {} of {} bytes were dropped";

// Commands (commands.cpp)
inline constexpr const char* kSessionNotFound = "PTY session not found: {}";
inline constexpr const char* kResizeFailed = "PTY resize: {}";
inline constexpr const char* kNothingKept = "PTY session keeps no output to show again: {}";
inline constexpr const char* kNoStream = "No page reads the terminal stream";

}  // namespace vantorel::pty::msg
