#pragma once
// The run-event handler: on the exit event, release what the process holds
// outside itself and mark running workstreams paused. Never fails.
#include "runtime/app.hpp"
#include "shell/builder.hpp"

namespace vantorel::program {

void exit_cleanup(runtime::App& app, shell::RunEvent event);

// The exit step for workstreams: skipped without a line when the map of open
// pools is not registered, its read lock is busy, or the main database is not
// loaded. Otherwise runs the statement on a private single-threaded executor,
// waits for it, and logs its outcome.
void downgrade_active_workstreams(runtime::App& app);

}  // namespace vantorel::program
