/*
 * Checks that a data folder has one running instance at a time and that a later start can reach
 * the first. claim_instance gives an InstanceClaim with a listening socket, an OtherInstance with
 * the holder's pid, or an error; ask_to_come_forward then sends a request to the holder and waits
 * for its answer. The rivals are real forked processes that report over pipes once they hold the
 * folder and live until they are killed. Other cases put the wrong kind of file at the lock or
 * socket path, or feed request lines straight to forward_request_id.
 */
#include "program/instance.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <vector>
#include <string>

namespace vantorel::program {
namespace {

// Fills the buffer completely or returns false. A pipe may hand over fewer bytes than asked for,
// so it loops: if 4 of 8 bytes arrive, p moves on by 4 and 4 are still wanted. Each wait is
// limited to 20 seconds, and end of file or an error also gives false, so a silent writer cannot
// hang the test.
bool read_exactly(int fd, void* out, std::size_t size) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 20000) <= 0) return false;
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The first instance of the home: claims it, forks a process that keeps its
// descriptors (as the owner watch does), says both pids, then answers one
// request with the line it got.
[[noreturn]] void run_first_instance(const std::filesystem::path& dir, int report) {
    auto check = claim_instance(dir);
    if (!check || !std::holds_alternative<InstanceClaim>(*check)) std::_Exit(20);
    auto& claim = std::get<InstanceClaim>(*check);
    // A home can be claimed without a working request socket, so the socket is checked apart from
    // the claim.
    if (!claim.requests) std::_Exit(21);
    // The fork inherits every descriptor this process has open, including those behind the claim,
    // and it goes on living when its parent is killed.
    const pid_t keeper = ::fork();
    if (keeper == 0) {
        for (;;) ::pause();
    }
    // The order matters: the reader compares the first pid with the one it forked and later uses
    // the second to find the keeper.
    const pid_t pids[2] = {::getpid(), keeper};
    if (::write(report, pids, sizeof(pids)) != sizeof(pids)) std::_Exit(22);
    pollfd pfd{claim.requests.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 20000) != 1) std::_Exit(23);
    util::Fd conn(::accept4(claim.requests.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string line(kMaxForwardRequest, '\0');
    pollfd cfd{conn.get(), POLLIN, 0};
    if (::poll(&cfd, 1, 20000) != 1) std::_Exit(24);
    const ssize_t n = ::read(conn.get(), line.data(), line.size());
    if (n <= 0) std::_Exit(25);
    line.resize(static_cast<std::size_t>(n));
    // The answer is sent before the line is reported, because the other side reads the pipe only
    // after ask_to_come_forward has returned.
    answer_forward_request(conn.get());
    const std::size_t size = line.size();
    // The length goes first, so the reader knows how many bytes of the line to wait for.
    if (::write(report, &size, sizeof(size)) != sizeof(size) || ::write(report, line.data(), size) != n) std::_Exit(26);
    // Exiting would give up the claim, so the process stays until it is killed.
    for (;;) ::pause();
}

// A second start of a home finds the first and reaches it; once the first
// has ended, the home is free again even though a process it forked lives
// on with its descriptors.
[[noreturn]] void second_start_of_a_home(const std::filesystem::path& folder) {
    const auto dir = folder / "data";
    int report[2];
    // Exit codes from 10 up mean that the set-up or the pipe failed; 2 to 7 mean that a rule about
    // the home was broken.
    if (::pipe(report) != 0) std::_Exit(10);
    const pid_t first = ::fork();
    if (first == 0) run_first_instance(dir, report[1]);
    pid_t pids[2] = {0, 0};
    // This process keeps its own copy of the write end open, so a first instance that dies early
    // shows up through the 20 second limit and not as end of file.
    if (!read_exactly(report[0], pids, sizeof(pids)) || pids[0] != first) std::_Exit(11);

    auto second = claim_instance(dir);
    if (!second) std::_Exit(12);
    auto* other = std::get_if<OtherInstance>(&*second);
    if (!other) {
        std::fprintf(stderr, "a second start claimed a home its first instance holds\n");
        std::_Exit(2);
    }
    if (other->pid != first) {
        std::fprintf(stderr, "the holder named is %d, not %d\n", other->pid, first);
        std::_Exit(3);
    }
    if (auto asked = ask_to_come_forward(dir, "click_TIME4242"); !asked) {
        std::fprintf(stderr, "%s\n", asked.error().c_str());
        std::_Exit(4);
    }
    std::size_t size = 0;
    std::string line;
    // The size is checked before it is used, so a garbled report cannot ask for a huge string.
    if (!read_exactly(report[0], &size, sizeof(size)) || size > kMaxForwardRequest) std::_Exit(13);
    line.resize(size);
    if (!read_exactly(report[0], line.data(), size)) std::_Exit(14);
    // Comparing with a filled optional rejects both a wrong id and a line that is no forward
    // request at all.
    if (forward_request_id(line) != std::optional<std::string>("click_TIME4242")) {
        std::fprintf(stderr, "the first got %s\n", line.c_str());
        std::_Exit(5);
    }

    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    // Signal 0 sends nothing and only asks whether the process exists. If the keeper were gone,
    // the claim below would say nothing about inherited descriptors.
    if (::kill(pids[1], 0) != 0) std::_Exit(15);
    auto after = claim_instance(dir);
    const bool free = after && std::holds_alternative<InstanceClaim>(*after);
    // Being free is not enough: the new claim must also listen, at the path where the first
    // instance had its socket.
    const bool answers = free && std::get<InstanceClaim>(*after).requests.valid();
    ::kill(pids[1], SIGKILL);
    // The keeper has been killed before the results are judged, so none of the exits below leaves
    // it running.
    if (!free) {
        std::fprintf(stderr, "the home stayed taken after its instance ended\n");
        std::_Exit(6);
    }
    if (!answers) std::_Exit(7);
    std::_Exit(0);
}

TEST(InstancePerHome, TwoInstancesRanInOneHome) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto folder = testing::death_test_folder("VANTOREL_TEST_SECOND_START_DIR");
    EXPECT_EXIT(second_start_of_a_home(folder), ::testing::ExitedWithCode(0), "");
}

TEST(InstancePerHome, ForwardRequestsAreReadAsOneLine) {
    // An empty id and no id differ: "forward" alone is a valid request with an empty id, while
    // nullopt means that the line is no such request. "forwarded id" is refused because the word
    // must match as a whole.
    struct Case {
        std::string_view received;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"forward abc_TIME12\n", "abc_TIME12"},
        {"forward \n", ""},
        {"forward\n", ""},
        {"forward", ""},                            // the writer closed without a line end
        {"forward a\x1b[2Jb c\n", "a[2Jbc"},        // no control bytes or spaces reach the window
        {"forward id\nforward other\n", "id"},      // one request per connection
        {"forwarded id\n", std::nullopt},
        {"raise id\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(forward_request_id(c.received), c.id) << c.received;
    // An overlong id is cut, not refused: of the 600 characters, 256 remain.
    const std::string long_id(600, 'x');
    EXPECT_EQ(forward_request_id("forward " + long_id + "\n")->size(), 256u);
}

// In a child: claims `dir` and holds it until killed, saying when it holds.
pid_t hold_home_in_child(const std::filesystem::path& dir, bool answer) {
    // The child sends one byte, 'y' once it holds the home, so the caller goes on only after the
    // claim is settled.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto check = claim_instance(dir);
        const char ok = check && std::holds_alternative<InstanceClaim>(*check) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        if (ok != 'y') std::_Exit(1);
        auto& claim = std::get<InstanceClaim>(*check);
        for (;;) {
            pollfd p{claim.requests.get(), POLLIN, 0};
            // There is no time limit here, and a poll that was interrupted just starts again.
            if (::poll(&p, 1, -1) != 1) continue;
            util::Fd conn(::accept4(claim.requests.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // A hung instance: the request sits unread and unanswered.
            if (!answer) for (;;) ::pause();
            char buf[kMaxForwardRequest];
            if (::read(conn.get(), buf, sizeof buf) > 0) answer_forward_request(conn.get());
        }
    }
    ::close(ready[1]);
    // With the parent's copy of the write end closed, a child that dies before writing gives end
    // of file at once, and the result is -1.
    char ok = 'n';
    const bool told = read_exactly(ready[0], &ok, 1);
    ::close(ready[0]);
    return told && ok == 'y' ? pid : -1;
}

std::string kind_at(const std::filesystem::path& p) {
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link and name the kind of its target.
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) return "link";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISDIR(st.st_mode)) return "folder";
    if (S_ISSOCK(st.st_mode)) return "socket";
    if (S_ISREG(st.st_mode)) return "file";
    return "other";
}

// A lock file that was not a regular file made the check fail open: two
// instances ran in one home, each sure it was alone.
TEST(InstancePerHome, ALockThatWasNoRegularFileLetTwoInstancesRun) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& lock, const std::filesystem::path& dir)> make;
        const char* kind;
    };
    // Each case plants something at the lock path and names the kind that kind_at must later find
    // under the moved-aside name.
    const std::vector<Case> cases = {
        {"a FIFO", [](const auto& lock, const auto&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "fifo"},
        {"a folder", [](const auto& lock, const auto&) {
             std::filesystem::create_directories(lock / "inside");
         }, "folder"},
        {"a link to a file", [](const auto& lock, const auto& dir) {
             { std::ofstream(dir / "target") << "the user's"; }
             std::filesystem::create_symlink(dir / "target", lock);
         }, "link"},
        {"a link to /dev/null", [](const auto& lock, const auto&) {
             std::filesystem::create_symlink("/dev/null", lock);
         }, "link"},
        {"a dangling link", [](const auto& lock, const auto& dir) {
             std::filesystem::create_symlink(dir / "nowhere", lock);
         }, "link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case means that nothing was moved aside before, so the name ends
        // in -1 every time.
        testing::TempDir t;
        const auto dir = t / "data";
        std::filesystem::create_directories(dir);
        const auto lock = dir / "instance.lock";
        c.make(lock, dir);
        const pid_t first = hold_home_in_child(dir, true);
        // Must stop the test on failure: the helper then returns -1, and kill with -1 would signal
        // every process this user may signal.
        ASSERT_GT(first, 0);
        // The claim puts a regular file at the lock path and keeps what was there under another
        // name.
        EXPECT_EQ(kind_at(lock), "file");
        EXPECT_EQ(kind_at(dir / "instance.lock.moved-aside-1"), c.kind);
        auto second = claim_instance(dir);
        ASSERT_TRUE(second) << second.error();
        auto* other = std::get_if<OtherInstance>(&*second);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->pid, first);
        EXPECT_TRUE(ask_to_come_forward(dir, "", std::chrono::milliseconds(5000)));
        ::kill(first, SIGKILL);
        ::waitpid(first, nullptr, 0);
        // Of the link cases only the first makes this target. Its unchanged text shows that the
        // claim did not write through the link or empty the file behind it.
        if (std::string(c.kind) == "link" && std::filesystem::exists(dir / "target")) {
            std::ifstream in(dir / "target");
            std::string text;
            std::getline(in, text);
            EXPECT_EQ(text, "the user's");
        }
    }
}

// A home whose data folder cannot be made, or a socket path that was a
// folder: the claim says so, or moves the folder aside and listens.
TEST(InstancePerHome, AFolderAtTheSocketPathLeftLaterStartsUnanswered) {
    testing::TempDir t;
    const auto dir = t / "data";
    // The folder has something inside, so it could not be cleared away with a plain rmdir.
    std::filesystem::create_directories(dir / "instance.sock" / "inside");
    auto check = claim_instance(dir);
    ASSERT_TRUE(check) << check.error();
    auto* claim = std::get_if<InstanceClaim>(&*check);
    ASSERT_TRUE(claim);
    EXPECT_TRUE(claim->requests.valid());
    EXPECT_EQ(kind_at(dir / "instance.sock"), "socket");
    EXPECT_EQ(kind_at(dir / "instance.sock.moved-aside-1"), "folder");

    { std::ofstream(t / "file") << "x"; }
    // A regular file stands where a parent folder is needed, so the data folder cannot be made.
    // The error must name that file's path.
    auto unclaimed = claim_instance(t / "file" / "data");
    ASSERT_FALSE(unclaimed);
    EXPECT_NE(unclaimed.error().find((t / "file").string()), std::string::npos) << unclaimed.error();
}

// A second start while the first was stopped ended at once with 0, as if
// the window had come forward.
TEST(InstancePerHome, ASecondStartTookAHungFirstForOneThatAnswered) {
    testing::TempDir t;
    const auto dir = t / "data";
    const pid_t hung = hold_home_in_child(dir, false);
    // The same guard as above: a pid of -1 must never reach kill.
    ASSERT_GT(hung, 0);
    // The limit of 300 ms is the "0.3 s" in the expected message. The result is kept and the child
    // killed before anything is asserted, so a failed check does not leave it behind.
    auto asked = ask_to_come_forward(dir, "", std::chrono::milliseconds(300));
    ::kill(hung, SIGKILL);
    ::waitpid(hung, nullptr, 0);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), "it took the request on " + (dir / "instance.sock").string() +
                                 " but did not answer within 0.3 s: it may be stopped or hung");
}

}  // namespace
}  // namespace vantorel::program
