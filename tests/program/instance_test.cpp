#include "program/instance.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vantorel::program {
namespace {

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
    if (!claim.requests) std::_Exit(21);
    const pid_t keeper = ::fork();
    if (keeper == 0) {
        for (;;) ::pause();
    }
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
    const std::size_t size = line.size();
    if (::write(report, &size, sizeof(size)) != sizeof(size) || ::write(report, line.data(), size) != n) std::_Exit(26);
    for (;;) ::pause();
}

// A second start of a home finds the first and reaches it; once the first
// has ended, the home is free again even though a process it forked lives
// on with its descriptors.
[[noreturn]] void second_start_of_a_home() {
    testing::TempDir t;
    const auto dir = t / "data";
    int report[2];
    if (::pipe(report) != 0) std::_Exit(10);
    const pid_t first = ::fork();
    if (first == 0) run_first_instance(dir, report[1]);
    pid_t pids[2] = {0, 0};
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
    if (!read_exactly(report[0], &size, sizeof(size)) || size > kMaxForwardRequest) std::_Exit(13);
    line.resize(size);
    if (!read_exactly(report[0], line.data(), size)) std::_Exit(14);
    if (forward_request_id(line) != std::optional<std::string>("click_TIME4242")) {
        std::fprintf(stderr, "the first got %s\n", line.c_str());
        std::_Exit(5);
    }

    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    if (::kill(pids[1], 0) != 0) std::_Exit(15);
    auto after = claim_instance(dir);
    const bool free = after && std::holds_alternative<InstanceClaim>(*after);
    const bool answers = free && std::get<InstanceClaim>(*after).requests.valid();
    ::kill(pids[1], SIGKILL);
    if (!free) {
        std::fprintf(stderr, "the home stayed taken after its instance ended\n");
        std::_Exit(6);
    }
    if (!answers) std::_Exit(7);
    std::_Exit(0);
}

TEST(InstancePerHome, TwoInstancesRanInOneHome) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(second_start_of_a_home(), ::testing::ExitedWithCode(0), "");
}

TEST(InstancePerHome, ForwardRequestsAreReadAsOneLine) {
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
    const std::string long_id(600, 'x');
    EXPECT_EQ(forward_request_id("forward " + long_id + "\n")->size(), 256u);
}

}  // namespace
}  // namespace vantorel::program
