#pragma once
// Headless agent runs: one agent tool for one prompt in a worktree, on a
// pseudo-terminal whose output goes to the page (its terminal stream, and
// "pty-output" to listeners) and becomes "session-event"s.
#include "agents/command_line.hpp"
#include "agents/parse.hpp"
#include "agents/types.hpp"
#include "pty/commands.hpp"
#include "pty/session.hpp"
#include "runtime/app.hpp"
#include "util/expected.hpp"
#include "util/locks.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::hooks::setup {
struct HookCleanupRegistry;
}

namespace vantorel::agents::spawn {

// The agent table: run id -> session id of each headless run.
struct AgentProcesses {
    static constexpr const char* kStateName = "vantorel::agents::spawn::AgentProcesses";
    util::AsyncMutex<std::map<std::string, std::string>> runs;
};

// Whole milliseconds since the Unix epoch; 0 for a clock before it.
uint64_t now_ms();
uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// A new event of the session: fresh id, timestamp now, model null.
types::SessionEvent make_event(const std::string& session_id, ParsedEvent parsed);
types::SessionEvent make_event(const std::string& session_id, SessionEventType type, std::string content);
// The text of make_event(session_id, parsed).to_json_text(), written without
// the record in between.
std::string make_event_text(std::string_view session_id, const ParsedEvent& parsed);

// Session ids become file names: letters, digits, '_' and '-', 1 to 64 of them.
bool valid_session_id(std::string_view id);

// The argument list as the spawn log line shows it: ["a", "b\n"], with the
// argument at `cut` (the prompt) cut to `cut_bytes`.
std::string quoted_args(const std::vector<std::string>& args, std::size_t cut, std::size_t cut_bytes);

using Resolve = std::function<util::Expected<std::string>(const std::string&)>;

// The program's full path; the Cursor agent also under its older name.
util::Expected<std::string> find_program(const std::string& program, const Resolve& resolve);

// Creates `.claude/CLAUDE.md` with the commit policy when nothing is at that
// name, following no link inside the worktree. True when it wrote the file.
bool write_commit_policy(const std::string& worktree);

// A line of a tool that reads a conversation: one of its messages read
// back, the end of a turn, or anything else.
enum class ConversationLine { Other, Read, TurnEnd };
ConversationLine conversation_line(std::string_view line);

struct SpawnRequest {
    std::string session_id;
    AgentRequest command;  // tool, prompt, context, model, effort, continue, worktree
    std::map<std::string, std::string> env;
};

// What a run uses of the application.
struct SpawnContext {
    runtime::AppHandle app;
    std::shared_ptr<AgentProcesses> agents;
    std::shared_ptr<pty::PtyManager> ptys;
    std::shared_ptr<hooks::setup::HookCleanupRegistry> hooks;
    std::shared_ptr<std::atomic<bool>> monitoring;  // the dev-server error-monitoring switch
    Resolve resolve;                                // empty: along the login-shell PATH
};

// Starts the run and answers its session id once "started" is sent; the
// run's own events all come after that one.
boost::asio::awaitable<util::Expected<std::string>> spawn_agent(SpawnContext ctx, SpawnRequest req);

// Ends every run of the session and forgets them.
boost::asio::awaitable<void> kill_agent(std::shared_ptr<AgentProcesses> agents, std::shared_ptr<pty::PtyManager> ptys,
                                        std::string session_id);

}  // namespace vantorel::agents::spawn
