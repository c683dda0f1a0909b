#pragma once
// Whose a process is when a run ends, and the ending of what was the run's:
// at exit, in the owner watch after a crash, and at the next start.
#include "sys/proc.hpp"
#include "sys/run_record.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantorel::sys {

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

// For every file in `dir` whose run is no longer alive (and whose watcher,
// if one is finishing it, is gone too): the processes of its recorded groups
// and those carrying its marker are ended as end_descendants says, each
// group only through a recorded member still alive or a marked process, and
// only for a record of this boot; the file is removed. Dev servers get
// `server_grace` after SIGTERM. A record being finished is renamed after
// who finishes it, so no other start or watch takes it meanwhile. Answers
// how many processes were ended.
std::size_t end_groups_of_earlier_runs(const std::filesystem::path& dir, std::chrono::milliseconds grace,
                                       std::chrono::milliseconds server_grace = kServerGrace);

}  // namespace vantorel::sys

namespace vantorel::sys::detail {

// How long an orphan of an ended run has after SIGHUP before SIGKILL.
inline constexpr std::chrono::milliseconds kOrphanGrace{2000};

// Once no run of ours lives (own_runs_alive), what they left behind ends:
// the processes adopted by us (their parent ended) outside our own group
// that carry our own marker, and theirs that do too; SIGHUP at the first
// sweep that finds one, SIGKILL at a sweep `grace` later. A daemon an agent
// started is shared by its later sessions, so it may not end with the one
// session that started it; what a terminal or a tool run left is the user's
// (its marker says so) and is never touched. Called by the reaper thread's
// sweep alone; signals nothing while a run lives.
void end_orphans_of_ended_runs(std::chrono::milliseconds grace);

// A run being finished: what is known of it.
struct Leftovers {
    std::string run;  // the run's marker value
    std::vector<Entry> entries;
    std::map<pid_t, ProcInfo> noted;  // seen among its descendants while it lived
    pid_t skip_group = 0;             // its own group (its window): never touched
    bool descendants_of_self = false; // the run is this process: its descendants are noted afresh
};

// SIGHUP to ours and the terminals' members (SIGTERM to servers not yet
// sent it), `grace` to leave, then SIGKILL rounds, each looking again, until
// one finds nothing left to end; servers get SIGKILL only once
// `server_grace` has passed (never, with `leave_servers`). Bounded, so a
// fork loop cannot hold it for ever. Answers how many distinct processes
// were signalled.
std::size_t finish(Leftovers& l, std::chrono::milliseconds grace, std::chrono::milliseconds server_grace,
                   bool leave_servers);

}  // namespace vantorel::sys::detail
