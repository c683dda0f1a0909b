/*
 * Runs real shell scripts and small programs to check how children are started, fed, timed out,
 * signalled and reaped, both through the blocking run and spawn calls and through run_async on an
 * io_context or thread pool. Helpers build the options and limits, and proc_state reads /proc so a
 * test can tell a running child from an unreaped or a collected one. Scripts often write their
 * pids to a file in a TempDir, which the test reads back once the call has returned. Async tests
 * go through start, which queues a coroutine and gives a future, or run_on, which also drives the
 * io_context until it has no work left.
 */
#include "sys/process.hpp"

#include "fixtures/temp_dir.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace vantorel::sys {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The absolute path needs no PATH search, so the shell still starts in tests that replace the
// child's environment.
SpawnOptions sh(std::string script) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    return o;
}

// Process state letter from /proc/<pid>/stat, or 0 when the pid is gone.
char proc_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A pid that does not exist fails the open, and one that vanishes between open and read fails
    // the getline; both come out as 0.
    if (!std::getline(in, line)) return 0;
    // The command name sits in parentheses and may itself hold spaces or ')', so the search runs
    // from the right. In "12 (a) b) S 1" the last ')' is the one before " S", and the letter is
    // two characters after it.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Waits until the pid is gone entirely (reaped by us, or by init).
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (proc_state(pid) == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a pid that went away during the final sleep still
    // counts as gone.
    return proc_state(pid) == 0;
}

// For a process that is not our child: dead, whether or not its new parent
// has reaped it yet.
bool dead_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const char state = proc_state(pid);
        if (state == 0 || state == 'Z') return true;
        // The state is read before the clock, so even a limit of zero gets one check.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Fields of /proc/<pid>/stat after the command name: state ppid pgrp session.
std::vector<long> stat_fields(const std::string& stat_line) {
    // Needs a line that holds a ')'. The +2 skips that character and the space after it, so
    // parsing starts at the state letter.
    std::istringstream in(stat_line.substr(stat_line.rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    in >> state >> ppid >> pgrp >> session;
    // The state letter is read but not returned, so the indexes are 0 for the parent, 1 for the
    // process group and 2 for the session.
    return {ppid, pgrp, session};
}

// Only these three fields are set; output_grace keeps its default unless a test assigns it
// afterwards.
RunLimits limits(std::optional<std::chrono::milliseconds> timeout, OnTimeout on = OnTimeout::Kill,
                 std::optional<std::string> input = std::nullopt) {
    RunLimits l;
    l.timeout = timeout;
    l.on_timeout = on;
    l.input = std::move(input);
    return l;
}

// The iterator holds a descriptor of its own while it walks the folder, and that one is counted
// too. It adds the same to each call, so two counts can be compared, but a single count is not the
// exact number outside this function.
size_t open_fd_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

using AsyncResult = std::optional<util::Expected<Output>>;

// use_future needs a default-constructible result.
boost::asio::awaitable<AsyncResult> boxed(SpawnOptions opts, RunLimits l) {
    co_return co_await run_async(std::move(opts), std::move(l));
}

// Takes the options by value and moves them into the coroutine, so they outlive the caller's
// variables while the run is suspended. On a thread pool the work begins by itself; on an
// io_context nothing happens until someone calls run().
template <class Executor>
std::future<AsyncResult> start(Executor& ex, SpawnOptions opts, RunLimits l = {}) {
    return boost::asio::co_spawn(ex, boxed(std::move(opts), std::move(l)), boost::asio::use_future);
}

util::Expected<Output> run_on(boost::asio::io_context& io, SpawnOptions opts, RunLimits l = {}) {
    // An io_context whose run() has used up its work is stopped, and a later run() would return at
    // once without touching the new coroutine. Restarting first lets a test call run_on several
    // times with the same context.
    io.restart();
    auto fut = start(io, std::move(opts), std::move(l));
    io.run();
    // run() has returned, so the future is ready and get() does not wait. The dereference is valid
    // because boxed fills the optional whenever it returns normally; an exception would be
    // rethrown by get().
    return *fut.get();
}

TEST(Process, ExitCodesAndSignalsAreReported) {
    struct Case {
        std::string script;
        int code;
        int signal;
    };
    // In the last two scripts $$ is the shell's own pid, so the direct child dies by the signal.
    // Code is then -1 and signal is set, while a normal exit has signal 0.
    const Case cases[] = {
        {"exit 0", 0, 0},
        {"exit 1", 1, 0},
        {"exit 3", 3, 0},
        {"exit 255", 255, 0},
        {"kill -TERM $$", -1, SIGTERM},
        {"kill -KILL $$", -1, SIGKILL},
    };
    for (const auto& c : cases) {
        auto r = run(sh(c.script));
        ASSERT_TRUE(r) << c.script << ": " << r.error();
        EXPECT_EQ(r->status.code, c.code) << c.script;
        EXPECT_EQ(r->status.signal, c.signal) << c.script;
        EXPECT_EQ(r->status.code_or_minus_one(), c.signal ? -1 : c.code) << c.script;
        EXPECT_EQ(r->status.success(), c.code == 0 && c.signal == 0) << c.script;
    }
}

TEST(Process, StartFailuresAreErrorsWithTheOsText) {
    TempDir dir;
    dir.make_dir("folder");
    // Mode 0644 leaves out the execute bit, which is what turns the start into EACCES rather than
    // a format error.
    dir.write_file("plain.txt", "not a program\n", 0644);
    struct Case {
        std::string program;
        std::optional<std::string> cwd;
        std::string error;
    };
    const std::string enoent = "No such file or directory (os error 2)";
    const std::string eacces = "Permission denied (os error 13)";
    // In the last case the program itself exists, so its ENOENT can only come from the missing
    // working folder.
    const Case cases[] = {
        {"vantorel-no-such-program", std::nullopt, enoent},
        {dir.str() + "/missing", std::nullopt, enoent},
        {"", std::nullopt, enoent},
        {dir.str() + "/folder", std::nullopt, eacces},
        {dir.str() + "/plain.txt", std::nullopt, eacces},
        {"/bin/true", dir.str() + "/no-such-folder", enoent},
    };
    for (const auto& c : cases) {
        SpawnOptions o;
        o.program = c.program;
        o.cwd = c.cwd;
        auto r = run(o);
        ASSERT_FALSE(r) << c.program;
        EXPECT_EQ(r.error(), c.error) << c.program;
    }
    // Ties the literal text above to os_error_text, which later tests use for their expected
    // errors.
    EXPECT_EQ(os_error_text(ENOENT), enoent);
}

TEST(Process, FindProgramSearchesTheGivenPathOnly) {
    TempDir dir;
    dir.make_dir("a/tool");                                // a folder named like the program
    dir.write_file("b/tool", "#!/bin/sh\n", 0644);         // not executable
    dir.write_file("c/tool", "#!/bin/sh\necho c\n", 0755);
    const std::string a = dir.str() + "/a", b = dir.str() + "/b", c = dir.str() + "/c";

    // The search has to pass over the folder in a and the plain file in b before it reaches the
    // executable in c.
    auto found = find_program("tool", a + ":" + b + ":" + c);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c + "/tool");

    // With no usable match left, the file in b that could not be executed decides the error. A
    // folder of the same name does not count as denied, so a alone gives ENOENT below.
    auto denied = find_program("tool", a + ":" + b);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), os_error_text(EACCES));
    EXPECT_EQ(find_program("tool", a).error(), os_error_text(ENOENT));
    // A name with a slash comes back unchanged, with no search and no check that it exists.
    EXPECT_EQ(*find_program("./x/y", ""), "./x/y");

    // The empty piece is the working folder.
    const auto here = std::filesystem::current_path();
    // The working folder belongs to the whole test process, so it is put back before the
    // assertions; a failing ASSERT returns early and would otherwise leave later tests in c.
    std::filesystem::current_path(c);
    // The double colon makes the pieces a, "" and b. The folder in a is passed over, then the
    // empty piece finds the tool in c, written as "./tool".
    auto relative = find_program("tool", a + "::" + b);
    std::filesystem::current_path(here);
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ(*relative, "./tool");
}

TEST(Process, BareNameIsFoundAlongTheChildsPathNotOurs) {
    TempDir dir;
    // Printing $0 shows the path the script was started with, so the output proves where the
    // lookup found it.
    dir.write_file("bin/vantorel-fake-tool", "#!/bin/sh\necho \"from $0\"\n", 0755);
    const std::string bin = dir.str() + "/bin";

    SpawnOptions by_env;
    by_env.program = "vantorel-fake-tool";
    // This PATH is the child's whole environment. The script still works because its interpreter
    // is given by absolute path and echo is built into the shell.
    by_env.env = EnvMap{{"PATH", bin}};
    auto r = run(by_env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "from " + bin + "/vantorel-fake-tool\n");

    SpawnOptions by_search;
    by_search.program = "vantorel-fake-tool";
    // The folder that does not exist comes first, so the search must carry on past it instead of
    // failing there.
    by_search.search_path = "/nonexistent:" + bin;
    by_search.cwd = "/";
    EXPECT_TRUE(run(by_search));

    // With neither env nor search_path set, the bin folder is on no path that is searched, so the
    // same name is not found.
    SpawnOptions ours;
    ours.program = "vantorel-fake-tool";
    EXPECT_EQ(run(ours).error(), os_error_text(ENOENT));
}

TEST(Process, ExplicitEnvironmentAndWorkingFolder) {
    TempDir dir;
    auto o = sh("pwd; echo \"$ONLY\"; env | wc -l");
    o.cwd = dir.str();
    o.env = EnvMap{{"ONLY", "value with spaces"}};
    auto r = run(o);
    ASSERT_TRUE(r) << r.error();
    // The temp folder may be reached through a symbolic link, while pwd can print the resolved
    // path, so the expected value is resolved as well.
    const std::string real = std::filesystem::canonical(dir.path()).string();
    // dash adds PWD (and may add OLDPWD/_), but nothing of ours leaks in.
    std::istringstream lines(r->out);
    std::string pwd, only, count;
    std::getline(lines, pwd);
    std::getline(lines, only);
    std::getline(lines, count);
    EXPECT_EQ(pwd, real);
    EXPECT_EQ(only, "value with spaces");
    // Four leaves room for ONLY, PWD, OLDPWD and _. An inherited environment would normally be far
    // larger.
    EXPECT_LE(std::stoi(count), 4);

    const auto env = current_env();
    ASSERT_TRUE(env.contains("PATH"));
    EXPECT_EQ(env.at("PATH"), ::getenv("PATH"));
}

// What the program sets for WebKit's processes reaches no child; a value
// the user's environment already had stays theirs and goes to children.
TEST(Process, AVariableSetForTheProgramsOwnProcessesReachesNoChildButTheUsersOwnDoes) {
    ::unsetenv("VANTOREL_TEST_OWN");
    ::setenv("VANTOREL_TEST_USERS", "theirs", 1);
    // The two lines above fix the starting point: one name is absent and the other already has a
    // value. Only the absent one is changed here, and only that one is hidden from children.
    set_for_own_processes("VANTOREL_TEST_OWN", "1");
    set_for_own_processes("VANTOREL_TEST_USERS", "ours");
    EXPECT_STREQ(::getenv("VANTOREL_TEST_OWN"), "1");
    EXPECT_STREQ(::getenv("VANTOREL_TEST_USERS"), "theirs");
    const auto env = current_env();
    EXPECT_FALSE(env.contains("VANTOREL_TEST_OWN"));
    EXPECT_EQ(env.at("VANTOREL_TEST_USERS"), "theirs");
    // The form ${NAME-unset} prints "unset" only if the variable does not exist; an empty value
    // would print nothing, so the two cases cannot be confused.
    auto r = run(sh("echo \"own=${VANTOREL_TEST_OWN-unset} users=$VANTOREL_TEST_USERS\""),
                 limits(30s, OnTimeout::Kill, std::nullopt));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "own=unset users=theirs\n");
}

TEST(Process, LargeStdoutAndStderrTogetherDoNotDeadlock) {
    // All of stdout, then all of stderr: reading one pipe to its end first
    // would block the child on the other, full pipe for ever.
    auto r = run(sh("head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048576 /dev/zero | tr '\\0' e >&2"),
                 limits(60s, OnTimeout::Kill, std::nullopt));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->out, std::string(1 << 20, 'o'));
    EXPECT_EQ(r->err, std::string(1 << 20, 'e'));
}

TEST(Process, InputIsFedWhileOutputIsDrained) {
    std::string input;
    // The lines add up to 1,088,890 bytes, far more than a pipe normally holds. Writing all of the
    // input before reading would leave cat stuck on its full output and us stuck on its full
    // input.
    for (int i = 0; i < 100000; ++i) input += "line " + std::to_string(i) + "\n";
    SpawnOptions o;
    o.program = "cat";
    auto r = run(o, limits(60s, OnTimeout::Kill, input));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, input);

    SpawnOptions closed;  // stdin defaults to /dev/null
    closed.program = "cat";
    auto empty = run(closed);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->out, "");
}

TEST(Process, ChildThatIgnoresItsInputDoesNotRaiseSigpipeHere) {
    // A child that exits without reading: our write meets a closed pipe.
    SpawnOptions o;
    o.program = "true";
    // Four MiB do not fit into the pipe, so the write cannot finish before the child is gone.
    // SIGPIPE would end the whole test program by default, and the broken write must not turn the
    // child's success into an error either.
    auto r = run(o, limits(std::nullopt, OnTimeout::Kill, std::string(4 << 20, 'x')));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->status.success());
}

TEST(Process, TimeoutKillEndsTheWholeGroupAndReaps) {
    TempDir dir;
    const std::string pids = dir.str() + "/pids";
    // The shell records its own pid, then that of the background sleep, and wait keeps it alive
    // until the timeout strikes.
    auto o = sh("echo $$ > " + pids + "; sleep 300 & echo $! >> " + pids + "; wait");
    o.new_process_group = true;
    const auto start = std::chrono::steady_clock::now();
    // The limit has to be long enough for the shell to write both pids, since the test reads them
    // after the kill.
    auto r = run(o, limits(1500ms, OnTimeout::Kill, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "waited for the group's end";
    std::istringstream in(dir.read_file("pids"));
    pid_t shell = 0, sleeper = 0;
    in >> shell >> sleeper;
    ASSERT_GT(shell, 0);
    ASSERT_GT(sleeper, 0);
    EXPECT_EQ(proc_state(shell), 0) << "the child was reaped before run returned";
    // The sleeper is the shell's child, not ours, so we cannot reap it. A zombie left for its new
    // parent therefore counts as dead here, while the shell itself has to be gone entirely.
    EXPECT_TRUE(dead_within(sleeper, 10s)) << "the grandchild in its group was killed too";
}

TEST(Process, TimeoutAbandonLeavesTheChildRunningAndItIsReapedLater) {
    TempDir dir;
    const std::string pidfile = dir.str() + "/pid";
    // exec turns the shell into sleep, so the pid in the file is that of the direct child. It is
    // still asleep when the limit of one second passes and ends by itself about two seconds later.
    auto o = sh("echo $$ > " + pidfile + "; exec sleep 3");
    auto r = run(o, limits(1s, OnTimeout::Abandon, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kTimedOut);
    const pid_t pid = std::stoi(dir.read_file("pid"));
    const char state = proc_state(pid);
    // A 'Z' would mean that the child had ended and was merely unreaped, so being present in /proc
    // is not enough.
    EXPECT_TRUE(state == 'S' || state == 'R') << "still running, state " << state;
    EXPECT_TRUE(gone_within(pid, 10s)) << "the reaper collected it, state " << proc_state(pid);
}

TEST(Process, NewSessionAndNewProcessGroup) {
    const std::string show = "cat /proc/$$/stat";
    auto session = sh(show);
    session.new_session = true;
    auto group = sh(show);
    group.new_process_group = true;

    auto in_session = run(session);
    auto in_group = run(group);
    auto plain = run(sh(show));
    ASSERT_TRUE(in_session && in_group && plain);
    const auto s = stat_fields(in_session->out);
    const auto g = stat_fields(in_group->out);
    const auto p = stat_fields(plain->out);
    // The first field of the stat line is the pid; stol stops at the space after it. A leader is
    // recognised by its session or group id being equal to that pid.
    const long child_s = std::stol(in_session->out), child_g = std::stol(in_group->out);

    EXPECT_NE(s[2], getsid(0));
    EXPECT_EQ(s[2], child_s);  // session leader
    EXPECT_EQ(s[1], child_s);
    EXPECT_EQ(g[2], getsid(0));
    EXPECT_EQ(g[1], child_g);  // group leader, same session
    // Without either option the child stays in the test's own process group and session.
    EXPECT_EQ(p[1], getpgrp());
    EXPECT_EQ(p[2], getsid(0));
}

TEST(Process, WaitSignalAndTryWait) {
    // exec makes sleep the direct child, so the signal sent to the child's pid reaches the
    // sleeping program itself.
    auto spawned = spawn(sh("exec sleep 30"));
    ASSERT_TRUE(spawned) << spawned.error();
    Child child = std::move(*spawned);
    EXPECT_FALSE(child.try_wait());
    EXPECT_FALSE(child.wait_for(50ms));
    EXPECT_FALSE(child.has_own_group());
    // This child shares the test's own process group, so a group signal would hit the test program
    // as well; the call has to refuse.
    EXPECT_FALSE(child.signal_group(SIGTERM)) << "no group of its own";
    EXPECT_TRUE(child.signal(SIGTERM));
    auto st = child.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGTERM);
    EXPECT_TRUE(child.reaped());
    // The kernel hands out an exit status once, so the second wait must answer from the stored
    // one.
    EXPECT_EQ(child.wait()->signal, SIGTERM) << "repeated waits give the same status";
    // After reaping, the pid can be given to an unrelated process, which a late signal would then
    // hit.
    EXPECT_FALSE(child.signal(SIGTERM)) << "a reaped child is never signalled";
    EXPECT_EQ(proc_state(child.pid()), 0);
}

TEST(Process, SignalGroupReachesEveryMember) {
    auto o = sh("sleep 30 & wait");
    o.new_session = true;
    auto spawned = spawn(o);
    ASSERT_TRUE(spawned);
    Child child = std::move(*spawned);
    EXPECT_TRUE(child.has_own_group());
    // Gives the shell time to start its background sleep, so the group has more than one member
    // when the signal goes out.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(child.signal_group(SIGKILL));
    auto st = child.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_FALSE(child.signal_group(SIGKILL));
}

TEST(Process, ChildrenAreReapedEvenWhenDroppedUnwaited) {
    pid_t waited = 0, running = 0, finished = 0;
    {
        auto c = spawn(sh("exit 0"));
        ASSERT_TRUE(c);
        waited = c->pid();
        ASSERT_TRUE(c->wait());
    }
    EXPECT_EQ(proc_state(waited), 0);
    {
        auto c = spawn(sh("exec sleep 1"));
        ASSERT_TRUE(c);
        running = c->pid();
    }  // dropped while running: not killed, handed to the reaper
    // The child sleeps for a second, so it has an entry in /proc right after the drop; only once
    // it ends and is reaped does the entry go away.
    EXPECT_NE(proc_state(running), 0) << "dropping never kills";
    {
        auto c = spawn(sh("exit 0"));
        ASSERT_TRUE(c);
        // The loop below waits for 'Z': the child has ended but nobody has collected it, which is
        // exactly the state in which it is then dropped.
        finished = c->pid();
        while (proc_state(finished) != 'Z') std::this_thread::sleep_for(5ms);
    }  // dropped after it ended: reaped at once
    EXPECT_EQ(proc_state(finished), 0);
    EXPECT_TRUE(gone_within(running, 10s)) << "state " << proc_state(running);

    // Moving over a live child hands the old one on, too.
    auto first = spawn(sh("exec sleep 0.2"));
    auto second = spawn(sh("exit 0"));
    ASSERT_TRUE(first && second);
    // The pid is taken before the move, because afterwards first no longer stands for the child.
    const pid_t replaced = first->pid();
    Child holder = std::move(*first);
    holder = std::move(*second);
    EXPECT_TRUE(holder.wait());
    EXPECT_TRUE(gone_within(replaced, 10s));
}

TEST(Process, StartFailuresTellTheStepThatFailed) {
    TempDir dir;
    // /dev/null opens without trouble but is no terminal, so it passes as a descriptor and fails
    // with ENOTTY only when used as one.
    const Fd not_a_terminal(::open("/dev/null", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(not_a_terminal);
    struct Case {
        const char* what;
        SpawnOptions opts;
        StartStep step;
        int error;
    };
    auto with = [](std::string program, std::optional<std::string> cwd, std::optional<int> terminal) {
        SpawnOptions o;
        o.program = std::move(program);
        o.cwd = std::move(cwd);
        o.terminal = terminal;
        return o;
    };
    // The first three cases share ENOENT, so the step is what separates them. A bare name fails in
    // the lookup, while a path with a slash skips the search and fails at exec.
    const Case cases[] = {
        {"bare name not on the PATH", with("vantorel-no-such-program", std::nullopt, std::nullopt), StartStep::Lookup,
         ENOENT},
        {"missing file", with(dir.str() + "/missing", std::nullopt, std::nullopt), StartStep::Exec, ENOENT},
        {"missing folder", with("/bin/true", dir.str() + "/gone", std::nullopt), StartStep::Chdir, ENOENT},
        {"terminal that is none", with("/bin/true", std::nullopt, not_a_terminal.get()), StartStep::Terminal, ENOTTY},
    };
    for (const auto& c : cases) {
        auto started = spawn_detailed(c.opts);
        // The result holds either a started child or a StartFailure; get_if gives null for the
        // former, which the ASSERT catches before the fields are read.
        const auto* failed = std::get_if<StartFailure>(&started);
        ASSERT_TRUE(failed) << c.what;
        EXPECT_EQ(failed->step, c.step) << c.what;
        EXPECT_EQ(failed->error, c.error) << c.what;
    }
}

TEST(Process, DropPolicyKillGroupEndsTheGroupAndReapsAtOnce) {
    TempDir dir;
    const std::string pids = dir.str() + "/pids";
    auto o = sh("sleep 30 & echo $! > " + pids + "; wait");
    o.new_session = true;
    o.on_drop = OnDrop::KillGroup;
    pid_t leader = 0;
    {
        auto c = spawn(o);
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(c->on_drop(), OnDrop::KillGroup);
        // The loop after this waits for the pid file to be filled, so the background sleep surely
        // exists when the child is dropped.
        leader = c->pid();
        while (dir.read_file("pids").empty()) std::this_thread::sleep_for(5ms);
    }
    // A child that was killed but not collected would still show 'Z', so 0 proves the reaping as
    // well as the kill.
    EXPECT_EQ(proc_state(leader), 0) << "reaped before the destructor returned";
    EXPECT_TRUE(dead_within(std::stoi(dir.read_file("pids")), 10s)) << "its group was killed";

    // The default hands a running child on without killing it (see above);
    // moving over a KillGroup child ends it the same way.
    auto first = spawn(o);
    auto second = spawn(sh("exit 0"));
    ASSERT_TRUE(first && second);
    const pid_t replaced = first->pid();
    // The policy has to move along with the child, since it is holder, not first, that ends it in
    // the next assignment.
    Child holder = std::move(*first);
    holder = std::move(*second);
    EXPECT_EQ(proc_state(replaced), 0);
    EXPECT_TRUE(holder.wait());
}

TEST(Process, OneThreadWaitsWhileAnotherSignalsTheGroup) {
    // How a terminal session uses its child: the reader thread blocks in
    // wait() while the closer signals the group.
    auto o = sh("sleep 30 & wait");
    o.new_session = true;
    auto spawned = spawn(o);
    ASSERT_TRUE(spawned) << spawned.error();
    Child child = std::move(*spawned);
    // Written by the waiting thread and read here only after join(), which puts the write before
    // the read without a lock.
    std::optional<util::Expected<ExitStatus>> waited;
    std::thread waiter([&] { waited = child.wait(); });
    EXPECT_FALSE(child.exited_within(100ms));
    EXPECT_TRUE(child.signal_group(SIGTERM)) << "not blocked by the waiting thread";
    waiter.join();
    ASSERT_TRUE(waited && *waited);
    EXPECT_EQ((*waited)->signal, SIGTERM);
    // A limit of zero is enough once the child has been reaped: the answer comes without waiting.
    EXPECT_TRUE(child.exited_within(0ms));
    EXPECT_FALSE(child.signal_group(SIGTERM)) << "never once reaped";
}

TEST(Process, SplitPathListKeepsEveryPieceInOrder) {
    using Pieces = std::vector<std::string_view>;
    // A list with n colons gives n+1 pieces, empty ones included: ":/a:" has two colons and gives
    // "", "/a" and "". So the empty list is one empty piece, not none.
    const std::pair<std::string_view, Pieces> cases[] = {
        {"", {""}},
        {"/bin", {"/bin"}},
        {"/a:/b", {"/a", "/b"}},
        {"/a::/b", {"/a", "", "/b"}},
        {":/a:", {"", "/a", ""}},
        {"rel:/abs", {"rel", "/abs"}},
    };
    for (const auto& [list, pieces] : cases) EXPECT_EQ(split_path_list(list), pieces) << list;
}

TEST(Process, NoDescriptorLeaksAndChildSeesOnlyTheStandardThree) {
    // An inheritable descriptor some other code left open must not reach the child.
    const int stray = ::dup(STDERR_FILENO);
    // dup gives a copy without close-on-exec, so the child would inherit it unless the spawn code
    // keeps it out. At 3 or above it is clearly apart from the standard three.
    ASSERT_GE(stray, 3);
    auto r = run(sh("ls /proc/$$/fd"));
    ::close(stray);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "0\n1\n2\n");

    // Counted before the io_context exists and compared after its block has closed, so the
    // context's own descriptors do not show up as a difference.
    const size_t before = open_fd_count();
    {
        boost::asio::io_context io;  // its reactor's own descriptors go with it
        // Repeating turns a leak of a single descriptor per run into a difference of a hundred.
        // The rounds cover a normal run with input, a failing exit, a failed start and an async
        // run.
        for (int i = 0; i < 100; ++i) {
            (void)run(sh("echo out; echo err >&2"), limits(std::nullopt, OnTimeout::Kill, std::string("in")));
            (void)run(sh("exit 1"));
            SpawnOptions missing;
            missing.program = "/nonexistent/program";
            (void)run(missing);
            (void)start(io, sh("cat"), limits(std::nullopt, OnTimeout::Kill, "x"));
        }
        (void)run(sh("sleep 5"), limits(10ms, OnTimeout::Kill, std::nullopt));
        // The async runs queued in the loop start only now and run side by side. Their futures
        // were thrown away, which does not wait, so this call is what lets them finish before the
        // context is destroyed.
        io.run();
    }
    EXPECT_EQ(open_fd_count(), before);
}

// Both ways to run a child, for the tests that hold them to the same rule.
struct Runner {
    const char* name;
    util::Expected<Output> (*run)(SpawnOptions, RunLimits);
};
// Lambdas without captures convert to the plain function pointer. The async entry makes a fresh
// io_context for each call, and run_on returns only when that context is out of work, so a pipe
// read left pending would show in the measured time.
const Runner kRunners[] = {
    {"blocking", [](SpawnOptions o, RunLimits l) { return run(o, l); }},
    {"async",
     [](SpawnOptions o, RunLimits l) {
         boost::asio::io_context io;
         return run_on(io, std::move(o), std::move(l));
     }},
};

// A hook that leaves `sleep 6 &` behind kept the command open until the
// sleep ended, because its copy of the pipes never reached end-of-file.
TEST(ProcessOutputGrace, GrandchildHoldingThePipesDoesNotKeepTheRunOpen) {
    for (const auto& runner : kRunners) {
        SCOPED_TRACE(runner.name);
        const auto start = std::chrono::steady_clock::now();
        // The child's last 60000 bytes are still in the pipe when it exits.
        auto r = runner.run(sh("sleep 60 & echo $!; echo to-err >&2; head -c 60000 /dev/zero | tr '\\0' x; exit 3"),
                            limits(30s, OnTimeout::Kill, "unread input"));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(r) << r.error();
        // The first line is the background program's pid; what follows the newline is the child's
        // bulk output.
        const auto nl = r->out.find('\n');
        ASSERT_NE(nl, std::string::npos);
        const pid_t sleeper = std::stoi(r->out.substr(0, nl));
        EXPECT_NE(proc_state(sleeper), 0) << "the background program still runs";
        ::kill(sleeper, SIGKILL);
        // The bound lies under both the 30 second limit and the 60 second sleep, so neither of
        // them can have ended the run.
        EXPECT_LT(took, 20s) << "waited for the background program";
        EXPECT_EQ(r->out.substr(nl + 1), std::string(60000, 'x')) << "nothing the child wrote is lost";
        EXPECT_EQ(r->err, "to-err\n");
        EXPECT_EQ(r->status.code, 3);
    }
}

// After the child's end, whatever keeps arriving within the grace is read.
TEST(ProcessOutputGrace, OutputArrivingWithinTheGraceIsKept) {
    for (const auto& runner : kRunners) {
        SCOPED_TRACE(runner.name);
        RunLimits l = limits(30s);
        // The last output comes after roughly 0.6 seconds, so 20 seconds of grace cannot cut it
        // off. Returning in under 10 then shows that the closing of the pipes ended the run.
        l.output_grace = 20s;
        const auto start = std::chrono::steady_clock::now();
        auto r = runner.run(sh("(sleep 0.3; echo late; sleep 0.3; echo later >&2) & echo early"), l);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->out, "early\nlate\n");
        EXPECT_EQ(r->err, "later\n");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the end-of-file ends it, not the grace";
    }
}

TEST(ProcessAsync, CapturesOutputStatusAndInput) {
    boost::asio::io_context io;
    // cat stops only at end-of-file, so the script reaches its echo only if the input pipe is
    // closed after the last byte is written.
    auto r = run_on(io, sh("cat; echo done >&2; exit 4"), limits(30s, OnTimeout::Kill, "hello\n"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "hello\n");
    EXPECT_EQ(r->err, "done\n");
    EXPECT_EQ(r->status.code, 4);

    SpawnOptions missing;
    missing.program = "/nonexistent/program";
    auto failed = run_on(io, missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), os_error_text(ENOENT));
}

TEST(ProcessAsync, LargeOutputOnBothStreams) {
    boost::asio::io_context io;
    auto r = run_on(io, sh("head -c 1048576 /dev/zero | tr '\\0' o; "
                           "head -c 1048576 /dev/zero | tr '\\0' e >&2"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out.size(), size_t{1} << 20);
    EXPECT_EQ(r->err.size(), size_t{1} << 20);
}

TEST(ProcessAsync, WaitingHoldsNoThread) {
    // One thread only: the first child waits for a file that the second
    // creates, which can only start if the first wait does not block.
    TempDir dir;
    const std::string flag = dir.str() + "/flag";
    boost::asio::io_context io;
    // The limit keeps the test from hanging if the file never appears.
    auto waiter = start(io, sh("while [ ! -e " + flag + " ]; do sleep 0.01; done; echo seen"), limits(20s));
    auto maker = start(io, sh("touch " + flag));
    io.run();
    auto w = *waiter.get();
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->out, "seen\n");
    EXPECT_TRUE(*maker.get());
}

TEST(ProcessAsync, TimeoutKillAndAbandon) {
    TempDir dir;
    const std::string pidfile = dir.str() + "/pid";
    boost::asio::io_context io;
    auto killed = run_on(io, sh("echo $$ > " + pidfile + "; exec sleep 30"), limits(1s));
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), kTimedOut);
    // The second run overwrites the pid file, so this child has to be checked first.
    EXPECT_EQ(proc_state(std::stoi(dir.read_file("pid"))), 0) << "killed and reaped";

    // run_on comes back only when the context has no work left, so an abandoned child must leave
    // neither a read nor a timer pending on it.
    auto abandoned = run_on(io, sh("echo $$ > " + pidfile + "; exec sleep 3"), limits(1s, OnTimeout::Abandon));
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error(), kTimedOut);
    const pid_t pid = std::stoi(dir.read_file("pid"));
    EXPECT_NE(proc_state(pid), 0) << "left running";
    EXPECT_TRUE(gone_within(pid, 10s));
}

TEST(ProcessAsync, CancelledByTheCallerReturnsAndLeavesTheChildToTheReaper) {
    TempDir dir;
    const std::string pidfile = dir.str() + "/pid";
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    // The slot is bound to the outer coroutine's completion; asio passes a terminal cancellation
    // on through boxed to whatever run_async is waiting for.
    auto fut = boost::asio::co_spawn(io, boxed(sh("echo $$ > " + pidfile + "; exec sleep 30"), {}),
                                     boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
    // The delay lets the shell write its pid before the cancel. The timer's handler runs on the
    // thread that drives the context, so the signal is emitted there and not from a second thread.
    boost::asio::steady_timer soon(io, 500ms);
    soon.async_wait([&](boost::system::error_code) { cancel.emit(boost::asio::cancellation_type::terminal); });
    io.run();  // returns although the child still runs: nothing blocks on it
    auto r = *fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), os_error_text(ECANCELED));
    const pid_t pid = std::stoi(dir.read_file("pid"));
    EXPECT_NE(proc_state(pid), 0) << "not killed";
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(gone_within(pid, 10s)) << "reaped, state " << proc_state(pid);
}

TEST(ProcessAsync, ManyConcurrentRunsOnAThreadPool) {
    boost::asio::thread_pool pool(4);
    std::vector<std::future<AsyncResult>> runs;
    for (int i = 0; i < 40; ++i) {
        const std::string text = "run " + std::to_string(i);
        // Each run gets its own text and exit code, so output or status handed to the wrong run
        // would show up below.
        runs.push_back(start(pool, sh("cat; exit " + std::to_string(i % 3)), limits(30s, OnTimeout::Kill, text)));
    }
    runs.push_back(start(pool, sh("exec sleep 30"), limits(100ms)));
    for (int i = 0; i < 40; ++i) {
        auto r = *runs[static_cast<size_t>(i)].get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->out, "run " + std::to_string(i));
        EXPECT_EQ(r->status.code, i % 3);
    }
    // The last entry is the sleep added after the forty others; it has to time out on its own
    // while they complete normally.
    auto timed = *runs.back().get();
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), kTimedOut);
    pool.join();
}

// A child that pauses longer than the grace while it still has more than a
// pipe holds to write: every byte is read, and none of them waits on us.
TEST(ProcessAsync, LongPausesBetweenBurstsLargerThanAPipeLoseNothing) {
    boost::asio::thread_pool pool(4);
    std::vector<std::future<AsyncResult>> runs;
    for (int i = 0; i < 16; ++i)
        runs.push_back(start(pool, sh("head -c 300000 /dev/zero; sleep 0.4; head -c 300000 /dev/zero >&2; "
                                      "sleep 0.4; head -c 300000 /dev/zero"),
                             limits(60s)));
    for (auto& run : runs) {
        auto r = *run.get();
        ASSERT_TRUE(r) << r.error();
        // Two of the three bursts go to stdout and one to stderr, hence 600000 and 300000. Each
        // burst is well above the 65536 bytes a Linux pipe holds by default, so the child depends
        // on being read to get to its next pause.
        EXPECT_EQ(r->out.size(), 600000u);
        EXPECT_EQ(r->err.size(), 300000u);
        EXPECT_EQ(r->status.code, 0);
    }
    pool.join();
}

}  // namespace
}  // namespace vantorel::sys
