#pragma once
// The run-event handler: on the exit event, release what the process holds
// outside itself and mark running workstreams paused. Never fails.
#include "shell/app.hpp"
#include "shell/builder.hpp"

namespace vantorel {

void exit_cleanup(shell::App& app, shell::RunEvent event);

}  // namespace vantorel
