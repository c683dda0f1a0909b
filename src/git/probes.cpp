#include "git/probes.hpp"

namespace vantorel::git::probes {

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

boost::asio::awaitable<std::optional<std::string>> remote_head(GitRunner& git, std::vector<std::string> prefix,
                                                              std::optional<std::string> cwd) {
    prefix.push_back("symbolic-ref");
    prefix.push_back("refs/remotes/origin/HEAD");
    GitCall call{std::move(prefix), std::move(cwd), true};
    auto r = co_await git.run(std::move(call));
    if (!r || !r->ok()) co_return std::nullopt;
    // The remote chose this name; one that reads as an option is ignored.
    std::string name = strip_remote_prefix(r->out_trimmed());
    if (!usable_branch(name)) co_return std::nullopt;
    co_return name;
}

boost::asio::awaitable<std::string> first_candidate(GitRunner& git, std::vector<std::string> prefix,
                                                    std::optional<std::string> cwd, std::string_view ref_prefix) {
    static constexpr const char* kCandidates[] = {"main", "master"};
    for (const char* candidate : kCandidates) {
        auto args = prefix;
        args.push_back("rev-parse");
        args.push_back("--verify");
        args.push_back(std::string(ref_prefix) + candidate);
        GitCall call{std::move(args), cwd, true};
        auto r = co_await git.run(std::move(call));
        if (r && r->ok()) co_return std::string(candidate);
    }
    co_return std::string("main");
}

std::string branch_ref(std::string_view name) { return "refs/heads/" + std::string(name); }

boost::asio::awaitable<bool> branch_exists(GitRunner& git, const std::string& folder, const std::string& branch) {
    std::vector<std::string> args{"rev-parse", "--verify", branch_ref(branch)};
    auto r = co_await run_in(git, folder, std::move(args), true);
    co_return r && r->ok();
}

boost::asio::awaitable<std::string> as_branch(GitRunner& git, const std::string& folder, const std::string& name) {
    bool exists = co_await branch_exists(git, folder, name);
    co_return exists ? branch_ref(name) : name;
}

bool no_repository(const GitResult& r) { return !r.ok() && r.no_repository; }

boost::asio::awaitable<util::Expected<bool>> base_resolves(GitRunner& git, const std::string& cwd,
                                                           const std::string& rev, const char* templ) {
    std::vector<std::string> args{"rev-parse", "-q", "--verify", rev + "^{commit}"};
    auto r = co_await run_in(git, cwd, std::move(args), true);
    if (!r) co_return fail(templ, r.error());
    if (r->ok()) co_return true;
    // No such commit, or no repository to hold one.
    if ((r->status.exited() && r->status.code == 1) || no_repository(*r)) co_return false;
    co_return fail(templ, r->err_trimmed());
}

}  // namespace vantorel::git::probes
