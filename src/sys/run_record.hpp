#pragma once
// The record of the groups this run started, kept in a file of the data
// folder, so that whoever finishes the run after it ended (the owner watch,
// the next start) knows what was its.
#include "sys/proc.hpp"
#include "util/expected.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantorel::sys {

// What a group this run started is to it, as the record keeps it.
enum class GroupKind {
    Owned,     // everything in it and everything it starts is ours
    Terminal,  // a user's terminal: its session is ours, what left it the user's
    Server,    // a dev server: SIGTERM and a grace before SIGKILL
    Stopping,  // a dev server already sent SIGTERM: only the grace is left
    Tool,      // a run of the user's own tools (git, the login shell): ours while it runs
};

// The groups this run starts (every child with a group of its own) are kept
// in a file of `dir`, mode 0600, named after the run's marker, with the boot's id first. A run that exits cleanly leaves only its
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

}  // namespace vantorel::sys

namespace vantorel::sys::detail {

struct Entry {
    pid_t pid = 0;  // the group's leader, whose id the group and session take
    uint64_t start = 0;
    GroupKind kind = GroupKind::Owned;
};

// This run's entries now.
std::vector<Entry> recorded_groups();
// The whole record, written to a private temporary file and renamed over.
void write_record(const std::filesystem::path& file, const std::vector<Entry>& groups);
// The entries of a record file, only when it was written in this boot.
std::optional<std::vector<Entry>> read_record(const std::filesystem::path& file);
std::string run_file_name(pid_t pid, uint64_t start);

// A record file's name: the run's marker, and "+<pid>.<start>" of the
// watcher that has taken it to finish.
struct RecordName {
    std::string run;  // the marker its children carry
    pid_t run_pid = 0;
    unsigned long long run_start = 0;
    pid_t watcher_pid = 0;
    unsigned long long watcher_start = 0;
};
std::optional<RecordName> parse_record_name(const std::string& name);
bool is_running(pid_t pid, unsigned long long start);

// Called by spawn for a child that leads a group of its own.
void note_group_started(pid_t pgid, GroupKind kind);
// Adds to this run's record the groups of adopted orphans (descendants that
// left their group and session and whose parent ended), so a start after a
// crash of this run finds them too.
void record_adopted_groups();

}  // namespace vantorel::sys::detail
