#pragma once
// The names of the messages between the window layer and the page's process
// (its extension, page_extension.cpp): shared by both sides, which are built
// apart.

namespace vantorel::window {

// The page's process asks for the terminal stream; the answer carries the socket.
inline constexpr const char* kTerminalPortMessage = "vantorel:terminal-port";
// The page's process asks for the socket of the page's calls and events;
// the answer carries it.
inline constexpr const char* kCallPortMessage = "vantorel:call-port";
// A call of the page: its JSON text, answered with the reply's JSON text.
inline constexpr const char* kPostMessage = "vantorel:post";
// A batch of events for the page, answered once the page has handled it.
inline constexpr const char* kEventsMessage = "vantorel:events";
// May the window close? Answered "close", or "asking" while the page asks
// the user itself.
inline constexpr const char* kCloseMessage = "vantorel:close";

}  // namespace vantorel::window
