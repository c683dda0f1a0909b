#pragma once
// The agent tools' own session files: the watcher that captures a new
// terminal session's tool session id, and the incremental transcript reader.
#include "agents/session_folders.hpp"
#include "runtime/app.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::agents::session_watcher {

namespace fs = std::filesystem;

// Payload of "session-id-captured".
struct SessionIdCapturedEvent {
    std::string workstream_id;
    std::string cli_session_id;
    util::Json to_json() const {
        util::Json j = util::Json::object();
        j["workstream_id"] = workstream_id;
        j["cli_session_id"] = cli_session_id;
        return j;
    }
};

struct TranscriptAction {
    std::string eventType;  // "tool_call" or "file_change"
    std::string content;
    std::optional<std::string> toolName;
    std::optional<std::string> filePath;
    uint64_t timestamp = 0;
    // A file change's diff as session events carry it ({"new":…,"old":…}),
    // where the tool recorded one; serialised only then, after the rest.
    std::optional<std::string> diff;
    util::Json to_json() const;
};

// The newest top-level opencode session whose folder is `worktree` and that
// began at `since_ms` (milliseconds since the epoch) or later. The database
// is only read: none of opencode's files is written or made.
std::optional<std::string> newest_opencode_session(const fs::path& database, const std::string& worktree,
                                                   uint64_t since_ms);

// Session files (extension exactly "jsonl") directly in `dir`.
std::set<fs::path> snapshot_files(const fs::path& dir);

// The tool's session id from the file's first lines: codex's first line
// ("session_meta", the id at `payload`.`id`); claude's first line that names
// it (`sessionId`, or `session_id` of an init line). At most kFirstLines
// lines of at most kFirstLineCap bytes each are read.
inline constexpr std::size_t kFirstLineCap = 1 << 20;
inline constexpr std::size_t kFirstLines = 32;
std::optional<std::string> extract_session_id(const fs::path& file, std::string_view cli);

// The session file with that id, in the folder the run's environment
// names; codex is also looked for in the previous day's folder, so a session
// begun before midnight is found after it.
std::optional<fs::path> find_transcript_file(std::string_view cli, const std::string& worktree,
                                             const std::string& cli_session_id, const RunEnv& run = {},
                                             std::time_t when = std::time(nullptr));

std::vector<TranscriptAction> parse_codex_transcript_line(const util::Json& line);
std::vector<TranscriptAction> parse_claude_transcript_line(const util::Json& line);

struct TranscriptRead {
    std::vector<TranscriptAction> actions;
    uint64_t offset = 0;
};
// Reads the file from `offset`. A last line without its line feed that does
// not parse yet is left for the next call, and so is a codex patch whose
// record codex has yet to write (agents/codex_transcript). A line longer than the cap is
// passed over, never held in memory.
inline constexpr std::size_t kMaxTranscriptLine = 16u << 20;
util::Expected<TranscriptRead> read_transcript_file(const fs::path& file, std::string_view cli, uint64_t offset);
util::Expected<TranscriptRead> read_transcript_actions(const std::string& cli, const std::string& worktree,
                                                       const std::string& cli_session_id, uint64_t offset,
                                                       const RunEnv& run = {});

// Timings of the watcher; tests shorten them. `deadline` bounds a watch
// that knows no run; one that follows a run waits while the run lives, up
// to `cap` (codex writes its session file only once its first request is
// answered, which can take a minute).
struct WatchTimings {
    std::chrono::milliseconds deadline{30000};
    std::chrono::milliseconds poll{500};
    std::chrono::milliseconds settle{200};
    std::chrono::milliseconds cap{std::chrono::minutes(15)};
};

// Starts a watcher thread for one terminal start and returns at once.
// opencode's database is looked at every `poll`; the other tools' folders
// are watched, where the run's environment `run` puts them. With
// `run_pid`, the watch lasts while that process runs (bounded by the cap)
// and a last look at the folder follows its end. The thread holds the app
// weakly; stop_watchers() (and the end of the process) wakes and joins
// every watcher still running.
void watch_for_session_id(const runtime::AppHandle& app, std::string workstream_id, std::string cli,
                          std::string worktree, WatchTimings timings = {}, pid_t run_pid = 0, RunEnv run = {});
void stop_watchers();

}  // namespace vantorel::agents::session_watcher
