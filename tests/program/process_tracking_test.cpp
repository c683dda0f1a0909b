#include "program/exit.hpp"
#include "program/startup.hpp"

#include "fixtures/log_capture.hpp"
#include "fixtures/plugin_call.hpp"
#include "fixtures/temp_dir.hpp"
#include "git/push.hpp"
#include "git/runner.hpp"
#include "pty/session.hpp"
#include "shell_env/shell_env.hpp"
#include "sys/owner_watch.hpp"
#include "sys/run_record.hpp"
#include "sys/process.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

namespace vantorel::program {
namespace {

using namespace std::chrono_literals;

bool running(pid_t pid) {
    auto p = sys::proc_info(pid);
    return p && p->state != 'Z';
}

std::vector<pid_t> read_pids(const std::string& file) {
    std::vector<pid_t> out;
    std::ifstream in(file);
    pid_t pid = 0;
    while (in >> pid) out.push_back(pid);
    return out;
}

// Sessions whose children start a setsid grandchild and a nohup job, then
// an exit: how long it took, or nullopt when what should have ended (or
// been left) was not. In agent sessions both are the program's and end; in
// a user's terminal both asked to outlive it (one left its session, one
// ignores the hang-up) and are the user's.
std::optional<std::chrono::milliseconds> exit_with_sessions(int sessions, bool agent) {
    testing::TempDir t;
    const std::string pids = t.str() + "/pids";
    auto app = std::make_shared<runtime::App>(1);
    auto manager = std::make_shared<pty::PtyManager>();
    app->state().manage(manager);
    // Each pid is written by the job itself, once it is what it will be when
    // the exit comes: after setsid, and after nohup ignores SIGHUP (a pid
    // taken from $! could meet the exit's hang-up before that).
    const std::string script = "setsid sh -c 'echo $$ >> " + pids + "; exec sleep 1000' & "
                               "nohup sh -c 'echo $$ >> " + pids + "; exec sleep 1000' >/dev/null 2>&1 & wait";
    for (int i = 0; i < sessions; ++i) {
        auto s = pty::PtySession::spawn_command("sh", {"-c", script}, "/", {}, 80, 24, [](std::string_view) {},
                                                [](int32_t) {}, pty::session::CommandOptions{agent, false});
        if (!s) std::_Exit(11);
        (**manager->sessions.try_lock())[std::to_string(i)] = *s;
    }
    const std::size_t expected = 2 * static_cast<std::size_t>(sessions);
    for (int i = 0; i < 12000 && read_pids(pids).size() < expected; ++i) std::this_thread::sleep_for(10ms);
    const auto started = read_pids(pids);
    if (started.size() != expected) std::_Exit(12);

    const auto start = std::chrono::steady_clock::now();
    exit_cleanup(*app, shell::RunEvent::Exit);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::size_t survivors = 0;
    for (pid_t pid : started) survivors += running(pid) ? 1 : 0;
    for (pid_t pid : started)
        if (auto p = sys::proc_info(pid); p && p->state != 'Z') ::kill(pid, SIGKILL);
    std::fprintf(stderr, "exit of %d sessions took %lld ms, %zu of %zu survived\n", sessions,
                 static_cast<long long>(took.count()), survivors, started.size());
    if (survivors != (agent ? 0 : started.size())) return std::nullopt;
    return took;
}

// In a process of its own, made a subreaper as start-up does. The exit of
// one session first, in the same run and so under the same load: the
// exit of fifty ends them all at once, far below fifty exits of one.
[[noreturn]] void exit_with_fifty_sessions(bool agent) {
    if (!sys::become_child_subreaper()) std::_Exit(10);
    const auto one = exit_with_sessions(1, agent);
    if (!one) std::_Exit(2);
    const auto fifty = exit_with_sessions(50, agent);
    if (!fifty) std::_Exit(2);
    if (*fifty > 25 * *one + 1s) std::_Exit(3);
    std::_Exit(0);
}

TEST(ExitCleanupProcesses, ExitIsSlowAndLeavesProcessesBehind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_fifty_sessions(true), ::testing::ExitedWithCode(0), "") << "agent sessions";
}

TEST(ExitCleanupProcesses, ExitEndedJobsTheUserDetachedFromATerminal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_fifty_sessions(false), ::testing::ExitedWithCode(0), "") << "user terminals";
}

sys::Child start_group(const std::string& script, bool new_session) {
    sys::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.out = sys::Stdio::Null;
    o.err = sys::Stdio::Null;
    o.new_session = new_session;
    o.new_process_group = !new_session;
    auto c = sys::spawn(o);
    if (!c) std::_Exit(20);
    return std::move(*c);
}

// Every live process in group `pgid`, waiting until `count` are there.
std::vector<sys::ProcInfo> members(pid_t pgid, size_t count) {
    std::vector<sys::ProcInfo> out;
    for (int i = 0; i < 500; ++i) {
        out.clear();
        for (const auto& p : sys::all_processes())
            if (p.pgrp == pgid && p.state != 'Z') out.push_back(p);
        if (out.size() >= count) break;
        std::this_thread::sleep_for(10ms);
    }
    return out;
}

[[noreturn]] void start_after_a_crashed_run(const std::filesystem::path& folder) {
    const auto dir = folder / "process-groups";
    std::filesystem::create_directories(dir);
    testing::LogCapture log;
    sys::Child gone = start_group("exit 0", false);
    (void)gone.wait();
    // What a run that was killed left, carrying its marker: its groups run
    // on, its file stays.
    sys::Child left = start_group("exec env " + std::string(sys::kRunVariable) + "=" + std::to_string(gone.pid()) +
                                      ".1 sh -c 'sleep 1000 & sleep 1000 & wait'",
                                  true);
    sys::Child unrelated = start_group("exec sleep 1000", false);
    const auto left_members = members(left.pid(), 3);
    if (left_members.size() != 3) std::_Exit(21);
    const auto left_start = sys::proc_info(left.pid())->start_time;
    {
        std::ofstream f(dir / (std::to_string(gone.pid()) + ".1"));
        f << "boot " << sys::boot_id() << "\n";
        f << left.pid() << " " << left_start << " owned\n";
        // A group id now held by another process, started later: never touched.
        f << unrelated.pid() << " " << (sys::proc_info(unrelated.pid())->start_time - 1) << " owned\n";
    }

    track_processes(dir);
    // Finished beside the start, not before it goes on.
    const auto finished = [&] {
        return log.contains("[vantorel] start-up: ended 3 processes left by an earlier run") &&
               !std::filesystem::exists(dir / (std::to_string(gone.pid()) + ".1"));
    };
    for (int i = 0; i < 1000 && !finished(); ++i) std::this_thread::sleep_for(10ms);
    for (const auto& p : left_members)
        if (running(p.pid)) std::_Exit(2);
    if (!running(unrelated.pid())) std::_Exit(3);
    if (!log.contains("[vantorel] start-up: ended 3 processes left by an earlier run")) std::_Exit(4);
    if (std::filesystem::exists(dir / (std::to_string(gone.pid()) + ".1"))) std::_Exit(5);

    // This run's own record: private, and it lists the groups started now.
    const auto own = dir / sys::run_marker();
    sys::Child mine = start_group("exec sleep 1000", false);
    struct stat st {};
    if (::stat(own.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) std::_Exit(6);
    std::ifstream in(own);
    pid_t pgid = 0;
    uint64_t start = 0;
    std::string word, boot, kind;
    if (!(in >> word >> boot) || word != "boot" || boot != sys::boot_id()) std::_Exit(7);
    // The sweep may have noted the children started before the record began.
    bool listed = false;
    while (in >> pgid >> start >> kind)
        listed = listed || (pgid == mine.pid() && start == sys::proc_info(mine.pid())->start_time && kind == "owned");
    if (!listed) std::_Exit(7);
    sys::forget_recorded_groups();
    if (std::filesystem::exists(own)) std::_Exit(8);
    unrelated.signal_group(SIGKILL);
    mine.signal_group(SIGKILL);
    std::_Exit(0);
}

TEST(StartUpProcesses, NoLaterStartCleansUpAfterAKilledRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto folder = testing::death_test_folder("VANTOREL_TEST_CRASHED_RUN_DIR");
    EXPECT_EXIT(start_after_a_crashed_run(folder), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantorel::program

namespace vantorel::program {
namespace {

// What the user's own tools leave running through the program's runs, and
// what the program's own runs leave: the first are the user's, whatever
// their environment; the others end with the program.
struct LeftDaemon {
    const char* what;
    const char* file;  // where it writes its pid
    bool lives;
};

const std::vector<LeftDaemon>& left_daemons() {
    static const std::vector<LeftDaemon> cases = {
        {"a daemon started by .bash_profile at the login-shell probe", "probe", true},
        {"a daemon started by a git hook during a push", "hook", true},
        {"a terminal job run as env -i setsid", "cleared", true},
        {"the child of a second instance started from a terminal", "second", true},
        {"a detached child of an agent run", "agent", false},
        {"a dev server", "server", false},
    };
    return cases;
}

std::string daemon_writing(const std::filesystem::path& dir, const char* file) {
    return "echo $$ > " + (dir / file).string() + "; exec sleep 1000";
}

sys::Child start_own_session(const std::string& script, sys::Owner owner) {
    sys::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.out = o.err = sys::Stdio::Null;
    o.new_session = true;
    o.owner = owner;
    auto c = sys::spawn(o);
    if (!c) std::_Exit(40);
    return std::move(*c);
}

[[noreturn]] void end_a_run_with_user_daemons(const std::filesystem::path& dir, bool clean) {
    if (!sys::watch_for_owner_end(dir / "groups")) std::_Exit(30);
    if (!sys::become_child_subreaper() || !sys::record_groups_in(dir / "groups")) std::_Exit(31);
    const auto detached = [&](const char* file) {
        return "setsid sh -c '" + daemon_writing(dir, file) + "' </dev/null >/dev/null 2>&1 &";
    };
    // The login-shell probe, with a profile that starts an agent as keychain does.
    const auto home = dir / "home";
    std::filesystem::create_directories(home);
    std::ofstream(home / ".bash_profile") << detached("probe") << "\n";
    ::setenv("HOME", home.c_str(), 1);
    (void)shell_env::resolve_shell_path_with(std::string("/bin/bash"), home.string());
    // A push to a local remote whose pre-push hook starts a daemon.
    const auto repo = dir / "repo";
    sys::SpawnOptions setup;
    setup.program = "/bin/sh";
    setup.args = {"-c", "git init -q -b main " + repo.string() + " && cd " + repo.string() +
                            " && git -c user.email=a@b -c user.name=n commit -q --allow-empty -m one"
                            " && git init -q --bare ../remote.git && git remote add origin ../remote.git"};
    if (auto r = sys::run(setup); !r || !r->status.success()) std::_Exit(32);
    std::ofstream(repo / ".git/hooks/pre-push") << "#!/bin/sh\n" << detached("hook") << "\nexit 0\n";
    std::filesystem::permissions(repo / ".git/hooks/pre-push", std::filesystem::perms::owner_all);
    {
        boost::asio::thread_pool pool(1);
        git::ProcessGitRunner git;
        auto pushed = testing::run_to_end(pool.get_executor(), git::push::push_branch(git, repo.string(), "main"));
        if (!pushed || !pushed->success) std::_Exit(33);
    }
    // A user's terminal: a job with its environment cleared that leaves the
    // session, and a second instance whose children carry its own marker.
    std::vector<sys::Child> runs;
    runs.push_back(start_own_session("env -i /usr/bin/setsid -f /bin/sh -c '" + daemon_writing(dir, "cleared") +
                                         "'; sh -c '" + std::string(sys::kRunVariable) +
                                         "=4242.4242.00000000000000ff setsid sh -c \"echo \\$\\$ > " +
                                         (dir / "second").string() + "; exec sleep 1000\" & wait' & wait",
                                     sys::Owner::UserTerminal));
    runs.push_back(start_own_session(detached("agent") + " wait", sys::Owner::Program));
    runs.push_back(start_own_session(daemon_writing(dir, "server"), sys::Owner::Server));
    for (const auto& c : left_daemons())
        for (int i = 0; i < 500 && read_pids((dir / c.file).string()).empty(); ++i) std::this_thread::sleep_for(10ms);
    for (const auto& c : left_daemons())
        if (read_pids((dir / c.file).string()).empty()) std::_Exit(34);
    std::this_thread::sleep_for(1200ms);  // the watch has looked at least once
    for (auto& c : runs) c.hand_to_reaper();
    if (!clean) ::kill(::getpid(), SIGKILL);
    const pid_t server = runs.back().pid();
    ::kill(-server, SIGTERM);
    sys::note_server_stopping(server);
    auto app = std::make_shared<runtime::App>(1);
    exit_cleanup(*app, shell::RunEvent::Exit);
    std::_Exit(0);
}

void check_daemons(const std::filesystem::path& dir, const char* how) {
    const auto start = std::chrono::steady_clock::now();
    const auto records = [&] {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir / "groups")) n += e.path().extension() != ".tmp";
        return n;
    };
    while (records() != 0 && std::chrono::steady_clock::now() - start < 20s) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(records(), 0u) << how << ": the watch did not finish";
    std::this_thread::sleep_for(200ms);
    for (const auto& c : left_daemons()) {
        const auto pids = read_pids((dir / c.file).string());
        ASSERT_EQ(pids.size(), 1u) << how << ": " << c.what;
        EXPECT_EQ(running(pids[0]), c.lives) << how << ": " << c.what;
        if (running(pids[0])) ::kill(pids[0], SIGKILL);
    }
}

TEST(ExitCleanupProcesses, DaemonsTheUsersOwnToolsStartedWereEndedAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto clean = testing::death_test_folder("VANTOREL_TEST_DAEMONS_CLEAN_DIR");
    EXPECT_EXIT(end_a_run_with_user_daemons(clean, true), ::testing::ExitedWithCode(0), "");
    check_daemons(clean, "clean exit");
    const auto killed = testing::death_test_folder("VANTOREL_TEST_DAEMONS_KILLED_DIR");
    EXPECT_EXIT(end_a_run_with_user_daemons(killed, false), ::testing::KilledBySignal(SIGKILL), "");
    check_daemons(killed, "SIGKILL of the program");
}

}  // namespace
}  // namespace vantorel::program
