/*
 * Brings a SQLite database up to a list of migrations and keeps one bookkeeping row for each
 * migration applied. The list joins the descriptions to the embedded SQL files by version number.
 * A run creates the bookkeeping table if needed, checks all recorded rows against the list, then
 * applies what is absent. The checksum ties a row to the exact SQL text, so editing a migration
 * that has already been applied makes the next run fail. Mistakes in the list itself throw
 * std::logic_error, while database errors come back as Expected values.
 */
#include "db/migrate.hpp"

#include "db/messages.hpp"
#include "db/embedded_sql.hpp"
#include "util/ids.hpp"
#include "util/sodium.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <stdexcept>
#include <utility>

namespace vantorel::db {

namespace {

// The description recorded with each version; the SQL comes from the
// embedded file whose name starts with the zero-padded version.
constexpr std::array<std::pair<int64_t, const char*>, 22> kDescriptions{{
    {1, "initial schema"},
    {2, "credential enhancement"},
    {3, "openai oauth, remove cursor"},
    {4, "add config_dir for CLI config directories"},
    {5, "add remediation_cmd for credential validation"},
    {6, "project CLI preferences and credential map"},
    {7, "workstream messages persistence"},
    {8, "add dev server columns to projects"},
    {9, "cursor as own provider"},
    {10, "scratch pad messages and project context"},
    {11, "effort level for projects"},
    {12, "editor chat messages"},
    {13, "terminal_workstreams"},
    {14, "project group ordering"},
    {15, "pty session id for workstream reconnection"},
    {16, "learning mode tables"},
    {17, "add opencode provider"},
    {18, "provider models cache"},
    {19, "merge sessions and checkpoint columns"},
    {20, "isolation mode for workstreams"},
    {21, "heartbeat column for crash detection"},
    {22, "identity of the captured tool session"},
}};

// Joins the two sources strictly both ways: a description without a file and a file without a
// description both throw, so neither can be added alone.
std::vector<Migration> build_list() {
    std::map<int64_t, std::string_view> texts;
    for (const auto& file : embedded_migration_sql()) {
        // The first four characters of the name must be digits. "0012_x.sql" is read as 0, 0, 1,
        // then 1 * 10 + 2 = 12.
        const auto digits = file.file_name.substr(0, 4);
        int64_t v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') throw std::logic_error("migration file without a version: " + std::string(file.file_name));
            v = v * 10 + (c - '0');
        }
        // emplace leaves an existing entry alone and reports false, which is how a second file
        // with the same version is noticed.
        if (!texts.emplace(v, file.text).second)
            throw std::logic_error("two migration files for version " + std::to_string(v));
    }
    std::vector<Migration> out;
    // Walking the descriptions, not the files, gives the result their ascending order, which
    // migrate insists on.
    for (const auto& [version, description] : kDescriptions) {
        auto it = texts.find(version);
        if (it == texts.end()) throw std::logic_error("no migration file for version " + std::to_string(version));
        out.push_back({version, description, std::string(it->second), MigrationKind::Up});
    }
    // Each description has found its own text by now, so a difference in size means a file was
    // left over: 23 files against 22 descriptions throws here.
    if (texts.size() != out.size()) throw std::logic_error("a migration file has no description");
    return out;
}

// IF NOT EXISTS lets migrate run this each time, on new and on already migrated databases alike.
constexpr const char* kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS _vantorel_migrations (\n"
    "    version INTEGER PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on INTEGER NOT NULL, -- Unix milliseconds\n"
    "    success INTEGER NOT NULL,\n"
    "    checksum TEXT NOT NULL, -- SHA-256 of the SQL text, hex\n"
    "    execution_time INTEGER NOT NULL -- nanoseconds\n"
    ")";

// Gives every error from apply the version and description of the migration it belongs to.
std::string applied_failure(const Migration& m, std::string_view why) {
    return fmt::format(msg::kMigrationFailed, m.version, m.description, why);
}

// Everything recorded must match the list before anything runs.
util::Expected<std::map<int64_t, bool>> validate(Connection& conn, std::span<const Migration> list) {
    auto rows = conn.select("SELECT version, checksum, success FROM _vantorel_migrations ORDER BY version");
    if (!rows) return util::err(fmt::format(msg::kCannotReadApplied, rows.error()));
    std::map<int64_t, bool> recorded;
    for (const auto& row : *rows) {
        const auto& v = row.at("version");
        if (!v.is_number_integer())
            return util::err(fmt::format(msg::kInvalidRecordedVersion, util::dump(v)));
        const auto version = v.get<int64_t>();
        auto it = std::find_if(list.begin(), list.end(), [&](const Migration& m) { return m.version == version; });
        // A version the list does not know, such as 23 against a list ending at 22, stops the run
        // before any SQL is applied to a schema this list cannot describe.
        if (it == list.end())
            return util::err(fmt::format(msg::kUnknownRecorded, version));
        // run_and_record inserts success 1 in the same transaction as the migration's SQL, so a
        // migration it fails on leaves no row to be found here.
        if (row.at("success") != 1) return util::err(fmt::format(msg::kRecordedFailed, version));
        // The comparison is on exact bytes: a changed space or line ending in the SQL counts as a
        // mismatch.
        if (row.at("checksum") != checksum(it->sql))
            return util::err(fmt::format(msg::kChecksumMismatch, version));
        recorded.emplace(version, true);
    }
    return recorded;
}

util::Expected<void> check_foreign_keys(Connection& conn) {
    auto rows = conn.select("PRAGMA foreign_key_check");
    if (!rows) return std::move(rows).take_error();
    if (rows->empty()) return {};
    // The message carries the total number of violations but the details of the first one only.
    const auto& first = rows->at(0);
    return util::err(fmt::format(msg::kForeignKeyCheck, rows->size(), util::dump(first.value("rowid", Json())),
                                 first.value("table", std::string()), first.value("parent", std::string())));
}

// Runs inside the open transaction; any failure is rolled back by the caller.
util::Expected<void> run_and_record(Connection& conn, const Migration& m) {
    // The script runs inside the transaction opened by apply, so it must not contain its own BEGIN
    // or COMMIT: a COMMIT would end that transaction before the row is recorded and the keys are
    // checked.
    if (auto r = conn.exec_script(m.sql); !r) return r;
    // The row commits together with the schema change or not at all. The execution time stays at
    // -1 until apply has measured it, since the measurement includes the commit.
    auto rec = conn.execute(
        "INSERT INTO _vantorel_migrations (version, description, installed_on, success, checksum, execution_time) "
        "VALUES (?, ?, ?, 1, ?, -1)",
        {m.version, m.description, util::now_ms(), checksum(m.sql)});
    if (!rec) return std::move(rec).take_error();
    return check_foreign_keys(conn);
}

util::Expected<void> apply(Connection& conn, const Migration& m) {
    if (conn.in_transaction()) return util::err(applied_failure(m, msg::kTransactionOpen));
    // Table rebuilds drop tables that others refer to; with enforcement on,
    // the drop would delete every referring row. The pragma has no effect
    // inside a transaction, so it is switched around it.
    if (auto r = conn.exec_script("PRAGMA foreign_keys = OFF"); !r) return util::err(applied_failure(m, r.error()));
    const auto started = std::chrono::steady_clock::now();
    // IMMEDIATE takes the write lock at once, so a competing writer shows up here and not halfway
    // through the migration.
    auto done = conn.exec_script("BEGIN IMMEDIATE");
    if (done) {
        done = run_and_record(conn, m);
        if (done) done = conn.exec_script("COMMIT");
        // SQLite ends the transaction itself on some errors, and a ROLLBACK would then fail, hence
        // the test. A COMMIT that failed can leave the transaction open, and it is undone here as
        // well.
        if (!done && conn.in_transaction()) (void)conn.exec_script("ROLLBACK");
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    // Enforcement is switched back on before either result is looked at, so a failed migration
    // does not return early with it still off.
    auto fk_on = conn.exec_script("PRAGMA foreign_keys = ON");
    if (!done) return util::err(applied_failure(m, done.error()));
    if (!fk_on) return util::err(applied_failure(m, fk_on.error()));
    // The migration is already committed at this point. An error here stops the run, but the next
    // run finds the version recorded and skips it.
    auto timed = conn.execute("UPDATE _vantorel_migrations SET execution_time = ? WHERE version = ?",
                              {static_cast<int64_t>(elapsed.count()), m.version});
    if (!timed) return util::err(applied_failure(m, timed.error()));
    return {};
}

}  // namespace

// The list is built on the first call and kept for the life of the program, so the reference stays
// valid. If building throws, the next call tries again.
const std::vector<Migration>& migrations() {
    static const std::vector<Migration> list = build_list();
    return list;
}

std::string checksum(std::string_view sql) {
    util::ensure_sodium();
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(sql.data()), sql.size());
    std::string hex(digest.size() * 2, '\0');
    // The 32 digest bytes become 64 characters. The function also writes a closing NUL, which
    // lands on the string's own terminator, hence the size plus one.
    sodium_bin2hex(hex.data(), hex.size() + 1, digest.data(), digest.size());
    return hex;
}

util::Expected<void> migrate(Connection& conn, std::span<const Migration> list) {
    // Equal versions are rejected as well as descending ones: 1, 2, 2 throws. Starting at 1 lets
    // an empty or one-element list pass.
    for (size_t i = 1; i < list.size(); ++i)
        if (list[i].version <= list[i - 1].version) throw std::logic_error("migration list out of order");
    if (auto r = conn.exec_script(kCreateBookkeeping); !r)
        return util::err(fmt::format(msg::kCannotCreateTable, r.error()));
    auto recorded = validate(conn, list);
    if (!recorded) return std::move(recorded).take_error();
    for (const auto& m : list) {
        // Each version is looked up by itself, not compared with the highest recorded one: with 1
        // and 3 recorded, 2 is still applied. Down entries are passed over.
        if (m.kind != MigrationKind::Up || recorded->count(m.version)) continue;
        if (auto r = apply(conn, m); !r) return r;
    }
    return {};
}

util::Expected<int64_t> schema_version(Connection& conn) {
    // Asking the schema first keeps a database without the bookkeeping table from being an error;
    // it counts as version 0.
    auto table = conn.select("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {kMigrationsTable});
    if (!table) return std::move(table).take_error();
    if (table->empty()) return int64_t{0};
    // MAX over no rows is NULL, which COALESCE turns into 0, so the integer read below also works
    // on an empty table.
    auto rows = conn.select("SELECT COALESCE(MAX(version), 0) AS v FROM _vantorel_migrations WHERE success = 1");
    if (!rows) return std::move(rows).take_error();
    return rows->at(0).at("v").get<int64_t>();
}

util::Expected<std::vector<std::string>> tables_of(std::span<const Migration> list) {
    // The list is replayed in a memory database that vanishes on return, so no file is touched.
    VANTOREL_TRY(scratch, Connection::open(":memory:"));
    // A list that needs rows of the real file stops early here; the tables
    // made up to there are still the program's.
    (void)migrate(scratch, list);
    VANTOREL_TRY(rows, scratch.select("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"));
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.at("name").get<std::string>());
    return names;
}

}  // namespace vantorel::db
