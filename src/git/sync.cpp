/*
 * Runs git fetch and pull for a project and turns each run into a GitOpResult. A run that gives no
 * result becomes an error through fail(), while git's refusal becomes an unsuccessful result with
 * its stderr text. The commands at the end read projectPath and let run_command call the matching
 * function.
 */
#include "git/sync.hpp"

#include "git/answer.hpp"
#include "git/history.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vantorel::git::sync {

using boost::asio::awaitable;
using ipc::Answer;

Task<GitOpResult> fetch_all(GitRunner& git, std::string project) {
    std::vector<std::string> args{"fetch", "--all", "--prune"};
    auto r = co_await run_in(git, project, std::move(args));
    if (!r) co_return fail(msg::kFetchFailed, r.error());
    // Git reports fetched refs on stderr, so that text is the message on success too.
    co_return GitOpResult{r->ok(), r->err_trimmed()};
}

Task<GitOpResult> pull_main(GitRunner& git, std::string project) {
    std::string d = co_await history::detect_default_branch(git, project);
    std::vector<std::string> head_args{"rev-parse", "--abbrev-ref", "HEAD", "--"};
    auto head = co_await run_in(git, project, std::move(head_args), true);
    if (!head) co_return fail(msg::kRevParseFailed, head.error());
    // The first line: rev-parse echoes the closing "--".
    std::string checked_out = head->out_trimmed();
    // Without a newline find() gives npos, the largest size, and the whole text stays; "main", a
    // newline and "--" are cut from 7 bytes to 4.
    checked_out.resize(std::min(checked_out.size(), checked_out.find('\n')));

    // A detached HEAD reads as "HEAD" and so takes the fetch below.
    if (checked_out == d) {
        std::vector<std::string> pull_args{"pull", "--ff-only", "origin", d};
        auto pull = co_await run_in(git, project, std::move(pull_args));
        if (!pull) co_return fail(msg::kPullFailed, pull.error());
        if (pull->ok()) co_return GitOpResult{true, pull->out_trimmed()};
        co_return GitOpResult{false, pull->err_trimmed()};
    }
    // Another branch is checked out: move d without touching the files.
    std::vector<std::string> fetch_args{"fetch", "origin", d + ":" + d};
    // The refspec, such as main:main, has no leading plus, so git refuses an update that is not a
    // fast-forward.
    auto fetch = co_await run_in(git, project, std::move(fetch_args));
    if (!fetch) co_return fail(msg::kFetchFailed, fetch.error());
    if (fetch->ok()) co_return GitOpResult{true, fmt::format(fmt::runtime(msg::kUpdatedNotCheckedOut), d)};
    co_return GitOpResult{false, fetch->err_trimmed()};
}

awaitable<Answer> git_fetch_all(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("projectPath"));
    co_return co_await run_command(&fetch_all, path);
}

awaitable<Answer> git_pull_main(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("projectPath"));
    co_return co_await run_command(&pull_main, path);
}

}  // namespace vantorel::git::sync
