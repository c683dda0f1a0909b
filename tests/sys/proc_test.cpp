#include "sys/proc.hpp"
#include "sys/process.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vantorel::sys {
namespace {

using testing::TempDir;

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

// The death test runs its body again in a new process: both must use one
// folder, named by `var` once `made` exists.
std::filesystem::path death_test_dir(const char* var, const TempDir& made) {
    if (!::getenv(var)) ::setenv(var, made.str().c_str(), 1);
    const std::filesystem::path dir = ::getenv(var);
    std::filesystem::create_directories(dir / "groups");
    return dir;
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
    static TempDir made;
    const auto dir = death_test_dir("VANTOREL_TEST_CRASH_DIR", made);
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
    static TempDir made;
    const auto dir = death_test_dir("VANTOREL_TEST_KILLED_DIR", made);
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
