#pragma once
// The process table as /proc shows it: processes, their groups, sessions
// and descendants, the run's marker in their environment, and signals that
// never hit a reused pid. What is whose is ownership.hpp's; the record of
// started groups run_record.hpp's; the watch that outlives us
// owner_watch.hpp's.
#include "util/expected.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantorel::sys {

struct ProcInfo {
    pid_t pid = 0;
    char state = 0;  // 'Z' for a zombie
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    uint64_t start_time = 0;  // clock ticks after boot: with the pid, names one process for good
};

// One process, or nullopt when it is gone.
std::optional<ProcInfo> proc_info(pid_t pid);
// Every process visible now (one scan of /proc).
std::vector<ProcInfo> all_processes();

// The distinct process groups that have a live member in session `sid`.
std::vector<pid_t> groups_in_session(pid_t sid);
// Every live process below `root` along parent links, in `table`.
std::vector<ProcInfo> descendants_of(pid_t root, const std::vector<ProcInfo>& table);

// Signals the process only while it is still the one `p` describes (same pid
// and start time), through a pidfd, so a reused pid is never hit. False when
// nothing was signalled.
bool signal_exact(const ProcInfo& p, int sig);

// Orphans among our descendants are re-parented to this process instead of
// pid 1 from now on, and the zombies of those not started through spawn are
// reaped by the reaper thread. False (errno set) when the system refused.
bool become_child_subreaper();
bool is_child_subreaper();

// The kernel's id of this boot (/proc/sys/kernel/random/boot_id); empty
// when it cannot be read. Records of another boot name ids that mean
// nothing now.
std::string boot_id();

// Every child the process layer starts carries this variable, naming the
// run that started it ("<pid>.<start ticks>.<random>", new at every exec), with a
// suffix below for what is the user's once it leaves our sessions. Children inherit it, so a
// process that left every group and session we made, even re-parented to
// init after we died, is still known as ours.
inline constexpr const char* kRunVariable = "VANTOREL_RUN";
// Appended to the marker: what a user's terminal starts, or what is handed
// to the user; what a run of the user's own tools starts (git, the login
// shell). Either is the user's once it has left that run's session.
inline constexpr const char* kUserMarkerSuffix = ":user";
inline constexpr const char* kToolMarkerSuffix = ":tool";
// This run's marker value (computed once, in the process that spawns).
const std::string& run_marker();
// The marker in the process's environment, if it has one and we may read it.
std::optional<std::string> run_marker_of(pid_t pid);
// The process has SIGHUP ignored (nohup): it asked to outlive its terminal.
bool ignores_hangup(pid_t pid);

}  // namespace vantorel::sys

namespace vantorel::sys::detail {
// The helpers of the files that act on the process table.
bool alive(const ProcInfo& p);  // still that process, and not a zombie
// Waits until none of `procs` is alive, or the time runs out.
void wait_gone(const std::vector<ProcInfo>& procs, std::chrono::milliseconds limit);
std::map<pid_t, const ProcInfo*> by_pid_of(const std::vector<ProcInfo>& table);
// Whether a process noted earlier is still that process (its pid not reused).
bool same_alive(const ProcInfo& seen, const std::map<pid_t, const ProcInfo*>& by_pid);
uid_t owner_of(pid_t pid);  // -1 when it is gone
// The names of a folder that are numbers (/proc, /proc/self/fd).
std::vector<long> numbers_in(const char* dir);
// The pids of our direct children, from /proc/self/task/*/children.
std::vector<pid_t> direct_children();
// Reaps zombie children of ours that no Child will reap (adopted orphans);
// defined beside spawn, which tells which children are its own. True while
// a child of ours is there that a later sweep must look at again: one
// outside our group, or one we started.
bool reap_adopted_zombies();
// Whether a run of the program's own that we started (an agent, a dev
// server, one of its tools) still runs; whether `pid` is a child we started
// and will reap. Defined beside spawn.
bool own_runs_alive();
bool started_here(pid_t pid);
// Has the process layer's reaper thread call it about once a second while
// it answers true, and again from the next spawn on.
void start_orphan_sweep();
// How many sweeps the reaper thread made so far.
std::size_t orphan_sweeps();
}  // namespace vantorel::sys::detail
