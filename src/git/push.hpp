#pragma once
// Publishing one branch to origin.
#include "git/runner.hpp"
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace vantorel::git::push {

struct PushResult {
    bool success = false;
    std::string remote_url;
    std::string message;
};
util::Json to_json(const PushResult& r);

// The web address shown for a remote URL: the hosting service's SSH short
// form becomes https, ".git" endings go, and any credentials are dropped.
std::string web_url(std::string_view remote_url);

// Pushes refs/heads/<branch> to the same name on origin and sets it as the
// upstream. A name that is not a plain branch is refused before git runs;
// git's refusal is an unsuccessful result, only a start failure an error.
Task<PushResult> push_branch(GitRunner& git, std::string project, std::string branch);

boost::asio::awaitable<ipc::Answer> git_push_branch(ipc::Request req);

}  // namespace vantorel::git::push
