#pragma once
// Hands the prepared builder and the application context to the window
// layer, which runs the event loop on the calling (main) thread and ends the
// process after the exit event. No window-system type appears here.
#include "shell/builder.hpp"

namespace vantorel::context {
struct AppContext;
}

namespace vantorel::window {

[[noreturn]] void run_app(shell::Builder builder, context::AppContext context);

}  // namespace vantorel::window
