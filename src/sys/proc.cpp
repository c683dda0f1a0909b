/*
 * Reads /proc afresh on each query and turns it into ProcInfo values, process trees, groups and
 * run markers. A pid together with its start time identifies a process, so a snapshot taken
 * earlier can be compared with a new reading before anything is signalled. Processes may come and
 * go between two reads; one that vanished yields an empty answer or is left out, not an error. The
 * run's own marker is built here too, and looked up in other processes' environments.
 */
#include "sys/proc.hpp"

#include "sys/fd.hpp"
#include "sys/io.hpp"
#include "sys/pidfd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace vantorel::sys {

namespace {

using namespace std::chrono_literals;

// Fields after the command name (which may hold blanks and parentheses):
// state ppid pgrp session ... starttime is the 20th of them.
std::optional<ProcInfo> parse_stat(pid_t pid, const std::string& line) {
    // The last ')' ends the name even when the name holds one: in "7 (a) b) S 1 7 7" the fields
    // start at "S", two characters after it.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    std::istringstream in(line.substr(close + 2));
    ProcInfo p;
    p.pid = pid;
    in >> p.state >> p.ppid >> p.pgrp >> p.session;
    std::string skip;
    // Four fields are read already; skipping 15 more leaves the 20th, the start time, next.
    for (int i = 0; i < 15 && in; ++i) in >> skip;
    in >> p.start_time;
    if (!in) return std::nullopt;
    return p;
}


}  // namespace

namespace detail {

// The entries of `dir` that start with a digit, as numbers; empty when it cannot be opened.
std::vector<long> numbers_in(const char* dir) {
    std::vector<long> out;
    DIR* d = ::opendir(dir);
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        out.push_back(std::strtol(e->d_name, nullptr, 10));
    }
    ::closedir(d);
    return out;
}

// A zombie counts as gone, and so does a pid now held by a process with another start time.
bool alive(const ProcInfo& p) {
    auto now = proc_info(p.pid);
    return now && now->start_time == p.start_time && now->state != 'Z';
}

// Waits until none of `procs` is alive, or the time runs out.
void wait_gone(const std::vector<ProcInfo>& procs, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looked at before the clock, so even a limit of 0 checks once.
        if (std::none_of(procs.begin(), procs.end(), alive)) return;
        if (std::chrono::steady_clock::now() >= end) return;
        std::this_thread::sleep_for(10ms);
    }
}

// The map points into `table`, which must outlive it and not grow or shrink meanwhile.
std::map<pid_t, const ProcInfo*> by_pid_of(const std::vector<ProcInfo>& table) {
    std::map<pid_t, const ProcInfo*> by_pid;
    for (const auto& p : table) by_pid.emplace(p.pid, &p);
    return by_pid;
}

// Whether a process noted earlier is still that process (its pid not reused).
bool same_alive(const ProcInfo& seen, const std::map<pid_t, const ProcInfo*>& by_pid) {
    auto it = by_pid.find(seen.pid);
    return it != by_pid.end() && it->second->start_time == seen.start_time && it->second->state != 'Z';
}


uid_t owner_of(pid_t pid) {
    struct stat st {};
    // A process already gone gets the uid -1, which equals no real user's, so a comparison with
    // ours fails.
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return static_cast<uid_t>(-1);
    return st.st_uid;
}

// The kernel lists children under the thread that forked them, so every thread's list is read and
// merged.
std::vector<pid_t> direct_children() {
    std::set<pid_t> out;
    for (long tid : numbers_in("/proc/self/task")) {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/children");
        pid_t pid = 0;
        while (in >> pid) out.insert(pid);
    }
    return {out.begin(), out.end()};
}

}  // namespace detail

std::optional<ProcInfo> proc_info(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return parse_stat(pid, line);
}

std::vector<ProcInfo> all_processes() {
    std::vector<ProcInfo> out;
    // A process that ended after the listing gives no ProcInfo and is skipped.
    for (long pid : detail::numbers_in("/proc"))
        if (auto p = proc_info(static_cast<pid_t>(pid))) out.push_back(*p);
    return out;
}

std::vector<pid_t> groups_in_session(pid_t sid) {
    std::set<pid_t> groups;
    // A group with nothing but zombies left in the session is not reported.
    for (const auto& p : all_processes())
        if (p.session == sid && p.state != 'Z') groups.insert(p.pgrp);
    return {groups.begin(), groups.end()};
}

std::vector<ProcInfo> descendants_of(pid_t root, const std::vector<ProcInfo>& table) {
    std::multimap<pid_t, const ProcInfo*> by_parent;
    for (const auto& p : table) by_parent.emplace(p.ppid, &p);
    std::vector<ProcInfo> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        auto [from, to] = by_parent.equal_range(parent);
        for (auto it = from; it != to; ++it) {
            // A zombie is left out of the result, but whatever the table shows below it is still
            // followed. The root itself is never in the result.
            if (it->second->state != 'Z') out.push_back(*it->second);
            todo.push_back(it->second->pid);
        }
    }
    return out;
}

bool signal_exact(const ProcInfo& p, int sig) {
    Fd pidfd(pidfd_open(p.pid));
    if (!pidfd) return false;
    // Opened first, checked second: the pidfd now names one process for good.
    auto now = proc_info(p.pid);
    // A different start time means the pid was reused before the pidfd was opened, so nothing is
    // sent.
    if (!now || now->start_time != p.start_time) return false;
    return pidfd_send_signal(pidfd.get(), sig);
}

bool become_child_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
    // Reached only when the kernel has accepted us as subreaper; on failure no sweep is started.
    detail::start_orphan_sweep();
    return true;
}

bool is_child_subreaper() {
    int on = 0;
    return ::prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on != 0;
}

std::string boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    in >> id;
    return id;
}

// Built on the first call and then kept: a child forked after that answers the same marker,
// although its own pid differs.
const std::string& run_marker() {
    static const std::string marker = [] {
        const pid_t pid = ::getpid();
        auto self = proc_info(pid);
        // A restart execs in place, keeping the pid and start time: the
        // random part tells this run from the one before it.
        uint64_t nonce = 0;
        if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce)
            nonce = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        // Sixteen hex digits and the closing NUL; a nonce of 255 becomes "00000000000000ff".
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(nonce));
        return std::to_string(pid) + "." + std::to_string(self ? self->start_time : 0) + "." + hex;
    }();
    return marker;
}

std::optional<std::string> run_marker_of(pid_t pid) {
    Fd fd(::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
    // An environment we may not open looks the same as one without a marker.
    if (!fd) return std::nullopt;
    // The environment block as it was at exec; a bound keeps a huge one cheap.
    constexpr std::size_t kMax = 1u << 20;
    std::string env;
    char buf[16384];
    while (env.size() < kMax) {
        const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
        if (n <= 0) break;
        env.append(buf, static_cast<std::size_t>(n));
    }
    // The '=' belongs to the key, so a variable whose name merely begins the same way does not
    // match.
    const std::string key = std::string(kRunVariable) + "=";
    for (std::size_t at = 0; at < env.size();) {
        std::size_t end = env.find('\0', at);
        // The last entry may lack its NUL when reading stopped at the bound; it then ends with the
        // buffer.
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, key.size(), key) == 0) return env.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return std::nullopt;
}

bool ignores_hangup(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigIgn:", 0) != 0) continue;
        const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
        // Signal n is bit n-1 of the mask: SIGHUP is 1, so a mask of 1 answers true and a mask of
        // 2 false.
        return (mask >> (SIGHUP - 1)) & 1u;
    }
    // Without a readable status the process counts as not ignoring SIGHUP.
    return false;
}


}  // namespace vantorel::sys
