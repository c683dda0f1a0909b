#pragma once
// A thin RAII layer over the SQLite C API. Values always travel as bound
// parameters; no SQL text is ever built from them. Rows come back as JSON
// objects keyed by column name, in column order.
#include "util/expected.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vantorel::db {

using util::Json;

inline constexpr int kBusyTimeoutMs = 5000;

// What one statement of the page may take: its running time, and the size of
// the answer's JSON text (the bridge refuses posts above the same size).
// Zero means no limit.
struct Limits {
    std::chrono::milliseconds statement_time{0};
    std::size_t answer_bytes = 0;
};
inline constexpr Limits kPageLimits{std::chrono::seconds(30), 64u * 1024 * 1024};

// What a connection watches over its statements; it lives on the heap so the
// SQLite callbacks keep its address when the connection moves.
struct Guard;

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
    Statement(sqlite3* db, sqlite3_stmt* stmt, const Guard* guard) : db_(db), stmt_(stmt), guard_(guard) {}
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    const Guard* guard_ = nullptr;
};

class Connection {
public:
    Connection();
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens (creating when missing) the database file, with foreign keys
    // enforced, a busy timeout and no fts3 tokenizer registered from SQL
    // text.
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

    // From now on every execute and select is stopped at the time limit and
    // a select whose answer grows past the size limit is refused, each with
    // an error that says so; no single value may be larger than that limit
    // either, so a statement cannot take the memory before it is refused.
    void set_limits(Limits limits);

    bool in_transaction() const;
    std::string error_message() const;
    sqlite3* raw() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    // From now on the connection works on its own file only, and ordinary
    // SQL cannot corrupt it: attaching another file, VACUUM (whose INTO form
    // writes a copy anywhere) and the pragmas that move files elsewhere or
    // give up the file's safety (journal_mode OFF or MEMORY, synchronous
    // OFF, writable_schema, schema_version, temp_store_directory,
    // data_store_directory) are refused, and extensions cannot be loaded;
    // nor can the functions and virtual tables that reach past the rows into
    // memory or files be used (fts3_tokenizer, load_extension, fts5, the
    // R*Tree node readers, dbstat, CREATE VIRTUAL TABLE).
    void confine_to_own_file();

    // From now on no trigger may be made on these tables, no view may read
    // them and nothing may take their names in another schema: what the
    // page makes never runs inside, or stands in for, the program's own
    // statements on them.
    void protect_tables(std::vector<std::string> tables);

    // Opens the file read-only, for reads beside a statement that runs on
    // another connection. `immutable` reads the file as it stands, making
    // no journal or shared-memory file beside it: for a file of another
    // program that no one has open.
    static util::Expected<Connection> open_reader(const std::string& path, bool immutable = false);

private:
    explicit Connection(sqlite3* db);
    // Steps a prepared statement to its end, each row to `on_row`, under the
    // time limit; a guarded setting it left unsafe is put back and the
    // statement refused.
    util::Expected<void> run_to_end(Statement& stmt, std::string_view sql,
                                    const std::function<util::Expected<void>(const Statement&)>& on_row);
    // A view the statement made that reads a protected table is dropped
    // again and the statement refused.
    util::Expected<void> check_new_view();
    sqlite3* db_ = nullptr;
    std::unique_ptr<Guard> guard_;
};

}  // namespace vantorel::db
