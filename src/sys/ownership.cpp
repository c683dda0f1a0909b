#include "sys/ownership.hpp"

#include <signal.h>
#include <stdio.h>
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

// The run's three markers: its own, its terminals' and its tool runs'.
struct MarkerKinds {
    explicit MarkerKinds(const std::string& run) : plain(run), user(run + kUserMarkerSuffix), tool(run + kToolMarkerSuffix) {}
    bool ours(const std::optional<std::string>& m) const { return m && (*m == plain || *m == user || *m == tool); }
    std::string plain, user, tool;
};

struct Found {
    ProcInfo p;
    Fate fate;
    bool term_sent = false;  // a server already sent SIGTERM (stopping)
};

// The run's processes now, each with its fate:
// - a process carrying another run's marker is that run's;
// - a member of a recorded group or session is as its kind says (a tool
//   run's only while its leader runs); a group or session counts only
//   through a member that was recorded (its leader, alive) or one that
//   carries the run's marker;
// - outside them, the marker says: an agent's or the program's (plain) is
//   ours wherever it went; a terminal's or a tool run's (":user", ":tool")
//   left that session and is the user's;
// - without a marker, the nearest ancestor that says anything does, while
//   the parents live; one noted as ours while the run lived is ours; any
//   other is the user's.
// A process of another user never counts.
std::vector<Found> find_left(Leftovers& l) {
    const auto table = all_processes();
    const auto by_pid = by_pid_of(table);
    const pid_t self = ::getpid();
    const uid_t uid = ::geteuid();
    std::erase_if(l.noted, [&](const auto& e) { return !same_alive(e.second, by_pid); });
    std::vector<bool> leader_alive;
    for (const auto& e : l.entries) {
        auto it = by_pid.find(e.pid);
        leader_alive.push_back(it != by_pid.end() && it->second->start_time == e.start && it->second->state != 'Z');
    }
    const MarkerKinds kinds(l.run);
    std::map<pid_t, std::optional<std::string>> markers;
    const auto marker_of = [&](pid_t pid) -> const std::optional<std::string>& {
        auto it = markers.find(pid);
        if (it == markers.end()) it = markers.emplace(pid, run_marker_of(pid)).first;
        return it->second;
    };
    const auto member_of = [&](const ProcInfo& p) -> const Entry* {
        const bool marked = kinds.ours(marker_of(p.pid));
        const Entry* member = nullptr;
        for (size_t i = 0; i < l.entries.size(); ++i) {
            const Entry& e = l.entries[i];
            const bool itself = p.pid == e.pid && p.start_time == e.start;
            const bool through = leader_alive[i] || (marked && e.kind != GroupKind::Tool);
            if (!itself && !((p.pgrp == e.pid || p.session == e.pid) && p.start_time >= e.start && through)) continue;
            if (itself && e.kind == GroupKind::Tool && !leader_alive[i]) continue;
            // A terminal's session says most; a server's group before an owned one.
            if (!member || e.kind == GroupKind::Terminal ||
                (member->kind == GroupKind::Owned && e.kind != GroupKind::Owned))
                member = &e;
        }
        return member;
    };
    // What a member, or a process with a marker, is; nullopt when neither says.
    const auto says = [&](const ProcInfo& p, Found& f) -> bool {
        const auto& m = marker_of(p.pid);
        if (m && !kinds.ours(m)) return f.fate = Fate::Spare, true;
        if (const Entry* e = member_of(p)) {
            switch (e->kind) {
            case GroupKind::Terminal:
                f.fate = Fate::Hangup;
                break;
            case GroupKind::Server:
            case GroupKind::Stopping:
                f.fate = Fate::Server;
                f.term_sent = e->kind == GroupKind::Stopping;
                break;
            case GroupKind::Owned:
            case GroupKind::Tool:
                f.fate = Fate::End;
                break;
            }
            return true;
        }
        if (m) return f.fate = *m == l.run ? Fate::End : Fate::Spare, true;
        return false;
    };
    // While the run lives, all it started is below it (it is their
    // subreaper): only those and its groups' members need a look.
    std::set<pid_t> members_only;
    if (l.descendants_of_self) {
        std::set<pid_t> ids;
        for (const auto& e : l.entries) ids.insert(e.pid);
        for (const auto& d : descendants_of(self, table)) members_only.insert(d.pid);
        for (const auto& p : table)
            if (l.noted.count(p.pid) || ids.count(p.pgrp) || ids.count(p.session) || ids.count(p.pid))
                members_only.insert(p.pid);
    }
    std::vector<Found> out;
    for (const auto& p : table) {
        if (p.pid == self || p.state == 'Z' || (l.skip_group && p.pgrp == l.skip_group)) continue;
        if (l.descendants_of_self && !members_only.count(p.pid)) continue;
        if (owner_of(p.pid) != uid) continue;
        Found f{p, Fate::Spare};
        if (!says(p, f)) {
            // Without a marker: where it came from, while its parents live.
            bool told = false;
            for (pid_t a = p.ppid; a > 1 && a != self && !told;) {
                auto it = by_pid.find(a);
                if (it == by_pid.end()) break;
                Found up{*it->second, Fate::Spare};
                if (says(*it->second, up)) {
                    // Below a terminal's or a tool run's member but not in its
                    // session or group any more: it left them.
                    told = true;
                    f.fate = up.fate == Fate::Hangup ? Fate::Spare : up.fate == Fate::Server ? Fate::End : up.fate;
                    if (const Entry* e = member_of(*it->second); e && e->kind == GroupKind::Tool) f.fate = Fate::Spare;
                }
                a = it->second->ppid;
            }
            if (!told && l.noted.count(p.pid)) f.fate = Fate::End;
        }
        if (f.fate != Fate::Spare) out.push_back(f);
    }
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


void end_orphans_of_ended_runs(std::chrono::milliseconds grace) {
    using Clock = std::chrono::steady_clock;
    // Sent SIGHUP, and when: only the reaper thread comes here.
    static std::map<pid_t, std::pair<ProcInfo, Clock::time_point>> hung_up;
    if (own_runs_alive()) {
        hung_up.clear();
        return;
    }
    const auto table = all_processes();
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();
    const std::string& ours = run_marker();
    std::vector<ProcInfo> left;
    for (const auto& p : table) {
        if (p.ppid != self || p.state == 'Z' || p.pgrp == own_group || started_here(p.pid)) continue;
        if (run_marker_of(p.pid) != ours) continue;
        left.push_back(p);
        for (const auto& d : descendants_of(p.pid, table))
            if (run_marker_of(d.pid) == ours) left.push_back(d);
    }
    const auto now = Clock::now();
    std::erase_if(hung_up, [](const auto& e) { return !alive(e.second.first); });
    for (const auto& p : left) {
        auto it = hung_up.find(p.pid);
        if (it == hung_up.end() || it->second.first.start_time != p.start_time) {
            if (signal_exact(p, SIGHUP)) hung_up.insert_or_assign(p.pid, std::pair{p, now});
        } else if (now - it->second.second >= grace) {
            (void)signal_exact(p, SIGKILL);
        }
    }
}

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

std::size_t end_groups_of_earlier_runs(const std::filesystem::path& dir, std::chrono::milliseconds grace,
                                       std::chrono::milliseconds server_grace) {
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
        const auto me = proc_info(::getpid());
        const auto taken = dir / (name->run + "+" + run_file_name(::getpid(), me ? me->start_time : 0));
        if (::rename(file.c_str(), taken.c_str()) != 0) continue;  // another took it first
        // Another boot's record names ids that mean nothing now.
        if (auto entries = read_record(taken)) {
            Leftovers l;
            l.run = name->run;
            l.entries = std::move(*entries);
            ended += finish(l, grace, server_grace, false);
        }
        std::filesystem::remove(taken, ec);
    }
    return ended;
}

}  // namespace vantorel::sys
