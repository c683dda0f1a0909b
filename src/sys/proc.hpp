#pragma once
// The process table as /proc shows it, and what the application does with
// processes it did not start itself but is answerable for: the other job
// groups of a terminal's session, descendants that left their group or
// session (which come back to us as a child subreaper), and the groups a run
// that ended without its exit clean-up left behind.
#include "util/expected.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// Ends every descendant outside our own process group (the window layer's
// helpers live in it): SIGHUP, up to `grace` to leave, then SIGKILL, and
// reaps those that came back to us. Answers how many were signalled.
std::size_t end_descendants(std::chrono::milliseconds grace);

// The groups this run starts (every child with a group of its own) are kept
// in a file of `dir`, mode 0600, named after this process and its start
// time. A run that exits cleanly removes its file; the next start finds the
// files of runs that are gone and ends what is left of their groups.
util::Expected<void> record_groups_in(const std::filesystem::path& dir);
// Removes this run's file and stops recording.
void forget_recorded_groups();
// For every file in `dir` whose run is no longer alive: each recorded group
// (and the other groups of its session) still holding processes started no
// earlier than the group, SIGHUP then SIGKILL; the file is removed. Answers
// how many processes were ended.
std::size_t end_groups_of_earlier_runs(const std::filesystem::path& dir, std::chrono::milliseconds grace);

// Starts a watcher process that outlives this one, however this one ends
// (also by SIGKILL, when no exit clean-up runs): about once a second it
// notes our descendants outside our own process group, and once a pipe only
// this process holds reaches its end it ends those still running, with the
// groups and sessions they made and what they started, then does what the
// next start would do for this run's record in `dir`. It forks: call it
// before any thread is started. Answers the watcher's pid.
util::Expected<pid_t> watch_for_owner_end(const std::filesystem::path& dir);

}  // namespace vantorel::sys

namespace vantorel::sys::detail {
// Called by spawn for a child that leads a group of its own.
void note_group_started(pid_t pgid);
// Reaps zombie children of ours that no Child will reap (adopted orphans);
// defined beside spawn, which tells which children are its own.
void reap_adopted_zombies();
// Adds to this run's record the groups of adopted orphans (descendants that
// left their group and session and whose parent ended), so a start after a
// crash of this run finds them too.
void record_adopted_groups();
// Has the process layer's reaper thread call it about once a second.
void start_orphan_sweep();
// The pids of our direct children, from /proc/self/task/*/children.
std::vector<pid_t> direct_children();
}  // namespace vantorel::sys::detail
