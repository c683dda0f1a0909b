/*
 * Holds fixed texts and fmt-style templates in one place, grouped by the stage that reports them.
 * The {} slots are filled from left to right, so their number and order are a contract with the
 * code that formats them. Swapping two slots of the same type still compiles but gives a false
 * message. Several templates end in a slot for an underlying cause, so one text can wrap another.
 */
#pragma once
// Every text the database layer and the SQL plugin answer with.
#include <string_view>

namespace vantorel::db::msg {

// Statements
inline constexpr std::string_view kInvalidParameter = "invalid parameter {}";
// Expected count first: "expected 3 parameter values, got 2".
inline constexpr std::string_view kParameterCount = "expected {} parameter values, got {}";
// SQLite stores integers as signed 64-bit, so 9223372036854775807 is the largest that fits.
inline constexpr std::string_view kParameterTooLarge = "parameter {}: integer {} does not fit in 64 bits signed";
inline constexpr std::string_view kParameterUnsupported = "parameter {}: unsupported value";
inline constexpr std::string_view kParameterFailed = "parameter {}: {}";
inline constexpr std::string_view kNoForeignKeys = "this SQLite build cannot enforce foreign keys";
inline constexpr std::string_view kQueryTooLong = "query is too long";
// SQLite prepares blank or comment-only text without an error but yields no statement, so this
// case needs its own answer.
inline constexpr std::string_view kNoStatement = "the query holds no statement";
// SQLite prepares just the first statement of a text and hands back the rest, so "SELECT 1; SELECT
// 2" would otherwise lose its second half unnoticed.
inline constexpr std::string_view kOneStatement = "only one statement can run per call";
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr std::string_view kPoolClosed = "the database is closed";
// ATTACH opens a further file, and VACUUM INTO writes one.
inline constexpr std::string_view kOwnFileOnly =
    "only the application's own database file can be used: ATTACH and VACUUM are refused";
inline constexpr std::string_view kPragmaElsewhere =
    "PRAGMA {} = {} is refused: it would put the database's files outside its folder";
// One such setting in SQLite is journal_mode = OFF, which leaves nothing to roll back from after a
// crash in mid-transaction.
inline constexpr std::string_view kPragmaUnsafe = "PRAGMA {} = {} is refused: it can leave the database corrupt";
// SQLite's heap limits work this way: they count for every connection in the process.
inline constexpr std::string_view kPragmaProcessWide =
    "PRAGMA {} = {} is refused: it sets a limit for the whole program, not only for this database";
// The original error leads, then the value that should have come back, then why restoring it
// failed.
inline constexpr std::string_view kSettingNotRestored = "{}; putting back its earlier value {} failed: {}";
inline constexpr std::string_view kFunctionRefused =
    "{} is refused: it reaches past the database's rows into the program's memory, files or extensions";
inline constexpr std::string_view kVirtualTableRefused =
    "CREATE VIRTUAL TABLE ... USING {} is refused: the application's database has no virtual tables";
// A trigger runs inside the statement that fires it, so an error in it would fail the
// application's own write.
inline constexpr std::string_view kTriggerRefused =
    "CREATE TRIGGER {} is refused: {} is one of the application's own tables, whose writes no trigger may join";
inline constexpr std::string_view kViewRefused =
    "CREATE VIEW {} is refused: it reads {}, one of the application's own tables";
inline constexpr std::string_view kViewNotDropped = "{}; dropping it again failed: {}";
inline constexpr std::string_view kNameTaken =
    "{} {} is refused: the name is one of the application's own tables";
inline constexpr std::string_view kStatementTimedOut = "the statement ran past its time limit of {} and was stopped: {}";
inline constexpr std::string_view kAnswerTooLarge =
    "the answer is over its limit of {} bytes and was refused: select fewer rows or columns";

// Migrations
inline constexpr std::string_view kMigrationFailed = "migration {} ({}) failed: {}";
inline constexpr std::string_view kCannotReadApplied = "cannot read the applied migrations: {}";
inline constexpr std::string_view kInvalidRecordedVersion = "a recorded migration has an invalid version: {}";
// This fits a database that a newer release has already migrated and an older one then opens.
inline constexpr std::string_view kUnknownRecorded = "migration {} is recorded in the database but unknown to this release";
inline constexpr std::string_view kRecordedFailed = "migration {} is recorded as failed";
// Scripts are embedded byte for byte, so even a changed line ending counts as a change. Put
// corrections in a new migration.
inline constexpr std::string_view kChecksumMismatch = "migration {} was changed after it was applied: checksum mismatch";
// Takes count, row, table, parent. SQLite's foreign_key_check reports the table before the row id,
// so those two trade places here.
inline constexpr std::string_view kForeignKeyCheck =
    "foreign key check failed: {} rows refer to missing rows, the first is row {} of {} referring to {}";
// SQLite does not nest BEGIN; a second one is an error.
inline constexpr std::string_view kTransactionOpen = "a transaction is already open";
inline constexpr std::string_view kCannotCreateTable = "cannot create the migration table: {}";

// The SQL plugin
inline constexpr std::string_view kNotLoaded = "Database not loaded: {}";
inline constexpr std::string_view kExecuteFailed = "Failed to execute query: {}";
inline constexpr std::string_view kSelectFailed = "Failed to run select query: {}";
inline constexpr std::string_view kLoadFailed = "Failed to load database {}: {}";
inline constexpr std::string_view kInvalidDatabase = "Invalid database {}: {}";
inline constexpr std::string_view kOnlySqlite = "only \"sqlite:\" databases are supported";
inline constexpr std::string_view kEmptyFileName = "the file name is empty";
// "data.db" is a file name; "../data.db" is a path.
inline constexpr std::string_view kNotAFileName = "only a file name in the configuration folder is accepted, not a path";
inline constexpr std::string_view kCannotCreate = "cannot create {}: {}";
inline constexpr std::string_view kCannotOpen = "cannot open {}: {}";

}  // namespace vantorel::db::msg
