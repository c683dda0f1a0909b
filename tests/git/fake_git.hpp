#pragma once
// A scripted stand-in for git: answers each call with the first scripted
// outcome for its argument list not used yet (runs that go at once may come
// in any order) and records every argument list, so tests pin exact command
// lines and failure handling without running git.
#include "git/runner.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vantorel::testing {

struct GitStep {
    std::vector<std::string> args;
    git::GitOutcome outcome;
};

inline git::GitOutcome git_ok(std::string out = {}, std::string err = {}) {
    return git::GitResult{sys::ExitStatus{0, 0}, std::move(out), std::move(err)};
}
inline git::GitOutcome git_exit(int code, std::string err = {}, std::string out = {}) {
    return git::GitResult{sys::ExitStatus{code, 0}, std::move(out), std::move(err)};
}
// A refusal in a folder that holds no repository, as the runner reports it.
inline git::GitOutcome git_no_repository(int code = 128,
                                         std::string err = "fatal: not a git repository (or any of the parent directories): .git\n") {
    git::GitResult r{sys::ExitStatus{code, 0}, {}, std::move(err)};
    r.no_repository = true;
    return r;
}
inline constexpr const char* kNoSuchFile = "No such file or directory (os error 2)";
inline git::GitOutcome git_start_failure() { return util::err(kNoSuchFile); }

class FakeGit : public git::GitRunner {
public:
    explicit FakeGit(std::vector<GitStep> script) : script_(std::move(script)) {}

    boost::asio::awaitable<git::GitOutcome> run(git::GitCall call) override {
        // The empty folder new folders are compared with is made per call;
        // scripts name it "<empty folder>".
        const std::string made = (std::filesystem::temp_directory_path() / "vantorel-empty-").string();
        for (auto& a : call.args)
            if (a.starts_with(made)) a = "<empty folder>";
        std::lock_guard lock(mu_);
        calls_.push_back(call);
        used_.resize(script_.size(), false);
        for (size_t i = 0; i < script_.size(); ++i) {
            if (used_[i] || script_[i].args != call.args) continue;
            used_[i] = true;
            co_return script_[i].outcome;
        }
        co_return git_exit(128, "unscripted call");
    }

    std::vector<git::GitCall> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::vector<std::vector<std::string>> argv() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : calls()) out.push_back(c.args);
        return out;
    }
    std::vector<std::vector<std::string>> scripted_argv() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& s : script_) out.push_back(s.args);
        return out;
    }
    // Both in one order, for comparing what ran with the script.
    std::vector<std::vector<std::string>> sorted_argv() const {
        auto out = argv();
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::vector<std::string>> sorted_scripted_argv() const {
        auto out = scripted_argv();
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<GitStep> script_;
    std::vector<bool> used_;
    std::vector<git::GitCall> calls_;
};

// Puts a runner in place for one scope.
class ScopedGitRunner {
public:
    explicit ScopedGitRunner(std::shared_ptr<git::GitRunner> r) : previous_(git::set_runner(std::move(r))) {}
    ~ScopedGitRunner() { git::set_runner(std::move(previous_)); }
    ScopedGitRunner(const ScopedGitRunner&) = delete;
    ScopedGitRunner& operator=(const ScopedGitRunner&) = delete;

private:
    std::shared_ptr<git::GitRunner> previous_;
};

}  // namespace vantorel::testing
