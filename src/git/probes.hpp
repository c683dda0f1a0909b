#pragma once
// Pieces the three default-branch probes share.
#include "git/runner.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::git::probes {

// "refs/remotes/origin/release/2024" -> "release/2024": only the remote's
// own prefix goes, so a branch with slashes keeps its name.
std::string strip_remote_prefix(std::string_view ref);

// A name git would read as an option is no usable branch name.
bool usable_branch(std::string_view name);

// `prefix` + "symbolic-ref refs/remotes/origin/HEAD" in `cwd` (nullopt: no
// folder, the prefix carries "-C").
boost::asio::awaitable<std::optional<std::string>> remote_head(GitRunner& git, std::vector<std::string> prefix,
                                                              std::optional<std::string> cwd);

// First of "main", "master" whose `ref_prefix`+name verifies, else "main".
boost::asio::awaitable<std::string> first_candidate(GitRunner& git, std::vector<std::string> prefix,
                                                    std::optional<std::string> cwd, std::string_view ref_prefix);

// refs/heads/<name>: a branch named so that a tag or another ref of the
// same name is never taken for it.
std::string branch_ref(std::string_view name);

// True when refs/heads/<branch> exists in `folder`.
boost::asio::awaitable<bool> branch_exists(GitRunner& git, const std::string& folder, const std::string& branch);

// `name` as a revision: branch_ref(name) when that branch exists, else the
// name as given (a commit, a remote-tracking branch).
boost::asio::awaitable<std::string> as_branch(GitRunner& git, const std::string& folder, const std::string& name);

// A run that failed because its folder holds no repository (the runner
// tells it from the folder, not from git's words).
bool no_repository(const GitResult& r);

// Whether `rev` names a commit in `cwd`: false when git answers that it
// does not (exit status 1 of a quiet verify) or there is no repository;
// any other refusal (a repository git will not read) is the error `templ`
// with git's message.
boost::asio::awaitable<util::Expected<bool>> base_resolves(GitRunner& git, const std::string& cwd,
                                                           const std::string& rev, const char* templ);

}  // namespace vantorel::git::probes
