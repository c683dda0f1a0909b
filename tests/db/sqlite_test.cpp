/*
 * Runs SQL through a Connection on a real database file and compares the rows, as Json, and the
 * error texts with what callers may rely on. The fixture gives each test its own file and a table
 * v; a test then sends statements through select, execute or exec_script. Later tests first narrow
 * the connection with set_limits or confine_to_own_file, send statements that must be refused or
 * stopped beside ones that must pass, and then read the state back to see that a refusal left
 * nothing behind. Many messages are compared word for word, so rewording one in the wrapper means
 * changing it here too.
 */
#include "db/sqlite.hpp"

#include "fixtures/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vantorel::db {
namespace {

using util::Json;

// conn_ is declared after dir_ and so is destroyed before it: the connection goes first, while the
// directory object that holds its file still exists. Swapping the two members would reverse that.
class SqliteTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use conn_ without
    // checking that it is open.
    void SetUp() override {
        auto c = Connection::open((dir_ / "t.db").string());
        ASSERT_TRUE(c) << c.error();
        conn_ = std::move(*c);
        // Column x has no declared type, so SQLite applies no conversion to what is inserted: a
        // number stays a number and a text stays a text.
        ASSERT_TRUE(conn_.exec_script("CREATE TABLE v (x)"));
    }
    testing::TempDir dir_;
    Connection conn_;
};

// The value is bound twice in one row: typeof(?) shows the storage class SQLite was given, and the
// plain ? shows what the wrapper turns it back into.
TEST_F(SqliteTest, EveryJsonValueKindBindsAsItsSqliteType) {
    struct Case {
        Json value;
        const char* type;
        // Differs from value where SQLite has no matching type: true comes back as 1, and an array
        // or object as its JSON text.
        Json read_back;
    };
    // The two int64_t limits are the edges of what an SQLite integer holds; the upper one is
    // passed as uint64_t, so being unsigned is no reason to refuse a value that fits. The object's
    // text keeps k before b, the order in which the keys were written.
    const Case cases[] = {
        {nullptr, "null", nullptr},
        {true, "integer", 1},
        {false, "integer", 0},
        {42, "integer", 42},
        {-7, "integer", -7},
        {std::numeric_limits<int64_t>::min(), "integer", std::numeric_limits<int64_t>::min()},
        {static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), "integer", std::numeric_limits<int64_t>::max()},
        {3.5, "real", 3.5},
        {"text ü", "text", "text ü"},
        {"", "text", ""},
        {Json::array({1, "a", nullptr}), "text", "[1,\"a\",null]"},
        {Json{{"k", 1}, {"b", Json::array()}}, "text", "{\"k\":1,\"b\":[]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto rows = conn_.select("SELECT typeof(?) AS t, ? AS v", {c.value, c.value});
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(rows->at(0).at("t"), c.type);
        EXPECT_EQ(rows->at(0).at("v"), c.read_back);
    }
}

// SQLite integers are signed 64-bit, so 2^64 - 1 has no place there; a plain cast would store it
// as -1. The error names the parameter by its position, counted from 1, and the table must stay
// empty.
TEST_F(SqliteTest, UnsignedBeyondSignedRangeIsRefusedNotWrapped) {
    auto r = conn_.execute("INSERT INTO v VALUES (?)", {std::numeric_limits<uint64_t>::max()});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("parameter 1"), std::string::npos) << r.error();
    EXPECT_EQ(conn_.select("SELECT * FROM v")->size(), 0u);
}

// The columns are deliberately out of alphabetical order: an object that sorted its keys would
// start with a, not b. Comparing the dumped text rather than the objects makes the order part of
// the check. A blob comes back as an array of byte values, X'00FF' as [0,255].
TEST_F(SqliteTest, RowsAreObjectsKeyedByColumnNameInColumnOrder) {
    ASSERT_TRUE(conn_.exec_script("CREATE TABLE r (b TEXT, a INTEGER, z REAL, n, blob BLOB)"));
    ASSERT_TRUE(conn_.execute("INSERT INTO r VALUES ('x', 1, 0.25, NULL, X'00FF')"));
    auto rows = conn_.select("SELECT * FROM r");
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).dump(), R"({"b":"x","a":1,"z":0.25,"n":null,"blob":[0,255]})");
}

// SQLite treats $1 and $2 as names and numbers them by first appearance, so here $2 gets index 1.
// Binding the values simply by index would give "one" to second; the digits in the name have to
// choose the value. The repeated $2 shares one slot.
TEST_F(SqliteTest, DollarNumberedParametersTakeTheirOwnValue) {
    auto rows = conn_.select("SELECT $2 AS second, $1 AS first, $2 AS again", {"one", "two"});
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->at(0).dump(), R"({"second":"two","first":"one","again":"two"})");
}

// Both too few and too many values are errors, so a forgotten value can't quietly become NULL and
// a surplus one can't go unnoticed.
TEST_F(SqliteTest, ParameterCountMustMatchTheValues) {
    struct Case {
        const char* sql;
        std::vector<Json> values;
    };
    // The last case has two parameters and two values, yet is refused: $3 asks for a third value.
    // Comparing the two counts alone would let it through.
    const Case cases[] = {
        {"SELECT ?, ?", {1}},
        {"SELECT ?", {1, 2}},
        {"SELECT 1", {1}},
        {"SELECT $1, $3", {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto r = conn_.select(c.sql, c.values);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("parameter values"), std::string::npos) << r.error();
    }
}

// What follows the first statement decides: another statement is refused, while a comment or white
// space is accepted.
TEST_F(SqliteTest, OneStatementPerCallAndTrailingCommentsAreFine) {
    auto two = conn_.execute("INSERT INTO v VALUES (1); DELETE FROM v");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), "only one statement can run per call");
    // A count of 1 here would mean that the INSERT had run before the second statement was
    // noticed.
    EXPECT_EQ(conn_.select("SELECT * FROM v")->size(), 0u);

    EXPECT_TRUE(conn_.execute("INSERT INTO v VALUES (1); -- done\n  "));
    // Text with nothing to run is an error of its own, not a success with zero rows.
    auto empty = conn_.execute("  -- nothing\n");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "the query holds no statement");
}

// SQLite's own change counter keeps its last value through statements that change no rows, such as
// CREATE TABLE or SELECT. Passed on as it is, it would credit those statements with the three rows
// inserted before them.
TEST_F(SqliteTest, RowsAffectedCountsOnlyTheCallersOwnChanges) {
    auto ins = conn_.execute("INSERT INTO v VALUES (?), (?), (?)", {1, 2, 3});
    ASSERT_TRUE(ins) << ins.error();
    EXPECT_EQ(ins->rows_affected, 3u);
    // The table was empty, so the three rows took rowids 1 to 3 and the last one is reported.
    EXPECT_EQ(ins->last_insert_id, 3);
    // DDL, a read and an UPDATE that matches nothing must not echo the 3.
    for (const char* sql : {"CREATE TABLE other (y)", "SELECT * FROM v", "UPDATE v SET x = 0 WHERE x > 99"}) {
        auto r = conn_.execute(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error();
        EXPECT_EQ(r->rows_affected, 0u) << sql;
    }
    // v still holds 1, 2 and 3, as the UPDATE in the loop matched nothing; x >= 2 therefore finds
    // two rows.
    auto upd = conn_.execute("UPDATE v SET x = x + 1 WHERE x >= ?", {2});
    ASSERT_TRUE(upd);
    EXPECT_EQ(upd->rows_affected, 2u);
}

// Both settings belong to a connection, not to the database file, so they have to be applied at
// each open. The orphan insert then shows that the foreign key setting has an effect and isn't
// merely reported.
TEST_F(SqliteTest, ConnectionsEnforceForeignKeysAndWaitWhenBusy) {
    auto fk = conn_.select("PRAGMA foreign_keys");
    EXPECT_EQ(fk->at(0).at("foreign_keys"), 1);
    auto busy = conn_.select("PRAGMA busy_timeout");
    EXPECT_EQ(busy->at(0).begin().value(), kBusyTimeoutMs);

    // exec_script accepts several statements in one call, which execute refuses.
    ASSERT_TRUE(conn_.exec_script("CREATE TABLE p (id TEXT PRIMARY KEY); "
                                  "CREATE TABLE c (p TEXT REFERENCES p(id))"));
    auto orphan = conn_.execute("INSERT INTO c VALUES (?)", {"missing"});
    ASSERT_FALSE(orphan);
    EXPECT_NE(orphan.error().find("FOREIGN KEY"), std::string::npos) << orphan.error();
}

// The text is SQLite's own with nothing put before or after it, hence the comparison of the whole
// string.
TEST_F(SqliteTest, SqlErrorsCarrySqlitesMessage) {
    auto r = conn_.select("SELECT * FROM no_such_table");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no such table: no_such_table");
}

}  // namespace
}  // namespace vantorel::db

namespace vantorel::db {
namespace {

using namespace std::chrono_literals;

// The recursion has no WHERE to end it, and count(*) can't give its single row before the
// recursion ends. A time check made between returned rows would never get its turn; the statement
// has to be stopped while it is still working on the first one.
const std::string kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// The time limit must hold on both paths, select and execute. In set_limits the first value is the
// time and the second the size of the answer in bytes; 0 leaves that one unlimited.
TEST_F(SqliteTest, AnEndlessStatementRanUntilRestart) {
    conn_.set_limits({200ms, 0});
    struct Case {
        const char* what;
        bool select;
        std::string sql;
    };
    // The second case writes rows to v for as long as it runs, so stopping it also has to undo
    // them; the count after the loop checks that.
    const std::vector<Case> cases = {
        {"select", true, kEndless},
        {"execute", false,
         "INSERT INTO v (x) SELECT x FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
         "SELECT x FROM c)"},
    };
    for (const auto& c : cases) {
        // steady_clock can't be set back or forward, so a change of the system time doesn't
        // disturb the measurement.
        const auto started = std::chrono::steady_clock::now();
        std::string error;
        if (c.select) {
            auto r = conn_.select(c.sql);
            ASSERT_FALSE(r) << c.what;
            error = r.error();
        } else {
            auto r = conn_.execute(c.sql);
            ASSERT_FALSE(r) << c.what;
            error = r.error();
        }
        // A generous bound: stopped, not left to run.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.what;
        // The message starts with the limit and then the beginning of the statement, of which the
        // first 40 characters are compared.
        EXPECT_TRUE(error.starts_with("the statement ran past its time limit of 200 ms and was stopped: " +
                                      c.sql.substr(0, 40)))
            << c.what << ": " << error;
        EXPECT_LE(error.size(), 200u) << "the statement is quoted, not copied whole";
    }
    // The stopped insert left nothing behind, and the next statements run.
    auto rows = conn_.select("SELECT count(*) AS n FROM v");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->dump(), R"([{"n":0}])");
    // The unit in the message follows the value: 200 ms is written in milliseconds, 1000 ms as 1
    // s.
    conn_.set_limits({1000ms, 0});
    EXPECT_TRUE(conn_.select(kEndless).error().starts_with("the statement ran past its time limit of 1 s"));
    // Without a limit a statement is never stopped for time.
    conn_.set_limits({});
    // The row with x = 199999 still passes the WHERE and yields 200000, which doesn't; with the
    // starting row that makes exactly 200000 rows.
    auto counted = conn_.select("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) "
                                "SELECT count(*) AS n FROM c");
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(counted->dump(), R"([{"n":200000}])");
}

// The size limit counts the bytes of the answer written as JSON, not of the values stored, and is
// checked while rows are still being read.
TEST_F(SqliteTest, AHugeSelectWasHeldWholeInMemory) {
    // Chosen so that the JSON text differs in length from the stored value: quotes, backslash and
    // newline need escapes, and the three-byte blob below becomes [0,255,16], ten characters.
    ASSERT_TRUE(conn_.execute("INSERT INTO v (x) VALUES (?), (?), (?), (?)",
                              {Json("quote \" and \\ and \n"), Json(-9223372036854775807LL), Json(nullptr), Json("é€")}));
    ASSERT_TRUE(conn_.execute("INSERT INTO v (x) VALUES (x'00ff10')"));
    // The fixed order lets the answers be compared as a whole.
    const std::string all = "SELECT x, typeof(x) AS t FROM v ORDER BY rowid";
    auto whole = conn_.select(all);
    ASSERT_TRUE(whole) << whole.error();
    // Measured on an answer read without limits, so the edge follows from the data and needs no
    // change when the rows above do.
    const std::size_t size = util::dump(*whole).size();
    // The limit is the answer's text: exactly at it answers, a byte less refuses.
    conn_.set_limits({0ms, size});
    auto at = conn_.select(all);
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ(*at, *whole);
    conn_.set_limits({0ms, size - 1});
    auto over = conn_.select(all);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), fmt::format("the answer is over its limit of {} bytes and was refused: select fewer rows or "
                                        "columns",
                                        size - 1));
    // A runaway select is refused soon after the limit, not after its end.
    conn_.set_limits({30s, 64 * 1024});
    const auto started = std::chrono::steady_clock::now();
    auto endless_rows = conn_.select("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                     "SELECT x, hex(zeroblob(500)) AS pad FROM c");
    ASSERT_FALSE(endless_rows);
    EXPECT_TRUE(endless_rows.error().starts_with("the answer is over its limit of 65536 bytes")) << endless_rows.error();
    // Below the 30 s time limit, so the time limit can't be what ended the select.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(SqliteTest, PageSqlCouldTurnOffTheDatabasesSafety) {
    conn_.confine_to_own_file();
    const std::string unsafe = "it can leave the database corrupt";
    const std::string elsewhere = "it would put the database's files outside its folder";
    struct Case {
        std::string sql;
        std::string refusal;  // empty: allowed
    };
    // The order matters for the checks after the loop: DELETE is allowed and really changes the
    // journal mode, and the wal case after it sets the mode expected there. Likewise, synchronous
    // is left at NORMAL.
    const std::vector<Case> cases = {
        {"PRAGMA temp_store_directory = '/tmp'", "PRAGMA temp_store_directory = /tmp is refused: " + elsewhere},
        {"PRAGMA data_store_directory = '/tmp'", "PRAGMA data_store_directory = /tmp is refused: " + elsewhere},
        {"PRAGMA journal_mode = OFF", "PRAGMA journal_mode = OFF is refused: " + unsafe},
        {"pragma JOURNAL_MODE=off", "PRAGMA JOURNAL_MODE = off is refused: " + unsafe},
        {"PRAGMA main.journal_mode = 'memory'", "PRAGMA journal_mode = memory is refused: " + unsafe},
        {"PRAGMA journal_mode = o", "PRAGMA journal_mode = o is refused: " + unsafe},  // SQLite takes "o" for OFF
        {"PRAGMA synchronous = OFF", "PRAGMA synchronous = OFF is refused: " + unsafe},
        {"PRAGMA synchronous = 0", "PRAGMA synchronous = 0 is refused: " + unsafe},
        {"PRAGMA writable_schema = ON", "PRAGMA writable_schema = ON is refused: " + unsafe},
        {"PRAGMA writable_schema = 1", "PRAGMA writable_schema = 1 is refused: " + unsafe},
        {"PRAGMA schema_version = 7", "PRAGMA schema_version = 7 is refused: " + unsafe},
        {"PRAGMA journal_mode", ""},
        {"PRAGMA journal_mode = DELETE", ""},
        {"PRAGMA journal_mode = wal", ""},
        {"PRAGMA synchronous = NORMAL", ""},
        {"PRAGMA writable_schema = OFF", ""},
        {"PRAGMA schema_version", ""},
        {"PRAGMA temp_store_directory", ""},
        {"PRAGMA user_version = 3", ""},
    };
    for (const auto& c : cases) {
        auto r = conn_.execute(c.sql);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << c.sql << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.sql;
            EXPECT_EQ(r.error(), c.refusal) << c.sql;
        }
    }
    // The refused ones changed nothing; the file's own safety is in place.
    auto mode = conn_.select("PRAGMA journal_mode");
    ASSERT_TRUE(mode) << mode.error();
    EXPECT_EQ(mode->dump(), R"([{"journal_mode":"wal"}])");
    auto sync = conn_.select("PRAGMA synchronous");
    ASSERT_TRUE(sync);
    EXPECT_NE(sync->dump(), R"([{"synchronous":0}])");
    // ATTACH keeps its own refusal after a refused pragma.
    auto attach = conn_.execute("ATTACH DATABASE '" + (dir_ / "x.db").string() + "' AS x");
    ASSERT_FALSE(attach);
    EXPECT_EQ(attach.error(), "only the application's own database file can be used: ATTACH and VACUUM are refused");
}

TEST_F(SqliteTest, Fts3TokenizerTookAnAddressFromSqlAndKilledTheProgram) {
    // Eight bytes the caller chose, taken for a tokenizer's address.
    const Json address("AAAAAAAA");
    // Every connection, confined or not, keeps SQL text from registering
    // one; SQLite still takes an address bound as a parameter, which only
    // the confinement below refuses.
    int enabled = -1;
    // A value of -1 asks SQLite to report the setting without changing it. enabled starts at -1,
    // so a call that wrote nothing would fail the check too.
    sqlite3_db_config(conn_.raw(), SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, -1, &enabled);
    EXPECT_EQ(enabled, 0);
    auto registered = conn_.select("SELECT fts3_tokenizer('hx', x'4141414141414141') AS t");
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), "fts3tokenize disabled");
    // Runs before the confinement on purpose: the error is SQLite's own and shows that hx was not
    // registered. Once confined, the same statement is refused for its module, as the table below
    // expects.
    auto used = conn_.execute("CREATE VIRTUAL TABLE hx_table USING fts3(tokenize=hx)");
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error(), "unknown tokenizer: hx");

    conn_.confine_to_own_file();
    // The name in the message is the function's own, not the caller's spelling: FTS3_Tokenizer is
    // reported as fts3_tokenizer.
    const auto refused = [](std::string_view what) {
        return fmt::format("{} is refused: it reaches past the database's rows into the program's memory, files or "
                           "extensions",
                           what);
    };
    const auto no_vtable = [](std::string_view module) {
        return fmt::format(
            "CREATE VIRTUAL TABLE ... USING {} is refused: the application's database has no virtual tables", module);
    };
    struct Case {
        std::string sql;
        std::vector<Json> values;
        std::string refusal;  // empty: answered
    };
    const std::vector<Case> cases = {
        {"SELECT fts3_tokenizer('hx', ?) AS t", {address}, refused("fts3_tokenizer")},
        {"SELECT hex(fts3_tokenizer('simple')) AS t", {}, refused("fts3_tokenizer")},
        {"SELECT FTS3_Tokenizer('porter') AS t", {}, refused("fts3_tokenizer")},
        {"SELECT load_extension('/nonexistent/ext') AS t", {}, refused("load_extension")},
        {"SELECT fts5(NULL) AS t", {}, refused("fts5")},
        {"SELECT rtreenode(2, x'00') AS t", {}, refused("rtreenode")},
        {"SELECT rtreedepth(x'00') AS t", {}, refused("rtreedepth")},
        {"SELECT count(*) AS n FROM dbstat", {}, refused("dbstat")},
        {"SELECT name FROM main.dbstat('main')", {}, refused("dbstat")},
        {"CREATE VIRTUAL TABLE f USING fts3(tokenize=hx)", {}, no_vtable("fts3")},
        {"CREATE VIRTUAL TABLE f USING fts4(x)", {}, no_vtable("fts4")},
        {"CREATE VIRTUAL TABLE f USING fts5(x)", {}, no_vtable("fts5")},
        {"CREATE VIRTUAL TABLE f USING fts3tokenize(simple)", {}, no_vtable("fts3tokenize")},
        {"CREATE VIRTUAL TABLE f USING rtree(id, a, b)", {}, no_vtable("rtree")},
        {"CREATE VIRTUAL TABLE IF NOT EXISTS f USING fts5vocab(v, row)", {}, no_vtable("fts5vocab")},
        // What the page may use stays.
        {"SELECT json_extract(?, '$.a') AS a", {Json(R"({"a":1})")}, ""},
        {"SELECT count(*) AS n FROM json_each('[1,2]')", {}, ""},
        {"SELECT count(*) AS n FROM json_tree('[1,2]')", {}, ""},
        {"SELECT name FROM pragma_table_info('v')", {}, ""},
        {"SELECT hex(randomblob(4)) AS r, sqlite_version() AS v, unixepoch() AS t", {}, ""},
    };
    for (const auto& c : cases) {
        auto r = conn_.select(c.sql, c.values);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << c.sql << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.sql;
            EXPECT_EQ(r.error(), c.refusal) << c.sql;
        }
    }
    // Full-text and rtree modules keep their data in extra tables named after the virtual one,
    // such as f_content; the LIKE patterns would find those as well as f itself.
    auto tables = conn_.select("SELECT count(*) AS n FROM sqlite_master WHERE name LIKE 'f%' OR name LIKE 'hx%'");
    ASSERT_TRUE(tables) << tables.error();
    EXPECT_EQ(tables->dump(), R"([{"n":0}])");
}

// SQLite reads a setting's value its own way (7 and 99999999999 are
// synchronous OFF, 0x1 is true), so a refusal goes by what it applied.
TEST_F(SqliteTest, PragmasWrittenAnotherWayGotPastTheRefusals) {
    // Gives the loop a known start, set before the confinement: wal has to be there after each
    // case, and synchronous starts away from 0.
    ASSERT_TRUE(conn_.execute("PRAGMA journal_mode = wal"));
    ASSERT_TRUE(conn_.execute("PRAGMA synchronous = FULL"));
    conn_.confine_to_own_file();
    // Takes the value as the message shows it, which is not always as written: quotes are dropped,
    // and +0 appears as 0.
    const auto refused = [](std::string_view name, std::string_view value) {
        return fmt::format("PRAGMA {} = {} is refused: it can leave the database corrupt", name, value);
    };
    struct Case {
        std::string sql;
        std::string refusal;  // empty: allowed
    };
    // Comparing the text with OFF or 0 would not be enough. Journal modes may be shortened, so of
    // means OFF, m means MEMORY and w means WAL. Numbers are cut at the point: writable_schema =
    // 1.5 counts as 1 and is refused, 0.9 counts as 0 and passes. For schema_version the value
    // doesn't matter; setting it is refused.
    const std::vector<Case> cases = {
        {"PRAGMA synchronous = 0.5", refused("synchronous", "0.5")},
        {"PRAGMA synchronous = 0x0", refused("synchronous", "0x0")},
        {"PRAGMA main.synchronous=0.0", refused("synchronous", "0.0")},
        {"PRAGMA synchronous = '0'", refused("synchronous", "0")},
        {"PRAGMA synchronous = \"oFf\"", refused("synchronous", "oFf")},
        {"PRAGMA synchronous = 7", refused("synchronous", "7")},
        {"PRAGMA synchronous = 255", refused("synchronous", "255")},
        {"PRAGMA synchronous = 99999999999", refused("synchronous", "99999999999")},
        {"PRAGMA synchronous = +0", refused("synchronous", "0")},
        {"PRAGMA synchronous = NO", refused("synchronous", "NO")},
        {"PRAGMA synchronous = 1", ""},
        {"PRAGMA synchronous = 0x3", ""},
        {"PRAGMA synchronous = 'full'", ""},
        {"PRAGMA synchronous = -0", ""},  // no word, no digit: SQLite takes NORMAL
        {"PRAGMA journal_mode = 'OfF'", refused("journal_mode", "OfF")},
        {"PRAGMA journal_mode = of", refused("journal_mode", "of")},
        {"PRAGMA main.journal_mode = \"MEM\"", refused("journal_mode", "MEM")},
        {"PRAGMA journal_mode = m", refused("journal_mode", "m")},
        {"PRAGMA journal_mode = WAL", ""},
        {"PRAGMA journal_mode = 'w'", ""},
        {"PRAGMA journal_mode = nonsense", ""},  // only read
        {"PRAGMA writable_schema = 0x1", refused("writable_schema", "0x1")},
        {"PRAGMA writable_schema = 2", refused("writable_schema", "2")},
        {"PRAGMA writable_schema = 1.5", refused("writable_schema", "1.5")},
        {"PRAGMA writable_schema = 'YES'", refused("writable_schema", "YES")},
        {"PRAGMA main.writable_schema = tRuE", refused("writable_schema", "tRuE")},
        {"PRAGMA writable_schema = 0.9", ""},
        {"PRAGMA writable_schema = reset", ""},
        {"PRAGMA writable_schema = 'no'", ""},
        {"PRAGMA schema_version = 0x7", refused("schema_version", "0x7")},
        {"PRAGMA main.schema_version = '7'", refused("schema_version", "7")},
        {"PRAGMA schema_version = -1", refused("schema_version", "-1")},
        {"PRAGMA temp_store_directory = ''",
         "PRAGMA temp_store_directory =  is refused: it would put the database's files outside its folder"},
    };
    for (const auto& c : cases) {
        // Both ways a statement runs.
        for (const bool as_select : {false, true}) {
            const std::string label = c.sql + (as_select ? " (select)" : " (execute)");
            // Stays a success unless one of the branches moves an error in, so a single check
            // below serves both result types.
            util::Expected<void> r;
            if (as_select) {
                auto rows = conn_.select(c.sql);
                if (!rows) r = std::move(rows).take_error();
            } else {
                auto done = conn_.execute(c.sql);
                if (!done) r = std::move(done).take_error();
            }
            if (c.refusal.empty()) {
                EXPECT_TRUE(r) << label << ": " << r.error();
            } else {
                ASSERT_FALSE(r) << label;
                EXPECT_EQ(r.error(), c.refusal) << label;
            }
            // What a refused one set is put back.
            auto mode = conn_.select("PRAGMA journal_mode");
            ASSERT_TRUE(mode) << mode.error();
            EXPECT_EQ(mode->dump(), R"([{"journal_mode":"wal"}])") << label;
            auto writable = conn_.select("PRAGMA writable_schema");
            ASSERT_TRUE(writable) << writable.error();
            EXPECT_EQ(writable->dump(), R"([{"writable_schema":0}])") << label;
            auto sync = conn_.select("PRAGMA synchronous");
            ASSERT_TRUE(sync) << sync.error();
            // Compared with 0 rather than a fixed level, because the allowed cases move it between
            // levels other than OFF.
            EXPECT_NE(sync->at(0).at("synchronous"), 0) << label;
        }
    }
    // The statements after the refusals still run.
    ASSERT_TRUE(conn_.execute("INSERT INTO v (x) VALUES (1)"));
    auto n = conn_.select("SELECT count(*) AS n FROM v");
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(n->dump(), R"([{"n":1}])");
}

// The heap limits are SQLite's own for the whole process: set from the page,
// they would starve the program's own databases as well.
TEST_F(SqliteTest, PageSqlLoweredTheHeapLimitOfTheWholeProgram) {
    conn_.confine_to_own_file();
    // A negative argument reads the limit without setting it. The limits are compared with these
    // values and not with a constant, since the process may already run with limits of its own.
    const sqlite3_int64 hard_before = sqlite3_hard_heap_limit64(-1);
    const sqlite3_int64 soft_before = sqlite3_soft_heap_limit64(-1);
    const auto refused = [](std::string_view name, std::string_view value) {
        return fmt::format(
            "PRAGMA {} = {} is refused: it sets a limit for the whole program, not only for this database", name,
            value);
    };
    struct Case {
        std::string sql;
        std::string refusal;  // empty: answered
    };
    // Reading a limit stays allowed in both forms. For the table form with an argument the message
    // is SQLite's, which rejects the call before any value could be applied.
    const std::vector<Case> cases = {
        {"PRAGMA hard_heap_limit = 1", refused("hard_heap_limit", "1")},
        {"pragma HARD_HEAP_LIMIT='4096'", refused("HARD_HEAP_LIMIT", "4096")},
        {"PRAGMA soft_heap_limit = 1", refused("soft_heap_limit", "1")},
        // The table form takes no value at all.
        {"SELECT * FROM pragma_hard_heap_limit(1)", "too many arguments on pragma_hard_heap_limit() - max 0"},
        {"SELECT * FROM pragma_soft_heap_limit('1')", "too many arguments on pragma_soft_heap_limit() - max 0"},
        {"PRAGMA hard_heap_limit", ""},
        {"SELECT * FROM pragma_soft_heap_limit", ""},
    };
    for (const auto& c : cases) {
        auto r = conn_.select(c.sql);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << c.sql << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.sql;
            EXPECT_EQ(r.error(), c.refusal) << c.sql;
        }
        // Asks the library directly instead of the connection, and after the allowed cases too, so
        // a limit changed by any case is reported with that case's SQL.
        EXPECT_EQ(sqlite3_hard_heap_limit64(-1), hard_before) << c.sql;
        EXPECT_EQ(sqlite3_soft_heap_limit64(-1), soft_before) << c.sql;
    }
    // Writing a row needs memory, so this would show it if a limit of 1 byte had taken hold after
    // all.
    ASSERT_TRUE(conn_.execute("INSERT INTO v (x) VALUES (1)"));
}

}  // namespace
}  // namespace vantorel::db
