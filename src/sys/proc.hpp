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
// run that started it ("<pid>.<start ticks>"), with ":user" appended for
// what is the user's once it leaves our sessions (a terminal's shell and
// what it starts, a program handed to the user). Children inherit it, so a
// process that left every group and session we made, even re-parented to
// init after we died, is still known as ours.
inline constexpr const char* kRunVariable = "VANTOREL_RUN";
// This run's marker value (computed once, in the process that spawns).
const std::string& run_marker();
// The marker in the process's environment, if it has one and we may read it.
std::optional<std::string> run_marker_of(pid_t pid);
// The process has SIGHUP ignored (nohup): it asked to outlive its terminal.
bool ignores_hangup(pid_t pid);

// Ends what this run owns among its descendants and marked processes: the
// groups and sessions it started (a user terminal's members get SIGHUP and
// are spared when they ignore it; those that left the terminal's session
// are the user's), agent runs with everything they started wherever it
// went; dev servers' groups are left to the owner watch, which gives them
// their grace. SIGHUP, up to `grace`, then SIGKILL rounds until a round
// finds nothing left; reaps those that came back to us. Answers how many
// were signalled.
std::size_t end_descendants(std::chrono::milliseconds grace);

// How long a dev server has after SIGTERM before SIGKILL, when the watcher
// finishes it.
inline constexpr std::chrono::milliseconds kServerGrace{5000};

// What a group this run started is to it, as the record keeps it.
enum class GroupKind {
    Owned,     // everything in it and everything it starts is ours
    Terminal,  // a user's terminal: its session is ours, what left it the user's
    Server,    // a dev server: SIGTERM and a grace before SIGKILL
    Stopping,  // a dev server already sent SIGTERM: only the grace is left
};

// The groups this run starts (every child with a group of its own) are kept
// in a file of `dir`, mode 0600, named after this process and its start
// time, with the boot's id first. A run that exits cleanly leaves only its
// stopping dev servers there, for the watcher; the next start finds the
// files of runs that are gone and ends what is left of their groups.
util::Expected<void> record_groups_in(const std::filesystem::path& dir);
// Removes this run's file and stops recording.
void forget_recorded_groups();
// At a clean exit: keeps only the dev servers (now stopping) in the record,
// for the owner watch to finish; removes the file when there are none.
void leave_servers_to_watcher();
// The server group `pgid` was sent SIGTERM: in the record, it is stopping.
void note_server_stopping(pid_t pgid);
// For every file in `dir` whose run is no longer alive (and whose watcher,
// if one is finishing it, is gone too): the processes of its recorded groups
// and those carrying its marker are ended as end_descendants says, each
// group only through a recorded member still alive or a marked process, and
// only for a record of this boot; the file is removed. Answers how many
// processes were ended.
std::size_t end_groups_of_earlier_runs(const std::filesystem::path& dir, std::chrono::milliseconds grace);

// Starts a watcher process that outlives this one, however this one ends
// (also by SIGKILL, when no exit clean-up runs, or by a signal to our whole
// group): it runs outside our process tree, in a session of its own, and
// ignores the signals meant for us. About once a second it notes our
// descendants outside our own process group; once the socket only this
// process holds reaches its end, it ends what this run owned (as
// end_descendants says, dev servers with their grace) in rounds until a
// round finds nothing new, then does what the next start would do for the
// records in `dir`. Meanwhile it starts the programs handed to the user
// (hand_off). It forks: call it before any thread is started. Answers the
// watcher's pid.
util::Expected<pid_t> watch_for_owner_end(const std::filesystem::path& dir);

}  // namespace vantorel::sys

namespace vantorel::sys::detail {
// Called by spawn for a child that leads a group of its own.
void note_group_started(pid_t pgid, GroupKind kind);
// Starts a program handed to the user through the owner watch, outside our
// tree; false when there is no watch to ask (errno untouched).
bool hand_off_through_watcher(const std::string& path, const std::vector<std::string>& argv,
                              const std::vector<std::string>& envp, const std::optional<std::string>& cwd,
                              int& error);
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
