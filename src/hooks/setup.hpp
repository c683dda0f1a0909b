#pragma once
#include "util/locks.hpp"

#include <map>
#include <string>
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

// Removes each file that still exists, one line per file.
void cleanup_hooks(const std::vector<std::string>& files);

}  // namespace vantorel::hooks::setup
