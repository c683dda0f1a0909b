// What "get_worktree_changes" and "git_diff_stats" cost beyond the git
// processes they start; "git_diff_stats" both with one run per untracked
// file (the reference) and batched, as the command runs it. A large repository is generated with fast-import;
// each command's typed operation is timed on a recording runner, its git
// command lines are then replayed directly (the floor), and the ratio printed.
//
//   bench_git_overhead [files=50000] [commits=10000] [rounds=5]
#include "fixtures/git_repo.hpp"
#include "fixtures/plugin_call.hpp"
#include "git/answer.hpp"
#include "git/changes.hpp"
#include "git/runner.hpp"

#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace {

using namespace vantorel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Passes every call to the real runner and remembers it.
class RecordingRunner : public git::GitRunner {
public:
    explicit RecordingRunner(std::shared_ptr<git::GitRunner> inner) : inner_(std::move(inner)) {}
    boost::asio::awaitable<git::GitOutcome> run(git::GitCall call) override {
        {
            std::lock_guard lock(mu_);
            calls_.push_back(call);
        }
        auto r = co_await inner_->run(std::move(call));
        co_return r;
    }
    std::vector<git::GitCall> take() {
        std::lock_guard lock(mu_);
        return std::exchange(calls_, {});
    }

private:
    std::shared_ptr<git::GitRunner> inner_;
    std::mutex mu_;
    std::vector<git::GitCall> calls_;
};

std::string fast_import_stream(size_t files, size_t commits) {
    std::string s;
    s.reserve(files * 80 + commits * 160);
    auto path = [](size_t i) { return fmt::format("d{:03}/f{:06}.txt", i / 1000, i); };
    auto header = [&](size_t n, std::string_view msg) {
        s += fmt::format("commit refs/heads/main\ncommitter Bench <bench@vantorel.invalid> {} +0000\ndata {}\n{}\n",
                         1700000000 + n, msg.size(), msg);
    };
    header(0, "initial");
    for (size_t i = 0; i < files; ++i) {
        std::string body = fmt::format("file {}\nline two\nline three\n", i);
        s += fmt::format("M 100644 inline {}\ndata {}\n{}\n", path(i), body.size(), body);
    }
    for (size_t c = 1; c < commits; ++c) {
        std::string msg = fmt::format("change {}", c);
        header(c, msg);
        std::string body = fmt::format("file {} changed in {}\nline two\n", c % files, c);
        s += fmt::format("M 100644 inline {}\ndata {}\n{}\n", path(c % files), body.size(), body);
    }
    return s;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Runs one typed operation to its end on `pool` and answers as its command.
template <class T>
ipc::Answer finish(boost::asio::thread_pool& pool, git::Task<T> task) {
    return git::answer(testing::run_to_end(pool.get_executor(), std::move(task)));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
    size_t commits = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (files == 0 || commits == 0 || rounds <= 0) {
        fmt::print(stderr, "usage: bench_git_overhead [files] [commits] [rounds]\n");
        return 2;
    }

    testing::GitRepos repos;
    fs::path repo = repos.root() / "big";
    fs::create_directories(repo);
    auto t0 = Clock::now();
    repos.git(repo, {"init", "-q", "-b", "main"});
    auto imported = repos.git_raw(repo, {"fast-import", "--quiet"}, fast_import_stream(files, commits));
    if (!imported.status.success()) {
        fmt::print(stderr, "fast-import failed: {}\n", imported.err);
        return 1;
    }
    repos.git(repo, {"reset", "-q", "--hard", "main"});
    // origin/main as the default branch, and a workstream branch ahead of it.
    repos.git(repo, {"update-ref", "refs/remotes/origin/main", "main"});
    repos.git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    repos.git(repo, {"checkout", "-q", "-b", "vantorel/bench"});
    for (size_t i = 0; i < 20 && i < files; ++i)
        repos.write(repo / fmt::format("d{:03}/f{:06}.txt", i / 1000, i), fmt::format("branch edit {}\n", i));
    repos.commit_all(repo, "branch work");
    for (size_t i = 20; i < 30 && i < files; ++i)
        repos.write(repo / fmt::format("d{:03}/f{:06}.txt", i / 1000, i), "unstaged edit\n");
    fmt::print("repository: {} files, {} commits, generated in {:.1f} s\n", files, commits, ms_since(t0) / 1000);

    RecordingRunner recorder(std::make_shared<git::ProcessGitRunner>());
    boost::asio::thread_pool pool(1);
    // Each command's operation under the command's name, answering the
    // JSON the command would send.
    using Operation = ipc::Answer (*)(boost::asio::thread_pool&, git::GitRunner&, const std::string&);
    const std::pair<const char*, Operation> operations[] = {
        {"get_worktree_changes",
         [](boost::asio::thread_pool& p, git::GitRunner& g, const std::string& w) {
             return finish(p, git::changes::worktree_changes(g, w));
         }},
        // Today's reference: one run per untracked file.
        {"git_diff_stats/per-file",
         [](boost::asio::thread_pool& p, git::GitRunner& g, const std::string& w) {
             return finish(p, git::changes::diff_stats_by(g, w, git::changes::Measure::PerFile));
         }},
        // What the command does: new folders in one run, the rest in parallel.
        {"git_diff_stats/batched",
         [](boost::asio::thread_pool& p, git::GitRunner& g, const std::string& w) {
             return finish(p, git::changes::diff_stats_by(g, w, git::changes::Measure::Batched));
         }},
    };

    fmt::print("{:<25} {:>9} {:>10} {:>10} {:>7} {:>10}\n", "command", "untracked", "command ms", "floor ms",
               "ratio", "processes");
    size_t untracked_made = 0;
    for (size_t untracked : {size_t(0), size_t(100), size_t(1000)}) {
        for (; untracked_made < untracked; ++untracked_made)
            repos.write(repo / "new" / fmt::format("u{:05}.txt", untracked_made), "a\nb\n");
        for (const auto& [command, operation] : operations) {
            std::vector<double> cmd_ms, floor_ms;
            size_t processes = 0;
            for (int r = 0; r < rounds; ++r) {
                recorder.take();
                auto t = Clock::now();
                auto answer = operation(pool, recorder, repo.string());
                cmd_ms.push_back(ms_since(t));
                if (!answer) {
                    fmt::print(stderr, "{} failed: {}\n", command, answer.error());
                    return 1;
                }
                auto calls = recorder.take();
                processes = calls.size();
                // The floor: the same git command lines, one after another.
                t = Clock::now();
                for (auto& c : calls) {
                    sys::SpawnOptions o;
                    o.program = "git";
                    o.args = c.args;
                    o.cwd = c.cwd;
                    (void)sys::run(o);
                }
                floor_ms.push_back(ms_since(t));
            }
            double c = median(cmd_ms), f = median(floor_ms);
            fmt::print("{:<25} {:>9} {:>10.1f} {:>10.1f} {:>7.2f} {:>10}\n", command, untracked, c, f, c / f,
                       processes);
        }
    }
    return 0;
}
