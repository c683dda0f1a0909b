#include "sys/owner_watch.hpp"

#include "sys/fd.hpp"
#include "sys/io.hpp"
#include "sys/ownership.hpp"
#include "sys/pidfd.hpp"
#include "util/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>

namespace vantorel::sys {

namespace {

using namespace std::chrono_literals;
using namespace detail;

constexpr auto kWatchPeriod = 1000ms;

// The names the watch and its keeper go by: none holds the program's name,
// so `pkill vantorel` or `killall vantorel`, meant for the program, leaves
// them to finish what it owned.
constexpr const char* kWatchName = "vt-owner-watch";
constexpr const char* kKeeperName = "vt-watch-keeper";

// A watch whose owner lives on after the watch ended gets a new one (and
// that a new keeper) within about half a second; the keeper waits this long
// for the owner's end before it leaves that to them. A stopped watch is
// waited for this long after the owner's end before the keeper does its work.
constexpr auto kKeeperWaitsForOwner = 3000ms;
constexpr auto kKeeperWaitsForStoppedWatch = 2000ms;

struct OwnerRun {
    pid_t pid;
    uint64_t start;
    pid_t group;
    std::string marker;
};

// The owner's descendants outside its group that carry no marker but came
// from one of ours (an agent's `env -i` child), noted while their parents
// still tell; everything found once kept while it lives. Those with a
// marker are told by it later.
// Answers whether any descendant is outside the owner's group.
bool note_descendants(const OwnerRun& owner, std::map<pid_t, ProcInfo>& seen) {
    const auto table = all_processes();
    const auto by_pid = by_pid_of(table);
    std::erase_if(seen, [&](const auto& e) { return !same_alive(e.second, by_pid); });
    bool outside = false;
    for (const auto& d : descendants_of(owner.pid, table)) {
        outside = outside || d.pgrp != owner.group;
        if (d.pgrp == owner.group || seen.count(d.pid) || run_marker_of(d.pid)) continue;
        for (pid_t a = d.ppid; a > 1 && a != owner.pid;) {
            auto it = by_pid.find(a);
            if (it == by_pid.end()) break;
            if (auto m = run_marker_of(a)) {
                if (*m == owner.marker) seen.emplace(d.pid, d);
                break;
            }
            a = it->second->ppid;
        }
    }
    return outside;
}

// Nothing but the socket, the poke, standard error and /dev/null for the
// others: the watcher must not keep open what the owner's readers wait on.
void keep_only(int fd, int poke) {
    for (long n : numbers_in("/proc/self/fd"))
        if (n > 2 && n != fd && n != poke) ::close(static_cast<int>(n));
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        if (null > 2) ::close(null);
    }
}

bool read_exact(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = retry_eintr([&] { return ::read(fd, p, size); });
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A hand-off request: strings, each after its length.
void put_string(std::string& out, std::string_view s) {
    const auto n = static_cast<uint32_t>(s.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(s);
}

bool take_string(std::string_view& in, std::string& s) {
    uint32_t n = 0;
    if (in.size() < sizeof n) return false;
    std::memcpy(&n, in.data(), sizeof n);
    in.remove_prefix(sizeof n);
    if (in.size() < n) return false;
    s.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
}

bool take_list(std::string_view& in, std::vector<std::string>& list) {
    std::string count;
    if (!take_string(in, count)) return false;
    const unsigned long n = std::strtoul(count.c_str(), nullptr, 10);
    for (unsigned long i = 0; i < n; ++i) {
        std::string s;
        if (!take_string(in, s)) return false;
        list.push_back(std::move(s));
    }
    return true;
}

constexpr uint32_t kMaxRequest = 16u << 20;


// Sends what the socket takes now of a frame, descriptors riding on its
// first byte; answers how much, -1 when the link failed.
ssize_t send_with_fds(int fd, std::string_view bytes, const std::vector<int>& fds) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<std::size_t>(fds.size(), 1)));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    const ssize_t n = retry_eintr([&] { return ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT); });
    return n < 0 && errno == EAGAIN ? 0 : n;
}

// In the watcher: a frame's size, and the descriptors sent with it.
bool read_size_and_fds(int sock, uint32_t& size, std::vector<Fd>& fds) {
    iovec iov{&size, sizeof size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = retry_eintr([&] { return ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC); });
    if (n <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.emplace_back(fd);
        }
    }
    const auto got = static_cast<std::size_t>(n);
    return got == sizeof size || read_exact(sock, reinterpret_cast<char*>(&size) + got, sizeof size - got);
}

// A dev server's output pipes, held by the watch from the server's start.
// While we live we read them and the watch only holds them, until the
// server's own process ends; once we are gone it reads them, so a server
// that prints while it stops is not ended by SIGPIPE at its first line.
struct DrainedServer {
    ProcInfo leader;
    std::vector<Fd> pipes;
};

// Reads what is written to `pipes` into nothing until each has no writer.
void drain_to_nothing(std::vector<Fd> pipes) {
    std::vector<char> buf(64 * 1024);
    while (!pipes.empty()) {
        std::vector<pollfd> polled;
        for (const auto& p : pipes) polled.push_back(pollfd{p.get(), POLLIN, 0});
        if (retry_eintr([&] { return ::poll(polled.data(), polled.size(), -1); }) < 0) return;
        std::vector<Fd> open;
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            if (polled[i].revents != 0 &&
                retry_eintr([&] { return ::read(pipes[i].get(), buf.data(), buf.size()); }) <= 0)
                continue;  // no writer left (or the pipe failed): closed
            open.push_back(std::move(pipes[i]));
        }
        pipes = std::move(open);
    }
}

// In the watcher: takes a dev server's pipes. Answers 0 or the error number.
int hold_drained(std::string_view request, std::vector<Fd>& fds, std::vector<DrainedServer>& held) {
    std::string pid, start;
    if (!take_string(request, pid) || !take_string(request, start) || fds.empty()) return EINVAL;
    DrainedServer d;
    d.leader.pid = static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
    d.leader.start_time = std::strtoull(start.c_str(), nullptr, 10);
    d.pipes = std::move(fds);
    held.push_back(std::move(d));
    return 0;
}

// A watch that is stopped (SIGSTOP, a debugger) or busy answers nothing in
// time: what asks it gives up after this and does the work itself. The
// watch starts nothing it was asked for more than half of that ago, so a
// late answer never means a second start.
constexpr auto kWatchAnswerLimit = 2000ms;
constexpr auto kHandOffFreshFor = kWatchAnswerLimit / 2;

// Both processes read the same monotonic clock.
int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// In the watcher: starts one handed-off program in a session of its own,
// its streams on /dev/null. Answers 0 or the error number.
int start_handed(std::string_view request) {
    std::string start_by, path, cwd, has_cwd;
    std::vector<std::string> argv, envp;
    if (!take_string(request, start_by) || !take_string(request, path) || !take_string(request, has_cwd) ||
        !take_string(request, cwd) || !take_list(request, argv) || !take_list(request, envp) || argv.empty())
        return EINVAL;
    if (monotonic_ns() > std::strtoll(start_by.c_str(), nullptr, 10)) return ETIMEDOUT;
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envp) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    int rc = 0;
    for (int target : {0, 1, 2})
        if (rc == 0) rc = posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (rc == 0 && has_cwd == "1") rc = posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);  // our ignored signals are not theirs
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc;
}

// Answers whether a handed-off program still runs (a child of the watch).
bool reap_handed() {
    for (;;) {
        const pid_t r = retry_eintr([] { return ::waitpid(-1, nullptr, WNOHANG); });
        if (r <= 0) return r == 0;
    }
}


// Our own name, and the command line the forked process still shares with
// the program, both replaced: what matches the program's name by either
// must not match this.
void take_name(const char* name) {
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
    std::string stat(4096, '\0');
    {
        Fd f(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
        const ssize_t n = f ? retry_eintr([&] { return ::read(f.get(), stat.data(), stat.size()); }) : -1;
        stat.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return;
    // Fields 48 and 49 (arg_start, arg_end); the 3rd is the first after ')'.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long arg_start = 0, arg_end = 0;
    for (int n = 3; n <= 49 && fields >> field; ++n) {
        if (n == 48) arg_start = std::strtoull(field.c_str(), nullptr, 10);
        if (n == 49) arg_end = std::strtoull(field.c_str(), nullptr, 10);
    }
    if (arg_start == 0 || arg_end <= arg_start) return;
    auto* args = reinterpret_cast<char*>(static_cast<uintptr_t>(arg_start));
    const std::size_t room = static_cast<std::size_t>(arg_end - arg_start);
    std::memset(args, 0, room);
    std::memcpy(args, name, std::min(room - 1, std::strlen(name)));
}

void ignore_signals_meant_for_the_owner() {
    for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGUSR1, SIGUSR2})
        ::signal(sig, SIG_IGN);
}

// One frame to the keeper, whole or not at all: a keeper too slow to take
// it misses that news.
bool send_to_keeper(int sock, const std::string& body, const std::vector<int>& fds = {}) {
    const auto size = static_cast<uint32_t>(body.size());
    std::string frame(reinterpret_cast<const char*>(&size), sizeof size);
    frame += body;
    return send_with_fds(sock, frame, fds) == static_cast<ssize_t>(frame.size());
}

// A dev server's pipes, passed on: its pid and start time, the pipes riding along.
bool send_server(int sock, const DrainedServer& d) {
    std::vector<int> fds;
    for (const auto& p : d.pipes) fds.push_back(p.get());
    std::string body;
    put_string(body, "drain");
    put_string(body, std::to_string(d.leader.pid));
    put_string(body, std::to_string(d.leader.start_time));
    return send_to_keeper(sock, body, fds);
}

// The owner's descendants the watch noted (those no marker or record
// tells), so a keeper that finishes the run ends them too.
bool send_noted(int sock, const std::map<pid_t, ProcInfo>& seen) {
    std::string body;
    put_string(body, "noted");
    put_string(body, std::to_string(seen.size()));
    for (const auto& [pid, p] : seen) {
        put_string(body, std::to_string(pid));
        put_string(body, std::to_string(p.start_time));
    }
    return send_to_keeper(sock, body);
}

std::map<pid_t, ProcInfo> take_noted(std::string_view rest) {
    std::map<pid_t, ProcInfo> noted;
    std::string count, pid, start;
    if (!take_string(rest, count)) return noted;
    for (unsigned long n = std::strtoul(count.c_str(), nullptr, 10); n > 0; --n) {
        if (!take_string(rest, pid) || !take_string(rest, start)) break;
        ProcInfo p;
        p.pid = static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
        p.start_time = std::strtoull(start.c_str(), nullptr, 10);
        noted.emplace(p.pid, p);
    }
    return noted;
}

// Keeps one entry per server: a second hand-over of the same one replaces it.
void hold_once(std::vector<DrainedServer>& held, DrainedServer d) {
    std::erase_if(held, [&](const DrainedServer& h) {
        return h.leader.pid == d.leader.pid && h.leader.start_time == d.leader.start_time;
    });
    held.push_back(std::move(d));
}

bool stopped(pid_t pid) {
    auto p = proc_info(pid);
    return p && (p->state == 'T' || p->state == 't');
}

// Once the owner is gone: what it owned ends, the dev servers' pipes read
// meanwhile so their stop is not cut short by SIGPIPE, and what earlier runs
// left is ended as the next start would. The owner's record is taken (as a
// start takes one) from the path it has or from a watch that ended while it
// finished it, so no one else finishes it meanwhile. Never returns.
[[noreturn]] void finish_owner_run(const OwnerRun& owner, const std::filesystem::path& dir,
                                   std::map<pid_t, ProcInfo> seen, std::vector<DrainedServer> drained) {
    std::vector<Fd> pipes;
    for (auto& d : drained)
        for (auto& p : d.pipes) pipes.push_back(std::move(p));
    if (!pipes.empty()) std::thread(drain_to_nothing, std::move(pipes)).detach();
    const pid_t self = ::getpid();
    const auto me = proc_info(self);
    const auto taken = dir / (owner.marker + "+" + run_file_name(self, me ? me->start_time : 0));
    Leftovers l;
    l.run = owner.marker;
    l.skip_group = owner.group;
    l.noted = std::move(seen);
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) files.push_back(entry.path());
    bool elsewhere = false;  // another watch or keeper finishes the record
    for (const auto& file : files) {
        auto name = parse_record_name(file.filename().string());
        if (!name || name->run != owner.marker || file == taken) continue;
        if ((name->watcher_pid && is_running(name->watcher_pid, name->watcher_start)) ||
            ::rename(file.c_str(), taken.c_str()) != 0) {
            elsewhere = true;
            continue;
        }
        if (auto entries = read_record(taken)) l.entries = std::move(*entries);
        elsewhere = false;
        break;
    }
    // The record's finisher ends the run's marked processes, its dev
    // servers with their grace; here only what this one noted itself. No
    // marker is a line break.
    if (elsewhere) l.run = "\n";
    (void)finish(l, 300ms, kServerGrace, false);
    std::filesystem::remove(taken, ec);
    (void)end_groups_of_earlier_runs(dir, 300ms, kServerGrace);
    std::_Exit(0);
}

// The watch's keeper: outside the owner's tree and the watch's session, it
// holds what the watch holds and does the watch's work when the owner and
// the watch end together (both killed at once), or when the owner ends
// while the watch is stopped. It ends once the watch ended and the owner
// lives on: the owner starts another watch, which starts another keeper.
[[noreturn]] void run_keeper(int from_watch, const OwnerRun& owner, pid_t watch, const std::filesystem::path& dir) {
    ignore_signals_meant_for_the_owner();
    take_name(kKeeperName);
    keep_only(from_watch, -1);
    const pid_t self = ::getpid();
    (void)write_all(from_watch, std::string_view(reinterpret_cast<const char*>(&self), sizeof self));
    const auto was = proc_info(owner.pid);
    Fd owner_fd(was && was->start_time == owner.start ? pidfd_open(owner.pid) : -1);
    Fd watch_fd(pidfd_open(watch));
    Fd link(from_watch);
    std::vector<DrainedServer> drained;
    std::map<pid_t, ProcInfo> noted;
    bool owner_gone = !owner_fd;
    bool watch_gone = !watch_fd;
    // When the watch ended, and since when it has been stopped (never: max).
    using Clock = std::chrono::steady_clock;
    Clock::time_point watch_gone_at = Clock::now(), watch_stopped_since = Clock::time_point::max();
    for (;;) {
        std::array<pollfd, 3> p{{{link ? link.get() : -1, POLLIN, 0},
                                 {owner_gone ? -1 : owner_fd.get(), POLLIN, 0},
                                 {watch_gone ? -1 : watch_fd.get(), POLLIN, 0}}};
        // Asleep while both live and it holds no server's pipes; otherwise it
        // looks twice a second (a stopped process tells no pidfd, and a server
        // that ended must not be held on to).
        const bool waiting = owner_gone || watch_gone || !drained.empty();
        (void)poll_until(p.data(), p.size(),
                         waiting ? Deadline(std::chrono::steady_clock::now() + 500ms) : std::nullopt);
        const auto now = std::chrono::steady_clock::now();
        if (p[0].revents != 0) {
            uint32_t size = 0;
            std::vector<Fd> fds;
            std::string body;
            if (!read_size_and_fds(link.get(), size, fds) || size > kMaxRequest ||
                (body.assign(size, '\0'), !read_exact(link.get(), body.data(), size))) {
                link.reset();
            } else {
                std::string_view rest(body);
                std::string kind;
                std::vector<DrainedServer> one;
                if (take_string(rest, kind) && kind == "noted") noted = take_noted(rest);
                if (kind == "drain" && hold_drained(rest, fds, one) == 0) hold_once(drained, std::move(one.front()));
            }
        }
        if (p[1].revents != 0) owner_gone = true;
        if (p[2].revents != 0 && !watch_gone) {
            watch_gone = true;
            watch_gone_at = now;
        }
        std::erase_if(drained, [](const DrainedServer& d) { return !alive(d.leader); });
        if (owner_gone) {
            if (watch_gone) finish_owner_run(owner, dir, std::move(noted), std::move(drained));
            if (!stopped(watch)) {
                watch_stopped_since = Clock::time_point::max();
            } else {
                if (watch_stopped_since == Clock::time_point::max()) watch_stopped_since = now;
                if (now - watch_stopped_since >= kKeeperWaitsForStoppedWatch)
                    finish_owner_run(owner, dir, std::move(noted), std::move(drained));
            }
        } else if (watch_gone && !stopped(owner.pid) && now - watch_gone_at >= kKeeperWaitsForOwner) {
            std::_Exit(0);
        } else if (watch_gone && stopped(owner.pid)) {
            watch_gone_at = now;  // a stopped owner starts no watch: wait on
        }
    }
}

// In the watch: a keeper of its own, a new one when that ends.
struct Keeper {
    Fd sock;
    Fd pidfd;
};

Keeper start_keeper(const OwnerRun& owner, const std::filesystem::path& dir, const std::vector<DrainedServer>& held,
                    const std::map<pid_t, ProcInfo>& seen) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    Fd ours(fds[0]), theirs(fds[1]);
    const pid_t watch = ::getpid();
    const pid_t middle = ::fork();
    if (middle < 0) return {};
    if (middle == 0) {
        ours.reset();
        ::setsid();
        const pid_t keeper = ::fork();
        if (keeper != 0) std::_Exit(keeper < 0 ? 1 : 0);
        run_keeper(theirs.release(), owner, watch, dir);
    }
    theirs.reset();
    (void)retry_eintr([&] { return ::waitpid(middle, nullptr, 0); });
    pid_t keeper = 0;
    if (!read_exact(ours.get(), &keeper, sizeof keeper)) return {};
    Keeper k;
    k.sock = std::move(ours);
    if (keeper > 0) k.pidfd.reset(pidfd_open(keeper));
    for (const auto& d : held) (void)send_server(k.sock.get(), d);
    if (!seen.empty()) (void)send_noted(k.sock.get(), seen);
    return k;
}

[[noreturn]] void run_watcher(int sock, int poke, const OwnerRun& owner, const std::filesystem::path& dir) {
    ignore_signals_meant_for_the_owner();
    take_name(kWatchName);
    keep_only(sock, poke);
    const pid_t self = ::getpid();
    (void)write_all(sock, std::string_view(reinterpret_cast<const char*>(&self), sizeof self));
    std::map<pid_t, ProcInfo> seen;
    std::vector<DrainedServer> drained;
    Keeper keeper = start_keeper(owner, dir, drained, seen);
    auto next_note = std::chrono::steady_clock::now();
    // Whether the next period notes again. An idle owner (only its web
    // views' helpers, in its own group) has nothing to note: the watch
    // sleeps until the owner pokes it or asks something.
    bool noting = true;
    for (;;) {
        std::array<pollfd, 3> p{{{sock, POLLIN, 0}, {poke, POLLIN, 0}, {keeper.pidfd ? keeper.pidfd.get() : -1, POLLIN, 0}}};
        const int r = poll_until(p.data(), p.size(), noting ? Deadline(next_note) : std::nullopt);
        const bool handed = reap_handed();
        if (r < 0) continue;
        if (r > 0 && p[2].revents != 0) {
            keeper = start_keeper(owner, dir, drained, seen);
            if (p[0].revents == 0 && p[1].revents == 0) continue;
        }
        if (r > 0 && p[1].revents != 0) {
            clear_eventfd(poke);
            if (!noting) next_note = std::chrono::steady_clock::now();
            noting = true;
            if (p[0].revents == 0) continue;
        }
        if (r == 0) {
            const auto ids = [&] {
                std::vector<std::pair<pid_t, uint64_t>> out;
                for (const auto& [pid, info] : seen) out.emplace_back(pid, info.start_time);
                return out;
            };
            const auto before = ids();
            const bool outside = note_descendants(owner, seen);
            if (keeper.sock && ids() != before) (void)send_noted(keeper.sock.get(), seen);
            // A server that ended while we were there: our reader had its
            // output; holding the pipes longer would block what it left.
            std::erase_if(drained, [](const DrainedServer& d) { return !alive(d.leader); });
            noting = outside || handed || !drained.empty();
            next_note = std::chrono::steady_clock::now() + kWatchPeriod;
            continue;
        }
        if (!noting) next_note = std::chrono::steady_clock::now();
        noting = true;  // what it was asked may leave something to follow
        uint32_t size = 0;
        std::vector<Fd> fds;
        if (!read_size_and_fds(sock, size, fds) || size > kMaxRequest) break;  // the owner is gone
        std::string request(size, '\0');
        if (!read_exact(sock, request.data(), size)) break;
        std::string_view rest(request);
        std::string kind;
        int32_t answer = EINVAL;
        if (take_string(rest, kind) && kind == "hand") answer = start_handed(rest);
        if (kind == "drain") {
            std::vector<DrainedServer> one;
            answer = hold_drained(rest, fds, one);
            if (answer == 0) {
                if (keeper.sock) (void)send_server(keeper.sock.get(), one.front());
                hold_once(drained, std::move(one.front()));
            }
        }
        if (!write_all(sock, std::string_view(reinterpret_cast<const char*>(&answer), sizeof answer))) break;
    }
    finish_owner_run(owner, dir, std::move(seen), std::move(drained));
}

// The owner's end of the watcher's socket; closed when a request fails.
struct WatcherLink {
    std::mutex mu;
    Fd sock;
    Fd pidfd;                   // the watch itself, polled by the reaper thread
    Fd poke;                    // an eventfd the watch shares: it notes again when posted
    pid_t pid = 0;
    std::filesystem::path dir;  // what a new watch is given
    std::string unsent;         // the rest of a frame a stopped watch did not take
    std::mutex poke_mu;         // apart from `mu`, which a request holds while it waits
    int owed = 0;               // answers to requests we stopped waiting for
};

// The live dev servers' read ends, our own copies: each watch is handed all
// of them, a new one as soon as it starts, and one that refused (stopped,
// busy) again at the reaper's next round.
struct HandedServer {
    ProcInfo leader;
    std::vector<Fd> pipes;
    bool handed = false;
};

struct HandedServers {
    std::mutex mu;
    std::vector<HandedServer> servers;
    std::atomic<bool> unhanded{false};
};

HandedServers& handed_servers() {
    static HandedServers* h = new HandedServers();
    return *h;
}

WatcherLink& watcher_link() {
    static WatcherLink* l = new WatcherLink();
    return *l;
}

}  // namespace

util::Expected<pid_t> watch_for_owner_end(const std::filesystem::path& dir) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return util::err(os_error_text(errno));
    Fd ours(fds[0]), theirs(fds[1]);
    Fd poke(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!poke) return util::err(os_error_text(errno));
    const auto self = proc_info(::getpid());
    const OwnerRun owner{::getpid(), self ? self->start_time : 0, ::getpgrp(), run_marker()};
    const pid_t middle = ::fork();
    if (middle < 0) return util::err(os_error_text(errno));
    if (middle == 0) {
        // Outside our tree (the middle process ends at once, before we are a
        // subreaper) and outside our session and group.
        ours.reset();
        ::setsid();
        const pid_t watcher = ::fork();
        if (watcher != 0) std::_Exit(watcher < 0 ? 1 : 0);
        run_watcher(theirs.get(), poke.get(), owner, dir);
    }
    theirs.reset();
    int status = 0;
    (void)retry_eintr([&] { return ::waitpid(middle, &status, 0); });
    pid_t watcher = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !read_exact(ours.get(), &watcher, sizeof watcher))
        return util::err(os_error_text(ECHILD));
    // Our end stays open, close-on-exec, for as long as this process lives:
    // no child holds it, so its end is ours.
    WatcherLink& link = watcher_link();
    std::lock_guard lock(link.mu);
    link.sock = std::move(ours);
    link.pidfd.reset(pidfd_open(watcher));
    {
        std::lock_guard poking(link.poke_mu);
        link.poke = std::move(poke);
    }
    link.pid = watcher;
    link.dir = dir;
    link.unsent.clear();
    link.owed = 0;
    return watcher;
}

namespace {

// Sends what the watch has not taken yet, until `until`; false when some is
// left or the link failed (then it is closed).
bool flush_unsent(WatcherLink& link, std::chrono::steady_clock::time_point until) {
    while (!link.unsent.empty()) {
        pollfd p{link.sock.get(), POLLOUT, 0};
        if (poll_until(&p, 1, Deadline(until)) <= 0) return false;
        const ssize_t n = retry_eintr(
            [&] { return ::send(link.sock.get(), link.unsent.data(), link.unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) return link.sock.reset(), false;
        link.unsent.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

// The next answer, past those owed to requests given up on, until `until`.
bool read_answer(WatcherLink& link, int32_t& answer, std::chrono::steady_clock::time_point until) {
    for (;;) {
        pollfd p{link.sock.get(), POLLIN, 0};
        if (poll_until(&p, 1, Deadline(until)) <= 0) return false;
        if (!read_exact(link.sock.get(), &answer, sizeof answer)) return link.sock.reset(), false;
        if (link.owed == 0) return true;
        --link.owed;
    }
}

// One request and its answer. The link is closed when it fails; a watch
// that does not answer in time keeps it (its end would tell it we are
// gone), and its answer is passed over when it comes.
bool ask_watch(std::string_view kind, const std::string& rest, const std::vector<int>& fds, int32_t& answer) {
    WatcherLink& link = watcher_link();
    std::lock_guard lock(link.mu);
    if (!link.sock) return false;
    // Not even sent to a stopped one: it would start the program again once it goes on.
    if (auto w = proc_info(link.pid); w && (w->state == 'T' || w->state == 't')) return false;
    const auto until = std::chrono::steady_clock::now() + kWatchAnswerLimit;
    if (!flush_unsent(link, until)) return false;
    std::string body;
    put_string(body, kind);
    body += rest;
    if (body.size() > kMaxRequest) {
        answer = E2BIG;
        return true;
    }
    const auto size = static_cast<uint32_t>(body.size());
    std::string frame(reinterpret_cast<const char*>(&size), sizeof size);
    frame += body;
    pollfd p{link.sock.get(), POLLOUT, 0};
    if (poll_until(&p, 1, Deadline(until)) <= 0) return false;
    const ssize_t sent = send_with_fds(link.sock.get(), frame, fds);
    if (sent <= 0) return link.sock.reset(), false;
    link.unsent = frame.substr(static_cast<std::size_t>(sent));
    if (!flush_unsent(link, until) || !read_answer(link, answer, until)) {
        if (link.sock) ++link.owed;
        return false;
    }
    return true;
}

}  // namespace

namespace detail {

int watch_pidfd() {
    std::lock_guard lock(watcher_link().mu);
    return watcher_link().pidfd ? watcher_link().pidfd.get() : -1;
}

void replace_ended_watch() {
    WatcherLink& link = watcher_link();
    std::filesystem::path dir;
    {
        std::lock_guard lock(link.mu);
        util::log("[vantorel] the process watch {} ended; starting another", link.pid);
        link.sock.reset();
        link.pidfd.reset();
        dir = link.dir;
    }
    // Orphans must not come back to us from the middle process, or the new
    // watch would be in our tree: not a subreaper for the moment of the fork.
    const bool subreaper = is_child_subreaper();
    if (subreaper) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    auto started = watch_for_owner_end(dir);
    if (subreaper) ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    if (!started) {
        util::log("[vantorel] no process watch: {}", started.error());
        return;
    }
    // The servers that run on are the new watch's to read once we are gone.
    {
        HandedServers& h = handed_servers();
        std::lock_guard lock(h.mu);
        for (auto& s : h.servers) s.handed = false;
    }
    hand_servers_again();
}

void poke_watch() {
    WatcherLink& link = watcher_link();
    std::lock_guard lock(link.poke_mu);
    if (link.poke) post_eventfd(link.poke.get());
}

pid_t watch_pid() {
    std::lock_guard lock(watcher_link().mu);
    return watcher_link().sock ? watcher_link().pid : 0;
}

void hand_servers_again() {
    HandedServers& h = handed_servers();
    std::lock_guard lock(h.mu);
    std::erase_if(h.servers, [](const HandedServer& s) { return !alive(s.leader); });
    bool left = false;
    for (auto& s : h.servers) {
        if (s.handed) continue;
        std::vector<int> fds;
        for (const auto& p : s.pipes) fds.push_back(p.get());
        std::string rest;
        put_string(rest, std::to_string(s.leader.pid));
        put_string(rest, std::to_string(s.leader.start_time));
        int32_t answer = EINVAL;
        s.handed = ask_watch("drain", rest, fds, answer) && answer == 0;
        left = left || !s.handed;
    }
    h.unhanded.store(left);
}

bool servers_unhanded() { return handed_servers().unhanded.load(); }

void drain_after_us(pid_t leader, const Fd& out, const Fd& err) {
    HandedServer s;
    for (const Fd* p : {&out, &err})
        if (*p)
            if (Fd d(::fcntl(p->get(), F_DUPFD_CLOEXEC, 3)); d) s.pipes.push_back(std::move(d));
    auto p = proc_info(leader);
    if (s.pipes.empty() || !p) return;
    s.leader = *p;
    {
        HandedServers& h = handed_servers();
        std::lock_guard lock(h.mu);
        h.servers.push_back(std::move(s));
    }
    hand_servers_again();
}

bool hand_off_through_watcher(const std::string& path, const std::vector<std::string>& argv,
                              const std::vector<std::string>& envp, const std::optional<std::string>& cwd,
                              int& error) {
    std::string body;
    put_string(body, std::to_string(monotonic_ns() + std::chrono::nanoseconds(kHandOffFreshFor).count()));
    put_string(body, path);
    put_string(body, cwd ? "1" : "0");
    put_string(body, cwd.value_or(""));
    put_string(body, std::to_string(argv.size()));
    for (const auto& a : argv) put_string(body, a);
    put_string(body, std::to_string(envp.size()));
    for (const auto& e : envp) put_string(body, e);
    int32_t answer = 0;
    // Too late for the watch: nothing was started, so the caller starts it.
    if (!ask_watch("hand", body, {}, answer) || answer == ETIMEDOUT) return false;
    error = answer;
    return true;
}


}  // namespace detail

}  // namespace vantorel::sys
