#include "pty/session.hpp"

#include "fixtures/temp_dir.hpp"
#include "pty/messages.hpp"
#include "pty/support.hpp"
#include "shell/events.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

namespace vantorel::pty {
namespace {

using session::PtySession;
using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

// What one session reported, in the order it came.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::string output;
    std::vector<std::string> chunks;
    std::vector<int32_t> exits;
    std::vector<bool> dropped;  // each end's word on later output
    bool output_after_exit = false;

    session::OutputCallback on_output() {
        return [this](std::string_view chunk) {
            std::lock_guard l(mu);
            if (!exits.empty()) output_after_exit = true;
            output.append(chunk);
            chunks.emplace_back(chunk);
            cv.notify_all();
        };
    }
    session::ExitCallback on_exit() {
        return [this](session::ProgramEnd end) {
            std::lock_guard l(mu);
            exits.push_back(end.exit_code);
            dropped.push_back(end.later_output_dropped);
            cv.notify_all();
        };
    }
    bool wait_exit(std::chrono::milliseconds limit = 10s) {
        std::unique_lock l(mu);
        return cv.wait_for(l, limit, [&] { return !exits.empty(); });
    }
    bool wait_output(std::string_view needle, std::chrono::milliseconds limit = 10s) {
        std::unique_lock l(mu);
        return cv.wait_for(l, limit, [&] { return output.find(needle) != std::string::npos; });
    }
    std::string text() {
        std::lock_guard l(mu);
        return output;
    }
};

std::shared_ptr<PtySession> run(Recorder& rec, const std::string& program, std::vector<std::string> args,
                                const std::string& cwd = "/", std::map<std::string, std::string> env = {}) {
    auto s = PtySession::spawn_command(program, args, cwd, env, 80, 24, rec.on_output(), rec.on_exit());
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : nullptr;
}

TEST(PtySessionStart, FailuresAreDescribedAndLeaveNothingBehind) {
    TempDir t;
    t.make_dir("dir/prog");
    t.write_file("noexec/prog", "#!/bin/sh\n", 0644);
    t.write_file("plain.txt", "x", 0644);
    t.make_dir("sub");
    const std::string root = t.str();
    const std::string path = root + "/dir:" + root + "/noexec:" + root + "/missing";
    struct Case {
        std::string program;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"prog", "Failed to spawn command: Unable to spawn prog because:\n" + root + "/dir/prog exists but is a directory.\n" +
                     root + "/noexec/prog exists but is not executable.\nNo viable candidates found in PATH \"" + path + "\""},
        {root + "/sub", "Failed to spawn command: Unable to spawn " + root + "/sub because it is a directory"},
        {root + "/plain.txt", "Failed to spawn command: Unable to spawn " + root +
                                  "/plain.txt because it is not executable (Permission denied (os error 13))"},
        {root + "/nothing", "Failed to spawn command: Unable to spawn " + root +
                                "/nothing because it doesn't exist on the filesystem (No such file or directory (os error 2))"},
        {"./sub", "Failed to spawn command: Unable to spawn " + root + "/./sub because it is a directory"},
        {"./plain.txt", "Failed to spawn command: Unable to spawn " + root + "/./plain.txt because it is not executable"},
        {"../nothing", "Failed to spawn command: Unable to spawn " + root + "/../nothing because it does not exist"},
    };
    const auto fds = testing::open_fds();
    for (const auto& c : cases) {
        Recorder rec;
        auto s = PtySession::spawn_command(c.program, {}, root, {{"PATH", path}}, 80, 24, rec.on_output(), rec.on_exit());
        ASSERT_FALSE(s) << c.program;
        EXPECT_EQ(s.error(), c.expected);
        EXPECT_TRUE(rec.exits.empty());
    }
    EXPECT_EQ(testing::open_fds(), fds);
    EXPECT_TRUE(testing::children_of_self().empty());
}

TEST(PtySessionStart, WithoutPathNothingCanBeResolved) {
    Recorder rec;
    auto s = [&] {
        ScopedEnv path("PATH", nullptr);
        return PtySession::spawn_command("true", {}, "/", {}, 80, 24, rec.on_output(), rec.on_exit());
    }();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Failed to spawn command: Unable to spawn true because:\nUnable to resolve the PATH");
}

TEST(PtySessionStart, MissingWorkingFolderFallsBackToHome) {
    TempDir home;
    Recorder rec;
    auto s = run(rec, "pwd", {}, home.str() + "/does-not-exist", {{"HOME", home.str()}});
    ASSERT_TRUE(rec.wait_exit());
    EXPECT_EQ(rec.text(), home.str() + "\r\n");
}

// PWD names the folder the terminal's program runs in, whatever PWD the
// program was started with: tools that work in $PWD write there.
TEST(PtySessionStart, PwdIsTheFolderTheProgramRunsIn) {
    TempDir t;
    t.make_dir("work");
    const std::string work = std::filesystem::canonical(t.path() / "work").string();
    for (const auto& [cwd, expected] : {std::pair{work, work}, std::pair{t.str() + "/missing", t.str()}}) {
        Recorder rec;
        auto s = run(rec, "printenv", {"PWD"}, cwd, {{"HOME", t.str()}, {"PWD", "/elsewhere"}});
        ASSERT_TRUE(rec.wait_exit()) << cwd;
        EXPECT_EQ(rec.text(), expected + "\r\n") << cwd;
    }
}

TEST(PtySessionStart, RelativePathEntriesAndProgramsComeFromTheWorkingFolder) {
    TempDir t;
    t.write_script("bin/hello", "echo from-bin");
    t.write_script("here", "echo from-here");
    for (const std::string program : {"hello", "./here"}) {
        Recorder rec;
        auto s = run(rec, program, {}, t.str(), {{"PATH", "bin:/usr/bin:/bin"}});
        ASSERT_TRUE(rec.wait_exit()) << program;
        EXPECT_EQ(rec.exits, std::vector<int32_t>{0});
        EXPECT_NE(rec.text().find("from-"), std::string::npos) << program;
    }
}

TEST(PtySessionExit, CodesAreZeroOrOne) {
    struct Case {
        std::vector<std::string> argv;
        int32_t code;
    };
    const std::vector<Case> cases = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 2"}, 1},
        {{"sh", "-c", "kill -9 $$"}, 1},
    };
    for (const auto& c : cases) {
        Recorder rec;
        auto s = run(rec, c.argv[0], {c.argv.begin() + 1, c.argv.end()});
        ASSERT_TRUE(rec.wait_exit()) << c.argv.back();
        EXPECT_EQ(rec.exits, std::vector<int32_t>{c.code}) << c.argv.back();
    }
}

TEST(PtySessionExit, OneReportAfterAllOutputOfAProgramThatExitsAtOnce) {
    for (int i = 0; i < 20; ++i) {
        Recorder rec;
        auto s = run(rec, "sh", {"-c", "printf hello; head -c 20000 /dev/zero | tr '\\0' x"});
        ASSERT_TRUE(rec.wait_exit());
        s.reset();  // the release waits for the thread, so nothing can come later
        EXPECT_EQ(rec.exits, std::vector<int32_t>{0});
        EXPECT_FALSE(rec.output_after_exit);
        EXPECT_EQ(rec.output, "hello" + std::string(20000, 'x'));
    }
}

TEST(PtySessionReader, ChunksStopAt8192BytesAndJoinToTheSplitCharacter) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string input = std::string(8191, 'a') + "\xC3\xA9";  // "é" straddles the limit
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    Recorder rec;
    PtySession::reader_loop(sys::Fd(fds[0]), rec.on_output());
    ASSERT_EQ(rec.chunks.size(), 2u);
    EXPECT_EQ(rec.chunks[0].size(), 8192u);
    EXPECT_EQ(rec.chunks[0].back(), '\xC3');
    EXPECT_EQ(rec.chunks[1], "\xA9");
    EXPECT_EQ(rec.output, input);
}

// A terminal hands a flood over a few KiB a read: the reads that find more
// at once fill the chunk (one chunk's work downstream per buffer, not per
// read), and a lone write still goes on at once. Packets stand in for the
// terminal's short reads.
TEST(PtySessionReader, AFloodFillsEachChunkFromTheReadsThatFollowAndALoneWriteGoesAtOnce) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    sys::Fd reader(fds[0]), writer(fds[1]);
    constexpr std::size_t kPacket = 128;  // divides the buffer: no packet is cut
    std::string sent;
    for (int i = 0;; ++i) {
        std::string packet(kPacket, static_cast<char>('a' + i % 26));
        packet.replace(0, std::to_string(i).size(), std::to_string(i));
        if (::send(writer.get(), packet.data(), packet.size(), MSG_DONTWAIT) != static_cast<ssize_t>(kPacket)) break;
        sent += packet;
    }
    ASSERT_GE(sent.size(), 64 * kPacket);
    Recorder rec;
    std::thread loop([&, r = std::move(reader)]() mutable { PtySession::reader_loop(std::move(r), rec.on_output()); });
    ASSERT_TRUE(rec.wait_output(sent));
    {
        std::lock_guard l(rec.mu);
        EXPECT_EQ(rec.output, sent);
        EXPECT_LT(rec.chunks.size(), sent.size() / kPacket / 8) << "a chunk per read";
        EXPECT_GT(rec.chunks.front().size(), kPacket);
    }
    const std::string lone = "k";
    ASSERT_EQ(::send(writer.get(), lone.data(), lone.size(), 0), 1);
    EXPECT_TRUE(rec.wait_output(sent + lone, 2s)) << "a lone write waited for more";
    writer.reset();
    loop.join();
    EXPECT_EQ(rec.output, sent + lone);
}

TEST(PtySessionShell, RunsTheLoginShellWithTermOverridable) {
    Recorder rec;
    auto s = [&] {
        ScopedEnv shell("SHELL", "/bin/sh");
        return PtySession::spawn("/", {{"TERM", "dumb"}}, 80, 24, rec.on_output());
    }();
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE((*s)->write("echo \"t=$TERM\"; echo \"$0\"\n"));
    EXPECT_TRUE(rec.wait_output("t=dumb"));
    EXPECT_TRUE(rec.wait_output("\r\n/bin/sh\r\n"));
}

TEST(PtySessionShell, WithoutAUsableShellVariableZshIsAsked) {
    const bool has_zsh = ::access("/bin/zsh", X_OK) == 0;
    for (const char* value : {static_cast<const char*>(nullptr), "\xff\xfe"}) {
        Recorder rec;
        auto s = [&] {
            ScopedEnv shell("SHELL", value);
            return PtySession::spawn("/", {}, 80, 24, rec.on_output());
        }();
        if (has_zsh) {
            ASSERT_TRUE(s) << s.error();
            ASSERT_TRUE((*s)->write("echo \"$0\"\n"));
            EXPECT_TRUE(rec.wait_output("/bin/zsh"));
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), "Failed to spawn shell: Unable to spawn /bin/zsh because it doesn't exist on the "
                                 "filesystem (No such file or directory (os error 2))");
        }
    }
}

// A process that left the child's group and keeps the terminal open.
pid_t read_pid(const std::string& file) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

void kill_stray(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
    if (pidfd < 0) return;
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u);
    ::close(pidfd);
}

TEST(PtySessionRelease, ReturnsPromptlyAndLeavesNoChildNorDescriptor) {
    TempDir t;
    const std::string pidfile = t.str() + "/stray.pid";
    struct Case {
        const char* what;
        std::string script;
    };
    const std::vector<Case> cases = {
        {"running child", "echo ready; exec sleep 100"},
        {"ignores SIGHUP and SIGTERM", "trap '' HUP TERM; echo ready; while :; do sleep 1; done"},
        {"background grandchild in its group", "sleep 100 & echo ready; wait"},
        {"grandchild in its own session holds the terminal",
         "setsid sh -c 'echo $$ > " + pidfile + "; exec sleep 100' & echo ready; wait"},
    };
    for (const auto& c : cases) {
        ::unlink(pidfile.c_str());
        const auto fds = testing::open_fds();
        Recorder rec;
        auto s = run(rec, "sh", {"-c", c.script});
        ASSERT_TRUE(rec.wait_output("ready")) << c.what;
        const pid_t stray = c.script.find(pidfile) != std::string::npos ? read_pid(pidfile) : 0;
        const auto start = std::chrono::steady_clock::now();
        s.reset();
        const auto took = std::chrono::steady_clock::now() - start;
        if (stray) kill_stray(stray);
        EXPECT_LT(took, 30s) << c.what;
        EXPECT_EQ(rec.exits, std::vector<int32_t>{1}) << c.what;
        EXPECT_TRUE(testing::children_of_self().empty()) << c.what;
        EXPECT_EQ(testing::open_fds(), fds) << c.what;
    }
}

TEST(PtySessionRelease, IdleShellIsEndedAndReaped) {
    const auto fds = testing::open_fds();
    Recorder rec;
    auto s = [&] {
        ScopedEnv shell("SHELL", "/bin/sh");
        return PtySession::spawn("/", {}, 80, 24, rec.on_output());
    }();
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE((*s)->write("echo up\n"));
    ASSERT_TRUE(rec.wait_output("up\r\n"));
    const auto start = std::chrono::steady_clock::now();
    s->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(testing::children_of_self().empty());
    EXPECT_EQ(testing::open_fds(), fds);
}

TEST(PtySessionRelease, AShellThatExitedByItselfIsReapedOnRelease) {
    Recorder rec;
    auto s = [&] {
        ScopedEnv shell("SHELL", "/bin/sh");
        return PtySession::spawn("/", {}, 80, 24, rec.on_output());
    }();
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE((*s)->write("exit\n"));
    for (int i = 0; i < 500; ++i) {
        auto kids = testing::children_of_self();
        if (!kids.empty() && kids[0].state == 'Z') break;
        std::this_thread::sleep_for(10ms);
    }
    auto kids = testing::children_of_self();
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(kids[0].state, 'Z');  // nobody waits for a shell before its release
    s->reset();
    EXPECT_TRUE(testing::children_of_self().empty());
}

// A flooding program whose output goes to the page through the event hub,
// as the terminal commands send it.
struct Flood {
    shell::EventHub hub;
    std::atomic<std::size_t> read{0};
    std::atomic<bool> exited{false};
    std::shared_ptr<PtySession> session;

    void start(const std::string& program, std::vector<std::string> args) {
        auto s = PtySession::spawn_command(
            program, args, "/", {}, 80, 24,
            [this](std::string_view chunk) {
                read += chunk.size();
                hub.emit("pty-output", {{"sessionId", "s"}, {"data", util::base64_encode(chunk)}});
            },
            [this](int32_t) { exited = true; });
        ASSERT_TRUE(s) << s.error();
        session = *s;
    }
    // The bytes read once reading has stopped for a while.
    std::size_t read_when_still() {
        for (std::size_t before = read;; before = read) {
            std::this_thread::sleep_for(300ms);
            if (read == before) return before;
        }
    }
    bool reads_again(std::size_t after) {
        for (int i = 0; i < 200 && read == after; ++i) std::this_thread::sleep_for(10ms);
        return read > after;
    }
};

// The terminal's bytes behind the events.
std::size_t output_bytes(const std::vector<shell::QueuedEvent>& events) {
    std::size_t n = 0;
    for (const auto& e : events) {
        auto data = util::base64_decode(util::Json::parse(e.payload_json)["data"].get<std::string>());
        n += data ? data->size() : 0;
    }
    return n;
}

std::size_t text_bytes(const std::vector<shell::QueuedEvent>& events) {
    return std::accumulate(events.begin(), events.end(), std::size_t{0},
                           [](std::size_t n, const auto& e) { return n + e.payload_json.size(); });
}

// `yes` in a terminal grew the program from 153 MB to 670 MB in 40 s: the
// reader queued output for the page without bound. It now stops reading at
// the high mark (the child blocks on its own write), stays stopped until the
// page has handled enough to fall below the low mark, and loses nothing.
TEST(PtySessionBackPressure, OutputWithoutBackPressure_ReaderStopsAtTheHighMarkUntilThePageDrains) {
    constexpr std::size_t kHigh = runtime::Backlog::kHighWater, kLow = runtime::Backlog::kLowWater;
    constexpr std::size_t kChunkText = session::kReadChunk * 4 / 3 + 64;  // one chunk's event text at most
    Flood flood;
    flood.hub.listen("pty-output");
    flood.start("yes", {});
    if (!flood.session) return;

    const std::size_t first = flood.read_when_still();
    auto held = flood.hub.take();
    const std::size_t queued = text_bytes(held);
    EXPECT_GE(queued, kHigh);
    EXPECT_LT(queued, kHigh + kChunkText);
    EXPECT_EQ(output_bytes(held), first);  // every byte read is queued
    EXPECT_FALSE(flood.exited);

    // The page handles all but the last low mark's worth: still stopped.
    std::size_t kept = 0, from = held.size();
    while (from > 0 && kept < kLow) kept += held[--from].payload_json.size();
    for (std::size_t i = 0; i < from; ++i) held[i].charge.settle();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(flood.read.load(), first);

    // The rest handled: reading goes on, up to the high mark again.
    held.clear();
    ASSERT_TRUE(flood.reads_again(first));
    const std::size_t second = flood.read_when_still();
    held = flood.hub.take();
    EXPECT_GE(text_bytes(held), kHigh);
    EXPECT_LT(text_bytes(held), kHigh + kChunkText);
    EXPECT_EQ(output_bytes(held), second - first);

    // A stopped reader does not hold up the release.
    const auto start = std::chrono::steady_clock::now();
    flood.session.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(flood.exited);
}

// Nobody listens: nothing is queued and nothing holds the reader back.
TEST(PtySessionBackPressure, OutputWithoutBackPressure_APageThatDoesNotListenNeverStopsTheReader) {
    Flood flood;
    flood.start("head", {"-c", "16M", "/dev/zero"});
    if (!flood.session) return;
    for (int i = 0; i < 1000 && !flood.exited; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(flood.exited);
    EXPECT_EQ(flood.read.load(), 16u << 20);
    EXPECT_TRUE(flood.hub.take().empty());
}

}  // namespace
}  // namespace vantorel::pty

namespace vantorel::pty {
namespace {

using session::PtySession;
using testing::TempDir;
using namespace std::chrono_literals;

// State letter of a process, or 0 once it is gone.
char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const auto close = line.rfind(')');
    return close == std::string::npos ? 0 : line[close + 2];
}

bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const char s = state_of(pid);
        if (s == 0 || s == 'Z') return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
}

pid_t group_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    return pgrp;
}

TEST(PtySessionRelease, JobsOfAShellOutliveTheRelease) {
    TempDir t;
    const std::string pidfile = t.str() + "/job.pid";
    struct Case {
        const char* what;
        std::string script;
    };
    const std::vector<Case> cases = {
        {"background job in its own group, ignoring SIGHUP",
         "set -m; sh -c 'trap \"\" HUP; echo $$ > " + pidfile + "; echo ready; exec sleep 1000' & wait"},
        {"foreground job in its own group, ignoring SIGHUP",
         "set -m; sh -c 'trap \"\" HUP; echo $$ > " + pidfile + "; echo ready; exec sleep 1000'"},
    };
    // The job itself says "ready" once it ignores the hang-up: said by the
    // shell right after the fork, the hang-up could beat the job's trap.
    // An agent's jobs are the program's and end with its session; in a
    // user's terminal, a job that ignores the hang-up (nohup) asked to
    // outlive the terminal, as under a terminal emulator, and is left.
    for (const bool agent : {true, false}) {
        for (const auto& c : cases) {
            ::unlink(pidfile.c_str());
            Recorder rec;
            auto started = PtySession::spawn_command("sh", {"-c", c.script}, "/", {}, 80, 24, rec.on_output(),
                                                     rec.on_exit(), session::CommandOptions{agent, false});
            ASSERT_TRUE(started) << started.error();
            auto s = std::move(*started);
            ASSERT_TRUE(rec.wait_output("ready")) << c.what;
            const pid_t job = read_pid(pidfile);
            ASSERT_GT(job, 0) << c.what;
            ASSERT_NE(group_of(job), s->pid()) << c.what << ": the job must lead a group of its own";
            s.reset();
            // Long enough to end under load; staying alive takes no time.
            const bool ended = ended_within(job, agent ? 30s : 2s);
            if (!ended) kill_stray(job);
            EXPECT_EQ(ended, agent) << c.what << (agent ? " in an agent's session" : " in a user's terminal");
            EXPECT_EQ(rec.exits, std::vector<int32_t>{1}) << c.what;
        }
    }
}

TEST(PtySessionRelease, AKilledProgramThatExitsZeroOnHangupReportsOne) {
    Recorder rec;
    auto s = run(rec, "sh", {"-c", "trap 'exit 0' HUP; echo ready; sleep 100 & wait"});
    ASSERT_TRUE(rec.wait_output("ready"));
    s.reset();
    EXPECT_EQ(rec.exits, std::vector<int32_t>{1});
    EXPECT_TRUE(testing::children_of_self().empty());
}

// Stands in for a child running as another user: every signal is refused.
bool refuse_signal(pid_t, int) {
    errno = EPERM;
    return false;
}

TEST(PtySessionRelease, ClosingWaitsForAChildThatCannotBeSignalled) {
    Recorder rec;
    auto s = run(rec, "sh", {"-c", "trap '' HUP; echo ready; exec sleep 30"});
    ASSERT_TRUE(rec.wait_output("ready"));
    const pid_t pid = s->pid();
    session::set_group_signal(refuse_signal);
    const auto start = std::chrono::steady_clock::now();
    s.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    session::set_group_signal(nullptr);
    EXPECT_LT(took, 10s) << "waited for the child's own end";
    EXPECT_EQ(rec.exits, std::vector<int32_t>{1});
    EXPECT_NE(state_of(pid), 0) << "the child, ignoring the hang-up, is still running";
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(ended_within(pid, 30s));
    for (int i = 0; i < 3000 && !testing::children_of_self().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(testing::children_of_self().empty()) << "the reaper took it";
}

// A program that exits while a child it started still holds the terminal:
// its end is reported when it ends, with what it wrote, not when the child
// lets go of the terminal (a daemon never does).
TEST(PtySessionExit, AChildHoldingTheTerminalHeldTheExitForEver) {
    for (const bool agent : {false, true}) {
        Recorder rec;
        auto s = PtySession::spawn_command("sh", {"-c", "echo bye; sleep 30 & exit 3"}, "/", {}, 80, 24,
                                           rec.on_output(), rec.on_exit(), session::CommandOptions{agent, false});
        ASSERT_TRUE(s) << s.error();
        // A generous deadline that tells an answer from a wait for the child.
        EXPECT_TRUE(rec.wait_exit(8s)) << (agent ? "agent" : "terminal");
        EXPECT_EQ(rec.exits, std::vector<int32_t>{1});
        EXPECT_NE(rec.text().find("bye"), std::string::npos) << rec.text();
        s->reset();
    }
}

// What a job the program left prints after the program's end is not read:
// the end says so, and says nothing when nothing holds the terminal.
TEST(PtySessionExit, ABackgroundJobsLaterOutputWasDroppedWithoutATrace) {
    struct Case {
        const char* what;
        std::string script;
        bool dropped;
    };
    const std::vector<Case> cases = {
        // The job outlives the hang-up the program's end sends its group:
        // it ignores it from its start on.
        {"a job that prints after the end", "trap '' HUP; echo bye; (sleep 2; echo later) & exit 0", true},
        {"a program that leaves nothing", "echo bye; exit 0", false},
        {"a job that let go of the terminal",
         "trap '' HUP; echo bye; (sleep 2; echo later) </dev/null >/dev/null 2>&1 & exit 0", false},
    };
    for (const auto& c : cases) {
        Recorder rec;
        auto s = run(rec, "sh", {"-c", c.script});
        ASSERT_TRUE(rec.wait_exit(8s)) << c.what;
        EXPECT_EQ(rec.exits, std::vector<int32_t>{0}) << c.what;
        EXPECT_EQ(rec.dropped, std::vector<bool>{c.dropped}) << c.what;
        EXPECT_NE(rec.text().find("bye"), std::string::npos) << c.what;
        s->release();
    }
    const PtyExitEvent cut{"s", 0, true}, whole{"s", 1, false};
    EXPECT_EQ(cut.to_json().dump(), R"({"sessionId":"s","exitCode":0,"laterOutputDropped":true})");
    EXPECT_EQ(whole.to_json().dump(), R"({"sessionId":"s","exitCode":1})");
}

TEST(PtySessionWrite, WritesKeepTheirOrder) {
    Recorder rec;
    auto s = run(rec, "sh", {"-c", "stty -echo; echo ready; exec cat"});
    ASSERT_TRUE(rec.wait_output("ready\r\n"));
    std::vector<std::shared_ptr<session::WriteTicket>> tickets;
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        const std::string line = "line-" + std::to_string(i) + "\n";
        expected += line;
        tickets.push_back(s->submit(line));
    }
    for (auto& t : tickets) EXPECT_TRUE(t->wait());
    std::string echoed;
    for (int i = 0; i < 200; ++i) echoed += "line-" + std::to_string(i) + "\r\n";
    ASSERT_TRUE(rec.wait_output(echoed));
    EXPECT_EQ(rec.text(), "ready\r\n" + echoed);
}

TEST(PtySessionWrite, AStuckWriteAnswersAnErrorAfterTheStall) {
    Recorder rec;
    auto s = run(rec, "sleep", {"1000"});
    const std::string paste = testing::pasted_lines(200 * 1024);
    const auto start = std::chrono::steady_clock::now();
    auto written = s->write(paste);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("PTY write: the terminal took no input for 5 seconds; ")) << written.error();
    EXPECT_TRUE(written.error().ends_with(" of 204800 bytes were dropped")) << written.error();
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 60s) << written.error();  // 5 s after the last byte it took, not never
    auto resized = s->resize(100, 30);  // the session stays usable
    EXPECT_TRUE(resized);
}

}  // namespace
}  // namespace vantorel::pty

namespace vantorel::pty {
namespace {

TEST(PtySessionStart, RelativeWorkingFolderPlusDotSlashProgramFails) {
    TempDir t;
    t.write_script("sub/here", "echo from-here");
    t.write_script("sub/bin/hello", "echo from-bin");
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(::chdir(t.str().c_str()), 0);
    for (const std::string program : {"./here", "hello"}) {
        Recorder rec;
        auto s = run(rec, program, {}, "sub", {{"PATH", "bin:/usr/bin:/bin"}});
        ASSERT_TRUE(s) << program;
        ASSERT_TRUE(rec.wait_exit()) << program;
        EXPECT_EQ(rec.exits, std::vector<int32_t>{0}) << program;
        EXPECT_NE(rec.text().find("from-"), std::string::npos) << program << ": " << rec.text();
    }
    ASSERT_EQ(::chdir(before), 0);
}

}  // namespace
}  // namespace vantorel::pty

namespace vantorel::pty {
namespace {

// A program that reads a conversation on its input pipe while its output
// stays on the terminal: the input ends only after a turn in which every
// message sent was read, and nothing is taken after that.
TEST(PtySessionConversation, InputEndsAfterATurnWithEveryMessageRead) {
    Recorder rec;
    const std::string script =
        "[ -t 0 ] || echo input-is-a-pipe; [ -t 1 ] && echo output-is-the-terminal; "
        "while read l; do echo got:$l; done; echo input-ended";
    auto s = PtySession::spawn_command("sh", {"-c", script}, "/", {}, 80, 24, rec.on_output(), rec.on_exit(),
                                       session::CommandOptions{true, false, true, session::MessageInput::Lines});
    ASSERT_TRUE(s) << s.error();
    auto& session = **s;
    EXPECT_EQ(session.messages(), session::MessageInput::Lines);
    ASSERT_TRUE(rec.wait_output("output-is-the-terminal"));
    EXPECT_NE(rec.text().find("input-is-a-pipe"), std::string::npos);

    ASSERT_TRUE(session.submit_message("first\n")->wait());
    ASSERT_TRUE(rec.wait_output("got:first"));
    ASSERT_TRUE(session.submit_message("second\n")->wait());
    session.message_read();
    EXPECT_FALSE(session.turn_ended()) << "the second message was not read yet";
    ASSERT_TRUE(rec.wait_output("got:second"));
    session.message_read();
    EXPECT_TRUE(session.turn_ended());
    EXPECT_FALSE(session.turn_ended()) << "it ends once";

    ASSERT_TRUE(rec.wait_exit());
    EXPECT_EQ(rec.exits, std::vector<int32_t>{0});
    EXPECT_NE(rec.text().find("input-ended"), std::string::npos);
    auto late = session.submit_message("late\n")->wait();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), fmt::format(fmt::runtime(msg::kInputEnded), 5, 5));
}

// A program that never reads its input pipe and then leaves: our writes
// fail, and the program does not end by SIGPIPE.
TEST(PtySessionConversation, AProgramThatClosedItsInputFailsTheWriteNotUs) {
    Recorder rec;
    auto s = PtySession::spawn_command("sh", {"-c", "exec 0<&-; sleep 0.2"}, "/", {}, 80, 24, rec.on_output(),
                                       rec.on_exit(), session::CommandOptions{true, false, true, session::MessageInput::Lines});
    ASSERT_TRUE(s) << s.error();
    std::this_thread::sleep_for(400ms);
    auto r = (*s)->submit_message(std::string(1 << 17, 'x'))->wait();
    EXPECT_FALSE(r);
    ASSERT_TRUE(rec.wait_exit());
}

}  // namespace
}  // namespace vantorel::pty
