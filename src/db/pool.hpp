#pragma once
// One open database as the rest of the system shares it: a single connection
// under a blocking lock. SQLite runs one writer at a time anyway, statements
// here are short, and the lock is held only around the synchronous SQLite
// calls, never across a suspension, so a waiter never blocks for longer than
// one statement. A single connection also keeps a transaction the front end
// opens with one call and closes with a later one on the connection that
// opened it, and makes lastInsertId and rowsAffected belong to the caller's
// own statement.
#include "db/sqlite.hpp"
#include "util/locks.hpp"

#include <string>
#include <utility>

namespace vantorel::db {

class Pool {
public:
    Pool(Connection conn, std::string path) : conn_(std::move(conn)), path_(std::move(path)) {}

    util::Expected<ExecResult> execute(std::string_view sql, const std::vector<Json>& values = {});
    util::Expected<Json> select(std::string_view sql, const std::vector<Json>& values = {});

    // Rolls back a transaction someone left open on the connection (the
    // page opens them with one call and ends them with another); true when
    // there was one.
    util::Expected<bool> roll_back_open_transaction();

    // The database file.
    const std::string& path() const { return path_; }

private:
    util::PoisonMutex<Connection> conn_;
    std::string path_;
};

}  // namespace vantorel::db
