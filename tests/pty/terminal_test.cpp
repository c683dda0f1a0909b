// Programs started on a terminal by the process layer: the session, the
// controlling tty and its foreground group, the start-failure texts, and
// what a start leaves behind.
#include "pty/session.hpp"
#include "pty/terminal.hpp"

#include "fixtures/temp_dir.hpp"
#include "pty/support.hpp"
#include "sys/io.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>

namespace vantorel::pty {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The fields of /proc/<pid>/stat that tell a process's place among sessions
// and terminals.
struct ProcStat {
    long pid = 0, pgrp = 0, session = 0, tty_nr = 0, tpgid = 0;
};

ProcStat parse_stat(const std::string& text) {
    ProcStat st;
    const auto open = text.find_first_of("0123456789");
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return st;
    st.pid = std::stol(text.substr(open));
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid >> st.pgrp >> st.session >> st.tty_nr >> st.tpgid;
    return st;
}

// tty_nr as the kernel encodes a device number in /proc/<pid>/stat.
long tty_nr_of(dev_t dev) {
    const unsigned long maj = major(dev), min = minor(dev);
    return static_cast<long>((min & 0xffUL) | (maj << 8) | ((min & ~0xffUL) << 12));
}

// What the terminal shows until `needle` appears, or until its last writer
// is gone or the time is up when `needle` is empty.
std::string read_terminal(int master, std::string_view needle = {}, std::chrono::milliseconds limit = 10s) {
    std::string out;
    const auto deadline = sys::deadline_after(limit);
    char buf[4096];
    while (needle.empty() || out.find(needle) == std::string::npos) {
        if (sys::wait_readable(master, deadline) <= 0) break;
        const ssize_t n = sys::retry_eintr([&] { return ::read(master, buf, sizeof buf); });
        if (n <= 0) break;  // EIO: every descriptor of the child's side is closed
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A fresh terminal and one child started on it; our copy of the peer is
// closed once the child has its own.
struct OnTerminal {
    PtyPair pair;
    dev_t device = 0;
    std::shared_ptr<sys::Child> child;

    explicit OnTerminal(CommandSpec spec) {
        auto opened = open_pty(WinSize{});
        if (!opened) {
            ADD_FAILURE() << opened.error();
            return;
        }
        pair = std::move(*opened);
        struct stat st {};
        if (::fstat(pair.peer.get(), &st) == 0) device = st.st_rdev;
        auto started = spawn_on(pair.peer.get(), spec);
        pair.peer.reset();
        if (!started) {
            ADD_FAILURE() << started.error();
            return;
        }
        child = std::move(*started);
    }
    int master() const { return pair.master.get(); }
};

TEST(PtyTerminal, ChildLeadsANewSessionWithTheTerminalAsControllingTtyInTheForeground) {
    OnTerminal t({"sh", {"-c", "cat /proc/$$/stat; read line"}, "/", {}});
    ASSERT_TRUE(t.child);
    const pid_t pid = t.child->pid();
    const ProcStat st = parse_stat(read_terminal(t.master(), "\n"));
    EXPECT_EQ(st.pid, pid);
    EXPECT_EQ(st.session, pid) << "session leader";
    EXPECT_EQ(st.pgrp, pid) << "group leader";
    EXPECT_NE(st.session, ::getsid(0));
    EXPECT_EQ(st.tty_nr, tty_nr_of(t.device)) << "the terminal is its controlling tty";
    EXPECT_EQ(st.tpgid, pid) << "its group is the terminal's foreground group";

    // The same seen from the master side while the child still runs.
    EXPECT_EQ(::tcgetpgrp(t.master()), pid);
    pid_t sid = 0;
    ASSERT_EQ(::ioctl(t.master(), TIOCGSID, &sid), 0);
    EXPECT_EQ(sid, pid);

    ASSERT_TRUE(sys::write_all(t.master(), "\n"));
    auto status = t.child->wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(PtyTerminal, InterruptKeyEndsTheForegroundProgram) {
    // Only a controlling terminal turns ^C into SIGINT for its foreground group.
    OnTerminal t({"sleep", {"30"}, "/", {}});
    ASSERT_TRUE(t.child);
    ASSERT_TRUE(sys::write_all(t.master(), "\x03"));
    auto status = t.child->wait_for(10s);
    ASSERT_TRUE(status) << "still running after ^C";
    EXPECT_EQ(status->signal, SIGINT);
}

TEST(PtyTerminal, JobControlGivesEachJobTheForeground) {
    // A shell with job control runs each job in a group of its own and hands
    // it the terminal, which needs the terminal to be its controlling tty.
    OnTerminal t({"sh", {"-c", "set -m && cat /proc/self/stat && echo job-control-on"}, "/", {}});
    ASSERT_TRUE(t.child);
    const std::string out = read_terminal(t.master(), "job-control-on");
    ASSERT_NE(out.find("job-control-on"), std::string::npos) << out;
    const ProcStat job = parse_stat(out);
    EXPECT_NE(job.pid, t.child->pid());
    EXPECT_EQ(job.pgrp, job.pid) << "the job leads its own group";
    EXPECT_EQ(job.tpgid, job.pid) << "and that group has the foreground";
    EXPECT_EQ(job.session, t.child->pid());
    EXPECT_EQ(job.tty_nr, tty_nr_of(t.device));
    auto status = t.child->wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(PtyTerminal, ChildSeesOnlyTheTerminalAsItsDescriptors) {
    const int stray = ::dup(STDERR_FILENO);  // inheritable, left open by "other code"
    ASSERT_GE(stray, 3);
    OnTerminal t({"sh", {"-c", "ls -1 /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2"}, "/", {}});
    ::close(stray);
    ASSERT_TRUE(t.child);
    char name[64];
    ASSERT_EQ(::ptsname_r(t.master(), name, sizeof name), 0);
    const std::string tty(name);
    EXPECT_EQ(read_terminal(t.master()), "0\r\n1\r\n2\r\n" + tty + "\r\n" + tty + "\r\n" + tty + "\r\n");
    ASSERT_TRUE(t.child->wait_for(10s));
}

TEST(PtyTerminal, StartsAndReleasesLeaveNoDescriptorNorChild) {
    const auto fds = testing::open_fds();
    for (int i = 0; i < 20; ++i) {
        OnTerminal running({"sh", {"-c", "sleep 30 & exec sleep 30"}, "/", {}});
        ASSERT_TRUE(running.child);
        OnTerminal done({"true", {}, "/", {}});
        ASSERT_TRUE(done.child);
        ASSERT_TRUE(done.child->wait_for(10s));
    }  // dropped unreaped: killed with its group and reaped at once
    EXPECT_TRUE(testing::children_of_self().empty());
    EXPECT_EQ(testing::open_fds(), fds);
}

TEST(PtyTerminal, SecondSessionOnATerminalAlreadyControlledIsRefused) {
    auto pair = open_pty(WinSize{});
    ASSERT_TRUE(pair) << pair.error();
    auto first = spawn_on(pair->peer.get(), {"sleep", {"30"}, "/", {}});
    ASSERT_TRUE(first) << first.error();
    auto second = spawn_on(pair->peer.get(), {"true", {}, "/", {}});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              "Unable to spawn true because the terminal could not become its controlling tty "
              "(Inappropriate ioctl for device (os error 25))");
    first->reset();
    EXPECT_TRUE(testing::children_of_self().empty());
}

TEST(PtyTerminal, ChildSetupFailuresKeepTheirTexts) {
    TempDir t;
    t.write_file("no-interpreter", "#!/nonexistent/interpreter\n", 0755);
    t.write_file("not-a-program", "\x01\x02\x03 not a program\n", 0755);
    t.write_file("a-file", "x", 0644);
    const std::string root = t.str();
    struct Case {
        std::string program;
        std::string cwd;
        std::string home;
        std::string expected;
    };
    const std::string prefix = "Failed to spawn command: Unable to spawn ";
    const std::vector<Case> cases = {
        {"true", root + "/gone", root + "/also-gone",
         prefix + "true because its working folder could not be entered (No such file or directory (os error 2))"},
        {"true", root + "/gone", root + "/a-file",
         prefix + "true because its working folder could not be entered (Not a directory (os error 20))"},
        {root + "/no-interpreter", "/", root,
         prefix + root + "/no-interpreter because it could not be executed (No such file or directory (os error 2))"},
        {root + "/not-a-program", "/", root,
         prefix + root + "/not-a-program because it could not be executed (Exec format error (os error 8))"},
    };
    const auto fds = testing::open_fds();
    for (const auto& c : cases) {
        auto s = session::PtySession::spawn_command(c.program, {}, c.cwd, {{"HOME", c.home}, {"PATH", "/usr/bin:/bin"}},
                                                    80, 24, [](std::string_view) {}, [](int32_t) {});
        ASSERT_FALSE(s) << c.program << " in " << c.cwd;
        EXPECT_EQ(s.error(), c.expected);
    }
    EXPECT_EQ(testing::open_fds(), fds);
    EXPECT_TRUE(testing::children_of_self().empty());
}

}  // namespace
}  // namespace vantorel::pty
