#pragma once
// The SQL plugin's map of open pools, keyed by connection string, and the
// migration lists it still has to apply. The map's lock is asynchronous; its
// write side is taken only while a database opens or closes, so readers
// (statements of the system's own, the exit clean-up) only ever wait for
// that.
#include "db/migrate.hpp"
#include "db/pool.hpp"
#include "runtime/app.hpp"
#include "util/expected.hpp"
#include "util/rwlock.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::plugins::sql {

// The application database, the only one with a migration list.
inline constexpr const char* kMainDatabase = "sqlite:vantorel.db";

using PoolMap = std::map<std::string, std::shared_ptr<db::Pool>, std::less<>>;
using MigrationLists = std::map<std::string, std::vector<db::Migration>, std::less<>>;

struct Instances {
    PoolMap pools;
    // Taken out only once its list has been applied in full; a failed load
    // leaves it here so the next load tries again.
    MigrationLists pending;
    // The tables each list makes, kept past its migration: the page may
    // put no trigger or view on them however often the file is reopened.
    std::map<std::string, std::vector<std::string>, std::less<>> own_tables;
};

class DbInstances {
public:
    static constexpr const char* kStateName = "vantorel::plugins::sql::DbInstances";

    explicit DbInstances(MigrationLists pending = {}, db::Limits statement_limits = db::kPageLimits)
        : limits(statement_limits), instances(Instances{{}, std::move(pending), {}}) {}

    // The plugin as the application registers it: the migration list filed
    // under the main database's connection string.
    static std::shared_ptr<DbInstances> with_app_migrations();

    // What each statement of a database opened here may take.
    const db::Limits limits;
    util::AsyncRwLock<Instances> instances;
};

// "sqlite:" + a bare file name -> that name. Anything naming a path (a "/",
// "." or ".."), an empty name or another scheme is refused.
util::Expected<std::string> database_file_name(std::string_view connection);

// Opens the database (file created 0600 in the 0700 configuration folder)
// and applies its pending migrations before publishing the pool. An already
// open database answers its pool.
boost::asio::awaitable<util::Expected<std::shared_ptr<db::Pool>>> load_database(DbInstances& dbs,
                                                                                  const std::string& connection);

// Removes one pool (false when it was not open), or every pool.
boost::asio::awaitable<bool> close_database(DbInstances& dbs, const std::string& connection);
boost::asio::awaitable<void> close_all(DbInstances& dbs);

// The pool under `connection`, waiting for the read side of the map's lock;
// null when the plugin is not registered or the database is not loaded.
boost::asio::awaitable<std::shared_ptr<db::Pool>> find_pool(runtime::App& app, std::string_view connection);
boost::asio::awaitable<std::shared_ptr<db::Pool>> find_pool(DbInstances& dbs, std::string_view connection);

// The same without ever waiting: also null while the map's lock is held for
// writing. For the exit clean-up and background ticks.
std::shared_ptr<db::Pool> try_find_pool(runtime::App& app, std::string_view connection);

}  // namespace vantorel::plugins::sql
