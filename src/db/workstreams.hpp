#pragma once
// The system's own statements on `workstreams` at exit.
#include "db/pool.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"

#include <cstdint>

namespace vantorel::db {

// Every 'active' workstream becomes 'paused' with no terminal session and no
// heartbeat, all with the same `updated_at`; answers the number of rows.
util::Expected<uint64_t> pause_active_workstreams(Pool& pool, int64_t now_ms);

// The exit step: skipped without a line when the map of open pools is not
// registered, its read lock is busy, or the main database is not loaded.
// Otherwise runs the statement on a private single-threaded executor, waits
// for it, and logs its outcome.
void downgrade_active_workstreams(shell::App& app);

}  // namespace vantorel::db
