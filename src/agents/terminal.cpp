/*
 * Builds the command line for an interactive agent tool and runs it on a pseudo-terminal tied to
 * the page. terminal_command runs twice: first with the default forms, to check the request and
 * name the program, then with the forms that the installed program's help calls for. In between,
 * the program is resolved to a path, since its help is read by running it. The final arguments are
 * checked against that help, the tool is spawned, its session goes into the shared table under a
 * new id, and the session watcher starts last.
 */
#include "agents/terminal.hpp"

#include "agents/messages.hpp"
#include "shell_env/shell_env.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdint>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::agents::terminal {

namespace {

constexpr uint16_t kCols = 80;
constexpr uint16_t kRows = 24;

// An unset value passes; a set one fails only when its first character is a dash, so "-x" is
// refused and "a-x" is not.
util::Expected<void> not_option(const std::optional<std::string>& value, const char* what) {
    if (value && value->starts_with('-')) return util::err(fmt::format(msg::kOptionLike, what));
    return {};
}

}  // namespace

util::Expected<TerminalCommand> terminal_command(const TerminalRequest& req, const forms::ToolForms& forms) {
    const bool resume = req.cli_session_id.has_value();
    const std::string& w = req.worktree_path;
    TerminalCommand c;
    // Only what reaches the command line is checked: the tool first, then
    // the session id and model where its argument list carries them.
    std::optional<std::string> session, model;
    if (req.tool == "claude" || req.tool == "codex") {
        session = req.cli_session_id;
        model = req.model;
    } else if (req.tool == "cursor") {
        // The session id is left unchecked because --continue carries no id.
        model = req.model;
    } else if (req.tool == "opencode") {
        session = req.cli_session_id;
        // A model without a slash is dropped without an error: "p/m" becomes --model p/m, while
        // "m" adds no option.
        if (req.model && req.model->find('/') != std::string::npos) model = req.model;
    } else {
        return util::err(fmt::format(msg::kTerminalUnsupported, req.tool));
    }
    // The session id comes first, so it is the one named when both are refused.
    for (auto [value, what] : {std::pair{&session, "cliSessionId"}, std::pair{&model, "model"}})
        if (auto ok = not_option(*value, what); !ok) return std::move(ok).take_error();
    auto add_model = [&](const char* flag) {
        if (model) c.args.insert(c.args.end(), {flag, *model});
    };
    if (req.tool == "claude" && forms.interactive_terminal) {
        // Its stream-json input is for --print alone: here it is the interactive tool.
        c.program = "claude";
        // Assigning replaces the whole list, so the resume words have to be set before anything is
        // appended.
        if (resume) c.args = {"--resume", *session};
        add_model("--model");
    } else if (req.tool == "claude") {
        c.program = "claude";
        if (resume) c.args = {"--resume", *session};
        c.args.insert(c.args.end(), {"--input-format", "stream-json"});
        add_model("--model");
        c.args.push_back("--verbose");
    } else if (req.tool == "codex") {
        c.program = "codex";
        // Here resume is a subcommand and leads the list; check_options relies on finding it ahead
        // of the options to ask for the right help.
        if (resume) c.args = {"resume", *session};
        c.args.insert(c.args.end(), {"-C", w});
        add_model("-m");
    } else if (req.tool == "cursor") {
        c.program = "agent";
        if (resume) c.args = {"--continue"};
        c.args.insert(c.args.end(), {"--workspace", w});
        add_model("--model");
    } else {
        c.program = "opencode";
        if (resume) c.args = {"--session", *session};
        add_model("--model");
    }
    return c;
}

boost::asio::awaitable<util::Expected<std::string>> start_terminal_agent(TerminalContext ctx, TerminalRequest req) {
    struct stat st;
    if (::stat(req.worktree_path.c_str(), &st) != 0)
        co_return util::err(fmt::format(msg::kTerminalNoWorktree, req.worktree_path));
    // With the default forms this refuses an unsupported tool or a value with a leading dash
    // before any program is looked up or run.
    auto cmd = terminal_command(req);
    if (!cmd) co_return std::move(cmd).take_error();
    const spawn::Resolve resolve = ctx.resolve ? ctx.resolve : spawn::Resolve(&shell_env::resolve_binary);
    auto program = resolve(cmd->program);
    if (!program && cmd->program == "agent") program = resolve("cursor-agent");
    if (!program) co_return std::move(program).take_error();

    const sys::EnvMap env = shell_env::build_spawn_env(req.env);
    const forms::ToolQuery query{req.tool, *program, env.contains("PATH") ? env.at("PATH") : std::string(), true,
                                 req.cli_session_id.has_value(), false};
    auto taken = forms::forms_for(query);
    if (!taken) co_return std::move(taken).take_error();
    cmd = terminal_command(req, *taken);
    if (!cmd) co_return std::move(cmd).take_error();
    // There is no prompt among these words, so SIZE_MAX matches no index and nothing is skipped.
    if (auto listed = forms::check_options(query, cmd->args, SIZE_MAX); !listed) co_return std::move(listed).take_error();
    // Made before the spawn because both callbacks capture it to label what they send.
    const std::string id = util::uuid_v4();
    // Weak, so the callbacks of a running tool do not keep the application alive; output or an
    // exit that comes after it is gone is dropped.
    std::weak_ptr<runtime::App> app = ctx.app;
    auto on_output = [app, id](std::string_view chunk) {
        if (auto a = app.lock()) pty::commands::output_to_page(*a, id, chunk);
    };
    auto on_exit = [app, id](int32_t code) {
        if (auto a = app.lock()) {
            util::Json j = util::Json::object();
            j["exitCode"] = code;
            j["sessionId"] = id;
            pty::commands::end_to_page(*a, id, j);
        }
    };
    // An interactive tool has messages typed in; the first claude form took
    // stream-json lines, which raw input lets through whole at any size.
    const bool lines = req.tool == "claude" && !taken->interactive_terminal;
    const pty::session::CommandOptions options{
        true, lines, false, lines ? pty::session::MessageInput::Lines : pty::session::MessageInput::Typed};
    auto spawned = pty::PtySession::spawn_command(*program, cmd->args, req.worktree_path, env, kCols, kRows,
                                                  std::move(on_output), std::move(on_exit), options);
    if (!spawned) co_return std::move(spawned).take_error();
    // Read now, since the session is moved into the table below and the watcher still needs the
    // pid.
    const pid_t run_pid = (*spawned)->pid();
    {
        auto locking = ctx.ptys->sessions.lock();
        auto sessions = co_await std::move(locking);
        (*sessions)[id] = std::move(*spawned);
    }
    if (!req.cli_session_id)
        util::log(msg::kLogTerminalSpawned, id, req.workstream_id, req.tool, req.worktree_path);
    // The watch looks where the tool's environment puts its sessions.
    session_watcher::watch_for_session_id(ctx.app, req.workstream_id, req.tool, req.worktree_path, ctx.timings, run_pid,
                                          env);
    co_return id;
}

}  // namespace vantorel::agents::terminal
