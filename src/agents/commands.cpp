/*
 * Turns front-end requests into calls on the agent modules and their outcomes into JSON answers. A
 * command first unpacks its arguments and shared state from the request, and one that cannot be
 * read ends it before any work starts. The values then go to a typed core, which is awaited; a
 * core's error becomes the answer, otherwise its result or null does. Work on attachment and
 * session files runs on the blocking pool, while staged attachments sit in a shared store that
 * these commands reach under its lock.
 */
#include "agents/commands.hpp"

#include "agents/attachments.hpp"
#include "agents/message.hpp"
#include "agents/resolve.hpp"
#include "agents/session_watcher.hpp"
#include "agents/spawn.hpp"
#include "agents/terminal.hpp"
#include "hooks/setup.hpp"
#include "processes/server.hpp"
#include "util/blocking.hpp"

#include <functional>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::agents::commands {

// The request comes by value, so it lives in the coroutine frame across each suspension; a
// reference could outlive what it names.
boost::asio::awaitable<ipc::Answer> spawn_agent(ipc::Request req) {
    VANTOREL_CO_TRY(workstream_id, req.arg<std::string>("workstreamId"));
    (void)workstream_id;  // part of the call, not of the run
    VANTOREL_CO_TRY(session_id, req.arg<std::string>("sessionId"));
    VANTOREL_CO_TRY(agent_cli, req.arg<std::string>("agentCli"));
    VANTOREL_CO_TRY(worktree_path, req.text_arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(prompt, req.text_arg<std::string>("prompt"));
    VANTOREL_CO_TRY(env, (req.arg<std::map<std::string, std::string>>("env")));
    VANTOREL_CO_TRY(continue_session, req.arg<bool>("continueSession"));
    VANTOREL_CO_TRY(context_files, req.text_arg<std::vector<std::string>>("contextFiles"));
    VANTOREL_CO_TRY(model, req.opt_text_arg<std::string>("model"));
    VANTOREL_CO_TRY(effort, req.opt_text_arg<std::string>("effort"));
    // State names belong to the command: here "state" is the agent processes and "pty_state" the
    // terminals, while the terminal starts and agent_send_message ask for the terminals as
    // "state".
    VANTOREL_CO_TRY(agents, req.state<spawn::AgentProcesses>("state"));
    VANTOREL_CO_TRY(servers, req.state<processes::server::DevServerProcesses>("dev_state"));
    VANTOREL_CO_TRY(ptys, req.state<pty::PtyManager>("pty_state"));
    VANTOREL_CO_TRY(hooks, req.state<hooks::setup::HookCleanupRegistry>("hook_registry"));

    spawn::SpawnContext ctx{req.app(), agents, ptys, hooks, servers->error_monitoring, {}};
    spawn::SpawnRequest run;
    run.session_id = std::move(session_id);
    run.command.tool = std::move(agent_cli);
    run.command.prompt = std::move(prompt);
    run.command.context_files = std::move(context_files);
    run.command.model = std::move(model);
    run.command.effort = std::move(effort);
    run.command.continue_session = continue_session;
    run.command.worktree_path = std::move(worktree_path);
    run.env = std::move(env);
    // The call is qualified because the bare name would mean this very command. ctx and run are
    // moved in and must not be read afterwards.
    auto starting = spawn::spawn_agent(std::move(ctx), std::move(run));
    auto started = co_await std::move(starting);
    if (!started) co_return std::move(started).take_error();
    co_return util::Json(*started);
}

boost::asio::awaitable<ipc::Answer> kill_agent(ipc::Request req) {
    VANTOREL_CO_TRY(session_id, req.arg<std::string>("sessionId"));
    VANTOREL_CO_TRY(agents, req.state<spawn::AgentProcesses>("state"));
    VANTOREL_CO_TRY(ptys, req.state<pty::PtyManager>("pty_state"));
    auto killing = spawn::kill_agent(agents, ptys, std::move(session_id));
    // No result is taken from the kill, so the answer is null whenever the lookups above succeed.
    co_await std::move(killing);
    co_return util::Json(nullptr);
}

namespace {

// Both terminal starts: the same arguments, a session id only for a resume.
boost::asio::awaitable<ipc::Answer> start_terminal(ipc::Request req, bool resume) {
    // Declared ahead of the arguments so that the session id read inside the resume block can be
    // stored before that block's local goes away.
    terminal::TerminalRequest t;
    VANTOREL_CO_TRY(workstream_id, req.arg<std::string>("workstreamId"));
    VANTOREL_CO_TRY(agent_cli, req.arg<std::string>("agentCli"));
    VANTOREL_CO_TRY(worktree_path, req.text_arg<std::string>("worktreePath"));
    // A fresh start does not read cliSessionId, so sending one has no effect and leaving it out is
    // no error; a resume needs it.
    if (resume) {
        VANTOREL_CO_TRY(cli_session_id, req.text_arg<std::string>("cliSessionId"));
        t.cli_session_id = std::move(cli_session_id);
    }
    VANTOREL_CO_TRY(env, (req.arg<std::map<std::string, std::string>>("env")));
    VANTOREL_CO_TRY(model, req.opt_text_arg<std::string>("model"));
    VANTOREL_CO_TRY(ptys, req.state<pty::PtyManager>("state"));
    t.workstream_id = std::move(workstream_id);
    t.tool = std::move(agent_cli);
    t.worktree_path = std::move(worktree_path);
    t.env = std::move(env);
    t.model = std::move(model);
    auto starting = terminal::start_terminal_agent(terminal::TerminalContext{req.app(), ptys, {}, {}}, std::move(t));
    auto started = co_await std::move(starting);
    if (!started) co_return std::move(started).take_error();
    co_return util::Json(*started);
}

// The shared pointer keeps the store alive while a command waits for its lock, and the staging
// commands all get it under the one name "app".
util::Expected<std::shared_ptr<mcp::AttachmentStore>> store_of(const ipc::Request& req) {
    return req.state<mcp::AttachmentStore>("app");
}

// The two saves differ only in the argument that holds the name and in the kind. name_key is a
// bare pointer that is read once this coroutine runs, so callers must pass text that outlives it;
// both pass string literals.
boost::asio::awaitable<ipc::Answer> save(ipc::Request req, const char* name_key, attachments::Kind kind) {
    VANTOREL_CO_TRY(workstream_id, req.arg<std::string>("workstreamId"));
    VANTOREL_CO_TRY(data, req.arg<std::string>("data"));
    VANTOREL_CO_TRY(name, req.text_arg<std::string>(name_key));
    // Decoding and writing up to 50 MB: on the blocking pool, not on an
    // executor thread.
    std::function<ipc::Answer()> work = [workstream_id = std::move(workstream_id), data = std::move(data),
                                         name = std::move(name), kind]() -> ipc::Answer {
        // The lambda is a plain function, hence the macro without co_return. A failed save becomes
        // the work's answer, which save passes on unchanged.
        VANTOREL_TRY(path, attachments::save_attachment(attachments::kRoot, workstream_id, data, name, kind));
        return util::Json(path);
    };
    auto saving = util::run_blocking<ipc::Answer>(std::move(work));
    co_return co_await std::move(saving);
}

}  // namespace

boost::asio::awaitable<ipc::Answer> spawn_terminal_agent(ipc::Request req) {
    auto starting = start_terminal(std::move(req), false);
    co_return co_await std::move(starting);
}

boost::asio::awaitable<ipc::Answer> resume_terminal_agent(ipc::Request req) {
    auto starting = start_terminal(std::move(req), true);
    co_return co_await std::move(starting);
}

boost::asio::awaitable<ipc::Answer> read_transcript_actions(ipc::Request req) {
    VANTOREL_CO_TRY(cli, req.arg<std::string>("cli"));
    VANTOREL_CO_TRY(worktree_path, req.text_arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(cli_session_id, req.arg<std::string>("cliSessionId"));
    VANTOREL_CO_TRY(offset, req.arg<uint64_t>("offset"));
    // The variables the session's run was given (its identity's): they name
    // the tool's session folder. Absent: the application's own.
    VANTOREL_CO_TRY(env, (req.opt_arg<std::map<std::string, std::string>>("env")));
    // The session files are found and read on the pool for blocking work.
    auto reading = util::run_blocking(std::function<util::Expected<session_watcher::TranscriptRead>()>(
        [cli = std::move(cli), worktree_path = std::move(worktree_path), cli_session_id = std::move(cli_session_id),
         offset, run = env.value_or(session_watcher::RunEnv{})] {
            // The closure owns its copies of the arguments, since it runs on another thread while
            // this coroutine is suspended.
            return session_watcher::read_transcript_actions(cli, worktree_path, cli_session_id, offset, run);
        }));
    VANTOREL_CO_TRY(read, co_await std::move(reading));
    util::Json actions = util::Json::array();
    for (const auto& a : read.actions) actions.push_back(a.to_json());
    // A pair in a fixed order: three actions with the read ending at offset 4096 answer as [[a, b,
    // c], 4096]. Json::array is spelled out, which keeps the result an array whatever its elements
    // are.
    co_return util::Json::array({std::move(actions), read.offset});
}

boost::asio::awaitable<ipc::Answer> resolve_identity_env(ipc::Request req) {
    VANTOREL_CO_TRY(identity_id, req.arg<std::string>("identityId"));
    VANTOREL_CO_TRY(agent_cli, req.arg<std::string>("agentCli"));
    VANTOREL_CO_TRY(credential_id, req.opt_arg<std::string>("credentialId"));
    auto resolving = resolve::resolve_identity_env(*req.app(), std::move(identity_id), std::move(agent_cli),
                                                   std::move(credential_id));
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::move(resolved).take_error();
    co_return resolved->to_json();
}

boost::asio::awaitable<ipc::Answer> save_clipboard_image(ipc::Request req) {
    auto saving = save(std::move(req), "extension", attachments::Kind::ClipboardImage);
    co_return co_await std::move(saving);
}

boost::asio::awaitable<ipc::Answer> save_dropped_file(ipc::Request req) {
    auto saving = save(std::move(req), "filename", attachments::Kind::DroppedFile);
    co_return co_await std::move(saving);
}

boost::asio::awaitable<ipc::Answer> cleanup_attachment_temps(ipc::Request req) {
    VANTOREL_CO_TRY(workstream_id, req.arg<std::string>("workstreamId"));
    std::function<ipc::Answer()> work = [workstream_id = std::move(workstream_id)]() -> ipc::Answer {
        if (auto done = attachments::cleanup_attachments(attachments::kRoot, workstream_id); !done)
            return std::move(done).take_error();
        return util::Json(nullptr);
    };
    auto removing = util::run_blocking<ipc::Answer>(std::move(work));
    co_return co_await std::move(removing);
}

boost::asio::awaitable<ipc::Answer> mcp_stage_attachments(ipc::Request req) {
    VANTOREL_CO_TRY(workstream_id, req.arg<std::string>("workstreamId"));
    VANTOREL_CO_TRY(list, req.arg<std::vector<mcp::StoredAttachment>>("attachments"));
    VANTOREL_CO_TRY(store, store_of(req));
    // Arguments are unpacked before locking, so a bad call does not wait and the lock covers one
    // assignment. That assignment replaces the workstream's list: staging [a] and then [b] leaves
    // [b]. An empty list stays as an entry, which reads back the same as no entry.
    auto locking = store->staged.lock();
    auto staged = co_await std::move(locking);
    (*staged)[workstream_id] = std::move(list);
    co_return util::Json(nullptr);
}

boost::asio::awaitable<ipc::Answer> mcp_get_attachments(ipc::Request req) {
    VANTOREL_CO_TRY(workstream_id, req.arg<std::string>("workstreamId"));
    VANTOREL_CO_TRY(store, store_of(req));
    util::Json out = util::Json::array();
    {
        // The inner block drops the guard before the answer is returned. Reading leaves the list
        // staged, and an unknown workstream gives an empty array, not an error. find is used
        // because operator[] would add an entry.
        auto locking = store->staged.lock();
        auto staged = co_await std::move(locking);
        if (auto it = staged->find(workstream_id); it != staged->end())
            for (const auto& a : it->second) out.push_back(attachments::to_json(a));
    }
    co_return out;
}

boost::asio::awaitable<ipc::Answer> mcp_clear_attachments(ipc::Request req) {
    VANTOREL_CO_TRY(workstream_id, req.arg<std::string>("workstreamId"));
    VANTOREL_CO_TRY(store, store_of(req));
    auto locking = store->staged.lock();
    auto staged = co_await std::move(locking);
    // Erasing an absent key does nothing, so clearing twice or without staging succeeds as well.
    staged->erase(workstream_id);
    co_return util::Json(nullptr);
}

boost::asio::awaitable<ipc::Answer> agent_send_message(ipc::Request req) {
    VANTOREL_CO_TRY(pty_session_id, req.arg<std::string>("ptySessionId"));
    VANTOREL_CO_TRY(prompt, req.arg<std::string>("prompt"));
    VANTOREL_CO_TRY(list, req.arg<std::vector<message::AttachmentPayload>>("attachments"));
    VANTOREL_CO_TRY(ptys, req.state<pty::PtyManager>("state"));
    // The session decides the form: a conversation gets a JSON line, an interactive tool gets
    // typed text. An unknown session, a shell or an agent that reads no messages comes back as an
    // error.
    auto sending = message::agent_send_message(ptys, std::move(pty_session_id), std::move(prompt), std::move(list));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::move(sent).take_error();
    co_return util::Json(nullptr);
}

}  // namespace vantorel::agents::commands
