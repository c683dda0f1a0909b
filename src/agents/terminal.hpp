#pragma once
// Terminal-mode agents: an agent tool run interactively in a pseudo-terminal,
// its raw stream sent as "pty-output" and its end as "pty-exit".
#include "agents/session_watcher.hpp"
#include "agents/spawn.hpp"
#include "agents/tool_forms.hpp"
#include "pty/session.hpp"
#include "runtime/app.hpp"
#include "util/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::agents::terminal {

struct TerminalRequest {
    std::string workstream_id;
    std::string tool;
    std::string worktree_path;
    std::optional<std::string> cli_session_id;  // set: resume that session
    std::map<std::string, std::string> env;
    std::optional<std::string> model;
};

// The program to look for and its arguments; no shell is involved. The tool
// is checked first; a session id or model that reaches the argument list and
// begins with "-" is refused, since it sits where the tools read options.
struct TerminalCommand {
    std::string program;
    std::vector<std::string> args;
};
// The default forms are the first ones built; `forms` names those the
// installed release takes instead.
util::Expected<TerminalCommand> terminal_command(const TerminalRequest& req, const forms::ToolForms& forms = {});

struct TerminalContext {
    runtime::AppHandle app;
    std::shared_ptr<pty::PtyManager> ptys;
    spawn::Resolve resolve;  // empty: along the login-shell PATH
    session_watcher::WatchTimings timings;
};

// Starts the tool, stores its session and starts the session watcher;
// answers the new session id.
boost::asio::awaitable<util::Expected<std::string>> start_terminal_agent(TerminalContext ctx, TerminalRequest req);

}  // namespace vantorel::agents::terminal
