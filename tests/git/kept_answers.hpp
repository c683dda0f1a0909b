#pragma once
// What the tests of answers kept between calls share: the real git counting
// its runs, and repositories to change under a kept answer.
#include "fixtures/git_repo.hpp"
#include "git/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace vantorel::testing {

// Counts every run whose arguments lack `uncounted` (empty: every run).
// `keeps` says whether answers may be kept.
class CountingGit : public git::GitRunner {
public:
    explicit CountingGit(bool keeps, std::string uncounted = {}) : keeps_(keeps), uncounted_(std::move(uncounted)) {}
    boost::asio::awaitable<git::GitOutcome> run(git::GitCall call) override {
        if (uncounted_.empty() || std::find(call.args.begin(), call.args.end(), uncounted_) == call.args.end()) ++runs;
        auto r = co_await real_.run(std::move(call));
        co_return r;
    }
    boost::asio::awaitable<std::shared_ptr<const git::ReadSettings>> read_settings(std::string folder) override {
        auto r = co_await real_.read_settings(std::move(folder));
        co_return r;
    }
    bool answers_from_files() const override { return keeps_; }
    std::atomic<int> runs{0};

private:
    bool keeps_;
    std::string uncounted_;
    git::ProcessGitRunner real_;
};

class KeptAnswers : public ::testing::Test {
public:
    explicit KeptAnswers(const std::string& uncounted = {}) : kept{true, uncounted}, fresh{false, uncounted} {}
    // Folders just written are not trusted to show a later change by their times.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }
    void commit(const std::filesystem::path& p, const std::string& file) {
        repos.write(p / file, file + "\n");
        repos.commit_all(p, "add " + file);
    }
    std::string id(const std::filesystem::path& p, const std::string& rev) {
        return trimmed(repos.git(p, {"rev-parse", rev}));
    }
    // `p` once each of `runs` ran there.
    std::filesystem::path after(const std::filesystem::path& p, const std::vector<std::vector<std::string>>& runs) {
        for (const auto& args : runs) repos.git(p, args);
        return p;
    }

    GitRepos repos;
    CountingGit kept, fresh;  // the one keeps answers, the other never does
};

}  // namespace vantorel::testing
