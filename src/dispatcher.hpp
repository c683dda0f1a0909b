#pragma once
// The invoke handler for the system's own commands: exact-match name table,
// argument reading, and exactly one answer per call.
#include "ipc/request.hpp"

#include <span>
#include <string_view>

namespace vantorel {

enum class CommandMode { Sync, Async };

struct CommandEntry {
    std::string_view name;
    CommandMode mode;
    ipc::SyncFn sync = nullptr;    // runs on the thread that delivered the call
    ipc::AsyncFn async = nullptr;  // one task on the executor per call
};

// All 92 rows. A row whose subsystem is not built yet has no function.
std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);

// Takes the call over. False, with the call untouched and unanswered, for a
// name that is none of the system's commands; the shell then answers
// "Command {} not found".
bool dispatch_ipc_command(ipc::Call& call);

// Runs one row's command for the call: synchronous ones before returning,
// asynchronous ones as a task that this never waits for.
void run_command(const CommandEntry& entry, ipc::Call& call);

std::string not_found_message(std::string_view command);
ipc::Answer not_implemented(const ipc::Request& req);

}  // namespace vantorel
