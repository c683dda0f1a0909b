#include "git/history.hpp"

#include "git/probes.hpp"

namespace vantorel::git::history {

boost::asio::awaitable<std::string> detect_default_branch(GitRunner& git, std::string folder) {
    std::vector<std::string> no_prefix;
    std::optional<std::string> cwd{std::move(folder)};
    auto first = co_await probes::first_candidate(git, std::move(no_prefix), cwd, "refs/heads/");
    co_return first;
}

boost::asio::awaitable<bool> branch_exists(GitRunner& git, std::string folder, std::string branch) {
    std::vector<std::string> args{"rev-parse", "--verify", "refs/heads/" + branch};
    auto r = co_await run_in(git, folder, std::move(args), true);
    co_return r && r->ok();
}

}  // namespace vantorel::git::history
