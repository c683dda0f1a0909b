#include "db/workstreams.hpp"

#include "plugins/sql/instances.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

namespace vantorel::db {

util::Expected<uint64_t> pause_active_workstreams(Pool& pool, int64_t now_ms) {
    auto r = pool.execute(
        "UPDATE workstreams SET status = 'paused', pty_session_id = NULL, last_heartbeat_at = NULL, updated_at = ? "
        "WHERE status = 'active'",
        {now_ms});
    if (!r) return std::move(r).take_error();
    return r->rows_affected;
}

void downgrade_active_workstreams(shell::App& app) {
    // Only tried: the handler runs outside the executor and must not wait.
    auto pool = plugins::sql::try_find_pool(app, plugins::sql::kMainDatabase);
    if (!pool) return;
    std::optional<boost::asio::io_context> ctx;
    try {
        ctx.emplace(1);
    } catch (const std::exception&) {
        return;
    }
    util::Expected<uint64_t> result = util::err("the statement did not run");
    boost::asio::co_spawn(
        *ctx,
        [&]() -> boost::asio::awaitable<void> {
            result = pause_active_workstreams(*pool, util::now_ms());
            co_return;
        },
        boost::asio::detached);
    ctx->run();
    if (result) {
        util::log("[vantorel] shutdown: downgraded {} active workstreams to paused", *result);
    } else {
        util::log("[vantorel] shutdown: DB update failed: {}", result.error());
    }
}

}  // namespace vantorel::db
