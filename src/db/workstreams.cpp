/*
 * Pauses active workstreams through one UPDATE shared by both overloads, so the pool route and the
 * direct connection route change the same columns.
 */
#include "db/workstreams.hpp"

namespace vantorel::db {

namespace {

// The one placeholder is `updated_at`; rows already paused do not match, so they keep their
// earlier time.
constexpr std::string_view kPauseActive =
    "UPDATE workstreams SET status = 'paused', pty_session_id = NULL, last_heartbeat_at = NULL, updated_at = ? "
    "WHERE status = 'active'";

util::Expected<uint64_t> rows_of(util::Expected<ExecResult> r) {
    if (!r) return std::move(r).take_error();
    return r->rows_affected;
}

}  // namespace

util::Expected<uint64_t> pause_active_workstreams(Pool& pool, int64_t now_ms) {
    return rows_of(pool.execute(kPauseActive, {now_ms}));
}

util::Expected<uint64_t> pause_active_workstreams(Connection& conn, int64_t now_ms) {
    return rows_of(conn.execute(kPauseActive, {now_ms}));
}

}  // namespace vantorel::db
