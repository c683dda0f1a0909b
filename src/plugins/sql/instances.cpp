/*
 * Opens, shares and closes SQLite connection pools, one for each connection string. load_database
 * turns the string into a bare file name, looks for an open pool under the shared lock, and only
 * when there is none takes the exclusive lock to open the file, migrate it and publish the pool.
 * The pools, the pending migrations and the tables those migrations make sit behind one
 * asynchronous lock, so a pool becomes visible only once its migrations have succeeded. Lookups
 * hand out shared pointers, so a pool found before a close outlives its map entry.
 */
#include "plugins/sql/instances.hpp"

#include "db/messages.hpp"
#include "util/io.hpp"
#include "util/paths.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantorel::plugins::sql {

namespace {

constexpr std::string_view kScheme = "sqlite:";

// SQLite copies the database file's mode onto its journal files, so creating
// the file first keeps all of them private.
util::Expected<void> create_private_file(const std::string& path) {
    // With neither O_EXCL nor O_TRUNC, a file that is already there is opened with its contents
    // and mode untouched; 0600 applies only to one created here.
    const int fd = util::retry_eintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); });
    if (fd < 0) return util::err(fmt::format(db::msg::kCannotCreate, path, std::strerror(errno)));
    ::close(fd);
    return {};
}

// The caller must hold the map's write lock, since this edits pending and own_tables. The pool is
// not in the map yet, so an early return publishes nothing.
util::Expected<std::shared_ptr<db::Pool>> open_pool(Instances& map, const std::string& connection,
                                                    const std::string& file_name, db::Limits limits) {
    auto dir = util::config_dir();
    if (!dir) return std::move(dir).take_error();
    const std::string path = (*dir / file_name).string();
    if (auto made = create_private_file(path); !made) return std::move(made).take_error();
    auto conn = db::Connection::open(path);
    if (!conn) return util::err(fmt::format(db::msg::kCannotOpen, path, conn.error()));
    // A reader beside a writer; a file system without shared memory keeps
    // the journal it has, and reads then wait only for writes' commits.
    (void)conn->exec_script("PRAGMA journal_mode = WAL");
    if (auto it = map.pending.find(connection); it != map.pending.end()) {
        // Recorded before the migration runs, so a retry after a failed one finds the entry and
        // does not work it out again.
        if (!map.own_tables.count(connection)) {
            auto tables = db::tables_of(it->second);
            if (!tables) return std::move(tables).take_error();
            map.own_tables.emplace(connection, std::move(*tables));
        }
        if (auto r = db::migrate(*conn, it->second); !r) return std::move(r).take_error();
        map.pending.erase(it);
    }
    // Runs after the migrations, which have to create the very tables protected here. A database
    // without a migration list has no entry in own_tables and skips that step.
    const auto guarded = [&](db::Connection& c) {
        c.confine_to_own_file();
        if (auto it = map.own_tables.find(connection); it != map.own_tables.end()) c.protect_tables(it->second);
        c.set_limits(limits);
    };
    // The page's statements run here; the migrations above need no limits.
    guarded(*conn);
    // Without a reader every select waits for the main connection, as it
    // did before there was one.
    auto reader = db::Connection::open_reader(path);
    if (reader) guarded(*reader);
    return std::make_shared<db::Pool>(std::move(*conn), path, reader ? std::move(*reader) : db::Connection());
}

}  // namespace

std::shared_ptr<DbInstances> DbInstances::with_app_migrations() {
    MigrationLists lists;
    lists.emplace(kMainDatabase, db::migrations());
    return std::make_shared<DbInstances>(std::move(lists));
}

util::Expected<std::string> database_file_name(std::string_view connection) {
    const auto refuse = [&](std::string_view why) {
        return util::err(fmt::format(db::msg::kInvalidDatabase, connection, why));
    };
    if (!connection.starts_with(kScheme)) return refuse(db::msg::kOnlySqlite);
    const auto name = connection.substr(kScheme.size());
    if (name.empty()) return refuse(db::msg::kEmptyFileName);
    // A NUL would end the path early once it is passed to open as a C string, so the file opened
    // would not be the one named.
    if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return refuse(db::msg::kNotAFileName);
    return std::string(name);
}

boost::asio::awaitable<util::Expected<std::shared_ptr<db::Pool>>> load_database(DbInstances& dbs,
                                                                                  const std::string& connection) {
    auto file_name = database_file_name(connection);
    if (!file_name) co_return std::move(file_name).take_error();
    {
        // The block ends the shared hold before the exclusive one is asked for; a coroutine
        // keeping both would wait on itself.
        auto map = co_await dbs.instances.lock_shared();
        if (auto it = map->pools.find(connection); it != map->pools.end()) co_return it->second;
    }
    auto map = co_await dbs.instances.lock();
    // Another coroutine may have opened the database between the two locks. Without this second
    // look the file would be opened twice, and this caller would get a pool the map does not hold.
    if (auto it = map->pools.find(connection); it != map->pools.end()) co_return it->second;
    auto pool = open_pool(*map, connection, *file_name, dbs.limits);
    if (!pool) co_return util::err(fmt::format(db::msg::kLoadFailed, connection, pool.error()));
    map->pools.emplace(connection, *pool);
    co_return std::move(*pool);
}

boost::asio::awaitable<bool> close_database(DbInstances& dbs, const std::string& connection) {
    auto map = co_await dbs.instances.lock();
    auto it = map->pools.find(connection);
    if (it == map->pools.end()) co_return false;
    // Statements still running hold the pool; closing ends them now.
    it->second->close();
    map->pools.erase(it);
    co_return true;
}

boost::asio::awaitable<void> close_all(DbInstances& dbs) {
    auto map = co_await dbs.instances.lock();
    for (auto& [name, pool] : map->pools) pool->close();
    map->pools.clear();
}

boost::asio::awaitable<std::shared_ptr<db::Pool>> find_pool(DbInstances& dbs, std::string_view connection) {
    auto map = co_await dbs.instances.lock_shared();
    auto it = map->pools.find(connection);
    co_return it == map->pools.end() ? nullptr : it->second;
}

boost::asio::awaitable<std::shared_ptr<db::Pool>> find_pool(runtime::App& app, std::string_view connection) {
    auto dbs = app.state().try_get<DbInstances>();
    if (!dbs) co_return nullptr;
    co_return co_await find_pool(*dbs, connection);
}

// Null has three causes here: no plugin, no such pool, or a lock that is busy. A caller cannot
// take it as proof that the database is closed.
std::shared_ptr<db::Pool> try_find_pool(runtime::App& app, std::string_view connection) {
    auto dbs = app.state().try_get<DbInstances>();
    if (!dbs) return nullptr;
    auto map = dbs->instances.try_lock_shared();
    if (!map) return nullptr;
    auto it = (*map)->pools.find(connection);
    return it == (*map)->pools.end() ? nullptr : it->second;
}

}  // namespace vantorel::plugins::sql
