/*
 * Puts the provider login checks behind the command interface. Most handlers build their
 * environment from the process, call the function of the same name in the enclosing namespace and
 * answer with its JSON. Two do longer work as coroutines: the Cursor login runs a command-line
 * program and then detects the login, and the credential check first looks up the main database
 * pool.
 */
#include "providers/commands.hpp"

#include "plugins/sql/instances.hpp"
#include "providers/messages.hpp"
#include "providers/validation.hpp"
#include "shell_env/shell_env.hpp"
#include "sys/process.hpp"

#include <fmt/format.h>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::providers {

using boost::asio::awaitable;
using ipc::Answer;
using util::Json;

awaitable<util::Expected<CursorDetection>> cursor_cli_login(CursorLoginEnv env) {
    auto find = [&](const std::string& name) {
        return env.search_path ? shell_env::resolve_binary_in(name, *env.search_path) : shell_env::resolve_binary(name);
    };
    // Two program names are tried in order; the second is looked up only when the first is not
    // found.
    auto program = find("agent");
    if (!program) program = find("cursor-agent");
    if (!program) co_return util::err(msg::kCursorNotFound);

    sys::SpawnOptions opts;
    opts.program = *program;
    opts.args = {"login"};
    // With a given search path, the child's environment is built from the same path that found the
    // program.
    auto extra = env.search_path ? shell_env::build_spawn_env_with({}, *env.search_path, shell_env::env_var("HOME"))
                                 : shell_env::build_spawn_env({});
    auto child_env = sys::current_env();
    // The child starts from our whole environment, and the built entries replace those of the same
    // name.
    for (auto& [k, v] : extra) child_env[k] = v;
    opts.env = std::move(child_env);
    // The login cannot read from our input, while its output goes wherever ours goes.
    opts.in = sys::Stdio::Null;
    opts.out = sys::Stdio::Inherit;
    opts.err = sys::Stdio::Inherit;
    auto run = sys::run_async(std::move(opts));
    auto out = co_await std::move(run);
    if (!out) co_return util::err(fmt::format(fmt::runtime(msg::kCursorRunFailed), out.error()));
    if (!out->status.success()) co_return util::err(msg::kCursorCancelled);
    // A zero exit status is not taken as proof of a login: the answer is what detection finds
    // under env.home afterwards.
    co_return detect_cursor_login(env.home);
}

namespace commands {

Answer detect_claude_login(ipc::Request&) { return providers::detect_claude_login(HomeEnv::from_process()).to_json(); }
Answer detect_codex_login(ipc::Request&) { return providers::detect_codex_login(HomeEnv::from_process()).to_json(); }
Answer detect_cursor_login(ipc::Request&) { return providers::detect_cursor_login(HomeEnv::from_process()).to_json(); }
Answer detect_opencode_login(ipc::Request&) {
    return providers::detect_opencode_login(HomeEnv::from_process()).to_json();
}
Answer detect_aws_profiles(ipc::Request&) {
    return aws_profiles_json(providers::detect_aws_profiles(HomeEnv::from_process()));
}
Answer detect_all_logins(ipc::Request&) { return detect_all_logins_json(HomeEnv::from_process()); }
Answer detect_login_from_config_dir(ipc::Request& req) {
    VANTOREL_TRY(path, req.arg<std::string>("path"));
    // Unqualified, the name would find this handler first, not the function that does the work.
    return providers::detect_login_from_config_dir(path).to_json();
}

awaitable<Answer> cursor_cli_login(ipc::Request) {
    auto login = providers::cursor_cli_login(CursorLoginEnv{});
    auto r = co_await std::move(login);
    if (!r) co_return std::move(r).take_error();
    co_return r->to_json();
}

awaitable<Answer> run_opencode_auth(ipc::Request) {
    co_return providers::detect_opencode_login(HomeEnv::from_process()).to_json();
}

awaitable<Answer> validate_credential(ipc::Request req) {
    VANTOREL_CO_TRY(id, req.arg<std::string>("credentialId"));
    auto app = req.app();
    // The map's read lock is held only for the look-up, not while `aws` runs.
    std::shared_ptr<db::Pool> pool;
    // Without an app the pool stays null and is handed on like that; the check is still made.
    if (app) {
        auto found = plugins::sql::find_pool(*app, plugins::sql::kMainDatabase);
        pool = co_await std::move(found);
    }
    auto check = providers::validate_credential(std::move(pool), std::move(id), ValidationEnv{});
    auto r = co_await std::move(check);
    if (!r) co_return std::move(r).take_error();
    co_return r->to_json();
}

}  // namespace commands

}  // namespace vantorel::providers
