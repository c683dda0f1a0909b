#include "db/sqlite.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vantorel::db {
namespace {

using util::Json;

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = Connection::open((dir_ / "t.db").string());
        ASSERT_TRUE(c) << c.error();
        conn_ = std::move(*c);
        ASSERT_TRUE(conn_.exec_script("CREATE TABLE v (x)"));
    }
    testing::TempDir dir_;
    Connection conn_;
};

TEST_F(SqliteTest, EveryJsonValueKindBindsAsItsSqliteType) {
    struct Case {
        Json value;
        const char* type;
        Json read_back;
    };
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

TEST_F(SqliteTest, UnsignedBeyondSignedRangeIsRefusedNotWrapped) {
    auto r = conn_.execute("INSERT INTO v VALUES (?)", {std::numeric_limits<uint64_t>::max()});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("parameter 1"), std::string::npos) << r.error();
    EXPECT_EQ(conn_.select("SELECT * FROM v")->size(), 0u);
}

TEST_F(SqliteTest, RowsAreObjectsKeyedByColumnNameInColumnOrder) {
    ASSERT_TRUE(conn_.exec_script("CREATE TABLE r (b TEXT, a INTEGER, z REAL, n, blob BLOB)"));
    ASSERT_TRUE(conn_.execute("INSERT INTO r VALUES ('x', 1, 0.25, NULL, X'00FF')"));
    auto rows = conn_.select("SELECT * FROM r");
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).dump(), R"({"b":"x","a":1,"z":0.25,"n":null,"blob":[0,255]})");
}

TEST_F(SqliteTest, DollarNumberedParametersTakeTheirOwnValue) {
    auto rows = conn_.select("SELECT $2 AS second, $1 AS first, $2 AS again", {"one", "two"});
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->at(0).dump(), R"({"second":"two","first":"one","again":"two"})");
}

TEST_F(SqliteTest, ParameterCountMustMatchTheValues) {
    struct Case {
        const char* sql;
        std::vector<Json> values;
    };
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

TEST_F(SqliteTest, OneStatementPerCallAndTrailingCommentsAreFine) {
    auto two = conn_.execute("INSERT INTO v VALUES (1); DELETE FROM v");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), "only one statement can run per call");
    EXPECT_EQ(conn_.select("SELECT * FROM v")->size(), 0u);

    EXPECT_TRUE(conn_.execute("INSERT INTO v VALUES (1); -- done\n  "));
    auto empty = conn_.execute("  -- nothing\n");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "the query holds no statement");
}

TEST_F(SqliteTest, RowsAffectedCountsOnlyTheCallersOwnChanges) {
    auto ins = conn_.execute("INSERT INTO v VALUES (?), (?), (?)", {1, 2, 3});
    ASSERT_TRUE(ins) << ins.error();
    EXPECT_EQ(ins->rows_affected, 3u);
    EXPECT_EQ(ins->last_insert_id, 3);
    // DDL, a read and an UPDATE that matches nothing must not echo the 3.
    for (const char* sql : {"CREATE TABLE other (y)", "SELECT * FROM v", "UPDATE v SET x = 0 WHERE x > 99"}) {
        auto r = conn_.execute(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error();
        EXPECT_EQ(r->rows_affected, 0u) << sql;
    }
    auto upd = conn_.execute("UPDATE v SET x = x + 1 WHERE x >= ?", {2});
    ASSERT_TRUE(upd);
    EXPECT_EQ(upd->rows_affected, 2u);
}

TEST_F(SqliteTest, ConnectionsEnforceForeignKeysAndWaitWhenBusy) {
    auto fk = conn_.select("PRAGMA foreign_keys");
    EXPECT_EQ(fk->at(0).at("foreign_keys"), 1);
    auto busy = conn_.select("PRAGMA busy_timeout");
    EXPECT_EQ(busy->at(0).begin().value(), kBusyTimeoutMs);

    ASSERT_TRUE(conn_.exec_script("CREATE TABLE p (id TEXT PRIMARY KEY); "
                                  "CREATE TABLE c (p TEXT REFERENCES p(id))"));
    auto orphan = conn_.execute("INSERT INTO c VALUES (?)", {"missing"});
    ASSERT_FALSE(orphan);
    EXPECT_NE(orphan.error().find("FOREIGN KEY"), std::string::npos) << orphan.error();
}

TEST_F(SqliteTest, SqlErrorsCarrySqlitesMessage) {
    auto r = conn_.select("SELECT * FROM no_such_table");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no such table: no_such_table");
}

}  // namespace
}  // namespace vantorel::db
