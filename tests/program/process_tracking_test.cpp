#include "program/exit.hpp"
#include "program/startup.hpp"

#include "fixtures/log_capture.hpp"
#include "fixtures/temp_dir.hpp"
#include "pty/session.hpp"
#include "sys/run_record.hpp"
#include "sys/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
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

// In a process of its own: made a subreaper as start-up does, 50 sessions
// whose children start a setsid grandchild and a nohup job, then exit. In
// agent sessions both are the program's and end; in a user's terminal both
// asked to outlive it (one left its session, one ignores the hang-up) and
// are the user's.
[[noreturn]] void exit_with_fifty_sessions(bool agent) {
    testing::TempDir t;
    const std::string pids = t.str() + "/pids";
    if (!sys::become_child_subreaper()) std::_Exit(10);
    auto app = std::make_shared<runtime::App>(1);
    auto manager = std::make_shared<pty::PtyManager>();
    app->state().manage(manager);
    constexpr int kSessions = 50;
    const std::string script = "setsid sh -c 'echo $$ >> " + pids + "; exec sleep 1000' & nohup sleep 1000 >/dev/null 2>&1 & "
                               "echo $! >> " + pids + "; wait";
    for (int i = 0; i < kSessions; ++i) {
        auto s = pty::PtySession::spawn_command("sh", {"-c", script}, "/", {}, 80, 24, [](std::string_view) {},
                                                [](int32_t) {}, pty::session::CommandOptions{agent, false});
        if (!s) std::_Exit(11);
        (**manager->sessions.try_lock())[std::to_string(i)] = *s;
    }
    for (int i = 0; i < 1000 && read_pids(pids).size() < 2 * kSessions; ++i) std::this_thread::sleep_for(10ms);
    const auto started = read_pids(pids);
    if (started.size() != 2 * kSessions) std::_Exit(12);

    const auto start = std::chrono::steady_clock::now();
    exit_cleanup(*app, shell::RunEvent::Exit);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::size_t survivors = 0;
    for (pid_t pid : started) survivors += running(pid) ? 1 : 0;
    for (pid_t pid : started)
        if (auto p = sys::proc_info(pid); p && p->state != 'Z') ::kill(pid, SIGKILL);
    std::fprintf(stderr, "exit took %lld ms, %zu of %zu survived\n", static_cast<long long>(took.count()), survivors,
                 started.size());
    if (survivors != (agent ? 0 : started.size())) std::_Exit(2);
    if (took > 3s) std::_Exit(3);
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

[[noreturn]] void start_after_a_crashed_run() {
    testing::TempDir t;
    const auto dir = t.path() / "process-groups";
    std::filesystem::create_directories(dir);
    testing::LogCapture log;
    // What a run that was killed left: its groups run on, its file stays.
    sys::Child left = start_group("sleep 1000 & sleep 1000 & wait", true);
    sys::Child unrelated = start_group("exec sleep 1000", false);
    const auto left_members = members(left.pid(), 3);
    if (left_members.size() != 3) std::_Exit(21);
    const auto left_start = sys::proc_info(left.pid())->start_time;
    sys::Child gone = start_group("exit 0", false);
    (void)gone.wait();
    {
        std::ofstream f(dir / (std::to_string(gone.pid()) + ".1"));
        f << "boot " << sys::boot_id() << "\n";
        f << left.pid() << " " << left_start << " owned\n";
        // A group id now held by another process, started later: never touched.
        f << unrelated.pid() << " " << (sys::proc_info(unrelated.pid())->start_time - 1) << " owned\n";
    }

    track_processes(dir);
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
    if (!(in >> pgid >> start >> kind) || pgid != mine.pid() || start != sys::proc_info(mine.pid())->start_time ||
        kind != "owned")
        std::_Exit(7);
    sys::forget_recorded_groups();
    if (std::filesystem::exists(own)) std::_Exit(8);
    unrelated.signal_group(SIGKILL);
    mine.signal_group(SIGKILL);
    std::_Exit(0);
}

TEST(StartUpProcesses, NoLaterStartCleansUpAfterAKilledRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_after_a_crashed_run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantorel::program
