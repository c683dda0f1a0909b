#pragma once
// The terminal commands of the front end: start a shell or a program in a
// pseudo-terminal, type into it, resize it, close it, list the open ones.
#include "ipc/request.hpp"
#include "runtime/app.hpp"
#include "util/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vantorel::pty::session {
class WriteTicket;
}

namespace vantorel::pty::commands {

// Payload of "pty-output": one raw chunk in Base64.
struct PtyOutputEvent {
    std::string sessionId;
    std::string data;
    util::Json to_json() const { return util::Json{{"sessionId", sessionId}, {"data", data}}; }
    // The JSON text of the event for one raw chunk, written directly: every
    // chunk of every terminal passes here.
    static std::string text_of(std::string_view session_id, std::string_view chunk);
};

// A chunk of a session's output for the page: on its binary stream, and
// as "pty-output" while the page listens to that.
void output_to_page(runtime::App& app, std::string_view session_id, std::string_view chunk);
// A program session's end: on the stream after its last chunk, and as "pty-exit".
void end_to_page(runtime::App& app, std::string_view session_id, const util::Json& exit_event);

// Resumes on the caller's executor once the write is answered, holding no
// thread meanwhile; the caller keeps the ticket alive.
boost::asio::awaitable<void> answered(session::WriteTicket* ticket);

boost::asio::awaitable<ipc::Answer> pty_spawn(ipc::Request req);
boost::asio::awaitable<ipc::Answer> pty_spawn_command(ipc::Request req);
boost::asio::awaitable<ipc::Answer> pty_write(ipc::Request req);
boost::asio::awaitable<ipc::Answer> pty_resize(ipc::Request req);
boost::asio::awaitable<ipc::Answer> pty_kill(ipc::Request req);
boost::asio::awaitable<ipc::Answer> pty_list_sessions(ipc::Request req);
// What the session printed lately, onto the page's stream as one frame
// before anything it prints next (the page shows it in place of what came
// before that frame).
boost::asio::awaitable<ipc::Answer> pty_replay(ipc::Request req);

}  // namespace vantorel::pty::commands
