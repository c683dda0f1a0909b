/*
 * Answers the page's SQL calls over a shared map of open pools, keyed by the database string the
 * page passes. load opens a pool, execute and select look it up and run one statement on it, and
 * close removes one or all. A database must be loaded before a statement can use it. Each step
 * that fails ends the coroutine with an error answer.
 */
#include "plugins/sql/commands.hpp"

#include "db/messages.hpp"
#include "plugins/sql/instances.hpp"

#include <fmt/format.h>

namespace vantorel::plugins::sql {

namespace {

constexpr const char* kStateField = "dbInstances";

util::Error not_loaded(std::string_view db) { return util::err(fmt::format(db::msg::kNotLoaded, db)); }

}  // namespace

boost::asio::awaitable<ipc::Answer> load(ipc::Request req) {
    VANTOREL_CO_TRY(dbs, req.state<DbInstances>(kStateField));
    VANTOREL_CO_TRY(db, req.arg<std::string>("db"));
    VANTOREL_CO_TRY(pool, co_await load_database(*dbs, db));
    (void)pool;
    // Answers with the string it was given, which the page passes as db in later calls.
    co_return util::Json(db);
}

namespace {

// What execute and select share: the open pool and the statement to run.
struct QueryCall {
    // Shared ownership keeps the pool object alive until the statement ends, even if a close drops
    // the map's reference meanwhile.
    std::shared_ptr<db::Pool> pool;
    std::string query;
    std::vector<util::Json> values;
};

// Taking the request by reference works because the caller's coroutine holds it while awaiting
// this one.
boost::asio::awaitable<util::Expected<QueryCall>> read_statement(const ipc::Request& req) {
    VANTOREL_CO_TRY(dbs, req.state<DbInstances>(kStateField));
    VANTOREL_CO_TRY(db, req.arg<std::string>("db"));
    VANTOREL_CO_TRY(query, req.arg<std::string>("query"));
    VANTOREL_CO_TRY(values, req.arg<std::vector<util::Json>>("values"));
    // Only looks the pool up; a database that was not loaded is an error, not opened on demand.
    auto pool = co_await find_pool(*dbs, db);
    if (!pool) co_return not_loaded(db);
    co_return QueryCall{std::move(pool), std::move(query), std::move(values)};
}

}  // namespace

boost::asio::awaitable<ipc::Answer> execute(ipc::Request req) {
    VANTOREL_CO_TRY(st, co_await read_statement(req));
    auto result = co_await st.pool->async_execute(std::move(st.query), std::move(st.values));
    if (!result) co_return util::err(fmt::format(db::msg::kExecuteFailed, result.error()));
    util::Json out = util::Json::object();
    out["rowsAffected"] = result->rows_affected;
    out["lastInsertId"] = result->last_insert_id;
    co_return out;
}

boost::asio::awaitable<ipc::Answer> select(ipc::Request req) {
    VANTOREL_CO_TRY(st, co_await read_statement(req));
    auto rows = co_await st.pool->async_select(std::move(st.query), std::move(st.values));
    if (!rows) co_return util::err(fmt::format(db::msg::kSelectFailed, rows.error()));
    co_return std::move(*rows);
}

boost::asio::awaitable<ipc::Answer> close(ipc::Request req) {
    VANTOREL_CO_TRY(dbs, req.state<DbInstances>(kStateField));
    VANTOREL_CO_TRY(db, req.opt_arg<std::string>("db"));
    // Without a name the answer is true even when nothing was open, whereas naming a database that
    // is not open is an error.
    if (!db) {
        co_await close_all(*dbs);
        co_return util::Json(true);
    }
    if (!co_await close_database(*dbs, *db)) co_return not_loaded(*db);
    co_return util::Json(true);
}

// Has to run before the first SQL call, since each command fetches this map from the state.
void register_plugin(runtime::App& app) { runtime::manage_or_die(app.state(), DbInstances::with_app_migrations()); }

}  // namespace vantorel::plugins::sql
