#include "sys/proc.hpp"

#include "sys/fd.hpp"
#include "sys/io.hpp"
#include "sys/pidfd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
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
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    std::istringstream in(line.substr(close + 2));
    ProcInfo p;
    p.pid = pid;
    in >> p.state >> p.ppid >> p.pgrp >> p.session;
    std::string skip;
    for (int i = 0; i < 15 && in; ++i) in >> skip;
    in >> p.start_time;
    if (!in) return std::nullopt;
    return p;
}

template <class F>
void for_each_number_in(const char* dir, F&& fn) {
    DIR* d = ::opendir(dir);
    if (!d) return;
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        fn(std::string(e->d_name));
    }
    ::closedir(d);
}

bool alive(const ProcInfo& p) {
    auto now = proc_info(p.pid);
    return now && now->start_time == p.start_time && now->state != 'Z';
}

// Waits until none of `procs` is alive, or the time runs out.
void wait_gone(const std::vector<ProcInfo>& procs, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (std::none_of(procs.begin(), procs.end(), alive)) return;
        if (std::chrono::steady_clock::now() >= end) return;
        std::this_thread::sleep_for(10ms);
    }
}

// SIGHUP to what `find` answers, `grace` to leave, then SIGKILL to what it
// answers then (again, for what was forked meanwhile). Answers how many
// distinct processes were signalled.
template <class Find>
std::size_t hang_up_then_kill(Find&& find, std::chrono::milliseconds grace) {
    std::set<std::pair<pid_t, uint64_t>> hit;
    auto first = find();
    for (const auto& p : first)
        if (signal_exact(p, SIGHUP)) hit.emplace(p.pid, p.start_time);
    if (first.empty()) return 0;
    wait_gone(first, grace);
    for (int round = 0; round < 3; ++round) {
        auto left = find();
        if (left.empty()) break;
        for (const auto& p : left)
            if (signal_exact(p, SIGKILL)) hit.emplace(p.pid, p.start_time);
        wait_gone(left, 500ms);
    }
    return hit.size();
}

// This run's record of the groups it started.
struct Record {
    std::mutex mu;
    std::filesystem::path file;  // empty: not recording
    std::vector<std::pair<pid_t, uint64_t>> groups;
    std::size_t prune_at = 64;
};

Record& record() {
    static Record* r = new Record();
    return *r;
}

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

// The whole record, written to a private temporary file and renamed over.
void write_record(const Record& r) {
    std::string text;
    for (const auto& [pgid, start] : r.groups) text += std::to_string(pgid) + " " + std::to_string(start) + "\n";
    const std::string tmp = r.file.string() + ".tmp";
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || !write_all(fd.get(), text)) return;
    fd.reset();
    (void)::rename(tmp.c_str(), r.file.c_str());
}

std::string run_file_name(pid_t pid, uint64_t start) { return std::to_string(pid) + "." + std::to_string(start); }

}  // namespace

std::optional<ProcInfo> proc_info(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return parse_stat(pid, line);
}

std::vector<ProcInfo> all_processes() {
    std::vector<ProcInfo> out;
    for_each_number_in("/proc", [&](const std::string& name) {
        if (auto p = proc_info(static_cast<pid_t>(std::stol(name)))) out.push_back(*p);
    });
    return out;
}

std::vector<pid_t> groups_in_session(pid_t sid) {
    std::set<pid_t> groups;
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
    if (!now || now->start_time != p.start_time) return false;
    return pidfd_send_signal(pidfd.get(), sig);
}

bool become_child_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
    detail::start_orphan_sweep();
    return true;
}

bool is_child_subreaper() {
    int on = 0;
    return ::prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on != 0;
}

std::size_t end_descendants(std::chrono::milliseconds grace) {
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();
    const auto find = [&] {
        auto all = descendants_of(self, all_processes());
        std::erase_if(all, [&](const ProcInfo& p) { return p.pgrp == own_group; });
        return all;
    };
    const std::size_t n = hang_up_then_kill(find, grace);
    detail::reap_adopted_zombies();
    return n;
}

util::Expected<void> record_groups_in(const std::filesystem::path& dir) {
    auto self = proc_info(::getpid());
    if (!self) return util::err(os_error_text(errno));
    Record& r = record();
    std::lock_guard lock(r.mu);
    r.file = dir / run_file_name(self->pid, self->start_time);
    r.groups.clear();
    r.prune_at = 64;
    write_record(r);
    return {};
}

void forget_recorded_groups() {
    Record& r = record();
    std::lock_guard lock(r.mu);
    if (r.file.empty()) return;
    std::error_code ec;
    std::filesystem::remove(r.file, ec);
    r.file.clear();
    r.groups.clear();
}

std::size_t end_groups_of_earlier_runs(const std::filesystem::path& dir, std::chrono::milliseconds grace) {
    std::size_t ended = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        pid_t run_pid = 0;
        unsigned long long run_start = 0;
        char tail = 0;
        if (std::sscanf(name.c_str(), "%d.%llu%c", &run_pid, &run_start, &tail) != 2) continue;
        if (run_pid == ::getpid()) continue;
        if (auto run = proc_info(run_pid); run && run->start_time == run_start) continue;  // still running
        std::vector<std::pair<pid_t, uint64_t>> groups;
        {
            std::ifstream in(entry.path());
            pid_t pgid = 0;
            uint64_t start = 0;
            while (in >> pgid >> start) groups.emplace_back(pgid, start);
        }
        // Everything found once is kept: a descendant that left the group's
        // session is found through its parent, which may be gone by the next
        // round.
        std::map<pid_t, ProcInfo> seen;
        const auto find = [&] {
            const auto table = all_processes();
            const auto by_pid = by_pid_of(table);
            for (const auto& [pgid, start] : groups) {
                // A live process holding the group's id but started at another
                // time means the id was free, so the group is long gone.
                if (auto leader = by_pid.find(pgid); leader != by_pid.end() && leader->second->start_time != start)
                    continue;
                for (const auto& p : table) {
                    if (!((p.pgrp == pgid || p.session == pgid) && p.start_time >= start && p.state != 'Z')) continue;
                    seen.emplace(p.pid, p);
                    for (const auto& d : descendants_of(p.pid, table))
                        if (d.start_time >= start && d.state != 'Z') seen.emplace(d.pid, d);
                }
            }
            std::vector<ProcInfo> out;
            for (const auto& [pid, p] : seen)
                if (same_alive(p, by_pid)) out.push_back(p);
            return out;
        };
        ended += hang_up_then_kill(find, grace);
        std::filesystem::remove(entry.path(), ec);
    }
    return ended;
}

namespace {

constexpr auto kWatchPeriod = 1000ms;

// The owner's descendants outside its group, everything found once kept
// while it lives.
void note_descendants(pid_t owner, pid_t owner_group, std::map<pid_t, ProcInfo>& seen) {
    const auto table = all_processes();
    const auto by_pid = by_pid_of(table);
    std::erase_if(seen, [&](const auto& e) { return !same_alive(e.second, by_pid); });
    for (const auto& d : descendants_of(owner, table))
        if (d.pgrp != owner_group) seen.emplace(d.pid, d);
}

// The noted processes still alive, the members of the groups and sessions
// they lead (started no earlier than the leader), and their descendants.
std::vector<ProcInfo> left_of(std::map<pid_t, ProcInfo>& seen, pid_t owner_group) {
    const auto table = all_processes();
    const auto by_pid = by_pid_of(table);
    std::vector<ProcInfo> leaders;
    for (const auto& [pid, p] : seen)
        if (same_alive(p, by_pid) || by_pid.count(pid) == 0) leaders.push_back(p);
    for (const auto& l : leaders) {
        for (const auto& p : table)
            if ((p.pgrp == l.pid || p.session == l.pid) && p.start_time >= l.start_time && p.pgrp != owner_group)
                seen.emplace(p.pid, p);
        if (by_pid.count(l.pid))
            for (const auto& d : descendants_of(l.pid, table))
                if (d.pgrp != owner_group) seen.emplace(d.pid, d);
    }
    std::vector<ProcInfo> out;
    for (const auto& [pid, p] : seen)
        if (same_alive(p, by_pid) && pid != ::getpid()) out.push_back(p);
    return out;
}

// Nothing but the pipe, standard error and /dev/null for the others: the
// watcher must not keep open what the owner's readers wait on.
void keep_only(int fd) {
    std::vector<int> open;
    for_each_number_in("/proc/self/fd", [&](const std::string& name) { open.push_back(std::stoi(name)); });
    for (int n : open)
        if (n > 2 && n != fd) ::close(n);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        if (null > 2) ::close(null);
    }
}

[[noreturn]] void run_watcher(int rd, pid_t owner, pid_t owner_group, const std::filesystem::path& dir) {
    for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) ::signal(sig, SIG_IGN);
    ::prctl(PR_SET_NAME, "vantorel-watch", 0, 0, 0);
    keep_only(rd);
    std::map<pid_t, ProcInfo> seen;
    for (;;) {
        pollfd p{rd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(kWatchPeriod.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            note_descendants(owner, owner_group, seen);
            continue;
        }
        char c;
        const ssize_t n = util::retry_eintr([&] { return ::read(rd, &c, 1); });
        if (n <= 0) break;  // the owner is gone (or the pipe broke: treated alike)
    }
    (void)hang_up_then_kill([&] { return left_of(seen, owner_group); }, 300ms);
    // Groups started since the last note are in the run's record (removed
    // by a clean exit, so only a run that died leaves it here).
    (void)end_groups_of_earlier_runs(dir, 300ms);
    std::_Exit(0);
}

}  // namespace

util::Expected<pid_t> watch_for_owner_end(const std::filesystem::path& dir) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return util::err(os_error_text(errno));
    Fd read_end(fds[0]), write_end(fds[1]);
    const pid_t owner = ::getpid();
    const pid_t owner_group = ::getpgrp();
    const pid_t pid = ::fork();
    if (pid < 0) return util::err(os_error_text(errno));
    if (pid == 0) {
        write_end.reset();
        run_watcher(read_end.get(), owner, owner_group, dir);
    }
    // The write end stays open, close-on-exec, for as long as this process
    // lives: no child holds it, so its end is ours.
    (void)write_end.release();
    return pid;
}

namespace detail {

void note_group_started(pid_t pgid) {
    Record& r = record();
    std::lock_guard lock(r.mu);
    if (r.file.empty()) return;
    auto p = proc_info(pgid);
    if (!p) return;
    r.groups.emplace_back(pgid, p->start_time);
    // A long run starts many short-lived groups: drop those with no member
    // left, at most once per doubling, so the record stays the size of what
    // is alive and each start costs amortised constant time.
    if (r.groups.size() >= r.prune_at) {
        std::set<pid_t> live;
        for (const auto& q : all_processes())
            if (q.state != 'Z') live.insert(q.pgrp);
        std::erase_if(r.groups, [&](const auto& g) { return !live.count(g.first); });
        r.prune_at = std::max<std::size_t>(64, 2 * r.groups.size());
    }
    write_record(r);
}

void record_adopted_groups() {
    Record& r = record();
    std::lock_guard lock(r.mu);
    if (r.file.empty()) return;
    const pid_t own_group = ::getpgrp();
    bool added = false;
    for (pid_t pid : direct_children()) {
        auto p = proc_info(pid);
        if (!p || p->state == 'Z' || p->pgrp == own_group) continue;
        if (std::any_of(r.groups.begin(), r.groups.end(), [&](const auto& g) { return g.first == p->pgrp; })) continue;
        // The group's leader names it when it is alive; else this member's start bounds it.
        auto leader = proc_info(p->pgrp);
        r.groups.emplace_back(p->pgrp, leader ? leader->start_time : p->start_time);
        added = true;
    }
    if (added) write_record(r);
}

std::vector<pid_t> direct_children() {
    std::set<pid_t> out;
    for_each_number_in("/proc/self/task", [&](const std::string& tid) {
        std::ifstream in("/proc/self/task/" + tid + "/children");
        pid_t pid = 0;
        while (in >> pid) out.insert(pid);
    });
    return {out.begin(), out.end()};
}

}  // namespace detail

}  // namespace vantorel::sys
