/*
 * Turns requests into calls on the worktree and naming functions, one coroutine per command.
 * Arguments are read from the request by name before any work starts. The worktree commands then
 * pass their core function and its arguments to git::run_command and return its answer. Naming
 * instead wraps its call in a job for the blocking pool.
 */
#include "workstreams/commands.hpp"

#include "git/answer.hpp"
#include "util/blocking.hpp"
#include "workstreams/naming.hpp"
#include "workstreams/worktree.hpp"

namespace vantorel::workstreams::commands {

using boost::asio::awaitable;
using ipc::Answer;

awaitable<Answer> create_worktree(ipc::Request req) {
    VANTOREL_CO_TRY(project, req.text_arg<std::string>("projectPath"));
    VANTOREL_CO_TRY(slug, req.text_arg<std::string>("slug"));
    // The workstreams:: qualifier is needed: a bare create_worktree would name this coroutine, not
    // the core function.
    co_return co_await git::run_command(&workstreams::create_worktree, project, slug);
}

awaitable<Answer> reopen_worktree(ipc::Request req) {
    VANTOREL_CO_TRY(project, req.text_arg<std::string>("projectPath"));
    VANTOREL_CO_TRY(slug, req.text_arg<std::string>("slug"));
    VANTOREL_CO_TRY(branch, req.text_arg<std::string>("branchName"));
    co_return co_await git::run_command(&workstreams::reopen_worktree, project, slug, branch);
}

awaitable<Answer> remove_worktree(ipc::Request req) {
    VANTOREL_CO_TRY(project, req.text_arg<std::string>("projectPath"));
    VANTOREL_CO_TRY(slug, req.text_arg<std::string>("slug"));
    co_return co_await git::run_command(&workstreams::remove_worktree, project, slug);
}

awaitable<Answer> generate_workstream_name(ipc::Request req) {
    VANTOREL_CO_TRY(prompt, req.arg<std::string>("prompt"));
    // The request waits on the network for up to its time limit: on the
    // blocking pool, so no executor thread waits with it.
    std::function<Answer()> work = [prompt = std::move(prompt)]() -> Answer {
        // The key and options are fetched inside the job, on the pool thread, for each request.
        return util::Json(generate_name(prompt, api_key_from_env(), naming_options()));
    };
    auto naming = util::run_blocking<Answer>(std::move(work));
    co_return co_await std::move(naming);
}

}  // namespace vantorel::workstreams::commands
