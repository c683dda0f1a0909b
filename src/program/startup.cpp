#include "program/startup.hpp"

#include "agents/spawn.hpp"
#include "checkpoint/manager.hpp"
#include "program/command_table.hpp"
#include "hooks/listener.hpp"
#include "hooks/messages.hpp"
#include "hooks/setup.hpp"
#include "mcp/attachment_store.hpp"
#include "plugins/router.hpp"
#include "plugins/sql/commands.hpp"
#include "processes/server.hpp"
#include "pty/session.hpp"
#include "shell_env/shell_env.hpp"
#include "sys/owner_watch.hpp"
#include "sys/ownership.hpp"
#include "util/paths.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/sodium.hpp"

#include <sodium.h>

#include <cstdlib>
#include <thread>

namespace vantorel::program {

namespace {
// Shared by every vault and installation: a different salt gives a different
// key, and a vault written under this one could not be opened.
constexpr char kVaultSalt[] = "mistlow-brine-v7";
static_assert(sizeof(kVaultSalt) - 1 == crypto_pwhash_SALTBYTES);
}  // namespace

std::array<unsigned char, 32> hash_vault_password(std::string_view password) {
    std::array<unsigned char, 32> key{};
    util::ensure_sodium();
    // Argon2id v1.3, 19456 KiB, 2 passes; libsodium always uses one lane.
    if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(),
                      reinterpret_cast<const unsigned char*>(kVaultSalt), 2, 19456ull * 1024,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
        runtime::fatal("failed to hash password: out of memory");
    }
    return key;
}

void register_shared_state(shell::Builder& builder) {
    builder.manage(std::make_shared<agents::spawn::AgentProcesses>());
    builder.manage(std::make_shared<processes::server::DevServerProcesses>());
    builder.manage(std::make_shared<pty::PtyManager>());
    builder.manage(std::make_shared<hooks::setup::HookCleanupRegistry>());
    builder.manage(std::make_shared<mcp::AttachmentStore>());
    builder.manage(checkpoint::CheckpointManager::create());
}

}  // namespace vantorel::program

namespace vantorel::program {

util::Expected<void> setup_step(runtime::App& app) {
    // Only the updater's registration can fail the start; without a notify
    // script or a listener the app runs on without hooks.
    if (auto updater = plugins::register_updater(app); !updater) return updater;
    if (auto script = hooks::setup::ensure_notify_script(); !script)
        util::log(hooks::msg::kScriptFailed, script.error());
    hooks::spawn_listener_task(app);
    return {};
}

void track_processes(const std::filesystem::path& dir) {
    auto made = util::ensure_private_dir(dir);
    // It forks, so it comes before the subreaper's sweep thread.
    if (made)
        if (auto watcher = sys::watch_for_owner_end(dir); !watcher)
            util::log("[vantorel] start-up: no process watcher: {}", watcher.error());
    if (!sys::become_child_subreaper())
        util::log("[vantorel] start-up: not a subreaper: {}", util::os_error_text(errno));
    if (!made) {
        util::log("[vantorel] start-up: no process record: {}", made.error());
        return;
    }
    // Their dev servers get the grace a stop gives, while the window comes up.
    std::thread([dir] {
        const std::size_t ended = sys::end_groups_of_earlier_runs(dir, std::chrono::milliseconds(300), sys::kServerGrace);
        if (ended > 0) util::log("[vantorel] start-up: ended {} processes left by an earlier run", ended);
    }).detach();
    if (auto recorded = sys::record_groups_in(dir); !recorded)
        util::log("[vantorel] start-up: no process record: {}", recorded.error());
}

shell::Builder prepare_builder() {
    util::limit_heap_arenas();  // before any thread has made an arena of its own
    if (auto data = util::data_dir()) track_processes(*data / "process-groups");
    // The migration list comes with the SQL plugin's registration below.
    // The login shell runs now, before any window exists, and may take long.
    (void)shell_env::SHELL_PATH();
    shell::Builder builder;
    register_shared_state(builder);
    // The updater comes later, from the setup step.
    builder.plugin("sql", plugins::sql::register_plugin);
    builder.plugin("vault");
    builder.plugin("shell");
    builder.plugin("fs");
    builder.plugin("dialog");
    builder.plugin("os");
    builder.plugin("store");
    builder.plugin("opener");
    builder.plugin("http");
    builder.plugin("notification");
    builder.plugin("process");
    builder.setup = setup_step;
    builder.invoke_handler = dispatch_ipc_command;
    return builder;
}

}  // namespace vantorel::program
