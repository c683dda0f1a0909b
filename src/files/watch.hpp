#pragma once
// Following worktrees on disk: one thread with one inotify instance watches
// the folders of each worktree the page asked for (those the ignore rules
// keep, `.git` left out, at most a bounded number) and the few files of its
// git folder that say the index, HEAD or an operation under way changed.
// What changed is told as "worktree-changed" once the tree has been quiet
// for a short settle time (or has changed for a while without pause). A
// worktree's watch ends when its folder goes, when the page asks for a set
// without it, and all of them end once the page no longer listens.
#include "runtime/app.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vantorel::files::watch {

inline constexpr const char* kEvent = "worktree-changed";

struct Timings {
    std::chrono::milliseconds settle{300};    // quiet time before the change is told
    std::chrono::milliseconds longest{1000};  // told at the latest this long after its first event
    std::chrono::milliseconds listening{1000};  // how often the page's listening is looked at
    std::size_t max_folders = 4000;            // watched folders per worktree
    // All followed worktrees together: the user's watches are shared with other programs.
    std::size_t max_watches = 16384;
    std::chrono::milliseconds poll{700};  // how often folders beyond the watches are looked at
};

// Replaces the set of followed worktrees with `folders` (absolute paths,
// told back as given). Starts the thread on first use.
void follow(const runtime::AppHandle& app, std::vector<std::string> folders);

// What the thread follows now: each worktree with its number of watched
// folders (the git folder's own two not counted).
std::vector<std::pair<std::string, std::size_t>> followed();

// For tests: the timings of the next start, and the end of the thread (the
// end of the process ends it too).
void set_timings(Timings t);
void stop();

}  // namespace vantorel::files::watch
