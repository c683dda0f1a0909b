#include "git/push.hpp"

#include "git/answer.hpp"

#include <cctype>

namespace vantorel::git::push {

using boost::asio::awaitable;
using ipc::Answer;

namespace {

constexpr std::string_view kHost = "github.com";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (size_t pos = s.find(from); pos != s.npos; pos = s.find(from, pos + to.size())) s.replace(pos, from.size(), to);
}

// "https://user:token@host/x" -> "https://host/x". For other schemes only a
// password is dropped; a bare user name (ssh://git@host) is no secret.
std::string strip_credentials(std::string url) {
    auto scheme_end = url.find("://");
    if (scheme_end == url.npos) return url;
    size_t auth_start = scheme_end + 3;
    size_t auth_end = url.find_first_of("/?#", auth_start);
    if (auth_end == url.npos) auth_end = url.size();
    size_t at = url.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
    if (at == url.npos || at < auth_start) return url;
    std::string scheme = url.substr(0, scheme_end);
    for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http" || scheme == "https") return url.erase(auth_start, at + 1 - auth_start);
    size_t colon = url.find(':', auth_start);
    if (colon != url.npos && colon < at) url.erase(colon, at - colon);
    return url;
}

}  // namespace

std::string web_url(std::string_view remote_url) {
    std::string u(remote_url);
    std::string ssh_prefix = "git@" + std::string(kHost) + ":";
    if (u.starts_with(ssh_prefix)) replace_all(u, ssh_prefix, "https://" + std::string(kHost) + "/");
    while (u.ends_with(".git")) u.resize(u.size() - 4);
    return strip_credentials(std::move(u));
}

util::Json to_json(const PushResult& r) {
    util::Json j = util::Json::object();
    j["success"] = r.success;
    j["remoteUrl"] = r.remote_url;
    j["message"] = r.message;
    return j;
}

Task<PushResult> push_branch(GitRunner& git, std::string project, std::string branch) {
    if (auto ok = check_branch_name(branch); !ok) co_return std::move(ok).take_error();
    // A full refspec: exactly this branch, never a deletion or a forced update.
    std::string ref = "refs/heads/" + branch;
    std::vector<std::string> push_args{"push", "-u", "origin", ref + ":" + ref};
    auto r = co_await run_in(git, project, std::move(push_args));
    if (!r) co_return fail(msg::kPushFailed, r.error());
    if (!r->ok()) co_return PushResult{false, std::string(), fail(msg::kPushRejected, r->err_trimmed()).message};
    std::vector<std::string> url_args{"remote", "get-url", "origin"};
    auto url = co_await run_in(git, project, std::move(url_args), true);
    std::string web = url && url->ok() ? web_url(url->out_trimmed()) : std::string();
    co_return PushResult{true, std::move(web), msg::kPushed};
}

awaitable<Answer> git_push_branch(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("projectPath"));
    VANTOREL_CO_TRY(branch, req.text_arg<std::string>("branchName"));
    co_return co_await run_command(&push_branch, path, branch);
}

}  // namespace vantorel::git::push
