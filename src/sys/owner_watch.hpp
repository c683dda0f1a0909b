#pragma once
// The owner watch: a process of ours outside our tree that outlives us and
// finishes what we owned, and starts what is handed to the user.
#include "sys/fd.hpp"
#include "util/expected.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantorel::sys {

// Starts a watcher process that outlives this one, however this one ends
// (also by SIGKILL, when no exit clean-up runs, or by a signal to our whole
// group): it runs outside our process tree, in a session of its own, and
// ignores the signals meant for us. About once a second, while it finds
// some or we poke it (poke_watch), it notes our descendants outside our own
// process group, and sleeps while there are none; once the socket only this
// process holds reaches its end, it ends what this run owned (as
// end_descendants says, dev servers with their grace) in rounds until a
// round finds nothing new, then does what the next start would do for the
// records in `dir`. Meanwhile it starts the programs handed to the user
// (hand_off). It forks: call it before any thread is started (a watch that
// ends is replaced from the reaper thread, which forks only to start one).
// The watch starts a keeper of its own, in another session, that does its
// work when the owner and the watch end together. Neither goes by the
// program's name. Answers the watcher's pid.
util::Expected<pid_t> watch_for_owner_end(const std::filesystem::path& dir);


}  // namespace vantorel::sys

namespace vantorel::sys::detail {
// Starts a program handed to the user through the owner watch, outside our
// tree; false when there is no watch to ask (errno untouched).
bool hand_off_through_watcher(const std::string& path, const std::vector<std::string>& argv,
                              const std::vector<std::string>& envp, const std::optional<std::string>& cwd,
                              int& error);
// Hands the watch a dev server's output pipes (their read ends), which it
// reads once we are gone, until the server ends. We keep copies while the
// server lives: a watch that replaces an ended one is handed them again.
void drain_after_us(pid_t leader, const Fd& out, const Fd& err);
// Hands the watch the servers it has not taken yet (it was stopped or busy).
void hand_servers_again();
// Whether some live server's pipes are not the watch's yet.
bool servers_unhanded();
// The watch's pidfd for the reaper thread's poll, -1 when there is none.
int watch_pidfd();
// Called once that pidfd says the watch ended: logs it and starts another.
void replace_ended_watch();
// The watch now (0: none).
pid_t watch_pid();
// Has the watch note our descendants soon, and each second while it finds
// some outside our group; it sleeps otherwise.
void poke_watch();
}  // namespace vantorel::sys::detail
