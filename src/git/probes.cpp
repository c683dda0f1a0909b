#include "git/probes.hpp"

#include "git/history.hpp"
#include "git/merge.hpp"
#include "git/runner.hpp"

namespace vantorel::git {

namespace probes {

std::string strip_remote_prefix(std::string_view ref) {
    constexpr std::string_view kOrigin = "refs/remotes/origin/";
    constexpr std::string_view kRemotes = "refs/remotes/";
    if (ref.starts_with(kOrigin)) return std::string(ref.substr(kOrigin.size()));
    if (ref.starts_with(kRemotes)) {
        auto rest = ref.substr(kRemotes.size());
        auto slash = rest.find('/');
        return std::string(slash == rest.npos ? rest : rest.substr(slash + 1));
    }
    return std::string(ref);
}

bool usable_branch(std::string_view name) { return !name.starts_with('-'); }

boost::asio::awaitable<std::optional<std::string>> remote_head(std::vector<std::string> prefix,
                                                              std::optional<std::string> cwd) {
    prefix.push_back("symbolic-ref");
    prefix.push_back("refs/remotes/origin/HEAD");
    GitCall call{std::move(prefix), std::move(cwd), true};
    auto r = co_await runner()->run(std::move(call));
    if (!r || !r->ok()) co_return std::nullopt;
    // The remote chose this name; one that reads as an option is ignored.
    std::string name = strip_remote_prefix(r->out_trimmed());
    if (!usable_branch(name)) co_return std::nullopt;
    co_return name;
}

boost::asio::awaitable<std::string> first_candidate(std::vector<std::string> prefix,
                                                    std::optional<std::string> cwd,
                                                    std::string_view ref_prefix) {
    static constexpr const char* kCandidates[] = {"main", "master"};
    for (const char* candidate : kCandidates) {
        auto args = prefix;
        args.push_back("rev-parse");
        args.push_back("--verify");
        args.push_back(std::string(ref_prefix) + candidate);
        GitCall call{std::move(args), cwd, true};
        auto r = co_await runner()->run(std::move(call));
        if (r && r->ok()) co_return std::string(candidate);
    }
    co_return std::string("main");
}

}  // namespace probes

namespace merge {

boost::asio::awaitable<std::string> detect_default_branch(std::string_view repo) {
    std::vector<std::string> prefix{"-C", std::string(repo)};
    std::optional<std::string> no_cwd;
    if (auto head = co_await probes::remote_head(prefix, no_cwd)) co_return *head;
    co_return co_await probes::first_candidate(std::move(prefix), no_cwd, "refs/heads/");
}

boost::asio::awaitable<util::Expected<std::string>> rev_parse(std::string_view repo, std::string_view revision) {
    if (auto ok = check_revision(revision); !ok) co_return std::move(ok).take_error();
    GitCall call{{"-C", std::string(repo), "rev-parse", std::string(revision)}, std::nullopt, true};
    auto r = co_await runner()->run(std::move(call));
    if (!r) co_return fail(msg::kRevParseFailed, r.error());
    if (!r->ok()) co_return fail(msg::kCannotResolve, revision, r->err_trimmed());
    co_return r->out_trimmed();
}

}  // namespace merge

namespace history {

boost::asio::awaitable<std::string> detect_default_branch(std::string_view folder) {
    std::vector<std::string> no_prefix;
    std::optional<std::string> cwd{std::string(folder)};
    co_return co_await probes::first_candidate(std::move(no_prefix), cwd, "refs/heads/");
}

boost::asio::awaitable<bool> branch_exists(std::string_view folder, std::string_view branch) {
    std::vector<std::string> args{"rev-parse", "--verify", "refs/heads/" + std::string(branch)};
    auto r = co_await run_in(folder, std::move(args), true);
    co_return r && r->ok();
}

}  // namespace history

}  // namespace vantorel::git
