#include "checkpoint/service.hpp"

#include "checkpoint/by_hand.hpp"
#include "checkpoint/held_index.hpp"
#include "git/changes.hpp"
#include "plugins/sql/instances.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::checkpoint {

using boost::asio::awaitable;
using util::Json;

namespace {

// A running task: its timer and the flag stop sets. Stop may come from any
// thread; the timer is only touched under the mutex, so a stop either
// cancels the wait under way or is seen before the next one starts.
struct Run {
    explicit Run(const boost::asio::any_io_executor& ex) : timer(ex) {}
    void stop() {
        std::lock_guard l(mu);
        stopped = true;
        timer.cancel();
    }
    std::mutex mu;
    boost::asio::steady_timer timer;
    std::atomic<bool> stopped{false};
};

// Completes at `due` (at once when it has passed), or when the run stops.
template <class Token>
auto async_wait_tick(Run& run, std::chrono::steady_clock::time_point due, Token& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [&run, due](auto handler) {
            std::lock_guard l(run.mu);
            if (run.stopped) {
                auto ex = boost::asio::get_associated_executor(handler, run.timer.get_executor());
                boost::asio::post(ex, [h = std::move(handler)]() mutable {
                    std::move(h)(boost::system::error_code(boost::asio::error::operation_aborted));
                });
                return;
            }
            run.timer.expires_at(due);
            run.timer.async_wait(std::move(handler));
        },
        token);
}

awaitable<git::GitOutcome> git_at(git::GitRunner& git, const std::string& path, std::vector<std::string> args,
                                  bool parsed, std::optional<std::string> index_file = std::nullopt) {
    args.insert(args.begin(), {"-C", path});
    git::GitCall call{std::move(args), std::nullopt, parsed};
    call.index_file = std::move(index_file);
    auto r = co_await git.run(std::move(call));
    co_return r;
}

// Unmerged entries of "status --porcelain": both sides' letters say so.
bool has_unmerged(std::string_view status) {
    static constexpr std::array<std::string_view, 7> kUnmerged{"DD", "AU", "UD", "UA", "DU", "AA", "UU"};
    for (auto line : git::split_lines(status)) {
        if (line.size() < 2) continue;
        for (auto code : kUnmerged)
            if (line.substr(0, 2) == code) return true;
    }
    return false;
}

// What the worktree's own git folder says is under way, or null.
const char* operation_in_progress(const std::string& git_dir) {
    const std::string op = git::changes::operation_in_progress(git_dir);
    if (op == "rebase") return msg::kRebaseInProgress;
    if (op == "merge") return msg::kMergeInProgress;
    if (op == "cherry-pick") return msg::kCherryPickInProgress;
    return nullptr;
}

// Whether the index holds something for a commit the user is composing:
// an entry that differs from HEAD (the first letter of a porcelain line).
// Unmerged entries were looked at before.
bool has_staged(std::string_view status) {
    for (auto line : git::split_lines(status)) {
        if (line.size() < 2) continue;
        const char x = line[0];
        if (x != ' ' && x != '?' && x != '!') return true;
    }
    return false;
}

// Whether a checkpoint made by hand is among the commits of the last
// `interval` on the worktree's branch: a commit the program's record names,
// whatever its subject. History that cannot be read (no commit yet) holds
// none.
awaitable<bool> manual_checkpoint_within(git::GitRunner& git, const std::string& path, const std::string& git_dir,
                                         std::chrono::seconds interval) {
    if (interval <= std::chrono::seconds::zero()) co_return false;
    const std::vector<std::string> by_hand = made_by_hand(git_dir);
    if (by_hand.empty()) co_return false;
    std::vector<std::string> args{"log", "-n", "20", "--format=%ct%x1f%H", "HEAD", "--"};
    auto log = co_await git_at(git, path, std::move(args), true);
    if (!log || !log->ok()) co_return false;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::string text = log->out_text();
    for (auto line : git::split_lines(text)) {
        const auto sep = line.find('\x1f');
        if (sep == std::string_view::npos) continue;
        int64_t when = 0;
        const auto digits = line.substr(0, sep);
        if (std::from_chars(digits.data(), digits.data() + digits.size(), when).ec != std::errc{}) continue;
        const auto age = now - std::chrono::seconds(when);
        if (age >= interval) co_return false;  // newest first: the rest is older still
        // A date ahead of the clock says nothing about when it was made.
        const auto hash = line.substr(sep + 1);
        if (age >= std::chrono::seconds::zero() && std::find(by_hand.begin(), by_hand.end(), hash) != by_hand.end())
            co_return true;
    }
    co_return false;
}

uint64_t unix_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
}

int64_t unix_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

awaitable<void> run_task(std::weak_ptr<runtime::App> weak_app, std::shared_ptr<CheckpointManager> manager,
                         std::shared_ptr<Run> run) {
    auto git = git::runner();
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t k = 0;; ++k) {
        if (run->stopped) co_return;
        // A cancelled wait is no error here; the flag says why it ended. The
        // token and the wait are named locals: GCC 12 and temporaries
        // inside a co_await.
        boost::system::error_code ec;
        auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
        auto wait = async_wait_tick(*run, start + manager->period() * k, token);
        co_await std::move(wait);
        if (run->stopped) co_return;
        auto app = weak_app.lock();
        if (!app) co_return;
        co_await run_pass(*app, *manager, *git, run->stopped);
    }
}

}  // namespace

std::string commit_message(std::time_t now) {
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
    return fmt::format(fmt::runtime(msg::kMessage), stamp);
}

awaitable<SaveResult> save_worktree(git::GitRunner& git, std::string path, const std::atomic<bool>& stopped,
                                    std::chrono::seconds interval) {
    SaveResult result;
    const SaveResult failed{SaveStatus::Failed, {}, {}, {}};
    // "-C" with an empty folder is the application's own folder, whatever
    // repository that happens to be in: never ours to commit.
    if (path.empty()) co_return failed;
    std::vector<std::string> status_args{"status", "--porcelain"};
    auto status = co_await git_at(git, path, std::move(status_args), true);
    if (stopped || !status) co_return failed;
    // Untrimmed: a line's first column is the index's letter, a space included.
    const std::string listed = status->out_text();
    if (util::trim_unicode(listed).empty()) co_return result;

    const char* reason = has_unmerged(listed) ? msg::kUnmergedPaths : nullptr;
    std::vector<std::string> dir_args{"rev-parse", "--absolute-git-dir"};
    auto dir = co_await git_at(git, path, std::move(dir_args), true);
    if (stopped) co_return failed;
    if (!dir || !dir->ok()) co_return failed;
    const std::string git_dir = dir->out_trimmed();
    if (!reason) reason = operation_in_progress(git_dir);
    if (reason) co_return SaveResult{SaveStatus::Conflicted, {}, reason, {}};
    // A commit the user is composing waits for the user: its staging is
    // neither taken into a checkpoint nor changed.
    if (has_staged(listed)) co_return SaveResult{SaveStatus::Waiting, {}, msg::kStagedForCommit, {}};
    const bool deferred = co_await manual_checkpoint_within(git, path, git_dir, interval);
    if (stopped) co_return failed;
    if (deferred) co_return SaveResult{SaveStatus::Deferred, {}, {}, {}};

    // Staged and committed from a copy of the index, which becomes the
    // index only once the commit is made: a refused commit leaves nothing
    // staged that the user did not stage.
    auto held = HeldIndex::take(git_dir);
    if (!held) co_return failed;
    std::vector<std::string> cached_args{"diff", "--cached", "--quiet"};
    auto cached = co_await git_at(git, path, std::move(cached_args), true);
    if (stopped || !cached) co_return failed;
    if (!cached->ok()) co_return SaveResult{SaveStatus::Waiting, {}, msg::kStagedForCommit, {}};

    result.message = commit_message(std::time(nullptr));
    result.status = SaveStatus::Failed;
    std::vector<std::string> add_args{"add", "-A"};
    auto add = co_await git_at(git, path, std::move(add_args), false, held->copy());
    if (stopped || !add || !add->ok()) co_return result;
    std::vector<std::string> commit_args{"commit", "-m", result.message};
    auto commit = co_await git_at(git, path, std::move(commit_args), false, held->copy());
    if (!commit || !commit->ok()) co_return result;
    // Made: the index follows the new commit even when the task stopped
    // meanwhile, or it would hold the files just committed as undone.
    if (!held->replace()) co_return result;
    if (stopped) co_return result;
    std::vector<std::string> made_args{"rev-parse", "HEAD"};
    auto made = co_await git_at(git, path, std::move(made_args), true);
    if (stopped) co_return result;
    if (made && made->ok()) result.commit = made->out_trimmed();
    result.status = SaveStatus::Committed;
    co_return result;
}

awaitable<void> heartbeat(runtime::App& app) {
    auto pool = plugins::sql::try_find_pool(app, plugins::sql::kMainDatabase);
    if (!pool) co_return;
    std::vector<Json> values{Json(unix_millis())};
    std::string sql = msg::kHeartbeat;
    auto r = co_await pool->async_execute(std::move(sql), std::move(values));
    (void)r;  // a failed stamp is tried again at the next tick
}

awaitable<void> run_pass(runtime::App& app, CheckpointManager& manager, git::GitRunner& git,
                         const std::atomic<bool>& stopped) {
    std::vector<std::pair<std::string, std::string>> worktrees;
    {
        auto guard = co_await manager.state().lock();
        worktrees.assign(guard->worktrees.begin(), guard->worktrees.end());
    }
    // Whole seconds, as commit dates are: a shorter period defers nothing.
    const auto interval = std::chrono::duration_cast<std::chrono::seconds>(manager.period());
    for (auto& [id, path] : worktrees) {
        if (stopped) co_return;
        auto saved = co_await save_worktree(git, path, stopped, interval);
        if (stopped) co_return;
        if (saved.status == SaveStatus::Conflicted || saved.status == SaveStatus::Waiting) {
            util::log(fmt::runtime(msg::kSkipped), id, path, saved.reason);
        } else if (saved.status == SaveStatus::Committed) {
            Json event = Json::object();
            event["workstream_id"] = id;
            event["timestamp"] = unix_seconds();
            event["message"] = saved.message;
            app.emit(msg::kEvent, event);
            util::log(fmt::runtime(msg::kAutoSaved), id, path);
        }
    }
    if (stopped) co_return;
    co_await heartbeat(app);
    manager.count_pass();
}

awaitable<void> start(runtime::AppHandle app, std::shared_ptr<CheckpointManager> manager) {
    auto guard = co_await manager->state().lock();
    if (guard->task) co_return;
    auto run = std::make_shared<Run>(app->executor());
    // Only the task owns its run, so the timer goes with the task (at the
    // latest when the executor is torn down).
    std::weak_ptr<Run> weak_run = run;
    guard->task = TaskHandle{[weak_run] {
        if (auto r = weak_run.lock()) r->stop();
    }};
    std::weak_ptr<runtime::App> weak = app;
    auto task = run_task(std::move(weak), manager, std::move(run));
    boost::asio::co_spawn(app->executor(), std::move(task), boost::asio::detached);
}

awaitable<void> stop(CheckpointManager& manager) {
    auto guard = co_await manager.state().lock();
    auto task = std::exchange(guard->task, std::nullopt);
    if (task && task->abort) task->abort();
}

awaitable<void> register_worktree(CheckpointManager& manager, std::string id, std::string path) {
    auto guard = co_await manager.state().lock();
    guard->worktrees[std::move(id)] = std::move(path);
}

awaitable<void> unregister_worktree(CheckpointManager& manager, std::string id) {
    auto guard = co_await manager.state().lock();
    guard->worktrees.erase(id);
}

}  // namespace vantorel::checkpoint
