#pragma once
// The body of the page's terminal stream response: a GInputStream whose
// asynchronous reads complete on the main thread as the shell's terminal
// stream fills, and that ends when that stream is replaced or closed.
#include "shell/terminal_stream.hpp"

#include <gio/gio.h>

#include <memory>

namespace vantorel::window {

// Opens a new stream (the one before ends) and returns its body, owned by
// the caller. `stream` must outlive the body.
GInputStream* open_terminal_stream_body(shell::TerminalStream& stream);

}  // namespace vantorel::window
