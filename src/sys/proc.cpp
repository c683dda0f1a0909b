#include "sys/proc.hpp"

#include "sys/fd.hpp"
#include "sys/io.hpp"
#include "sys/pidfd.hpp"
#include "util/outside_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// This run's record of the groups it started.
struct Entry {
    pid_t pid = 0;  // the group's leader, whose id the group and session take
    uint64_t start = 0;
    GroupKind kind = GroupKind::Owned;
};

struct Record {
    std::mutex mu;
    std::filesystem::path file;  // empty: not recording
    std::vector<Entry> groups;
    std::size_t prune_at = 64;
};

Record& record() {
    static Record* r = new Record();
    return *r;
}

const char* kind_word(GroupKind k) {
    switch (k) {
    case GroupKind::Terminal:
        return "terminal";
    case GroupKind::Server:
        return "server";
    case GroupKind::Stopping:
        return "stopping";
    case GroupKind::Owned:
        break;
    }
    return "owned";
}

std::optional<GroupKind> kind_named(const std::string& w) {
    for (GroupKind k : {GroupKind::Owned, GroupKind::Terminal, GroupKind::Server, GroupKind::Stopping})
        if (w == kind_word(k)) return k;
    return std::nullopt;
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
void write_record(const std::filesystem::path& file, const std::vector<Entry>& groups) {
    std::string text = "boot " + boot_id() + "\n";
    for (const auto& e : groups)
        text += std::to_string(e.pid) + " " + std::to_string(e.start) + " " + kind_word(e.kind) + "\n";
    const std::string tmp = file.string() + ".tmp";
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || !write_all(fd.get(), text)) return;
    fd.reset();
    (void)::rename(tmp.c_str(), file.c_str());
}

// Far above the groups one run starts.
constexpr std::uint64_t kMaxRecord = 16 * 1024 * 1024;

// The entries of a record file, only when it was written in this boot.
std::optional<std::vector<Entry>> read_record(const std::filesystem::path& file) {
    // Through the reader of outside files: whatever else carries a record's
    // name (a FIFO) never holds the start.
    auto text = util::read_outside_file(file, kMaxRecord, util::Links::NotLast);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string word, boot;
    if (!(in >> word >> boot) || word != "boot" || boot.empty() || boot != boot_id()) return std::nullopt;
    std::vector<Entry> out;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Entry e;
        std::string kind;
        if (!(fields >> e.pid >> e.start >> kind)) continue;
        auto k = kind_named(kind);
        if (!k || e.pid <= 1) continue;
        e.kind = *k;
        out.push_back(e);
    }
    return out;
}

std::string run_file_name(pid_t pid, uint64_t start) { return std::to_string(pid) + "." + std::to_string(start); }

uid_t owner_of(pid_t pid) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return static_cast<uid_t>(-1);
    return st.st_uid;
}

// ---- what a run left, and how each of it ends -------------------------------

enum class Fate {
    Spare,   // the user's: left alone
    Hangup,  // a member of a user's terminal session: SIGHUP, then SIGKILL unless it ignores SIGHUP
    End,     // ours: SIGHUP, then SIGKILL
    Server,  // a dev server's: SIGTERM, its grace, then SIGKILL
};

struct Leftovers {
    std::string run;  // the run's marker value
    std::vector<Entry> entries;
    std::map<pid_t, ProcInfo> noted;  // seen among its descendants while it lived
    pid_t skip_group = 0;             // its own group (its window): never touched
    bool descendants_of_self = false; // the run is this process: its descendants are noted afresh
};

struct Found {
    ProcInfo p;
    Fate fate;
    bool term_sent = false;  // a server already sent SIGTERM (stopping)
};

// The run's processes now, each with its fate. A group or session counts
// only through a member that was recorded (its leader, alive) or one that
// carries the run's marker; a process of another user never counts.
std::vector<Found> find_left(Leftovers& l) {
    const auto table = all_processes();
    const auto by_pid = by_pid_of(table);
    const pid_t self = ::getpid();
    const uid_t uid = ::geteuid();
    if (l.descendants_of_self)
        for (const auto& d : descendants_of(self, table))
            if (d.pgrp != l.skip_group) l.noted.emplace(d.pid, d);
    std::erase_if(l.noted, [&](const auto& e) { return !same_alive(e.second, by_pid); });
    std::vector<bool> leader_alive;
    for (const auto& e : l.entries) {
        auto it = by_pid.find(e.pid);
        leader_alive.push_back(it != by_pid.end() && it->second->start_time == e.start && it->second->state != 'Z');
    }
    const std::string user_marker = l.run + ":user";
    std::map<pid_t, Found> found;
    // While the run lives, all it started is below it (it is their
    // subreaper): only those and its groups' members need a look.
    std::set<pid_t> members_only;
    if (l.descendants_of_self) {
        std::set<pid_t> ids;
        for (const auto& e : l.entries) ids.insert(e.pid);
        for (const auto& p : table)
            if (l.noted.count(p.pid) || ids.count(p.pgrp) || ids.count(p.session) || ids.count(p.pid))
                members_only.insert(p.pid);
    }
    for (const auto& p : table) {
        if (p.pid == self || p.state == 'Z' || (l.skip_group && p.pgrp == l.skip_group)) continue;
        if (l.descendants_of_self && !members_only.count(p.pid)) continue;
        if (owner_of(p.pid) != uid) continue;
        const auto marker = run_marker_of(p.pid);
        const bool marked = marker && (*marker == l.run || *marker == user_marker);
        const Entry* member = nullptr;
        for (size_t i = 0; i < l.entries.size(); ++i) {
            const Entry& e = l.entries[i];
            const bool itself = p.pid == e.pid && p.start_time == e.start;
            if (!itself &&
                !((p.pgrp == e.pid || p.session == e.pid) && p.start_time >= e.start && (leader_alive[i] || marked)))
                continue;
            // A terminal's session says most; a server's group before an owned one.
            if (!member || e.kind == GroupKind::Terminal ||
                (member->kind == GroupKind::Owned && e.kind != GroupKind::Owned))
                member = &e;
        }
        const bool noted = l.noted.count(p.pid) != 0;
        if (!member && !marked && !noted) continue;
        Found f{p, Fate::End};
        if (member && member->kind == GroupKind::Terminal)
            f.fate = Fate::Hangup;
        else if (marker && *marker == user_marker)
            f.fate = Fate::Spare;
        else if (member && (member->kind == GroupKind::Server || member->kind == GroupKind::Stopping)) {
            f.fate = Fate::Server;
            f.term_sent = member->kind == GroupKind::Stopping;
        }
        found.emplace(p.pid, f);
    }
    // What ours started and still parents, wherever it went, unless marked
    // the user's (while the run lives, its descendants were all looked at).
    std::multimap<pid_t, const ProcInfo*> by_parent;
    if (!l.descendants_of_self)
        for (const auto& p : table) by_parent.emplace(p.ppid, &p);
    std::vector<pid_t> todo;
    for (const auto& [pid, f] : found)
        if (f.fate == Fate::End || f.fate == Fate::Server) todo.push_back(pid);
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        auto [from, to] = by_parent.equal_range(parent);
        for (auto it = from; it != to; ++it) {
            const ProcInfo& d = *it->second;
            if (d.state == 'Z' || found.count(d.pid) || owner_of(d.pid) != uid) continue;
            const auto marker = run_marker_of(d.pid);
            const Fate fate = marker && *marker == user_marker ? Fate::Spare : Fate::End;
            found.emplace(d.pid, Found{d, fate});
            if (fate == Fate::End) todo.push_back(d.pid);
        }
    }
    std::vector<Found> out;
    for (auto& [pid, f] : found)
        if (f.fate != Fate::Spare) out.push_back(f);
    return out;
}

bool killable(const Found& f, bool servers_too) {
    switch (f.fate) {
    case Fate::End:
        return true;
    case Fate::Hangup:
        return !ignores_hangup(f.p.pid);
    case Fate::Server:
        return servers_too;
    case Fate::Spare:
        break;
    }
    return false;
}


// SIGHUP to ours and the terminals' members (SIGTERM to servers not yet
// sent it), `grace` to leave, then SIGKILL rounds, each looking again, until
// one finds nothing left to end; servers get SIGKILL only once
// `server_grace` has passed (never, with `leave_servers`). Bounded, so a
// fork loop cannot hold it for ever. Answers how many distinct processes
// were signalled.
std::size_t finish(Leftovers& l, std::chrono::milliseconds grace, std::chrono::milliseconds server_grace,
                   bool leave_servers) {
    using Clock = std::chrono::steady_clock;
    std::set<std::pair<pid_t, uint64_t>> hit;
    const auto begun = Clock::now();
    const auto servers_until = begun + server_grace;
    const auto give_up = begun + std::max(grace, server_grace) + 10s;
    auto first = find_left(l);
    if (first.empty()) return 0;
    std::vector<ProcInfo> hung_up;
    for (const auto& f : first) {
        if (f.fate == Fate::Server) {
            if (!leave_servers && !f.term_sent && signal_exact(f.p, SIGTERM)) hit.emplace(f.p.pid, f.p.start_time);
            continue;
        }
        if (signal_exact(f.p, SIGHUP)) hit.emplace(f.p.pid, f.p.start_time);
        hung_up.push_back(f.p);
    }
    if (!hung_up.empty()) wait_gone(hung_up, grace);
    while (Clock::now() < give_up) {
        const bool servers_too = !leave_servers && Clock::now() >= servers_until;
        std::vector<ProcInfo> targets;
        bool servers_left = false;
        for (const auto& f : find_left(l)) {
            if (killable(f, servers_too))
                targets.push_back(f.p);
            else if (f.fate == Fate::Server)
                servers_left = true;
        }
        if (targets.empty()) {
            if (leave_servers || !servers_left) break;
            std::this_thread::sleep_for(50ms);  // the servers' grace
            continue;
        }
        for (const auto& p : targets)
            if (signal_exact(p, SIGKILL)) hit.emplace(p.pid, p.start_time);
        wait_gone(targets, 500ms);
    }
    return hit.size();
}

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

std::string boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    in >> id;
    return id;
}

const std::string& run_marker() {
    static const std::string marker = [] {
        const pid_t pid = ::getpid();
        auto self = proc_info(pid);
        return run_file_name(pid, self ? self->start_time : 0);
    }();
    return marker;
}

std::optional<std::string> run_marker_of(pid_t pid) {
    Fd fd(::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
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
    const std::string key = std::string(kRunVariable) + "=";
    for (std::size_t at = 0; at < env.size();) {
        std::size_t end = env.find('\0', at);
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
        return (mask >> (SIGHUP - 1)) & 1u;
    }
    return false;
}

std::size_t end_descendants(std::chrono::milliseconds grace) {
    Leftovers l;
    l.run = run_marker();
    l.skip_group = ::getpgrp();
    l.descendants_of_self = true;
    {
        Record& r = record();
        std::lock_guard lock(r.mu);
        l.entries = r.groups;
    }
    // The servers got SIGTERM; their grace is the watcher's to give.
    const std::size_t n = finish(l, grace, 0ms, true);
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
    write_record(r.file, r.groups);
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

void note_server_stopping(pid_t pgid) {
    Record& r = record();
    std::lock_guard lock(r.mu);
    bool changed = false;
    for (auto& e : r.groups)
        if (e.pid == pgid && e.kind == GroupKind::Server) e.kind = GroupKind::Stopping, changed = true;
    if (changed && !r.file.empty()) write_record(r.file, r.groups);
}

void leave_servers_to_watcher() {
    Record& r = record();
    std::lock_guard lock(r.mu);
    if (r.file.empty()) return;
    std::set<pid_t> live;
    for (const auto& q : all_processes())
        if (q.state != 'Z') live.insert(q.pgrp), live.insert(q.session);
    std::erase_if(r.groups, [&](const Entry& e) {
        return (e.kind != GroupKind::Server && e.kind != GroupKind::Stopping) || !live.count(e.pid);
    });
    for (auto& e : r.groups) e.kind = GroupKind::Stopping;
    std::error_code ec;
    if (r.groups.empty())
        std::filesystem::remove(r.file, ec);
    else
        write_record(r.file, r.groups);
    r.file.clear();
    r.groups.clear();
}

namespace {

// A record file's name: the run's "<pid>.<start>", and "+<pid>.<start>" of
// the watcher that has taken it to finish.
struct RecordName {
    pid_t run_pid = 0;
    unsigned long long run_start = 0;
    pid_t watcher_pid = 0;
    unsigned long long watcher_start = 0;
};

std::optional<RecordName> parse_record_name(const std::string& name) {
    RecordName n;
    char tail = 0;
    if (std::sscanf(name.c_str(), "%d.%llu%c", &n.run_pid, &n.run_start, &tail) == 2) return n;
    if (std::sscanf(name.c_str(), "%d.%llu+%d.%llu%c", &n.run_pid, &n.run_start, &n.watcher_pid, &n.watcher_start,
                    &tail) == 4)
        return n;
    return std::nullopt;
}

bool is_running(pid_t pid, unsigned long long start) {
    auto p = proc_info(pid);
    return p && p->start_time == start && p->state != 'Z';
}

}  // namespace

std::size_t end_groups_of_earlier_runs(const std::filesystem::path& dir, std::chrono::milliseconds grace) {
    std::size_t ended = 0;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) files.push_back(entry.path());
    for (const auto& file : files) {
        auto name = parse_record_name(file.filename().string());
        if (!name || name->run_pid == ::getpid()) continue;
        if (is_running(name->run_pid, name->run_start)) continue;
        if (name->watcher_pid && is_running(name->watcher_pid, name->watcher_start)) continue;  // being finished
        // Another boot's record names ids that mean nothing now.
        if (auto entries = read_record(file)) {
            Leftovers l;
            l.run = run_file_name(name->run_pid, name->run_start);
            l.entries = std::move(*entries);
            ended += finish(l, grace, grace, false);
        }
        std::filesystem::remove(file, ec);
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

// Nothing but the socket, standard error and /dev/null for the others: the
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

// Our end is blocking; a watcher that is gone is an error here, not SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = retry_eintr([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// In the watcher: starts one handed-off program in a session of its own,
// its streams on /dev/null. Answers 0 or the error number.
int start_handed(std::string_view request) {
    std::string path, cwd, has_cwd;
    std::vector<std::string> argv, envp;
    if (!take_string(request, path) || !take_string(request, has_cwd) || !take_string(request, cwd) ||
        !take_list(request, argv) || !take_list(request, envp) || argv.empty())
        return EINVAL;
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

void reap_handed() {
    while (retry_eintr([] { return ::waitpid(-1, nullptr, WNOHANG); }) > 0) {
    }
}

struct OwnerRun {
    pid_t pid;
    uint64_t start;
    pid_t group;
    std::string marker;
};

[[noreturn]] void run_watcher(int sock, const OwnerRun& owner, const std::filesystem::path& dir) {
    for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGUSR1, SIGUSR2})
        ::signal(sig, SIG_IGN);
    ::prctl(PR_SET_NAME, "vantorel-watch", 0, 0, 0);
    keep_only(sock);
    const pid_t self = ::getpid();
    (void)write_all(sock, std::string_view(reinterpret_cast<const char*>(&self), sizeof self));
    std::map<pid_t, ProcInfo> seen;
    auto next_note = std::chrono::steady_clock::now();
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        const int r = poll_until(&p, 1, Deadline(next_note));
        reap_handed();
        if (r < 0) continue;
        if (r == 0) {
            note_descendants(owner.pid, owner.group, seen);
            next_note = std::chrono::steady_clock::now() + kWatchPeriod;
            continue;
        }
        uint32_t size = 0;
        if (!read_exact(sock, &size, sizeof size) || size > kMaxRequest) break;  // the owner is gone
        std::string request(size, '\0');
        if (!read_exact(sock, request.data(), size)) break;
        const int32_t answer = start_handed(request);
        if (!write_all(sock, std::string_view(reinterpret_cast<const char*>(&answer), sizeof answer))) break;
    }
    // The owner's record, taken so that a start meanwhile leaves it to us.
    const auto me = proc_info(self);
    const auto file = dir / run_file_name(owner.pid, owner.start);
    const auto taken = dir / (run_file_name(owner.pid, owner.start) + "+" + run_file_name(self, me ? me->start_time : 0));
    Leftovers l;
    l.run = owner.marker;
    l.skip_group = owner.group;
    l.noted = std::move(seen);
    if (::rename(file.c_str(), taken.c_str()) == 0)
        if (auto entries = read_record(taken)) l.entries = std::move(*entries);
    (void)finish(l, 300ms, kServerGrace, false);
    std::error_code ec;
    std::filesystem::remove(taken, ec);
    (void)end_groups_of_earlier_runs(dir, 300ms);
    std::_Exit(0);
}

// The owner's end of the watcher's socket; closed when a request fails.
struct WatcherLink {
    std::mutex mu;
    Fd sock;
};

WatcherLink& watcher_link() {
    static WatcherLink* l = new WatcherLink();
    return *l;
}

}  // namespace

util::Expected<pid_t> watch_for_owner_end(const std::filesystem::path& dir) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return util::err(os_error_text(errno));
    Fd ours(fds[0]), theirs(fds[1]);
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
        run_watcher(theirs.get(), owner, dir);
    }
    theirs.reset();
    int status = 0;
    (void)retry_eintr([&] { return ::waitpid(middle, &status, 0); });
    pid_t watcher = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !read_exact(ours.get(), &watcher, sizeof watcher))
        return util::err(os_error_text(ECHILD));
    // Our end stays open, close-on-exec, for as long as this process lives:
    // no child holds it, so its end is ours.
    std::lock_guard lock(watcher_link().mu);
    watcher_link().sock = std::move(ours);
    return watcher;
}

namespace detail {

bool hand_off_through_watcher(const std::string& path, const std::vector<std::string>& argv,
                              const std::vector<std::string>& envp, const std::optional<std::string>& cwd,
                              int& error) {
    WatcherLink& link = watcher_link();
    std::lock_guard lock(link.mu);
    if (!link.sock) return false;
    std::string body;
    put_string(body, path);
    put_string(body, cwd ? "1" : "0");
    put_string(body, cwd.value_or(""));
    put_string(body, std::to_string(argv.size()));
    for (const auto& a : argv) put_string(body, a);
    put_string(body, std::to_string(envp.size()));
    for (const auto& e : envp) put_string(body, e);
    if (body.size() > kMaxRequest) {
        error = E2BIG;
        return true;
    }
    const auto size = static_cast<uint32_t>(body.size());
    std::string frame(reinterpret_cast<const char*>(&size), sizeof size);
    frame += body;
    int32_t answer = 0;
    if (!send_all(link.sock.get(), frame) ||
        !read_exact(link.sock.get(), &answer, sizeof answer)) {
        link.sock.reset();
        return false;
    }
    error = answer;
    return true;
}

void note_group_started(pid_t pgid, GroupKind kind) {
    Record& r = record();
    std::lock_guard lock(r.mu);
    if (r.file.empty()) return;
    auto p = proc_info(pgid);
    if (!p) return;
    r.groups.push_back(Entry{pgid, p->start_time, kind});
    // A long run starts many short-lived groups: drop those with no member
    // left, at most once per doubling, so the record stays the size of what
    // is alive and each start costs amortised constant time.
    if (r.groups.size() >= r.prune_at) {
        std::set<pid_t> live;  // groups, sessions and members recorded as themselves
        for (const auto& q : all_processes())
            if (q.state != 'Z') live.insert(q.pgrp), live.insert(q.session), live.insert(q.pid);
        std::erase_if(r.groups, [&](const Entry& g) { return !live.count(g.pid); });
        r.prune_at = std::max<std::size_t>(64, 2 * r.groups.size());
    }
    write_record(r.file, r.groups);
}

void record_adopted_groups() {
    Record& r = record();
    std::lock_guard lock(r.mu);
    if (r.file.empty()) return;
    const pid_t own_group = ::getpgrp();
    const std::string user_marker = run_marker() + ":user";
    bool added = false;
    for (pid_t pid : direct_children()) {
        auto p = proc_info(pid);
        if (!p || p->state == 'Z' || p->pgrp == own_group) continue;
        if (std::any_of(r.groups.begin(), r.groups.end(), [&](const Entry& g) { return g.pid == p->pgrp; })) continue;
        if (run_marker_of(pid) == user_marker) continue;  // the user's: nothing of ours to end
        // The group's leader names it when it is alive; else this member's start bounds it.
        auto leader = proc_info(p->pgrp);
        if (leader && leader->state != 'Z') {
            r.groups.push_back(Entry{p->pgrp, leader->start_time, GroupKind::Owned});
        } else {
            // No leader to go through: the member itself is what is recorded.
            r.groups.push_back(Entry{p->pid, p->start_time, GroupKind::Owned});
        }
        added = true;
    }
    if (added) write_record(r.file, r.groups);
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
