#pragma once
// The notify script and the per-run hook files that make `claude` and the
// Cursor agent report their stops, tool calls and edits over the hook socket.
#include "hooks/files.hpp"
#include "util/expected.hpp"
#include "util/locks.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::hooks::setup {

// The clean-up record of one headless run.
struct HookCleanup {
    std::vector<std::string> files;  // hook files to delete when the session ends
    std::string hooks_file;          // the run's hook file, handed to the Cursor agent
};

struct HookCleanupRegistry {
    static constexpr const char* kStateName = "vantorel::hooks::setup::HookCleanupRegistry";
    util::PoisonMutex<std::map<std::string, HookCleanup>> entries;

    // Replaces an earlier record of the session without deleting its files:
    // a new run of the same tool writes files of the same names.
    void put(const std::string& session_id, HookCleanup cleanup);
    // Takes the session's record out and deletes its files, under the lock.
    void remove(const std::string& session_id);
    // The run's hook file; empty when there is none or the lock is broken.
    std::string hooks_file(const std::string& session_id);
};

struct HookSetup {
    HookCleanup cleanup;
    std::vector<std::string> extra_args;  // appended to the tool's command line
};

// The commit policy put into the claude settings, and the note added when
// dev-server monitoring is on.
extern const std::string_view kCommitPolicy;
extern const std::string_view kMonitoringNote;

// True for 1 to 64 of [A-Za-z0-9_-]: a session id becomes part of file names.
bool valid_session_id(std::string_view id);

// The notify script's text for a socket path.
std::string notify_script_text(const std::filesystem::path& socket);

// Rewrites the notify script; answers its path.
util::Expected<std::filesystem::path> ensure_notify_script(const HookPaths& paths);
util::Expected<std::filesystem::path> ensure_notify_script();

// Rewrites the notify script and writes the run's hook file where the tool
// has one; `monitoring` adds the dev-server note to the claude settings.
util::Expected<HookSetup> setup_hooks(const HookPaths& paths, std::string_view cli, std::string_view session_id,
                                      bool monitoring);
util::Expected<HookSetup> setup_hooks(std::string_view cli, std::string_view session_id, bool monitoring);

// Removes each file that still exists, one line per file.
void cleanup_hooks(const std::vector<std::string>& files);

}  // namespace vantorel::hooks::setup
