/*
 * Runs exit_cleanup on an app inside the test process and compares the captured log lines with an
 * expected list, so wording, order and missing lines are checked together. A test registers the
 * shared objects, fills, locks or poisons some of them, sends RunEvent::Exit and then looks at the
 * log and at what is left in those objects. The log is reached through g_log, which the fixture
 * points at its own capture for the length of one test. The test for process group zero runs in a
 * child process and sets g_log itself, since a wrong signal would reach the whole group of the
 * caller.
 */
#include "program/exit.hpp"

#include "agents/spawn.hpp"
#include "checkpoint/manager.hpp"
#include "fixtures/ipc_client.hpp"
#include "fixtures/plugin_call.hpp"
#include "fixtures/temp_dir.hpp"
#include "hooks/setup.hpp"
#include "plugins/sql/commands.hpp"
#include "plugins/sql/instances.hpp"
#include "processes/server.hpp"
#include "pty/session.hpp"
#include "program/startup.hpp"
#include "sys/process.hpp"
#include "util/ids.hpp"
#include "fixtures/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace vantorel::program {
namespace {

using shell::RunEvent;

// Every test here captures the lines written while it runs.
testing::LogCapture* g_log = nullptr;
// g_log is used unchecked, so this may be called only between SetUp and TearDown, or after a child
// process has set the pointer itself.
std::vector<std::string> lines() { return g_log->lines(); }

class ExitCleanup : public ::testing::Test {
protected:
    // The capture is a member of the fixture, so each test starts with an empty one; TearDown
    // clears the pointer before that member is destroyed.
    void SetUp() override { g_log = &log_; }
    void TearDown() override { g_log = nullptr; }
    testing::LogCapture log_;

    // The app as start-up leaves it: the six shared objects registered.
    static void register_all(testing::IpcClient& client) {
        // The builder works on the client's own app, so what is registered here is what the tests
        // later fetch with try_get from client.app().state().
        shell::Builder builder;
        builder.app = client.handle();
        register_shared_state(builder);
    }
};

// The two lines with a count of 0 are expected even when there was nothing to drop or clear. The
// lines for the checkpoint timer, the database and the dev servers appear only when there was work
// to do.
const std::string kStart = "[vantorel] shutdown: cleaning up resources...";
const std::string kDropped0 = "[vantorel] shutdown: dropped 0 PTY sessions";
const std::string kCleared0 = "[vantorel] shutdown: cleared 0 agent sessions";
const std::string kHooks = "[vantorel] shutdown: hook temp files cleaned";
const std::string kComplete = "[vantorel] shutdown: complete";

TEST_F(ExitCleanup, DatabaseNotLoadedYetGivesNoDatabaseLine) {
    testing::IpcClient client;
    register_all(client);
    plugins::sql::register_plugin(client.app());  // registered, never loaded
    exit_cleanup(client.app(), RunEvent::Exit);
    EXPECT_EQ(lines(), (std::vector<std::string>{kStart, kDropped0, kCleared0, kHooks, kComplete}));
}

TEST_F(ExitCleanup, LoadedDatabaseAddsTheDowngradeLineBeforeComplete) {
    testing::TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
    testing::IpcClient client;
    register_all(client);
    plugins::sql::register_plugin(client.app());  // as start-up does
    auto dbs = client.app().state().try_get<plugins::sql::DbInstances>();
    // Loading is asynchronous: run_to_end drives it on the app's executor until it has finished,
    // so the database is open before exit_cleanup looks for it.
    auto pool = testing::run_to_end(client.app().executor(),
                                    plugins::sql::load_database(*dbs, plugins::sql::kMainDatabase));
    ASSERT_TRUE(pool) << pool.error();
    // The project row goes in first because the workstreams below name it as their project_id.
    ASSERT_TRUE((*pool)->execute(
        "INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p', 'P', '/p', 1, 1)"));
    // Two active rows and one paused row tell a right count from a wrong one: the expected line
    // says 2, while a count of all workstreams would say 3.
    for (std::string status : {"active", "active", "paused"}) {
        ASSERT_TRUE((*pool)->execute("INSERT INTO workstreams (id, project_id, name, status, created_at, updated_at) "
                                     "VALUES (?, 'p', 'n', ?, 1, 1)",
                                     {util::uuid_v4(), status}));
    }
    exit_cleanup(client.app(), RunEvent::Exit);
    EXPECT_EQ(lines(), (std::vector<std::string>{kStart, kDropped0, kCleared0, kHooks,
                                                 "[vantorel] shutdown: downgraded 2 active workstreams to paused",
                                                 kComplete}));
}

// With no shared objects there are no zero counts either: a missing PTY manager gives no line at
// all, unlike a registered one with no sessions, which gives "dropped 0".
TEST_F(ExitCleanup, UnregisteredStateSkipsEveryStepButFirstAndLast) {
    testing::IpcClient client;  // a bare app: nothing registered
    exit_cleanup(client.app(), RunEvent::Exit);
    EXPECT_EQ(lines(), (std::vector<std::string>{kStart, kComplete}));
}

TEST_F(ExitCleanup, NonExitEventsDoNothing) {
    testing::IpcClient client;
    register_all(client);
    // The entry gives a wrongly run cleanup something to remove. Its survival, with the empty log,
    // shows that neither event started any step.
    auto agents = client.app().state().try_get<agents::spawn::AgentProcesses>();
    (**agents->runs.try_lock())["run-1"] = "session-1";
    for (RunEvent event : {RunEvent::Ready, RunEvent::ExitRequested}) exit_cleanup(client.app(), event);
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ((**agents->runs.try_lock()).size(), 1u);
}

TEST_F(ExitCleanup, RunningCheckpointTaskIsAbortedAndAgentTableCleared) {
    testing::IpcClient client;
    register_all(client);
    // The abort callback of the handle below sets this flag, so the test can see the abort without
    // running a real task.
    bool aborted = false;
    auto checkpoints = client.app().state().try_get<checkpoint::CheckpointManager>();
    {
        // The inner scope releases the guard before exit_cleanup runs. A lock still held at that
        // point would count as busy, which the tests for busy locks bring about on purpose.
        auto guard = checkpoints->state().try_lock();
        (*guard)->task = checkpoint::TaskHandle{[&] { aborted = true; }};
        (*guard)->worktrees["ws-1"] = "/tmp/wt";
    }
    auto agents = client.app().state().try_get<agents::spawn::AgentProcesses>();
    {
        auto guard = agents->runs.try_lock();
        (**guard)["run-1"] = "s1";
        (**guard)["run-2"] = "s2";
    }
    exit_cleanup(client.app(), RunEvent::Exit);
    EXPECT_TRUE(aborted);
    EXPECT_TRUE((*checkpoints->state().try_lock())->worktrees.empty());
    EXPECT_TRUE((**agents->runs.try_lock()).empty());
    // The timer line comes right after the start line, before the PTY and agent steps, and the
    // count of 2 is run-1 and run-2.
    EXPECT_EQ(lines(), (std::vector<std::string>{kStart, "[vantorel] shutdown: checkpoint timer aborted", kDropped0,
                                                 "[vantorel] shutdown: cleared 2 agent sessions", kHooks, kComplete}));
}

TEST_F(ExitCleanup, RealCheckpointTaskIsStoppedSoALaterStartMakesANewOne) {
    testing::IpcClient client;
    register_all(client);
    auto checkpoints = client.app().state().try_get<checkpoint::CheckpointManager>();
    // Registering a worktree puts an entry in the table, so finding the table empty after the exit
    // means that it was cleared.
    ASSERT_TRUE(client.invoke("checkpoint_register_worktree", {{"workstreamId", "ws"}, {"worktreePath", "/nowhere"}}).ok);
    ASSERT_TRUE(client.invoke("checkpoint_start").ok);
    // Both waiting loops share this one deadline: the second has only what the first left of the
    // 10 seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (checkpoints->passes() < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Fixes the starting point at one pass, so the 2 expected at the end is one pass more, made
    // after the second start.
    ASSERT_EQ(checkpoints->passes(), 1u);
    exit_cleanup(client.app(), RunEvent::Exit);
    EXPECT_EQ(lines(), (std::vector<std::string>{kStart, "[vantorel] shutdown: checkpoint timer aborted", kDropped0,
                                                 kCleared0, kHooks, kComplete}));
    EXPECT_TRUE((*checkpoints->state().try_lock())->worktrees.empty());
    // The handle is gone: a start after it runs a first pass of its own.
    ASSERT_TRUE(client.invoke("checkpoint_start").ok);
    while (checkpoints->passes() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(checkpoints->passes(), 2u);
    // The exit ran before the second start, so the task made by that start has to be stopped here.
    checkpoints->shutdown();
}

TEST_F(ExitCleanup, BusyPtyLockSkipsOnlyTheDroppedLine) {
    testing::IpcClient client;
    register_all(client);
    auto ptys = client.app().state().try_get<pty::PtyManager>();
    // The guard lives until the end of the test, on the same thread that calls exit_cleanup. A
    // cleanup that waited for this lock would never return.
    auto held = ptys->sessions.try_lock();  // a command holds it at exit
    // Without the lock in hand the test would prove nothing, so it stops here if try_lock failed.
    ASSERT_TRUE(held);
    exit_cleanup(client.app(), RunEvent::Exit);
    EXPECT_EQ(lines(), (std::vector<std::string>{kStart, kCleared0, kHooks, kComplete}));
}

TEST_F(ExitCleanup, BusyAgentTableSkipsOnlyTheClearedLine) {
    testing::IpcClient client;
    register_all(client);
    auto agents = client.app().state().try_get<agents::spawn::AgentProcesses>();
    auto held = agents->runs.try_lock();
    ASSERT_TRUE(held);
    (**held)["run-1"] = "s1";
    exit_cleanup(client.app(), RunEvent::Exit);
    EXPECT_EQ(lines(), (std::vector<std::string>{kStart, kDropped0, kHooks, kComplete}));
    // The table is read through the guard already held, since another try_lock would find it busy.
    // The one entry is still there: a skipped step leaves its data alone.
    EXPECT_EQ((**held).size(), 1u);
}

// Poisons a mutex by throwing while its guard is alive: the guard is destroyed during unwinding,
// which marks the mutex, and the catch lets the test go on.
template <class T>
void poison(util::PoisonMutex<T>& m) {
    try {
        auto guard = m.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(m.is_poisoned());
}

// These two steps take their lock with a blocking call, so a poisoned lock is their failure case,
// as a busy one is for the PTY and agent tables. The hook line is missing from the expected list.
// The server table is empty and would give no line anyway, so for it the test shows that the exit
// carries on past the broken lock.
TEST_F(ExitCleanup, BrokenBlockingLocksSkipTheirStepsWithoutALine) {
    testing::IpcClient client;
    register_all(client);
    auto servers = client.app().state().try_get<processes::server::DevServerProcesses>();
    auto hooks = client.app().state().try_get<hooks::setup::HookCleanupRegistry>();
    poison(servers->pids);
    poison(hooks->entries);
    exit_cleanup(client.app(), RunEvent::Exit);
    EXPECT_EQ(lines(), (std::vector<std::string>{kStart, kDropped0, kCleared0, kComplete}));
}

TEST_F(ExitCleanup, HookFilesOfEveryEntryAreRemoved) {
    testing::IpcClient client;
    register_all(client);
    // The process id in the name keeps test runs that go on at the same time out of each other's
    // folder.
    auto dir = std::filesystem::temp_directory_path() / ("vantorel-exit-hooks-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The files belong to two different sessions, so both disappear only if the cleanup goes
    // through the whole registry.
    std::vector<std::string> files = {(dir / "a.json").string(), (dir / "b.json").string()};
    for (const auto& f : files) std::ofstream(f) << "{}";
    auto hooks = client.app().state().try_get<hooks::setup::HookCleanupRegistry>();
    {
        auto guard = hooks->entries.lock();
        (**guard)["s1"].files = {files[0]};
        (**guard)["s2"].files = {files[1]};
    }
    exit_cleanup(client.app(), RunEvent::Exit);
    for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
    EXPECT_TRUE((**hooks->entries.lock()).empty());
    auto got = lines();
    // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
    // unsigned number.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], kHooks);
    EXPECT_EQ(got.back(), kComplete);
    std::filesystem::remove_all(dir);
}

sys::Child start_sleeper() {
    sys::SpawnOptions opts;
    opts.program = "sleep";
    opts.args = {"30"};
    opts.out = sys::Stdio::Null;
    opts.err = sys::Stdio::Null;
    // A group of its own keeps a signal sent to that group away from the test process.
    opts.new_process_group = true;
    auto child = sys::spawn(opts);
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
}

TEST_F(ExitCleanup, EveryDevServerGroupGetsSigterm) {
    testing::IpcClient client;
    register_all(client);
    sys::Child a = start_sleeper();
    sys::Child b = start_sleeper();
    auto servers = client.app().state().try_get<processes::server::DevServerProcesses>();
    {
        auto guard = servers->pids.lock();
        (**guard)["proj-a"] = processes::server::ServerEntry{a.pid(), 1, nullptr};
        (**guard)["proj-b"] = processes::server::ServerEntry{b.pid(), 2, nullptr};
    }
    exit_cleanup(client.app(), RunEvent::Exit);
    // Waiting also collects the child, and the signal in its status tells a process ended by
    // SIGTERM from one that exited or was killed in another way.
    for (sys::Child* c : {&a, &b}) {
        auto status = c->wait_for(std::chrono::seconds(10));
        ASSERT_TRUE(status) << "dev server still running";
        EXPECT_EQ(status->signal, SIGTERM);
    }
    EXPECT_TRUE((**servers->pids.lock()).empty());
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           kStart, kDropped0, kCleared0,
                           fmt::format("[vantorel] shutdown: killing dev server pid={} project=proj-a", a.pid()),
                           fmt::format("[vantorel] shutdown: killing dev server pid={} project=proj-b", b.pid()),
                           kHooks, kComplete}));
}

// This is the type the language lets a signal handler write to and normal code read afterwards.
volatile std::sig_atomic_t g_got_sigterm = 0;

// Runs in a child process of its own group, so a regression only hits it.
[[noreturn]] void exit_with_group_zero_recorded() {
    ::setpgid(0, 0);
    // The handler has to be in place before the exit: by default SIGTERM would end this process,
    // and the test would see a death by signal instead of exit code 2.
    std::signal(SIGTERM, [](int) { g_got_sigterm = 1; });
    testing::LogCapture log;
    g_log = &log;
    auto app = std::make_shared<runtime::App>(1);
    // The entry below has pid 0, which kill and killpg take to mean the caller's own process
    // group. Passing it on would signal this very process.
    auto servers = std::make_shared<processes::server::DevServerProcesses>();
    (**servers->pids.lock())["own-group"] = processes::server::ServerEntry{0, 1, nullptr};
    app->state().manage(servers);
    exit_cleanup(*app, RunEvent::Exit);
    bool printed = false;
    for (const auto& l : lines()) printed |= l == "[vantorel] shutdown: killing dev server pid=0 project=own-group";
    ::usleep(200 * 1000);  // a signal would have arrived by now
    // Code 2 means the signal arrived, 3 that the line about pid 0 was not logged, and 0 that the
    // line was logged with no signal sent. _Exit leaves at once, without running destructors or
    // exit handlers.
    std::_Exit(g_got_sigterm ? 2 : (printed ? 0 : 3));
}

TEST_F(ExitCleanup, ProcessGroupZeroIsNeverSignalled) {
    // The threadsafe style starts the test program afresh for the child instead of only forking
    // it, so threads already running in the parent cannot upset it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_group_zero_recorded(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantorel::program
