#include "sys/ownership.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace vantorel::sys {

namespace detail {

namespace {

using namespace std::chrono_literals;

enum class Fate {
    Spare,   // the user's: left alone
    Hangup,  // a member of a user's terminal session: SIGHUP, then SIGKILL unless it ignores SIGHUP
    End,     // ours: SIGHUP, then SIGKILL
    Server,  // a dev server's: SIGTERM, its grace, then SIGKILL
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


}  // namespace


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

}  // namespace detail

std::size_t end_descendants(std::chrono::milliseconds grace) {
    using namespace std::chrono_literals;
    detail::Leftovers l;
    l.run = run_marker();
    l.skip_group = ::getpgrp();
    l.descendants_of_self = true;
    l.entries = detail::recorded_groups();
    // The servers got SIGTERM; their grace is the watcher's to give.
    const std::size_t n = detail::finish(l, grace, 0ms, true);
    detail::reap_adopted_zombies();
    return n;
}

std::size_t end_groups_of_earlier_runs(const std::filesystem::path& dir, std::chrono::milliseconds grace) {
    using namespace detail;
    std::size_t ended = 0;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) files.push_back(entry.path());
    for (const auto& file : files) {
        auto name = parse_record_name(file.filename().string());
        if (!name || name->run == run_marker()) continue;
        // Our own pid under another marker: this process before it exec'd.
        if (name->run_pid != ::getpid() && is_running(name->run_pid, name->run_start)) continue;
        if (name->watcher_pid && is_running(name->watcher_pid, name->watcher_start)) continue;  // being finished
        // Another boot's record names ids that mean nothing now.
        if (auto entries = read_record(file)) {
            Leftovers l;
            l.run = name->run;
            l.entries = std::move(*entries);
            ended += finish(l, grace, grace, false);
        }
        std::filesystem::remove(file, ec);
    }
    return ended;
}

}  // namespace vantorel::sys
