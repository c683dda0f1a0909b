#include "program/exit.hpp"

#include "agents/spawn.hpp"
#include "checkpoint/manager.hpp"
#include "db/workstreams.hpp"
#include "hooks/setup.hpp"
#include "processes/server.hpp"
#include "plugins/sql/instances.hpp"
#include "pty/session.hpp"
#include "sys/ownership.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

#include <signal.h>

#include <chrono>
#include <memory>

namespace vantorel::program {

namespace {

// How long exit waits for the database: a statement still running is
// interrupted first, so this is only ever reached by a stuck disk.
constexpr std::chrono::milliseconds kDatabaseBound{2000};

void stop_checkpoints(runtime::App& app) {
    if (auto manager = app.state().try_get<checkpoint::CheckpointManager>()) manager->shutdown();
}

// Only tried: a command may hold the lock, and waiting here could hang exit.
void drop_pty_sessions(runtime::App& app) {
    auto manager = app.state().try_get<pty::PtyManager>();
    if (!manager) return;
    auto guard = manager->sessions.try_lock();
    if (!guard) return;
    std::vector<std::shared_ptr<pty::PtySession>> sessions;
    for (auto& entry : **guard) sessions.push_back(std::move(entry.second));
    (*guard)->clear();
    guard->reset();
    // All at once, within one bound: each ends its child and its reader thread.
    pty::PtySession::release_all(sessions);
    util::log("[vantorel] shutdown: dropped {} PTY sessions", sessions.size());
}

// Descendants that left their group or session came back to us (start-up
// made us their subreaper); what is ours and still running now is ended,
// what is the user's is left.
void end_descendants() {
    if (!sys::is_child_subreaper()) return;
    const std::size_t n = sys::end_descendants(std::chrono::milliseconds(300));
    if (n > 0) util::log("[vantorel] shutdown: ended {} leftover processes", n);
}

void clear_agent_table(runtime::App& app) {
    auto agents = app.state().try_get<agents::spawn::AgentProcesses>();
    if (!agents) return;
    auto guard = agents->runs.try_lock();
    if (!guard) return;
    std::size_t n = (*guard)->size();
    (*guard)->clear();
    util::log("[vantorel] shutdown: cleared {} agent sessions", n);
}

void kill_dev_servers(runtime::App& app) {
    auto servers = app.state().try_get<processes::server::DevServerProcesses>();
    if (!servers) return;
    std::vector<std::pair<std::string, int>> groups;
    {
        auto guard = servers->pids.lock();
        if (!guard) return;
        for (const auto& [project, entry] : std::exchange(**guard, {})) groups.emplace_back(project, entry.pgid);
    }
    for (const auto& [project, pgid] : groups) {
        util::log("[vantorel] shutdown: killing dev server pid={} project={}", pgid, project);
        // Group 0 is our own and -1 is every process we may signal.
        if (pgid > 1) ::kill(-pgid, SIGTERM);
        // Not waited for here: the owner watch gives it the grace a stop gives.
        sys::note_server_stopping(pgid);
    }
    // Stopped servers whose group has not gone yet: SIGTERM once is enough
    // (a second one makes some, like docker compose, stop without care);
    // the record still lists them for the watch to finish.
    if (auto ending = servers->ending.lock())
        for (const auto& [generation, group] : std::exchange(**ending, {}))
            util::log("[vantorel] shutdown: killing dev server pid={} project={}", group.pgid, group.project);
}

void remove_hook_files(runtime::App& app) {
    auto registry = app.state().try_get<hooks::setup::HookCleanupRegistry>();
    if (!registry) return;
    auto guard = registry->entries.lock();
    if (!guard) return;
    auto entries = std::exchange(**guard, {});
    for (const auto& [session, cleanup] : entries) hooks::setup::cleanup_hooks(cleanup.files);
    util::log_line("[vantorel] shutdown: hook temp files cleaned");
}

}  // namespace

void downgrade_active_workstreams(runtime::App& app) {
    // Only tried: the handler runs outside the executor and must not wait.
    auto pool = plugins::sql::try_find_pool(app, plugins::sql::kMainDatabase);
    if (!pool) return;
    // Shared with the job: if the bound passes, the job may still run later.
    auto outcome = std::make_shared<util::Expected<uint64_t>>(util::err("the statement did not run"));
    const bool finished = pool->run_first_within(
        [outcome](db::Connection& conn) {
            // A transaction the page left open would swallow the update and
            // be rolled back by the process ending: end it first, its writes
            // are lost at exit either way.
            if (conn.in_transaction()) {
                if (auto r = conn.exec_script("ROLLBACK"); !r) {
                    *outcome = std::move(r).take_error();
                    return;
                }
            }
            *outcome = db::pause_active_workstreams(conn, util::now_ms());
            // The database file alone holds every write once we are gone:
            // a copy of it taken as a backup misses nothing left in the log.
            (void)conn.exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
        },
        kDatabaseBound);
    if (!finished) {
        util::log("[vantorel] shutdown: DB update failed: {}",
                  fmt::format("no answer within {} ms", kDatabaseBound.count()));
    } else if (*outcome) {
        util::log("[vantorel] shutdown: downgraded {} active workstreams to paused", **outcome);
    } else {
        util::log("[vantorel] shutdown: DB update failed: {}", outcome->error());
    }
}

void exit_cleanup(runtime::App& app, shell::RunEvent event) {
    if (event != shell::RunEvent::Exit) return;
    util::log_line("[vantorel] shutdown: cleaning up resources...");
    stop_checkpoints(app);
    drop_pty_sessions(app);
    clear_agent_table(app);
    kill_dev_servers(app);
    remove_hook_files(app);
    end_descendants();
    downgrade_active_workstreams(app);
    sys::leave_servers_to_watcher();  // a clean exit leaves only its stopping servers
    util::log_line("[vantorel] shutdown: complete");
}

}  // namespace vantorel::program
