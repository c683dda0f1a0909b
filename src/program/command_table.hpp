#pragma once
// The system's own commands: the 94-row name table and the invoke handler
// that start-up hands to the shell.
#include "ipc/commands.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::program {

// All 94 rows. A row whose subsystem is not built yet has no function.
std::span<const ipc::CommandEntry> command_table();
const ipc::CommandEntry* find_command(std::string_view name);
// The rows' names, for the permission tables.
std::vector<std::string> command_names();

// Takes the call over. False, with the call untouched and unanswered, for a
// name that is none of the system's commands; the shell then answers
// "Command {} not found".
bool dispatch_ipc_command(ipc::Call& call);

}  // namespace vantorel::program
