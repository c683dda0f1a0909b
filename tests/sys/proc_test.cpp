#include "sys/owner_watch.hpp"
#include "sys/ownership.hpp"
#include "sys/process.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vantorel::sys {
namespace {

using testing::TempDir;
using testing::death_test_folder;

SpawnOptions own_group(std::string script) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    o.new_process_group = true;
    return o;
}

std::vector<std::string> record_lines(const std::filesystem::path& dir) {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".tmp") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

TEST(RecordedGroups, RecordGrewWithEveryGroupEverStarted) {
    TempDir dir;
    ASSERT_TRUE(record_groups_in(dir.path()));
    auto keeper = spawn(own_group("exec sleep 30"));
    ASSERT_TRUE(keeper);
    const pid_t kept = keeper->pid();
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(run(own_group("exit 0")));

    const auto lines = record_lines(dir.path());
    // The short-lived groups are dropped as the record grows; the live one stays.
    EXPECT_LT(lines.size(), 140u);
    bool found = false;
    for (const auto& l : lines) found = found || l.rfind(std::to_string(kept) + " ", 0) == 0;
    EXPECT_TRUE(found) << "the running group is no longer recorded";

    keeper->signal_group(SIGKILL);
    (void)keeper->wait();
    forget_recorded_groups();
    EXPECT_TRUE(record_lines(dir.path()).empty());
}

pid_t read_pid(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Until a started shell has written its pid to `file` (at most 5 s).
void wait_for_pid_file(const std::filesystem::path& file) {
    for (int i = 0; i < 500 && read_pid(file) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool alive(pid_t pid) {
    auto p = proc_info(pid);
    return p && p->state != 'Z';
}

// A run that crashes (no exit clean-up) with two processes that left both
// their group and their session: one adopted by the run after its parent
// ended, one whose parent still runs in a group the run started.
[[noreturn]] void crash_with_detached_grandchildren(const std::filesystem::path& dir) {
    using namespace std::chrono_literals;
    if (!become_child_subreaper() || !record_groups_in(dir / "groups")) std::_Exit(10);
    const auto adopted = dir / "adopted", parented = dir / "parented";
    auto a = run(own_group("setsid sh -c 'echo $$ > " + adopted.string() + "; exec sleep 1000' & exit 0"));
    auto b = spawn(own_group("setsid sh -c 'echo $$ > " + parented.string() + "; exec sleep 1000' & wait"));
    if (!a || !b) std::_Exit(11);
    for (int i = 0; i < 500 && (read_pid(adopted) == 0 || read_pid(parented) == 0); ++i) std::this_thread::sleep_for(10ms);
    const std::string orphan = std::to_string(read_pid(adopted)) + " ";
    // The sweep notes the adopted orphan's group within about a second.
    for (int i = 0; i < 400; ++i) {
        for (const auto& l : record_lines(dir / "groups"))
            if (l.rfind(orphan, 0) == 0) std::_Exit(0);
        std::this_thread::sleep_for(10ms);
    }
    std::_Exit(12);
}

TEST(RecordedGroups, DetachedGrandchildrenOfACrashedRunSurvivedTheNextStart) {
    using namespace std::chrono_literals;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir = death_test_folder("VANTOREL_TEST_CRASH_DIR");
    EXPECT_EXIT(crash_with_detached_grandchildren(dir), ::testing::ExitedWithCode(0), "");

    const pid_t adopted = read_pid(dir / "adopted"), parented = read_pid(dir / "parented");
    ASSERT_GT(adopted, 0);
    ASSERT_GT(parented, 0);
    ASSERT_TRUE(alive(adopted) && alive(parented));
    EXPECT_GE(end_groups_of_earlier_runs(dir / "groups", 500ms), 2u);
    for (int i = 0; i < 200 && (alive(adopted) || alive(parented)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(adopted)) << "the adopted orphan survived";
    EXPECT_FALSE(alive(parented)) << "the grandchild in a session of its own survived";
    for (pid_t pid : {adopted, parented})
        if (alive(pid)) ::kill(pid, SIGKILL);
}

// While a run of ours lives (an agent, then a dev server), a daemon an ended
// run left (with a child of its own) lives on: a later session may share it.
// Once none does, it ends within seconds, not at the program's exit; what a
// user's terminal left stays.
[[noreturn]] void daemon_left_until_exit(const std::filesystem::path& dir) {
    using namespace std::chrono_literals;
    if (!become_child_subreaper()) std::_Exit(10);
    std::vector<pid_t> started;
    // What it started ends with it, whatever it found.
    const auto ended = [&](int code) {
        for (pid_t pid : started)
            if (alive(pid)) ::kill(pid, SIGKILL);
        return code;
    };
    const auto left_by = [&](const std::string& name, Owner owner) {
        const auto file = dir / name;
        SpawnOptions o = own_group("setsid sh -c 'echo $$ > " + file.string() + "; sleep 1000 & echo $! > " +
                                   file.string() + ".child; wait' & exit 0");
        o.owner = owner;
        if (!run(o)) std::_Exit(ended(11));
        for (int i = 0; i < 500 && (read_pid(file) == 0 || read_pid(file.string() + ".child") == 0); ++i)
            std::this_thread::sleep_for(10ms);
        const std::pair left{read_pid(file), read_pid(file.string() + ".child")};
        started.insert(started.end(), {left.first, left.second});
        if (left.first <= 0 || left.second <= 0) std::_Exit(ended(12));
        return left;
    };
    const auto gone_within = [](std::pair<pid_t, pid_t> p, std::chrono::milliseconds limit) {
        for (auto end = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < end && (alive(p.first) || alive(p.second));)
            std::this_thread::sleep_for(50ms);
        return !alive(p.first) && !alive(p.second);
    };
    const auto users = left_by("users", Owner::UserTerminal);
    for (Owner keeper_owner : {Owner::Program, Owner::Server}) {
        SpawnOptions k = own_group("exec sleep 1000");
        k.owner = keeper_owner;
        auto keeper = spawn(k);
        if (!keeper) std::_Exit(ended(13));
        started.push_back(keeper->pid());
        const auto daemon = left_by(keeper_owner == Owner::Program ? "agent" : "server", Owner::Program);
        // Sweeps every second; SIGKILL comes kOrphanGrace after SIGHUP.
        const bool agent = keeper_owner == Owner::Program;
        if (gone_within(daemon, detail::kOrphanGrace + 1500ms)) std::_Exit(ended(agent ? 2 : 3));
        keeper->signal_group(SIGKILL);
        (void)keeper->wait();
        if (!gone_within(daemon, detail::kOrphanGrace + 8s)) std::_Exit(ended(agent ? 4 : 5));
    }
    std::_Exit(ended(alive(users.first) && alive(users.second) ? 0 : 6));
}

TEST(OrphansOfEndedRuns, ADaemonAnEndedAgentLeftLivedUntilTheProgramEnded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir = death_test_folder("VANTOREL_TEST_ORPHANS_DIR");
    EXPECT_EXIT(daemon_left_until_exit(dir), ::testing::ExitedWithCode(0), "");
}


// A run killed by SIGKILL: a server-like group in a session of its own whose
// shell left a background job, and a group started just before the kill
// (too late for the watcher's last look, so only in the run's record).
[[noreturn]] void killed_with_running_groups(const std::filesystem::path& dir) {
    using namespace std::chrono_literals;
    if (!watch_for_owner_end(dir / "groups")) std::_Exit(10);
    if (!become_child_subreaper() || !record_groups_in(dir / "groups")) std::_Exit(11);
    const auto server = dir / "server", late = dir / "late";
    SpawnOptions o = own_group("sleep 1000 & echo $! > " + server.string() + ".job; echo $$ > " + server.string() +
                               "; exec sleep 1001");
    o.new_process_group = false;
    o.new_session = true;
    o.out = Stdio::Pipe;
    auto a = spawn(o);
    if (!a) std::_Exit(12);
    wait_for_pid_file(server);
    std::this_thread::sleep_for(1500ms);  // the watcher has looked at least once
    auto b = spawn(own_group("echo $$ > " + late.string() + "; exec sleep 1002"));
    if (!b) std::_Exit(13);
    wait_for_pid_file(late);
    ::kill(::getpid(), SIGKILL);
    std::_Exit(14);
}

TEST(OwnerWatch, ProcessesOfAKilledRunKeptRunningUntilTheNextStart) {
    using namespace std::chrono_literals;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir = death_test_folder("VANTOREL_TEST_KILLED_DIR");
    EXPECT_EXIT(killed_with_running_groups(dir), ::testing::KilledBySignal(SIGKILL), "");

    std::vector<pid_t> pids{read_pid(dir / "server"), read_pid(dir / "server.job"), read_pid(dir / "late")};
    for (pid_t pid : pids) ASSERT_GT(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    const auto any_alive = [&] { return std::any_of(pids.begin(), pids.end(), alive); };
    const auto done = [&] { return !any_alive() && record_lines(dir / "groups").empty(); };
    while (!done() && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(20ms);
    for (pid_t pid : pids) EXPECT_FALSE(alive(pid)) << pid << " outlived its killed owner";
    for (pid_t pid : pids)
        if (alive(pid)) ::kill(pid, SIGKILL);
    // The watcher also did the next start's work: the record is gone.
    EXPECT_TRUE(record_lines(dir / "groups").empty());
}

}  // namespace
}  // namespace vantorel::sys

namespace vantorel::sys {
namespace {

using namespace std::chrono_literals;

std::string slurp_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t record_files(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) n += entry.path().extension() != ".tmp";
    return n;
}

// The name of a run that has ended: a child of ours, started and reaped.
std::string gone_run() {
    auto c = spawn(own_group("exit 0"));
    if (!c) return "1.1";
    const pid_t pid = c->pid();
    const auto p = proc_info(pid);
    (void)c->wait();
    return std::to_string(pid) + "." + std::to_string(p ? p->start_time : 1);
}

// A record of a run that is gone, written as `text`; answers its file.
std::filesystem::path crafted_record(const std::filesystem::path& dir, const std::string& run, const std::string& text) {
    std::ofstream(dir / run) << text;
    return dir / run;
}

TEST(EarlierRuns, AStaleRecordEndedAnUnrelatedProcess) {
    TempDir dir;
    // An unrelated process in a group whose leader is gone, as after a
    // power loss when the next boot reuses the recorded ids.
    auto leader = spawn(own_group("sleep 1000 & echo $! > " + dir.str() + "/pid; exit 0"));
    ASSERT_TRUE(leader);
    const pid_t pgid = leader->pid();
    const auto leader_start = proc_info(pgid)->start_time;
    (void)leader->wait();
    wait_for_pid_file(dir.path() / "pid");
    const pid_t victim = read_pid(dir.path() / "pid");
    ASSERT_GT(victim, 0);
    const auto victim_start = proc_info(victim)->start_time;
    const std::filesystem::path records = dir.path() / "records";
    std::filesystem::create_directories(records);
    struct Case {
        const char* what;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a record of another boot naming the process exactly",
         "boot 00000000-0000-0000-0000-000000000000\n" + std::to_string(victim) + " " + std::to_string(victim_start) +
             " owned\n"},
        {"a record of no boot at all", std::to_string(victim) + " " + std::to_string(victim_start) + "\n"},
        {"a record of this boot naming the group, whose recorded leader is gone",
         "boot " + boot_id() + "\n" + std::to_string(pgid) + " " + std::to_string(leader_start) + " owned\n"},
    };
    for (const auto& c : cases) {
        const auto file = crafted_record(records, gone_run(), c.text);
        EXPECT_EQ(end_groups_of_earlier_runs(records, 100ms), 0u) << c.what;
        EXPECT_TRUE(alive(victim)) << c.what;
        EXPECT_FALSE(std::filesystem::exists(file)) << c.what << ": the record stays";
    }
    ::kill(victim, SIGKILL);
}

TEST(EarlierRuns, AFifoNamedLikeARecordHeldTheStartForEver) {
    TempDir dir;
    const std::filesystem::path records = dir.path() / "records";
    std::filesystem::create_directories(records);
    const auto fifo = dir.make_fifo(std::filesystem::path("records") / gone_run());
    auto done = std::async(std::launch::async, [&] { return end_groups_of_earlier_runs(records, 100ms); });
    if (done.wait_for(30s) != std::future_status::ready) {
        // Let the stuck reader go before failing, so the test itself ends.
        std::ofstream(fifo) << "";
        FAIL() << "reading the records waited on a FIFO";
    }
    EXPECT_EQ(done.get(), 0u);
    EXPECT_FALSE(std::filesystem::exists(fifo));
}

TEST(EarlierRuns, AProcessThatLeftEveryRecordedGroupIsFoundByItsMarker) {
    TempDir dir;
    const std::string run = gone_run();
    // Re-parented to init by now, in a session of its own: only its
    // environment still says whose it is.
    auto orphan = spawn(own_group("setsid env " + std::string(kRunVariable) + "=" + run +
                                  " sh -c 'echo $$ > " + dir.str() + "/pid; exec sleep 1000' & exit 0"));
    ASSERT_TRUE(orphan);
    (void)orphan->wait();
    wait_for_pid_file(dir.path() / "pid");
    const pid_t pid = read_pid(dir.path() / "pid");
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 500 && run_marker_of(pid) != run; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(run_marker_of(pid), run);
    const std::filesystem::path records = dir.path() / "records";
    std::filesystem::create_directories(records);
    crafted_record(records, run, "boot " + boot_id() + "\n");
    EXPECT_EQ(end_groups_of_earlier_runs(records, 500ms), 1u);
    for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(pid));
    if (alive(pid)) ::kill(pid, SIGKILL);
}

// A run that starts a group of its own which starts a new session every
// fifth of a second, then is killed with its whole process group (the
// watcher included, were it still in it).
[[noreturn]] void killed_with_its_group_while_detaching(const std::filesystem::path& dir) {
    if (::setpgid(0, 0) != 0) std::_Exit(9);
    if (!watch_for_owner_end(dir / "groups")) std::_Exit(10);
    if (!become_child_subreaper() || !record_groups_in(dir / "groups")) std::_Exit(11);
    SpawnOptions o = own_group("while :; do setsid -f sh -c 'echo $$ >> " + (dir / "pids").string() +
                               "; exec sleep 1000'; sleep 0.2; done");
    o.new_process_group = false;
    o.new_session = true;
    auto loop = spawn(o);
    if (!loop) std::_Exit(12);
    std::this_thread::sleep_for(1500ms);
    ::kill(-::getpgrp(), SIGKILL);
    std::_Exit(13);
}

std::vector<pid_t> all_pids_in(const std::filesystem::path& file) {
    std::vector<pid_t> out;
    std::ifstream in(file);
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
}

TEST(OwnerWatch, SessionsStartedEveryFifthOfASecondOutlivedAKillOfTheGroup) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir = death_test_folder("VANTOREL_TEST_DETACHING_DIR");
    EXPECT_EXIT(killed_with_its_group_while_detaching(dir), ::testing::KilledBySignal(SIGKILL), "");
    const auto start = std::chrono::steady_clock::now();
    const auto any_alive = [&] {
        const auto pids = all_pids_in(dir / "pids");
        return std::any_of(pids.begin(), pids.end(), alive);
    };
    while ((any_alive() || record_files(dir / "groups") != 0) && std::chrono::steady_clock::now() - start < 10s)
        std::this_thread::sleep_for(50ms);
    // Once the watcher is done, nothing new comes either.
    std::this_thread::sleep_for(500ms);
    const auto pids = all_pids_in(dir / "pids");
    EXPECT_GE(pids.size(), 3u);
    for (pid_t pid : pids) {
        EXPECT_FALSE(alive(pid)) << pid << " outlived the kill of its run";
        if (alive(pid)) ::kill(pid, SIGKILL);
    }
}

// What a run leaves when it ends, cleanly or killed: what it handed to the
// user and a job that left a user's terminal session live on; what it owns
// ends, a dev server after its grace.
struct Left {
    const char* what;
    std::string file;  // where the process writes its pid
    bool lives;
};

const std::vector<Left>& left_cases() {
    static const std::vector<Left> cases = {
        {"a program handed to the user", "handed", true},
        {"a job that left a user's terminal session", "detached", true},
        {"a nohup job in a user's terminal session", "nohup", true},
        {"a job in a user's terminal session", "job", false},
        {"a detached child of an agent run", "agent-child", false},
        {"a dev server", "server", false},
    };
    return cases;
}

pid_t start_left(const std::filesystem::path& dir) {
    const auto at = [&](const char* name) { return (dir / name).string(); };
    const std::string writes = "echo $$ > ";
    SpawnOptions handed = own_group(writes + at("handed") + "; exec sleep 1000");
    if (!hand_off(handed)) return -1;
    SpawnOptions terminal = own_group("setsid sh -c '" + writes + at("detached") + "; exec sleep 1000' & "
                                      "sh -c 'trap \"\" HUP; " + writes + at("nohup") + "; exec sleep 1000' & "
                                      "sh -c '" + writes + at("job") + "; exec sleep 1000' & wait");
    terminal.new_process_group = false;
    terminal.new_session = true;
    terminal.owner = Owner::UserTerminal;
    SpawnOptions agent = own_group("setsid sh -c '" + writes + at("agent-child") + "; exec sleep 1000' & wait");
    agent.new_process_group = false;
    agent.new_session = true;
    SpawnOptions server = own_group("trap 'sleep 1; echo stopped > " + at("server.stopped") + "; exit 0' TERM; " +
                                    writes + at("server") + "; while :; do sleep 0.1; done");
    server.new_process_group = false;
    server.new_session = true;
    server.owner = Owner::Server;
    // Nothing reads their output once they are handed on: a write would end them.
    for (SpawnOptions* o : {&terminal, &agent, &server}) o->out = o->err = Stdio::Null;
    auto t = spawn(terminal);
    auto a = spawn(agent);
    auto s = spawn(server);
    if (!t || !a || !s) return -1;
    for (const auto& c : left_cases()) wait_for_pid_file(dir / c.file);
    for (const auto& c : left_cases())
        if (read_pid(dir / c.file) == 0) return -1;
    // Started by the watcher: nowhere in our tree.
    for (const auto& d : descendants_of(::getpid(), all_processes()))
        if (d.pid == read_pid(dir / "handed")) return -2;
    std::this_thread::sleep_for(1200ms);  // the watcher has looked at least once
    const pid_t pgid = s->pid();
    t->hand_to_reaper();
    a->hand_to_reaper();
    s->hand_to_reaper();
    return pgid;
}

[[noreturn]] void end_a_run_with_everything_left(const std::filesystem::path& dir, bool clean) {
    if (!watch_for_owner_end(dir / "groups")) std::_Exit(10);
    if (!become_child_subreaper() || !record_groups_in(dir / "groups")) std::_Exit(11);
    const pid_t server = start_left(dir);
    if (server <= 0) std::_Exit(server == -2 ? 13 : 12);
    if (!clean) ::kill(::getpid(), SIGKILL);
    // As exit clean-up does: the server gets SIGTERM, the rest is swept.
    ::kill(-server, SIGTERM);
    note_server_stopping(server);
    (void)end_descendants(300ms);
    leave_servers_to_watcher();
    std::_Exit(0);
}

void check_left(const std::filesystem::path& dir, const char* how) {
    const auto start = std::chrono::steady_clock::now();
    while (record_files(dir / "groups") != 0 && std::chrono::steady_clock::now() - start < 15s)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(record_files(dir / "groups"), 0u) << how << ": the watcher did not finish";
    for (const auto& c : left_cases()) {
        const pid_t pid = read_pid(dir / c.file);
        EXPECT_EQ(alive(pid), c.lives) << how << ": " << c.what;
        if (alive(pid)) ::kill(pid, SIGKILL);
    }
    EXPECT_EQ(slurp_file(dir / "server.stopped"), "stopped\n") << how << ": the server had no grace";
}

TEST(OwnerWatch, ExitEndedWhatWasHandedToTheUserAndCutShortAServersStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto clean = death_test_folder("VANTOREL_TEST_LEFT_CLEAN_DIR");
    EXPECT_EXIT(end_a_run_with_everything_left(clean, true), ::testing::ExitedWithCode(0), "");
    check_left(clean, "clean exit");
    const auto killed = death_test_folder("VANTOREL_TEST_LEFT_KILLED_DIR");
    EXPECT_EXIT(end_a_run_with_everything_left(killed, false), ::testing::KilledBySignal(SIGKILL), "");
    check_left(killed, "SIGKILL");
}

TEST(HandOff, AProgramHandedToTheUserLeadsASessionMarkedAsTheUsers) {
    TempDir dir;
    const auto file = dir.path() / "pid";
    ASSERT_TRUE(hand_off(own_group("echo $$ > " + file.string() + "; exec sleep 1000")));
    wait_for_pid_file(file);
    const pid_t pid = read_pid(file);
    ASSERT_GT(pid, 0);
    auto p = proc_info(pid);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->session, pid) << "not in a session of its own";
    // Read once its exec is through: meanwhile the environment is not there to read.
    for (int i = 0; i < 500 && run_marker_of(pid) != run_marker() + ":user"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(run_marker_of(pid), run_marker() + ":user");
    ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace vantorel::sys

namespace vantorel::sys {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRestartedDir = "VANTOREL_TEST_RESTARTED_DIR";

// The run after a restart, in the same process (this test program exec'd
// again): a marked child half a second in, which must still be there at
// six, while the run before it is still being finished by its watch.
[[noreturn]] void run_after_restart(const std::filesystem::path& dir) {
    const auto begun = std::chrono::steady_clock::now();
    if (!watch_for_owner_end(dir / "groups")) std::_Exit(30);
    if (!become_child_subreaper() || !record_groups_in(dir / "groups")) std::_Exit(31);
    std::this_thread::sleep_until(begun + 500ms);
    auto child = spawn(own_group("echo $$ > " + (dir / "child").string() + "; exec sleep 1000"));
    if (!child) std::_Exit(32);
    wait_for_pid_file(dir / "child");
    std::this_thread::sleep_until(begun + 6s);
    const bool lived = !child->try_wait();
    child->signal_group(SIGKILL);
    (void)child->wait();
    forget_recorded_groups();
    std::_Exit(lived ? 0 : 33);
}

// Before main: the restarted run is not a test of its own.
[[maybe_unused]] const bool restarted = [] {
    if (const char* dir = ::getenv(kRestartedDir)) {
        ::unsetenv(kRestartedDir);
        run_after_restart(dir);
    }
    return false;
}();

// A run with a dev server whose TERM handler takes 3 s restarts as the
// window's restart does: the clean-up, then an exec in place.
[[noreturn]] void restart_while_a_server_stops(const std::filesystem::path& dir) {
    if (!watch_for_owner_end(dir / "groups")) std::_Exit(10);
    if (!become_child_subreaper() || !record_groups_in(dir / "groups")) std::_Exit(11);
    SpawnOptions server = own_group("trap 'sleep 3; exit 0' TERM; echo $$ > " + (dir / "server").string() +
                                    "; while :; do sleep 0.1; done");
    server.new_process_group = false;
    server.new_session = true;
    server.owner = Owner::Server;
    server.out = server.err = Stdio::Null;
    auto s = spawn(server);
    if (!s) std::_Exit(12);
    wait_for_pid_file(dir / "server");
    ::kill(-s->pid(), SIGTERM);
    note_server_stopping(s->pid());
    s->hand_to_reaper();
    (void)end_descendants(300ms);
    leave_servers_to_watcher();
    ::setenv(kRestartedDir, dir.c_str(), 1);
    char* argv[] = {const_cast<char*>("tests_sys"), nullptr};
    ::execv("/proc/self/exe", argv);
    std::_Exit(13);
}

TEST(OwnerWatch, RestartReusedTheRunsMarker) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir = death_test_folder("VANTOREL_TEST_RESTART_DIR");
    EXPECT_EXIT(restart_while_a_server_stops(dir), ::testing::ExitedWithCode(0), "")
        << "the new run's marked child was ended at the old run's end";
    const pid_t server = read_pid(dir / "server");
    for (int i = 0; i < 500 && alive(server); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(server));
    if (server > 0 && alive(server)) ::kill(server, SIGKILL);
}

}  // namespace
}  // namespace vantorel::sys

namespace vantorel::sys {
namespace {

using namespace std::chrono_literals;

// Dev servers whose output only we read: one that prints while it stops,
// one whose stopping is quiet, one that ignores SIGTERM and prints on.
struct StoppingServer {
    const char* what;
    const char* name;
    std::string handler;  // its TERM trap
};

const std::vector<StoppingServer>& stopping_servers() {
    static const std::vector<StoppingServer> servers = {
        {"a server that prints while it stops", "prints",
         "for i in 1 2 3 4 5 6 7 8; do echo Stopping $i; echo Stopping $i >&2; sleep 0.2; done; echo done > MARK; exit 0"},
        {"a server that stops quietly", "quiet",
         "for i in 1 2 3 4 5 6 7 8; do echo Stopping $i > /dev/null; sleep 0.2; done; echo done > MARK; exit 0"},
        {"a server that ignores SIGTERM", "deaf", ""},
    };
    return servers;
}

[[noreturn]] void end_with_stopping_servers(const std::filesystem::path& dir, bool clean) {
    if (!watch_for_owner_end(dir / "groups")) std::_Exit(10);
    if (!become_child_subreaper() || !record_groups_in(dir / "groups")) std::_Exit(11);
    std::vector<Child> servers;
    for (const auto& s : stopping_servers()) {
        std::string handler = s.handler;
        if (auto at = handler.find("MARK"); at != std::string::npos)
            handler.replace(at, 4, (dir / (std::string(s.name) + ".stopped")).string());
        SpawnOptions o = own_group("trap '" + handler + "' TERM; echo $$ > " + (dir / s.name).string() +
                                   "; while :; do echo running; sleep 0.1; done");
        o.new_process_group = false;
        o.new_session = true;
        o.owner = Owner::Server;
        auto c = spawn(o);
        if (!c) std::_Exit(12);
        wait_for_pid_file(dir / s.name);
        servers.push_back(std::move(*c));
    }
    std::this_thread::sleep_for(300ms);
    for (auto& s : servers) {
        if (clean) {
            // As exit clean-up does: SIGTERM, and the grace left to the watch.
            ::kill(-s.pid(), SIGTERM);
            note_server_stopping(s.pid());
        }
        s.hand_to_reaper();
    }
    if (!clean) ::kill(::getpid(), SIGKILL);
    std::this_thread::sleep_for(100ms);  // the first line is written while we still read
    (void)end_descendants(300ms);
    leave_servers_to_watcher();
    std::_Exit(0);
}

void check_stopped(const std::filesystem::path& dir, const char* how) {
    const auto start = std::chrono::steady_clock::now();
    const auto any_alive = [&] {
        return std::any_of(stopping_servers().begin(), stopping_servers().end(),
                           [&](const StoppingServer& s) { return alive(read_pid(dir / s.name)); });
    };
    while ((any_alive() || record_files(dir / "groups") != 0) && std::chrono::steady_clock::now() - start < 20s)
        std::this_thread::sleep_for(50ms);
    for (const auto& s : stopping_servers()) {
        const pid_t pid = read_pid(dir / s.name);
        EXPECT_FALSE(alive(pid)) << how << ": " << s.what << " outlived its grace";
        if (pid > 0 && alive(pid)) ::kill(pid, SIGKILL);
        if (!s.handler.empty()) {
            EXPECT_EQ(slurp_file(dir / (std::string(s.name) + ".stopped")), "done\n")
                << how << ": " << s.what << " did not finish its stop";
        }
    }
}

TEST(OwnerWatch, DevServersDiedInTheMiddleOfTheirStopOnceTheProgramHadGone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto clean = death_test_folder("VANTOREL_TEST_STOP_CLEAN_DIR");
    EXPECT_EXIT(end_with_stopping_servers(clean, true), ::testing::ExitedWithCode(0), "");
    check_stopped(clean, "after SIGTERM at a clean exit");
    const auto killed = death_test_folder("VANTOREL_TEST_STOP_KILLED_DIR");
    EXPECT_EXIT(end_with_stopping_servers(killed, false), ::testing::KilledBySignal(SIGKILL), "");
    check_stopped(killed, "after SIGKILL of the program");
}

}  // namespace
}  // namespace vantorel::sys

namespace vantorel::sys {
namespace {

using namespace std::chrono_literals;

// The watch is killed first (as `pkill -9` by name does), then the run:
// a new watch must have taken over.
[[noreturn]] void kill_the_watch_then_the_run(const std::filesystem::path& dir) {
    auto watch = watch_for_owner_end(dir / "groups");
    if (!watch) std::_Exit(10);
    if (!become_child_subreaper() || !record_groups_in(dir / "groups")) std::_Exit(11);
    std::vector<Child> runs;
    for (const char* name : {"server", "deaf"}) {
        SpawnOptions o = own_group(std::string(name == std::string("deaf") ? "trap '' TERM; " : "") + "echo $$ > " +
                                   (dir / name).string() + "; while :; do sleep 0.1; done");
        o.new_process_group = false;
        o.new_session = true;
        o.owner = Owner::Server;
        o.out = o.err = Stdio::Null;
        auto c = spawn(o);
        if (!c) std::_Exit(12);
        runs.push_back(std::move(*c));
    }
    SpawnOptions agent = own_group("setsid sh -c 'echo $$ > " + (dir / "agent").string() + "; exec sleep 1000' & wait");
    agent.new_process_group = false;
    agent.new_session = true;
    agent.out = agent.err = Stdio::Null;
    auto a = spawn(agent);
    if (!a) std::_Exit(13);
    for (const char* name : {"server", "deaf", "agent"}) wait_for_pid_file(dir / name);
    ::kill(*watch, SIGKILL);
    for (int i = 0; i < 1000 && (detail::watch_pid() == 0 || detail::watch_pid() == *watch); ++i)
        std::this_thread::sleep_for(10ms);
    if (detail::watch_pid() == 0 || detail::watch_pid() == *watch) std::_Exit(14);
    std::this_thread::sleep_for(1200ms);  // the new watch has looked at least once
    ::kill(::getpid(), SIGKILL);
    std::_Exit(15);
}

TEST(OwnerWatch, AWatchThatDiedWasNotNoticed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir = death_test_folder("VANTOREL_TEST_WATCH_KILLED_DIR");
    EXPECT_EXIT(kill_the_watch_then_the_run(dir), ::testing::KilledBySignal(SIGKILL), "");
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::pair<const char*, pid_t>> left = {{"a dev server", read_pid(dir / "server")},
                                                             {"a dev server ignoring SIGTERM", read_pid(dir / "deaf")},
                                                             {"an agent's detached child", read_pid(dir / "agent")}};
    const auto any_alive = [&] { return std::any_of(left.begin(), left.end(), [](const auto& l) { return alive(l.second); }); };
    while (any_alive() && std::chrono::steady_clock::now() - start < 20s) std::this_thread::sleep_for(50ms);
    for (const auto& [what, pid] : left) {
        ASSERT_GT(pid, 0) << what;
        EXPECT_FALSE(alive(pid)) << what << " outlived the run and its first watch";
        if (alive(pid)) ::kill(pid, SIGKILL);
    }
}

// A stopped watch answers nothing: a hand-off gives up on it, starts the
// program itself, and the watch is used again once it goes on.
[[noreturn]] void hand_off_to_a_stopped_watch(const std::filesystem::path& dir) {
    auto watch = watch_for_owner_end(dir / "groups");
    if (!watch) std::_Exit(10);
    if (!become_child_subreaper() || !record_groups_in(dir / "groups")) std::_Exit(11);
    ::kill(*watch, SIGSTOP);
    const auto begun = std::chrono::steady_clock::now();
    const bool handed = static_cast<bool>(hand_off(own_group("echo $$ > " + (dir / "direct").string() + "; exec sleep 1000")));
    const auto took = std::chrono::steady_clock::now() - begun;
    ::kill(*watch, SIGCONT);
    if (!handed) std::_Exit(12);
    if (took > 10s) std::_Exit(13);
    wait_for_pid_file(dir / "direct");
    const auto direct = proc_info(read_pid(dir / "direct"));
    if (!direct || direct->session != direct->pid) std::_Exit(14);
    if (!hand_off(own_group("echo $$ > " + (dir / "watched").string() + "; exec sleep 1000"))) std::_Exit(15);
    wait_for_pid_file(dir / "watched");
    for (const auto& d : descendants_of(::getpid(), all_processes()))
        if (d.pid == read_pid(dir / "watched")) std::_Exit(16);  // not started by the watch
    forget_recorded_groups();
    std::_Exit(0);
}

TEST(HandOff, AHandOffToAStoppedWatchWaitedForEver) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir = death_test_folder("VANTOREL_TEST_STOPPED_WATCH_DIR");
    EXPECT_EXIT(hand_off_to_a_stopped_watch(dir), ::testing::ExitedWithCode(0), "");
    for (const char* name : {"direct", "watched"}) {
        const pid_t pid = read_pid(dir / name);
        EXPECT_GT(pid, 0) << name;
        if (pid > 0 && alive(pid)) ::kill(pid, SIGKILL);
    }
}

// A watch that is busy, not stopped: frozen by the cgroup freezer, which
// shows it sleeping, so the program still sends it the hand-off.
[[noreturn]] void hand_off_to_a_late_watch(const std::filesystem::path& dir, const std::filesystem::path& freezer) {
    auto watch = watch_for_owner_end(dir / "groups");
    if (!watch) std::_Exit(10);
    if (!become_child_subreaper() || !record_groups_in(dir / "groups")) std::_Exit(11);
    const auto write = [&](const char* file, const std::string& text) {
        std::ofstream out(freezer / file);
        out << text;
        out.flush();
        return static_cast<bool>(out);
    };
    if (!write("tasks", std::to_string(*watch)) || !write("freezer.state", "FROZEN")) std::_Exit(17);
    const auto starts = dir / "starts";
    const bool handed = static_cast<bool>(hand_off(own_group("echo $$ >> " + starts.string() + "; exec sleep 1000")));
    // It answers well after the program gave up and started it itself.
    if (!write("freezer.state", "THAWED")) std::_Exit(18);
    if (!handed) std::_Exit(12);
    wait_for_pid_file(starts);
    // Time for the thawed watch to read the request and answer it.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    forget_recorded_groups();
    std::_Exit(0);
}

TEST(HandOff, ALateAnswerFromTheWatchStartedTheProgramTwice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir = death_test_folder("VANTOREL_TEST_LATE_WATCH_DIR");
    // Named after the folder, which the death test's second run shares.
    const auto freezer = std::filesystem::path("/sys/fs/cgroup/freezer") / ("vantorel-test-" + dir.filename().string());
    std::error_code ec;
    if (!std::filesystem::is_directory(freezer) && !std::filesystem::create_directory(freezer, ec))
        GTEST_SKIP() << "no cgroup freezer here: " << ec.message();
    EXPECT_EXIT(hand_off_to_a_late_watch(dir, freezer), ::testing::ExitedWithCode(0), "");
    std::ifstream in(dir / "starts");
    std::vector<pid_t> started;
    for (std::string line; std::getline(in, line);) started.push_back(std::stoi(line));
    EXPECT_EQ(started.size(), 1u);
    for (const pid_t pid : started)
        if (pid > 0 && alive(pid)) ::kill(pid, SIGKILL);
    {
        std::ofstream thaw(freezer / "freezer.state");
        thaw << "THAWED";
    }
    for (int i = 0; i < 50 && ::rmdir(freezer.c_str()) != 0; ++i) std::this_thread::sleep_for(100ms);
}

// The voluntary context switches of a process: each wake-up from a sleep
// counts one.
long wake_ups_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

// Whether, within `limit`, a window of three seconds passes in which the
// reaper made no sweep and the watch never woke.
bool both_slept(pid_t watch, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        const std::size_t sweeps = detail::orphan_sweeps();
        const long woke = wake_ups_of(watch);
        std::this_thread::sleep_for(3s);
        if (detail::orphan_sweeps() == sweeps && wake_ups_of(watch) == woke) return true;
    }
    return false;
}

// An idle run, whose only children would be the web views' helpers, kept
// its reaper thread and its watch busy once a second each; a child it
// starts has them look again while it runs.
[[noreturn]] void idle_then_a_child_then_idle(const std::filesystem::path& dir) {
    auto watch = watch_for_owner_end(dir / "groups");
    if (!watch) std::_Exit(10);
    if (!become_child_subreaper() || !record_groups_in(dir / "groups")) std::_Exit(11);
    if (!both_slept(*watch, 30s)) std::_Exit(12);
    const std::size_t sweeps = detail::orphan_sweeps();
    const long woke = wake_ups_of(*watch);
    auto child = spawn(own_group("sleep 3"));
    if (!child || !child->wait()) std::_Exit(13);
    if (detail::orphan_sweeps() < sweeps + 2) std::_Exit(14);  // at its start and while it ran
    if (wake_ups_of(*watch) <= woke) std::_Exit(15);
    if (!both_slept(*watch, 30s)) std::_Exit(16);
    forget_recorded_groups();
    std::_Exit(0);
}

TEST(OwnerWatch, AnIdleRunWokeItsReaperAndItsWatchEverySecond) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir = death_test_folder("VANTOREL_TEST_IDLE_DIR");
    EXPECT_EXIT(idle_then_a_child_then_idle(dir), ::testing::ExitedWithCode(0), "");
}
}  // namespace
}  // namespace vantorel::sys
