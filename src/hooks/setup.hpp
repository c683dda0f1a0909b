#pragma once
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
};

struct HookSetup {
    HookCleanup cleanup;
    std::vector<std::string> extra_args;  // appended to the tool's command line
};

// Rewrites the notify script and writes the run's hook file where the tool
// has one; `monitoring` adds the dev-server note to the claude settings.
util::Expected<HookSetup> setup_hooks(std::string_view cli, std::string_view session_id, bool monitoring);

// Removes each file that still exists, one line per file.
void cleanup_hooks(const std::vector<std::string>& files);

}  // namespace vantorel::hooks::setup
