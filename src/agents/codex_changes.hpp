#pragma once
// A headless codex run's file changes, each file on its own with its diff.
// codex's JSON output names a change's files and kinds but no diff; the
// diff of each comes from codex's own record of the change in its session
// file (agents/codex_rollout), matched by the files the change names, in the
// order the changes came. An added file without such a record gets its head
// from the worktree (agents/added_file_diff).
#include "agents/codex_rollout.hpp"
#include "agents/parse.hpp"
#include "sys/process.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::agents::spawn {

// codex's own folder for a run's environment, where the session watcher
// looks for it too (agents/session_folders); nothing when codex would
// refuse that environment or has no home.
std::optional<fs::path> codex_home_of(const sys::EnvMap& env);

// How long a change waits for codex to record it (codex writes its record
// before it prints the change, so this is rarely waited).
struct CodexRecordWait {
    std::chrono::milliseconds step{20};
    std::chrono::milliseconds limit{300};
};

class CodexChanges {
public:
    using Timings = CodexRecordWait;

    CodexChanges(std::optional<fs::path> codex_home, std::string worktree, Timings timings = {})
        : home_(std::move(codex_home)), worktree_(std::move(worktree)), timings_(timings) {}

    // The events to send for `parsed`, the event of the output line `line`:
    // a file change becomes one event per file, each with its diff where
    // one is known; any other event goes on unchanged. A "thread.started"
    // line marks where in the session file this run's records begin.
    std::vector<ParsedEvent> complete(std::string_view line, ParsedEvent parsed);

private:
    void thread_started(std::string id);
    // `path` as a name beneath the worktree when it lies there.
    std::string within(const std::string& path) const;
    std::optional<RecordedChange> recorded(const std::vector<std::string>& paths);

    std::optional<fs::path> home_;
    std::string worktree_;
    Timings timings_;
    std::string thread_;
    std::optional<RolloutReader> rollout_;
};

}  // namespace vantorel::agents::spawn
