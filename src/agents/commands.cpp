#include "agents/commands.hpp"

#include "agents/spawn.hpp"
#include "hooks/setup.hpp"
#include "processes/server.hpp"

namespace vantorel::agents::commands {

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
    co_await std::move(killing);
    co_return util::Json(nullptr);
}

}  // namespace vantorel::agents::commands
