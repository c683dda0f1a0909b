// What "get_worktree_changes" and "git_diff_stats" cost beside the least
// git must do for the same answer, measured in the same run: for the change
// picture the status it reads, run alone; for the line statistics one
// batched `git diff --numstat --no-index` over the untracked files (all in
// one new folder here). A large repository is generated with fast-import;
// ours and the floor take turns, round by round, and each prints its median
// (min-max) and the ratio of the medians. "get_worktree_changes" is the
// repeated call, the branch's comparison with its base kept from the one
// before; "get_worktree_changes/first" the call that finds nothing kept (neither that
// comparison nor the read settings), as the first call of a process does;
// "get_worktree_changes/first-at-base" the same in a workstream not yet
// committed to (a second worktree whose branch is at the default branch).
// "git_head_hash" is the repeated call beside `git rev-parse --short HEAD`
// run bare, answered from the hash kept by the one before;
// "git_head_hash/first" the call that finds none kept.
// "git_diff_stats/per-file" is the one-run-per-file reference, for scale; "git_diff_stats/tracked" is the
// one comparison of the tracked files with the working tree that the line
// statistics cannot do without, run alone beside the same floor: what no
// cut on our side goes below. Beside the wall times, the CPU each side
// spent (this process and its git children, median per round): a figure
// the other work on the machine moves far less. The load average is
// printed at the end.
//
//   bench_git_overhead [files=50000] [commits=10000] [rounds=7] [only=]
//
// `only`: a comma-separated list of the rows to run (all when absent).
#include "fixtures/git_repo.hpp"
#include "fixtures/plugin_call.hpp"
#include "git/answer.hpp"
#include "git/changes.hpp"
#include "git/comparison_cache.hpp"
#include "git/head_hash_cache.hpp"
#include "git/merge.hpp"
#include "git/runner.hpp"
#include "git/settings_cache.hpp"
#include "rounds.hpp"

#include <boost/asio/thread_pool.hpp>

#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace vantorel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// CPU milliseconds spent so far by this process and its ended children.
double cpu_ms() {
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000 + double(t.tv_usec) / 1000; };
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return ms(self.ru_utime) + ms(self.ru_stime) + ms(children.ru_utime) + ms(children.ru_stime);
}

// Runs one typed operation to its end on `pool` and answers as its command.
template <class T>
ipc::Answer finish(boost::asio::thread_pool& pool, git::Task<T> task) {
    return git::answer(testing::run_to_end(pool.get_executor(), std::move(task)));
}

// The change picture with nothing kept of an earlier call, as a process
// that just started has it.
ipc::Answer first_changes(boost::asio::thread_pool& pool, git::GitRunner& git, const std::string& worktree) {
    git::comparison_cache::forget();
    git::settings_cache::forget();
    return finish(pool, git::changes::worktree_changes(git, worktree));
}

// The floors: the status alone, the head's id alone, and the untracked
// files' line statistics (none to run without untracked files).
std::vector<std::string> status_floor(size_t, const std::string&) {
    return {"--no-optional-locks", "status", "--porcelain=v2", "-z", "--untracked-files=all"};
}

std::vector<std::string> head_floor(size_t, const std::string&) { return {"rev-parse", "--short", "HEAD", "--"}; }

std::vector<std::string> untracked_floor(size_t untracked, const std::string& empty) {
    if (untracked == 0) return {};
    return {"diff", "--no-index", "--numstat", "-z", "--", empty, "new"};
}

struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

std::string shown(const Spread& s) { return fmt::format("{:.1f} ({:.1f}-{:.1f})", s.median, s.min, s.max); }

// One git run as the floor makes it: straight through the process layer,
// in the C locale, nothing else around it.
double time_git(const fs::path& cwd, const std::vector<std::string>& args) {
    sys::SpawnOptions o;
    o.program = "git";
    o.args = args;
    o.cwd = cwd.string();
    auto env = sys::current_env();
    env["LC_ALL"] = "C";
    o.env = std::move(env);
    auto t = Clock::now();
    auto r = sys::run(o);
    double ms = ms_since(t);
    if (!r) fmt::print(stderr, "floor run failed to start: {}\n", r.error());
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
    size_t commits = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
    const std::string only = argc > 4 ? argv[4] : "";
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
    const fs::path at_base = repos.root() / "at-base";
    repos.git(repo, {"worktree", "add", "-q", "-b", "vantorel/at-base", at_base.string(), "main"});
    for (size_t i = 20; i < 30 && i < files; ++i)
        repos.write(repo / fmt::format("d{:03}/f{:06}.txt", i / 1000, i), "unstaged edit\n");
    // Files written in the second the index was are "racily clean": each
    // status reads them whole again, and how many are depends on where the
    // second ended. Written again a second later, the index marks every
    // file clean, as a checkout that is not brand new has it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    repos.git(repo, {"status", "--porcelain"});
    repos.git(at_base, {"status", "--porcelain"});
    fmt::print("repository: {} files, {} commits, generated in {:.1f} s\n", files, commits, ms_since(t0) / 1000);

    git::ProcessGitRunner runner;
    boost::asio::thread_pool pool(2);
    testing::TempDir empty_folder;
    using Operation = ipc::Answer (*)(boost::asio::thread_pool&, git::GitRunner&, const std::string&);
    struct Row {
        const char* command;
        Operation operation;
        // The floor's arguments for this many untracked files; empty: none.
        std::vector<std::string> (*floor)(size_t untracked, const std::string& empty);
        bool in_at_base = false;  // asked of the worktree at the default branch
    };
    const Row rows[] = {
        {"get_worktree_changes",
         [](boost::asio::thread_pool& p, git::GitRunner& g, const std::string& w) {
             return finish(p, git::changes::worktree_changes(g, w));
         },
         status_floor},
        // A first call: nothing kept of the branch's comparison yet.
        {"get_worktree_changes/first", first_changes, status_floor},
        {"get_worktree_changes/first-at-base", first_changes, status_floor, true},
        // The repeated call, answered from the hash kept by the one before.
        {"git_head_hash",
         [](boost::asio::thread_pool& p, git::GitRunner& g, const std::string& w) {
             return finish(p, git::merge::head_hash(g, w));
         },
         head_floor},
        {"git_head_hash/first",
         [](boost::asio::thread_pool& p, git::GitRunner& g, const std::string& w) {
             git::head_hash_cache::forget();
             return finish(p, git::merge::head_hash(g, w));
         },
         head_floor},
        {"git_diff_stats",
         [](boost::asio::thread_pool& p, git::GitRunner& g, const std::string& w) {
             return finish(p, git::changes::diff_stats_by(g, w, git::changes::Measure::Batched));
         },
         untracked_floor},
        {"git_diff_stats/tracked",
         [](boost::asio::thread_pool& p, git::GitRunner& g, const std::string& w) {
             // What the line statistics run for the tracked files, run alone.
             std::vector<std::string> args{"--no-optional-locks", "diff", "--raw", "--numstat", "-z",
                                           "refs/heads/main", "--"};
             auto r = testing::run_to_end(p.get_executor(), git::run_in(g, w, std::move(args), true));
             if (!r) return ipc::Answer(util::err(r.error()));
             return ipc::Answer(util::Json(r->out.size()));
         },
         untracked_floor},
        {"git_diff_stats/per-file",
         [](boost::asio::thread_pool& p, git::GitRunner& g, const std::string& w) {
             return finish(p, git::changes::diff_stats_by(g, w, git::changes::Measure::PerFile));
         },
         untracked_floor},
    };

    fmt::print("{:<34} {:>9} {:>22} {:>22} {:>7} {:>17}\n", "command", "untracked", "ours ms", "floor ms", "ratio",
               "cpu ours/floor");
    size_t untracked_made = 0;
    for (size_t untracked : {size_t(0), size_t(100), size_t(1000)}) {
        for (; untracked_made < untracked; ++untracked_made) {
            for (const fs::path& tree : {repo, at_base})
                repos.write(tree / "new" / fmt::format("u{:05}.txt", untracked_made), "a\nb\n");
        }
        for (const auto& row : rows) {
            if (!only.empty() && ("," + only + ",").find("," + std::string(row.command) + ",") == std::string::npos)
                continue;
            const auto floor_args = row.floor(untracked, empty_folder.str());
            const fs::path& folder = row.in_at_base ? at_base : repo;
            // The per-file reference runs once: it is the slow one.
            const int n = std::string_view(row.command).ends_with("per-file") ? 1 : rounds;
            std::vector<double> ours, floor, ours_cpu, floor_cpu;
            for (int r = 0; r < n; ++r) {
                // Take turns, starting with each side every other round.
                for (int side = 0; side < 2; ++side) {
                    const double cpu_before = cpu_ms();
                    if ((side == 0) == (r % 2 == 0)) {
                        auto t = Clock::now();
                        auto answer = row.operation(pool, runner, folder.string());
                        ours.push_back(ms_since(t));
                        ours_cpu.push_back(cpu_ms() - cpu_before);
                        if (!answer) {
                            fmt::print(stderr, "{} failed: {}\n", row.command, answer.error());
                            return 1;
                        }
                    } else if (!floor_args.empty()) {
                        floor.push_back(time_git(folder, floor_args));
                        floor_cpu.push_back(cpu_ms() - cpu_before);
                    }
                }
            }
            const Spread o = spread(ours);
            if (floor.empty()) {
                fmt::print("{:<34} {:>9} {:>22} {:>22} {:>7}\n", row.command, untracked, shown(o), "-", "-");
                continue;
            }
            const Spread f = spread(floor);
            const double oc = spread(ours_cpu).median, fc = spread(floor_cpu).median;
            fmt::print("{:<34} {:>9} {:>22} {:>22} {:>6.2f}x {:>17}\n", row.command, untracked, shown(o), shown(f),
                       o.median / f.median, fmt::format("{:.1f}/{:.1f} {:.2f}x", oc, fc, oc / fc));
        }
    }
    fmt::print("load average: {}\n", bench::load_average());
    return 0;
}
