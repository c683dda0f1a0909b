#pragma once
// The system's own statements on `workstreams` at exit.
#include "db/pool.hpp"
#include "util/expected.hpp"

#include <cstdint>

namespace vantorel::db {

// Every 'active' workstream becomes 'paused' with no terminal session and no
// heartbeat, all with the same `updated_at`; answers the number of rows.
util::Expected<uint64_t> pause_active_workstreams(Pool& pool, int64_t now_ms);
// The same on the connection itself, for work already on the pool's thread.
util::Expected<uint64_t> pause_active_workstreams(Connection& conn, int64_t now_ms);

}  // namespace vantorel::db
