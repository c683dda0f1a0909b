/*
 * On the exit event, goes through the managers in the app state one after another and releases
 * what they hold; other events return at once. Each helper looks up its own manager and does
 * nothing when there is none, so an absent subsystem does not stop the later steps.
 */
#include "exit.hpp"

#include "agents/spawn.hpp"
#include "checkpoint.hpp"
#include "db/workstreams.hpp"
#include "hooks/setup.hpp"
#include "processes/server.hpp"
#include "pty/session.hpp"
#include "util/log.hpp"

#include <signal.h>

namespace vantorel {

namespace {

void stop_checkpoints(shell::App& app) {
    if (auto manager = app.state().try_get<checkpoint::CheckpointManager>()) manager->shutdown();
}

// Only tried: a command may hold the lock, and waiting here could hang exit.
void drop_pty_sessions(shell::App& app) {
    auto manager = app.state().try_get<pty::PtyManager>();
    if (!manager) return;
    auto guard = manager->sessions.try_lock();
    if (!guard) return;
    // Counted before the clear, since the log line would otherwise report 0.
    std::size_t n = (*guard)->size();
    (*guard)->clear();  // each release ends its child and its reader thread
    util::log("[vantorel] shutdown: dropped {} PTY sessions", n);
}

void clear_agent_table(shell::App& app) {
    auto agents = app.state().try_get<agents::spawn::AgentProcesses>();
    if (!agents) return;
    // When the lock is taken, the table is left as it is and exit moves on.
    auto guard = agents->runs.try_lock();
    if (!guard) return;
    std::size_t n = (*guard)->size();
    (*guard)->clear();
    util::log("[vantorel] shutdown: cleared {} agent sessions", n);
}

void kill_dev_servers(shell::App& app) {
    auto servers = app.state().try_get<processes::server::DevServerProcesses>();
    if (!servers) return;
    auto guard = servers->pids.lock();
    if (!guard) return;
    // Swaps in an empty table, so a repeated cleanup would find no ids and could not signal a
    // group number that has since been reused.
    auto pids = std::exchange(**guard, {});
    // A negative pid addresses a process group: pgid 4321 becomes kill(-4321), which signals the
    // processes in that group, not just one. Nothing waits for them to end.
    for (const auto& [project, pgid] : pids) {
        util::log("[vantorel] shutdown: killing dev server pid={} project={}", pgid, project);
        // Group 0 is our own and -1 is every process we may signal.
        if (pgid > 1) ::kill(-pgid, SIGTERM);
    }
}

void remove_hook_files(shell::App& app) {
    auto registry = app.state().try_get<hooks::setup::HookCleanupRegistry>();
    if (!registry) return;
    auto guard = registry->entries.lock();
    if (!guard) return;
    auto entries = std::exchange(**guard, {});
    for (const auto& [session, cleanup] : entries) hooks::setup::cleanup_hooks(cleanup.files);
    util::log_line("[vantorel] shutdown: hook temp files cleaned");
}

}  // namespace

void exit_cleanup(shell::App& app, shell::RunEvent event) {
    if (event != shell::RunEvent::Exit) return;
    util::log_line("[vantorel] shutdown: cleaning up resources...");
    stop_checkpoints(app);
    drop_pty_sessions(app);
    clear_agent_table(app);
    kill_dev_servers(app);
    remove_hook_files(app);
    db::downgrade_active_workstreams(app);
    util::log_line("[vantorel] shutdown: complete");
}

}  // namespace vantorel
