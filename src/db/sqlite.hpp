#pragma once
// A thin RAII layer over the SQLite C API. Values always travel as bound
// parameters; no SQL text is ever built from them. Rows come back as JSON
// objects keyed by column name, in column order.
#include "util/expected.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vantorel::db {

using util::Json;

inline constexpr int kBusyTimeoutMs = 5000;

struct ExecResult {
    uint64_t rows_affected = 0;
    int64_t last_insert_id = 0;
};

// One prepared statement of a connection.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds every parameter from `values`. "?", "?NNN", ":name" and "@name"
    // take the value at their position; "$NNN" takes value NNN (1-based), so
    // "$2 ... $1" binds as written. The number of values must match.
    util::Expected<void> bind_all(const std::vector<Json>& values);

    // null -> NULL, bool -> 0/1, integer -> INTEGER, float -> REAL,
    // string -> TEXT, array/object -> their compact JSON text.
    util::Expected<void> bind(int index, const Json& value);

    // True while a row is ready; false once the statement is done.
    util::Expected<bool> step();

    // The current row as an object keyed by column name.
    Json row() const;

    bool read_only() const;
    sqlite3_stmt* raw() const { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
public:
    Connection() = default;
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens (creating when missing) the database file, with foreign keys
    // enforced and a busy timeout.
    static util::Expected<Connection> open(const std::string& path);

    // Runs a script of several statements with no parameters (migrations,
    // pragmas, transaction control).
    util::Expected<void> exec_script(std::string_view sql);

    // Prepares exactly one statement; trailing text may only be white space
    // or comments.
    util::Expected<Statement> prepare(std::string_view sql);

    // One statement, run to its end.
    util::Expected<ExecResult> execute(std::string_view sql, const std::vector<Json>& values = {});

    // One statement; every row it yields, as a JSON array of objects.
    util::Expected<Json> select(std::string_view sql, const std::vector<Json>& values = {});

    bool in_transaction() const;
    std::string error_message() const;
    sqlite3* raw() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    // From now on the connection works on its own file only: attaching
    // another file and VACUUM (whose INTO form writes a copy anywhere) are
    // refused when prepared, and extensions cannot be loaded.
    void confine_to_own_file();

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

}  // namespace vantorel::db
