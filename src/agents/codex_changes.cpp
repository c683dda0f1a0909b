/*
 * Turns one codex file-change event into one event per file, each with a diff where one can be
 * found. `complete` is the entry point: the session-initialized line supplies the thread id, from
 * which `thread_started` opens a rollout reader, and a later file change asks `recorded` for the
 * entry that names its files. Lines must be passed in output order, because the thread id, the
 * reader and its queued records carry over from call to call. Without a home, a thread or a record
 * the events still go out, just without a recorded diff.
 */
#include "agents/codex_changes.hpp"
#include "agents/session_folders.hpp"

#include "agents/added_file_diff.hpp"
#include "agents/messages.hpp"
#include "agents/parse_lines.hpp"
#include "util/json.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <utility>

namespace vantorel::agents::spawn {

namespace {

constexpr uint64_t kEarlierTurnsMargin = 4u << 20;

using lines::J;
using lines::text_at;

struct Named {
    std::string kind;
    std::string path;
};

// The files an "item.completed" file_change names, in its order, with the
// kind the event's content names ("change" when codex gave none).
std::vector<Named> named_files(const J& line) {
    std::vector<Named> out;
    const J* changes = lines::at(line, {"item", "changes"});
    if (!changes || !changes->is_array()) return out;
    for (const J& c : *changes)
        if (const std::string* path = text_at(c, {"path"})) {
            const std::string* kind = text_at(c, {"kind"});
            out.push_back({kind ? *kind : "change", *path});
        }
    return out;
}

}  // namespace

std::string CodexChanges::within(const std::string& path) const {
    // Trailing slashes are dropped so the separator test below works: with worktree "/w/app/",
    // "/w/app/src/a.c" becomes "src/a.c", while "/w/app2/a.c" only shares a prefix and is returned
    // whole.
    std::string_view wt = worktree_;
    while (wt.size() > 1 && wt.back() == '/') wt.remove_suffix(1);
    if (path.size() > wt.size() + 1 && path.starts_with(wt) && path[wt.size()] == '/') return path.substr(wt.size() + 1);
    return path;
}

std::optional<fs::path> codex_home_of(const sys::EnvMap& env) {
    auto home = session_watcher::tool_home("codex", env);
    if (!home) return std::nullopt;
    return std::move(*home);
}

std::vector<ParsedEvent> CodexChanges::complete(std::string_view line, ParsedEvent parsed) {
    std::vector<ParsedEvent> out;
    if (parsed.eventType == SessionEventType::Status && parsed.content == msg::kSessionInitialized) {
        const J doc = util::parse_outside<J>(line);
        if (const std::string* id = text_at(doc, {"thread_id"})) thread_started(*id);
    } else if (parsed.eventType == SessionEventType::FileChange) {
        const auto files = named_files(util::parse_outside<J>(line));
        std::vector<std::string> paths;
        for (const auto& f : files) paths.push_back(f.path);
        // Asked once for the whole change, since `take` removes the record it returns; asking file
        // by file could use up the records of later changes.
        const auto record = files.empty() ? std::nullopt : recorded(paths);
        for (const auto& [kind, path] : files) {
            ParsedEvent e = parsed;
            e.content = kind;
            e.filePath = path;
            if (record)
                for (const RecordedFile& r : *record)
                    if (r.path == path) {
                        e.diff = r.diff;
                        // codex names only the file's old path.
                        if (r.moved_to) e.content = fmt::format(msg::kCodexMovedTo, kind, within(*r.moved_to));
                    }
            // Comes after the recorded diff is set, because the worktree is only the fallback for
            // an added file.
            add_worktree_diff(e, worktree_);
            out.push_back(std::move(e));
        }
        // A change that names no files falls through, and its event goes out as it was parsed.
        if (!out.empty()) return out;
    }
    out.push_back(std::move(parsed));
    return out;
}

void CodexChanges::thread_started(std::string id) {
    thread_ = std::move(id);
    rollout_.reset();
    if (!home_) return;
    // A continued thread's file already holds its earlier turns, which need
    // not be read again; the margin keeps this turn's start, should codex
    // have written it before this line was read.
    if (auto file = find_rollout(*home_, thread_)) {
        std::error_code ec;
        const auto size = fs::file_size(*file, ec);
        // A 10 MiB file is read from 6 MiB on; one under 4 MiB, or one whose size cannot be had,
        // from its start. An offset inside a line leaves a fragment, which the reader drops when
        // it does not parse.
        rollout_.emplace(*file, ec || size < kEarlierTurnsMargin ? 0 : size - kEarlierTurnsMargin);
    }
}

std::optional<RecordedChange> CodexChanges::recorded(const std::vector<std::string>& paths) {
    if (!home_ || thread_.empty()) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timings_.limit;
    for (;;) {
        // The file may not have existed when the thread started, so it is looked for again here.
        if (!rollout_)
            if (auto file = find_rollout(*home_, thread_)) rollout_.emplace(*file, 0);
        // No session file at all: codex keeps none for this run.
        if (!rollout_) return std::nullopt;
        std::optional<std::size_t> got;
        // A full read means more may be waiting, so reading goes on without a pause; a shorter one
        // has caught up with the file.
        while ((got = rollout_->read_more()) && *got == RolloutReader::kReadCap &&
               std::chrono::steady_clock::now() < deadline) {
        }
        if (auto found = rollout_->take(paths)) return found;
        // Tested only after `take`, so what the last read brought still counts. An unreadable file
        // ends the wait at once; otherwise the default 20 ms step and 300 ms limit allow about 15
        // pauses.
        if (!got || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(timings_.step);
    }
}

}  // namespace vantorel::agents::spawn
