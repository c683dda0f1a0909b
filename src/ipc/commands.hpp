#pragma once
// Command rows and the one path by which every call gets its answer: the
// system's own commands and the plugins' commands are rows of the same kind,
// looked up by exact name and run with the same guard.
#include "ipc/request.hpp"
#include "util/blocking.hpp"

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantorel::ipc {

// Where a row runs. Inline rows are answered on the thread that reads the
// page's posts, so they may touch nothing but memory: no file, no other
// program, no network. Sync rows call their function on the pool for
// blocking work; Async rows are one task on the executor per call.
enum class CommandMode { Inline, Sync, Async };

// A row names exactly the one function its mode runs; a row without it, or
// with both, does not compile.
struct CommandEntry {
    consteval CommandEntry(std::string_view name_, CommandMode mode_, SyncFn sync_, AsyncFn async_)
        : name(name_), mode(mode_), sync(sync_), async(async_) {
        if (mode == CommandMode::Async ? (!async || sync) : (!sync || async))
            throw "a command row needs the one function of its mode";
    }

    std::string_view name;
    CommandMode mode;
    SyncFn sync;    // Inline and Sync rows
    AsyncFn async;  // Async rows
};

// Exact-match lookup over a fixed table of rows.
class CommandTable {
public:
    explicit CommandTable(std::span<const CommandEntry> rows);
    const CommandEntry* find(std::string_view name) const;
    std::span<const CommandEntry> rows() const { return rows_; }
    std::vector<std::string> names() const;

private:
    std::span<const CommandEntry> rows_;
    std::unordered_map<std::string_view, const CommandEntry*> index_;
};

std::string not_found_message(std::string_view command);
std::string failure_message(std::string_view command, std::string_view what);

// The result into the resolver: resolved when it holds a value, rejected
// with its text otherwise.
void complete(Resolver& resolver, Answer result);

// Runs a command body; an exception becomes "Command {} failed: {}".
template <class F>
Answer guarded(std::string_view command, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return util::err(failure_message(command, e.what()));
    } catch (...) {
        return util::err(failure_message(command, "unknown error"));
    }
}

// Runs one row for the call: an Inline row before returning, the others on
// their pool or executor, never waited for. Sync rows given a lane run in
// the lane's order; without one they run side by side.
void run_command(const CommandEntry& entry, Call& call, util::Lane* lane = nullptr);

}  // namespace vantorel::ipc
