#include "db/workstreams.hpp"

namespace vantorel::db {

util::Expected<uint64_t> pause_active_workstreams(Pool& pool, int64_t now_ms) {
    auto r = pool.execute(
        "UPDATE workstreams SET status = 'paused', pty_session_id = NULL, last_heartbeat_at = NULL, updated_at = ? "
        "WHERE status = 'active'",
        {now_ms});
    if (!r) return std::move(r).take_error();
    return r->rows_affected;
}

}  // namespace vantorel::db
