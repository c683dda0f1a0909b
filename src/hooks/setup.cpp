#include "hooks/setup.hpp"

#include "util/log.hpp"

#include <filesystem>
#include <system_error>

namespace vantorel::hooks::setup {

// Placeholder until the hook files are written: a run without hooks.
util::Expected<HookSetup> setup_hooks(std::string_view, std::string_view, bool) { return HookSetup{}; }

void cleanup_hooks(const std::vector<std::string>& files) {
    namespace fs = std::filesystem;
    for (const auto& f : files) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(f, ec))) continue;
        if (fs::remove(f, ec)) {
            util::log("[hooks] removed {}", f);
        } else if (ec) {
            util::log("[hooks] failed to remove {}: {}", f, ec.message());
        }
    }
}

}  // namespace vantorel::hooks::setup
