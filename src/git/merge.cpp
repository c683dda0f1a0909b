#include "git/merge.hpp"

#include "git/probes.hpp"

namespace vantorel::git::merge {

boost::asio::awaitable<std::string> detect_default_branch(GitRunner& git, std::string repo) {
    std::vector<std::string> prefix{"-C", std::move(repo)};
    std::optional<std::string> no_cwd;
    if (auto head = co_await probes::remote_head(git, prefix, no_cwd)) co_return *head;
    auto first = co_await probes::first_candidate(git, std::move(prefix), no_cwd, "refs/heads/");
    co_return first;
}

Task<std::string> rev_parse(GitRunner& git, std::string repo, std::string revision) {
    if (auto ok = check_revision(revision); !ok) co_return std::move(ok).take_error();
    GitCall call{{"-C", std::move(repo), "rev-parse", revision, "--"}, std::nullopt, true};
    auto r = co_await git.run(std::move(call));
    if (!r) co_return fail(msg::kRevParseFailed, r.error());
    if (!r->ok()) co_return fail(msg::kCannotResolve, revision, r->err_trimmed());
    // The first line: rev-parse echoes the closing "--".
    std::string hash = r->out_trimmed();
    co_return hash.substr(0, hash.find('\n'));
}

}  // namespace vantorel::git::merge
