// The checkpoint service: its schedule on a short injected period, what a
// pass commits or leaves alone, the heartbeat, and the exit step.
#include "checkpoint/manager.hpp"
#include "checkpoint/service.hpp"
#include "db/migrate.hpp"
#include "fixtures/git_repo.hpp"
#include "fixtures/ipc_client.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/plugin_call.hpp"
#include "fixtures/temp_dir.hpp"
#include "plugins/sql/instances.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using checkpoint::CheckpointManager;
using Clock = std::chrono::steady_clock;

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

std::string head_of(const GitRepos& repos, const fs::path& repo) {
    auto h = repos.git(repo, {"rev-parse", "HEAD"});
    return h.substr(0, h.find('\n'));
}

boost::asio::awaitable<bool> one_pass(runtime::App& app, CheckpointManager& manager, git::GitRunner& git) {
    std::atomic<bool> running{false};
    co_await checkpoint::run_pass(app, manager, git, running);
    co_return true;
}

// `shape` with each '#' standing for one decimal digit.
bool fits_shape(const std::string& text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '#' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

class CheckpointTest : public ::testing::Test {
protected:
    void use_period(std::chrono::milliseconds period) {
        manager = CheckpointManager::create(period);
        ASSERT_TRUE(client.app().state().manage(manager));
    }
    void TearDown() override {
        if (manager) manager->shutdown();
    }
    void invoke_ok(const std::string& command, Json args = Json::object()) {
        auto r = client.invoke(command, std::move(args));
        ASSERT_TRUE(r.ok) << command << ": " << r.error;
        EXPECT_TRUE(r.value.is_null()) << r.value.dump();
    }
    void register_worktree(const std::string& id, const fs::path& path) {
        invoke_ok("checkpoint_register_worktree", {{"workstreamId", id}, {"worktreePath", path.string()}});
    }
    // One pass run directly, as the task runs it.
    void pass() {
        auto git = git::runner();
        EXPECT_TRUE(run_to_end(client.app().executor(), one_pass(client.app(), *manager, *git)));
    }
    size_t checkpoint_events() { return client.events().named("checkpoint").size(); }

    LogCapture log;
    IpcClient client;
    GitRepos repos;
    std::shared_ptr<CheckpointManager> manager;
};

TEST_F(CheckpointTest, ChangedWorktreeIsCommittedOnceWithEventAndLine) {
    use_period(5min);
    auto project = repos.init("project");
    auto wt = repos.add_workstream(project, "task");
    repos.write(wt / "README.md", "edited\n");
    repos.write(wt / "untracked.txt", "new\n");
    register_worktree("ws-1", wt);
    const auto before = head_of(repos, wt);

    invoke_ok("checkpoint_start");
    ASSERT_TRUE(client.events().wait_until([](const auto& e) { return !e.empty(); }));
    auto events = client.events().named("checkpoint");
    ASSERT_EQ(events.size(), 1u);
    const auto& payload = events[0].payload;
    std::vector<std::string> keys;
    for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"workstream_id", "timestamp", "message"}));
    EXPECT_EQ(payload["workstream_id"], "ws-1");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(std::llabs(payload["timestamp"].get<int64_t>() - now), 5);
    const auto message = payload["message"].get<std::string>();
    EXPECT_TRUE(fits_shape(message, "checkpoint: auto-save ####-##-## ##:## (SQUASH ME)"))
        << message;

    EXPECT_NE(head_of(repos, wt), before);
    EXPECT_EQ(repos.git(wt, {"log", "-1", "--format=%s"}), message + "\n");
    EXPECT_EQ(repos.git(wt, {"status", "--porcelain"}), "");
    EXPECT_EQ(repos.git(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "vantorel/task\n");
    EXPECT_TRUE(wait_for([&] { return log.contains("[checkpoint] auto-saved ws-1 at " + wt.string()); }));

    // Clean now: a further pass makes no commit, event or line.
    log.clear();
    pass();
    EXPECT_EQ(checkpoint_events(), 1u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CheckpointTest, CommitMessageCarriesLocalMinute) {
    testing::ScopedEnv env;
    env.set("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(checkpoint::commit_message(1714568820), "checkpoint: auto-save 2024-05-01 13:07 (SQUASH ME)");
    env.set("TZ", "Asia/Kolkata");
    ::tzset();
    EXPECT_EQ(checkpoint::commit_message(1714568820), "checkpoint: auto-save 2024-05-01 18:37 (SQUASH ME)");
}

TEST_F(CheckpointTest, StartTwiceRunsOneTask) {
    use_period(100ms);
    const auto started = Clock::now();
    invoke_ok("checkpoint_start");
    invoke_ok("checkpoint_start");
    std::this_thread::sleep_for(1s);
    const auto passes = manager->passes();
    const auto ticks = (Clock::now() - started) / 100ms + 1;
    // One task makes one pass per tick; two would make twice as many.
    EXPECT_GE(passes, 5u);
    EXPECT_LE(passes, static_cast<uint64_t>(ticks));

    invoke_ok("checkpoint_stop");
    std::this_thread::sleep_for(150ms);
    const auto stopped = manager->passes();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(manager->passes(), stopped);
    EXPECT_TRUE(log.lines().empty());  // stopping logs nothing
}

// Answers every status at once, except the first, which takes `slow`.
class SlowFirstStatus : public git::GitRunner {
public:
    explicit SlowFirstStatus(std::chrono::milliseconds slow) : slow_(slow) {}
    boost::asio::awaitable<git::GitOutcome> run(git::GitCall call) override {
        bool first = false;
        {
            std::lock_guard l(mu_);
            first = times_.empty();
            times_.push_back(Clock::now());
        }
        if (first) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, slow_);
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        (void)call;
        co_return git::GitResult{sys::ExitStatus{0, 0}, "", ""};
    }
    std::vector<Clock::time_point> times() {
        std::lock_guard l(mu_);
        return times_;
    }

private:
    std::chrono::milliseconds slow_;
    std::mutex mu_;
    std::vector<Clock::time_point> times_;
};

class ScopedRunner {
public:
    explicit ScopedRunner(std::shared_ptr<git::GitRunner> r) : old_(git::set_runner(std::move(r))) {}
    ~ScopedRunner() { git::set_runner(old_); }

private:
    std::shared_ptr<git::GitRunner> old_;
};

TEST_F(CheckpointTest, MissedTicksFollowALongPassAtOnceThenTheGridHolds) {
    // In units of a fifth of the period, wide enough that a loaded
    // machine's late wake-ups stay inside each window.
    constexpr int64_t u = 240;
    use_period(std::chrono::milliseconds(5 * u));
    auto fake = std::make_shared<SlowFirstStatus>(std::chrono::milliseconds(17 * u + u / 2));
    ScopedRunner scoped(fake);
    register_worktree("ws", "/fake/worktree");
    invoke_ok("checkpoint_start");
    ASSERT_TRUE(wait_for([&] { return fake->times().size() >= 6; }, 60s));
    invoke_ok("checkpoint_stop");
    auto t = fake->times();
    auto at = [&](size_t i) { return std::chrono::duration_cast<std::chrono::milliseconds>(t[i] - t[0]).count(); };
    // Ticks 1 to 3 fell due during the pass of 17.5 units and run right
    // after it; tick 4 waits for its own time, 20 units after the start;
    // tick 5 for 25.
    for (size_t i = 1; i <= 3; ++i) {
        EXPECT_GE(at(i), 17 * u + u / 2 - 10) << i;
        EXPECT_LT(at(i), 20 * u - 10) << i;
    }
    EXPECT_GE(at(4), 20 * u - 10);
    EXPECT_LT(at(4), 24 * u);
    EXPECT_GE(at(5), 25 * u - 10);
    EXPECT_LT(at(5), 29 * u);
}

TEST_F(CheckpointTest, WorktreeRegisteredDuringAWaitIsServedAtTheNextTick) {
    use_period(600ms);
    invoke_ok("checkpoint_start");
    ASSERT_TRUE(wait_for([&] { return manager->passes() >= 1; }));
    auto project = repos.init("project");
    auto wt = repos.add_workstream(project, "late");
    repos.write(wt / "late.txt", "x\n");
    const auto before = head_of(repos, wt);
    register_worktree("late", wt);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(checkpoint_events(), 0u);
    EXPECT_EQ(head_of(repos, wt), before);
    ASSERT_TRUE(client.events().wait_until([](const auto& e) { return !e.empty(); }, 30s));
    EXPECT_NE(head_of(repos, wt), before);
}

TEST_F(CheckpointTest, RegistrationsOutliveStopAndTheLastPathWins) {
    use_period(5min);
    auto project = repos.init("project");
    auto first = repos.add_workstream(project, "one");
    auto second = repos.add_workstream(project, "two");
    repos.write(first / "f.txt", "x\n");
    repos.write(second / "f.txt", "x\n");
    register_worktree("ws", first);
    register_worktree("ws", second);
    invoke_ok("checkpoint_stop");  // no task yet: nothing happens
    invoke_ok("checkpoint_start");
    ASSERT_TRUE(wait_for([&] { return manager->passes() >= 1; }));
    EXPECT_EQ(repos.git(first, {"status", "--porcelain"}), "?? f.txt\n");
    EXPECT_EQ(repos.git(second, {"status", "--porcelain"}), "");

    // Stopped and started again: a first pass at once over the same entries.
    invoke_ok("checkpoint_stop");
    repos.write(second / "g.txt", "y\n");
    invoke_ok("checkpoint_start");
    ASSERT_TRUE(client.events().wait_until([](const auto& e) { return e.size() >= 2; }, 5s));

    invoke_ok("checkpoint_unregister_worktree", {{"workstreamId", "ws"}});
    invoke_ok("checkpoint_unregister_worktree", {{"workstreamId", "unknown"}});
    EXPECT_TRUE((*manager->state().try_lock())->worktrees.empty());
}

// A rebase of `branch` onto main that stops on conflict.txt.
void stop_rebase(const GitRepos& repos, const fs::path& repo) {
    repos.write(repo / "conflict.txt", "base\n");
    repos.commit_all(repo, "base");
    repos.git(repo, {"checkout", "-q", "-b", "topic"});
    repos.write(repo / "conflict.txt", "topic\n");
    repos.commit_all(repo, "topic");
    repos.git(repo, {"checkout", "-q", "main"});
    repos.write(repo / "conflict.txt", "main\n");
    repos.commit_all(repo, "main");
    repos.git(repo, {"checkout", "-q", "topic"});
    auto r = repos.git_raw(repo, {"rebase", "main"});
    EXPECT_FALSE(r.status.success());
}

TEST_F(CheckpointTest, WorktreeInTheMiddleOfAnOperationIsSkippedForThePass) {
    use_period(5min);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"merge", [&](const fs::path& r) { repos.make_conflict(r); }, "unmerged paths"},
        {"rebase", [&](const fs::path& r) { stop_rebase(repos, r); }, "unmerged paths"},
        {"rebase-resolved",
         [&](const fs::path& r) {
             stop_rebase(repos, r);
             repos.write(r / "conflict.txt", "<<<<<<< kept as resolved\n");
             repos.git(r, {"add", "conflict.txt"});
         },
         "a rebase is in progress"},
        {"merge-resolved",
         [&](const fs::path& r) {
             repos.make_conflict(r);
             repos.git(r, {"add", "conflict.txt"});
         },
         "a merge is in progress"},
        {"cherry-pick-resolved",
         [&](const fs::path& r) {
             stop_rebase(repos, r);
             repos.git(r, {"rebase", "--abort"});
             repos.git(r, {"checkout", "-q", "main"});
             auto pick = repos.git_raw(r, {"cherry-pick", "topic"});
             EXPECT_FALSE(pick.status.success());
             repos.git(r, {"add", "conflict.txt"});
         },
         "a cherry-pick is in progress"},
    };
    for (const auto& c : cases) {
        auto repo = repos.init(c.name);
        c.make(repo);
        const auto before = head_of(repos, repo);
        log.clear();
        register_worktree(c.name, repo);
        pass();
        invoke_ok("checkpoint_unregister_worktree", {{"workstreamId", c.name}});
        EXPECT_EQ(head_of(repos, repo), before) << c.name;
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"[checkpoint] skipped " + c.name + " at " + repo.string() +
                                                        ": " + c.reason}))
            << c.name;
    }
    EXPECT_EQ(checkpoint_events(), 0u);
}

// The automatic checkpoint came a minute after one made by hand: the
// interval counts from the last checkpoint of either kind. Made by hand is
// told by how the commit was made ("git_checkpoint"), never by its subject.
TEST_F(CheckpointTest, AutoCheckpointSoonAfterAManualOneWaitsForTheInterval) {
    use_period(5min);
    struct Case {
        std::string name;
        bool by_hand;         // made through "git_checkpoint", else by git in a terminal
        Json message;         // the message given (null: the default one)
        std::chrono::seconds age;
        bool committed;
    };
    const std::vector<Case> cases{
        {"manual-a-minute-ago", true, nullptr, 60s, false},
        {"manual-with-the-users-message", true, "Login form validates e-mail", 60s, false},
        {"manual-older-than-the-interval", true, nullptr, 5min + 10s, true},
        {"manual-dated-ahead", true, nullptr, -60s, true},
        {"named-like-one-in-a-terminal", false, "checkpoint 2026-01-01 10:00 \u2014 1 file changed", 60s, true},
        {"auto-a-minute-ago", false, "checkpoint: auto-save 2026-01-01 10:00 (SQUASH ME)", 60s, true},
    };
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    for (const auto& c : cases) {
        auto project = repos.init("project-" + c.name);
        auto wt = repos.add_workstream(project, c.name);
        repos.write(wt / "saved.txt", c.name + "\n");
        {
            ScopedEnv dated;
            dated.set("GIT_COMMITTER_DATE", "@" + std::to_string((now - c.age).count()) + " +0000");
            if (c.by_hand) {
                auto r = client.invoke("git_checkpoint", {{"worktreePath", wt.string()}, {"message", c.message}});
                ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
            } else {
                repos.commit_all(wt, c.message.get<std::string>());
            }
        }
        repos.write(wt / "after.txt", "edited since\n");
        const auto before = head_of(repos, wt);
        register_worktree(c.name, wt);
        pass();
        invoke_ok("checkpoint_unregister_worktree", {{"workstreamId", c.name}});
        EXPECT_EQ(head_of(repos, wt) != before, c.committed) << c.name;
        EXPECT_EQ(repos.git(wt, {"status", "--porcelain"}).empty(), c.committed) << c.name;
    }
    EXPECT_EQ(checkpoint_events(), 4u);
}

// 6 of 16 changed files staged for a commit the user is composing: the
// automatic checkpoint leaves the index exactly as it is, and the user's
// commit is made as composed; the checkpoint after it takes the rest.
TEST_F(CheckpointTest, HalfStagedIndexWaitsForTheUsersCommit) {
    use_period(5min);
    auto project = repos.init("project");
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) {
        names.push_back("file" + std::to_string(i) + ".txt");
        repos.write(project / names.back(), "first\n");
    }
    repos.commit_all(project, "sixteen files");
    auto wt = repos.add_workstream(project, "task");
    for (const auto& n : names) repos.write(wt / n, "second\n");
    std::vector<std::string> stage{"add", "--"};
    stage.insert(stage.end(), names.begin(), names.begin() + 6);
    repos.git(wt, stage);
    const auto index = repos.git(wt, {"ls-files", "--stage"});
    const auto staged = repos.git(wt, {"diff", "--cached", "--name-only"});
    const auto status = repos.git(wt, {"status", "--porcelain"});
    const auto before = head_of(repos, wt);
    register_worktree("ws-1", wt);

    pass();
    EXPECT_EQ(head_of(repos, wt), before);
    EXPECT_EQ(checkpoint_events(), 0u);
    EXPECT_EQ(repos.git(wt, {"ls-files", "--stage"}), index);
    EXPECT_EQ(repos.git(wt, {"diff", "--cached", "--name-only"}), staged);
    EXPECT_EQ(repos.git(wt, {"status", "--porcelain"}), status);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[checkpoint] skipped ws-1 at " + wt.string() +
                                                    ": files are staged for a commit"}));

    repos.git(wt, {"commit", "-m", "the six"});
    const auto six = repos.git(wt, {"show", "--format=", "--name-only", "HEAD"});
    std::string expected;
    for (size_t i = 0; i < 6; ++i) expected += names[i] + "\n";
    EXPECT_EQ(six, expected);

    pass();
    ASSERT_EQ(checkpoint_events(), 1u);
    EXPECT_EQ(repos.git(wt, {"log", "-1", "--format=%s"}),
              client.events().named("checkpoint")[0].payload["message"].get<std::string>() + "\n");
    std::vector<std::string> rest(names.begin() + 6, names.end());
    std::sort(rest.begin(), rest.end());  // git lists paths bytewise
    std::string ten;
    for (const auto& n : rest) ten += n + "\n";
    EXPECT_EQ(repos.git(wt, {"show", "--format=", "--name-only", "HEAD"}), ten);
    EXPECT_EQ(repos.git(wt, {"status", "--porcelain"}), "");
    EXPECT_EQ(repos.git(wt, {"diff", "--cached", "--name-only"}), "");
}

// A git command of someone else holds the index (its lock is there): the
// pass leaves the worktree and that lock alone and tries again later.
TEST_F(CheckpointTest, IndexHeldByAnotherGitIsLeftAlone) {
    use_period(5min);
    auto project = repos.init("project");
    repos.write(project / "x.txt", "x\n");
    const auto lock = project / ".git" / "index.lock";
    repos.write(lock, "held");
    const auto before = head_of(repos, project);
    register_worktree("held", project);
    pass();
    EXPECT_EQ(head_of(repos, project), before);
    EXPECT_EQ(checkpoint_events(), 0u);
    EXPECT_EQ(repos.read(lock), "held");
    fs::remove(lock);
    pass();
    EXPECT_NE(head_of(repos, project), before);
    EXPECT_EQ(repos.git(project, {"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_FALSE(fs::exists(project / ".git" / "index.vantorel-checkpoint"));
}

// A run killed while it held the index left the lock, and git refused
// every command there from then on. Only a lock with the program's mark
// whose process has ended is taken back.
TEST_F(CheckpointTest, AnIndexLockAKilledRunLeftStoppedGitForGood) {
    use_period(5min);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    struct Case {
        std::string name;
        std::string lock;
        bool taken_back;
    };
    const std::vector<Case> cases{
        {"ended-run", "vantorel checkpoint " + std::to_string(child) + "\n", true},
        {"running-process", "vantorel checkpoint 1\n", false},
        {"gits-own", "", false},
    };
    for (const auto& c : cases) {
        auto repo = repos.init(c.name);
        repos.write(repo / "x.txt", "x\n");
        const auto lock = repo / ".git" / "index.lock";
        repos.write(lock, c.lock);
        const auto before = head_of(repos, repo);
        register_worktree(c.name, repo);
        pass();
        invoke_ok("checkpoint_unregister_worktree", {{"workstreamId", c.name}});
        EXPECT_EQ(head_of(repos, repo) != before, c.taken_back) << c.name;
        EXPECT_EQ(fs::exists(lock), !c.taken_back) << c.name;
        if (!c.taken_back) {
            EXPECT_EQ(repos.read(lock), c.lock) << c.name;
        }
    }
}

TEST_F(CheckpointTest, MissingFolderAndFailedCommitAreSkippedQuietly) {
    use_period(5min);
    auto project = repos.init("project");
    repos.install_hook(project, "pre-commit", "#!/bin/sh\nexit 1\n");
    repos.write(project / "x.txt", "x\n");
    register_worktree("refused", project);
    register_worktree("missing", repos.root() / "missing");
    pass();
    EXPECT_EQ(checkpoint_events(), 0u);
    EXPECT_TRUE(log.lines().empty());
    // Nothing is left staged that the user did not stage: the next pass
    // tries again from the same index.
    EXPECT_EQ(repos.git(project, {"status", "--porcelain"}), "?? x.txt\n");
    EXPECT_FALSE(fs::exists(project / ".git" / "index.lock"));
    EXPECT_EQ(manager->passes(), 1u);
}

TEST_F(CheckpointTest, EmptyPathNeverCommitsTheApplicationsOwnFolder) {
    use_period(5min);
    auto own = repos.init("own");
    repos.write(own / "dirty.txt", "x\n");
    const auto before = head_of(repos, own);
    const auto previous = fs::current_path();
    fs::current_path(own);
    register_worktree("empty", "");
    pass();
    fs::current_path(previous);
    EXPECT_EQ(head_of(repos, own), before);
    EXPECT_EQ(checkpoint_events(), 0u);
}

class HeartbeatTest : public CheckpointTest {
protected:
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", home.str().c_str(), 1); }
    std::shared_ptr<db::Pool> load() {
        plugins::sql::MigrationLists lists;
        lists[plugins::sql::kMainDatabase] = db::migrations();
        auto dbs = std::make_shared<plugins::sql::DbInstances>(std::move(lists));
        EXPECT_TRUE(client.app().state().manage(dbs));
        auto pool = run_to_end(client.app().executor(), plugins::sql::load_database(*dbs, plugins::sql::kMainDatabase));
        EXPECT_TRUE(pool) << pool.error();
        return pool ? *pool : nullptr;
    }
    TempDir home;
};

TEST_F(HeartbeatTest, OnlyActiveRowsAreStamped) {
    use_period(5min);
    auto pool = load();
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p', 'P', '/p', 1, 1)"));
    for (const char* status : {"active", "paused", "complete"}) {
        ASSERT_TRUE(pool->execute("INSERT INTO workstreams (id, project_id, name, status, last_heartbeat_at, created_at, "
                                  "updated_at) VALUES (?, 'p', 'n', ?, 5, 1, 1)",
                                  {std::string("w-") + status, status}));
    }
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    pass();
    auto rows = pool->select("SELECT id, last_heartbeat_at FROM workstreams ORDER BY id");
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_GE((*rows)[0]["last_heartbeat_at"].get<int64_t>(), before);
    EXPECT_LT((*rows)[0]["last_heartbeat_at"].get<int64_t>(), before + 10000);
    EXPECT_EQ((*rows)[1].dump(), R"({"id":"w-complete","last_heartbeat_at":5})");
    EXPECT_EQ((*rows)[2].dump(), R"({"id":"w-paused","last_heartbeat_at":5})");
}

TEST_F(HeartbeatTest, NoPoolIsNoError) {
    use_period(50ms);
    // No plugin state at all, then the plugin without the database loaded.
    pass();
    ASSERT_TRUE(client.app().state().manage(std::make_shared<plugins::sql::DbInstances>()));
    pass();
    EXPECT_EQ(manager->passes(), 2u);
    invoke_ok("checkpoint_start");
    EXPECT_TRUE(wait_for([&] { return manager->passes() >= 5; }));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CheckpointTest, ShutdownAbortsTheRunningTaskAndForgetsWorktrees) {
    use_period(100ms);
    register_worktree("ws", repos.root() / "missing");
    invoke_ok("checkpoint_start");
    ASSERT_TRUE(wait_for([&] { return manager->passes() >= 2; }));
    manager->shutdown();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[vantorel] shutdown: checkpoint timer aborted"}));
    EXPECT_TRUE((*manager->state().try_lock())->worktrees.empty());
    std::this_thread::sleep_for(150ms);
    const auto passes = manager->passes();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(manager->passes(), passes);

    // No task: nothing logged, the map still cleared.
    log.clear();
    register_worktree("again", repos.root());
    manager->shutdown();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE((*manager->state().try_lock())->worktrees.empty());
}

TEST_F(CheckpointTest, ShutdownLeavesABusyManagerAlone) {
    // A period no pass reaches in this test: only the test holds the lock.
    use_period(std::chrono::hours(1));
    invoke_ok("checkpoint_start");
    {
        auto guard = manager->state().try_lock();
        for (int i = 0; i < 200 && !guard; ++i) {
            std::this_thread::sleep_for(10ms);
            guard = manager->state().try_lock();
        }
        ASSERT_TRUE(guard);
        manager->shutdown();
        EXPECT_TRUE((*guard)->task.has_value());
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(CheckpointCommands, ArgumentsAreReadInOrder) {
    IpcClient client;
    ASSERT_TRUE(client.app().state().manage(CheckpointManager::create()));
    auto r = client.invoke("checkpoint_register_worktree", {{"worktreePath", "/w"}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with("invalid args `workstreamId` for command `checkpoint_register_worktree`"))
        << r.error;
    r = client.invoke("checkpoint_unregister_worktree", {{"workstreamId", 7}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with("invalid args `workstreamId`")) << r.error;
}

}  // namespace
}  // namespace vantorel::testing
