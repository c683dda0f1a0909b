#pragma once
// The main page's sockets: its process (its extension, page_extension.cpp)
// asks for each with a message, and gets one end of a socket pair whose
// other end the shell's terminal stream, or its call channel, serves.
#include "shell/page_channel.hpp"
#include "shell/terminal_stream.hpp"
#include "window/page_messages.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

namespace vantorel::window {

// Answers the view's requests for a terminal stream while `is_main_view`
// says it is the main view and it shows a local page; refused otherwise.
// `stream` must outlive the view.
void serve_terminal_port(WebKitWebView* view, shell::TerminalStream& stream,
                         std::function<bool(WebKitWebView*)> is_main_view);

// The same for the page's calls and events; their origin is the page the
// view shows when it asks.
void serve_call_port(WebKitWebView* view, shell::PageChannel& channel,
                     std::function<bool(WebKitWebView*)> is_main_view);

// The folder of the page's extension: beside the program in the build,
// under the library folder once installed. None when it is not there.
std::optional<std::string> page_extension_folder();

}  // namespace vantorel::window
