#include "plugins/sql/commands.hpp"
#include "plugins/sql/instances.hpp"

#include "db/migrate.hpp"
#include "fixtures/plugin_call.hpp"
#include "fixtures/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace vantorel::plugins::sql {
namespace {

using util::Json;
using namespace std::chrono_literals;

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

class SqlPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        app_ = std::make_shared<runtime::App>(2);
    }
    void TearDown() override { app_->join(); }

    void register_default() { register_plugin(*app_); }
    void register_with(MigrationLists lists) {
        ASSERT_TRUE(app_->state().manage(std::make_shared<DbInstances>(std::move(lists))));
    }

    ipc::Reply call(ipc::AsyncFn fn, const char* command, Json payload) {
        return testing::call_plugin(app_, fn, command, std::move(payload));
    }
    ipc::Reply load_db(const std::string& db) { return call(&load, "load", {{"db", db}}); }
    ipc::Reply exec(const std::string& db, const std::string& query, Json values = Json::array()) {
        return call(&execute, "execute", {{"db", db}, {"query", query}, {"values", std::move(values)}});
    }
    ipc::Reply sel(const std::string& db, const std::string& query, Json values = Json::array()) {
        return call(&select, "select", {{"db", db}, {"query", query}, {"values", std::move(values)}});
    }

    std::filesystem::path folder() const { return home_ / "config" / "com.vantorel.app"; }

    testing::TempDir home_;
    runtime::AppHandle app_;
};

TEST_F(SqlPluginTest, FirstLoadCreatesAPrivateFileAndAppliesTheMigrations) {
    register_default();
    auto r = load_db(kMainDatabase);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, kMainDatabase);
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(folder() / "vantorel.db"), 0600u);

    auto v = sel(kMainDatabase, "SELECT max(version) AS v, count(*) AS n FROM _vantorel_migrations");
    ASSERT_TRUE(v.ok) << v.error;
    const size_t shipped = db::migrations().size();
    EXPECT_EQ(v.value.dump(), fmt::format(R"([{{"v":{},"n":{}}}])", shipped, shipped));

    // Loading again answers the same open pool.
    auto pool = try_find_pool(*app_, kMainDatabase);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(load_db(kMainDatabase).ok);
    EXPECT_EQ(try_find_pool(*app_, kMainDatabase), pool);
}

TEST_F(SqlPluginTest, ExecuteAndSelectBindValuesAndAnswerRecords) {
    register_default();
    ASSERT_TRUE(load_db(kMainDatabase).ok);
    auto ins = exec(kMainDatabase,
                    "INSERT INTO identities (id, name, color, created_at, updated_at) VALUES ($1, $2, $3, $4, $4)",
                    {"i1", "Me", nullptr, 1700000000000});
    ASSERT_TRUE(ins.ok) << ins.error;
    EXPECT_EQ(ins.value.dump(), R"({"rowsAffected":1,"lastInsertId":1})");

    auto msg = exec(kMainDatabase, "INSERT INTO editor_messages (project_id, content, created_at) VALUES (?, ?, ?)",
                    {"p", Json{{"parts", Json::array({1, true})}}, 5});
    ASSERT_TRUE(msg.ok) << msg.error;
    EXPECT_EQ(msg.value.at("lastInsertId"), 1);

    auto rows = sel(kMainDatabase, "SELECT id, name, color, created_at FROM identities WHERE id = ?", {"i1"});
    ASSERT_TRUE(rows.ok) << rows.error;
    EXPECT_EQ(rows.value.dump(), R"([{"id":"i1","name":"Me","color":null,"created_at":1700000000000}])");
    auto content = sel(kMainDatabase, "SELECT content FROM editor_messages");
    EXPECT_EQ(content.value.at(0).at("content"), R"({"parts":[1,true]})");

    auto none = sel(kMainDatabase, "SELECT * FROM identities WHERE id = ?", {"nobody"});
    EXPECT_EQ(none.value, Json::array());
}

TEST_F(SqlPluginTest, FailuresAreClearStringsNamingWhatFailed) {
    register_default();
    ASSERT_TRUE(load_db(kMainDatabase).ok);
    struct Case {
        ipc::Reply reply;
        std::string error;
    };
    const Case cases[] = {
        {exec("sqlite:other.db", "SELECT 1"), "Database not loaded: sqlite:other.db"},
        {sel("sqlite:other.db", "SELECT 1"), "Database not loaded: sqlite:other.db"},
        {exec(kMainDatabase, "INSERT INTO nowhere VALUES (1)"), "Failed to execute query: no such table: nowhere"},
        {sel(kMainDatabase, "SELEC 1"), "Failed to run select query: near \"SELEC\": syntax error"},
        {exec(kMainDatabase, "INSERT INTO identities (id, name, created_at, updated_at) VALUES (?, ?, 1, 1)", {"x"}),
         "Failed to execute query: expected 2 parameter values, got 1"},
        {exec(kMainDatabase, "DELETE FROM identities; DROP TABLE projects"),
         "Failed to execute query: only one statement can run per call"},
        {call(&execute, "execute", {{"db", kMainDatabase}, {"query", "SELECT 1"}}),
         "invalid args `values` for command `execute`: command execute missing required key values"},
        {call(&close, "close", {{"db", "sqlite:other.db"}}), "Database not loaded: sqlite:other.db"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.reply.ok);
        EXPECT_EQ(c.reply.error, c.error);
    }
    // The refused multi-statement call changed nothing.
    EXPECT_TRUE(sel(kMainDatabase, "SELECT * FROM projects").ok);
}

TEST_F(SqlPluginTest, LoadAcceptsOnlyAFileNameInTheConfigurationFolder) {
    register_default();
    const std::pair<const char*, const char*> refused[] = {
        {"sqlite:/etc/passwd", "only a file name in the configuration folder is accepted, not a path"},
        {"sqlite:../escape.db", "only a file name in the configuration folder is accepted, not a path"},
        {"sqlite:sub/inner.db", "only a file name in the configuration folder is accepted, not a path"},
        {"sqlite:..", "only a file name in the configuration folder is accepted, not a path"},
        {"sqlite:.", "only a file name in the configuration folder is accepted, not a path"},
        {"sqlite:", "the file name is empty"},
        {"vantorel.db", "only \"sqlite:\" databases are supported"},
        {"postgres://localhost/x", "only \"sqlite:\" databases are supported"},
    };
    for (const auto& [db, why] : refused) {
        auto r = load_db(db);
        EXPECT_FALSE(r.ok) << db;
        EXPECT_EQ(r.error, fmt::format("Invalid database {}: {}", db, why));
    }
    auto nul = load_db(std::string("sqlite:a\0b.db", 13));
    EXPECT_FALSE(nul.ok);
    EXPECT_FALSE(std::filesystem::exists(home_ / "config" / "escape.db"));

    // Another bare name is its own file, with no migrations applied.
    auto other = load_db("sqlite:scratch.db");
    ASSERT_TRUE(other.ok) << other.error;
    EXPECT_EQ(mode_of(folder() / "scratch.db"), 0600u);
    EXPECT_EQ(sel("sqlite:scratch.db", "SELECT count(*) AS n FROM sqlite_master").value.dump(), R"([{"n":0}])");
}

TEST_F(SqlPluginTest, CloseRemovesOneOrEveryPool) {
    register_default();
    ASSERT_TRUE(load_db(kMainDatabase).ok);
    ASSERT_TRUE(load_db("sqlite:a.db").ok);
    ASSERT_TRUE(load_db("sqlite:b.db").ok);

    auto one = call(&close, "close", {{"db", "sqlite:a.db"}});
    ASSERT_TRUE(one.ok) << one.error;
    EXPECT_EQ(one.value, true);
    EXPECT_EQ(sel("sqlite:a.db", "SELECT 1").error, "Database not loaded: sqlite:a.db");
    EXPECT_TRUE(sel("sqlite:b.db", "SELECT 1").ok);

    auto all = call(&close, "close", Json::object());
    ASSERT_TRUE(all.ok) << all.error;
    EXPECT_FALSE(try_find_pool(*app_, kMainDatabase));
    EXPECT_FALSE(try_find_pool(*app_, "sqlite:b.db"));

    // A later load in the same run opens the migrated file again.
    ASSERT_TRUE(load_db(kMainDatabase).ok);
    EXPECT_EQ(sel(kMainDatabase, "SELECT count(*) AS n FROM _vantorel_migrations").value.dump(),
              fmt::format(R"([{{"n":{}}}])", db::migrations().size()));
}

TEST_F(SqlPluginTest, CommandsWithoutThePluginNameTheMissingState) {
    auto r = load_db(kMainDatabase);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error,
              "state not managed for field `dbInstances` on command `load`. You must call `.manage()` before using "
              "this command");
}

// A migration that failed used to leave its database published below the
// last version for the rest of the run, and the list was not tried again.
TEST_F(SqlPluginTest, FailedMigrationIsRetriedOnTheNextLoadAndNoPoolAppearsMeanwhile) {
    MigrationLists lists;
    lists[kMainDatabase] = {
        {1, "first", "CREATE TABLE t1 (x INTEGER);", db::MigrationKind::Up},
        {2, "needs gate", "CREATE TABLE t2 (x INTEGER); INSERT INTO t2 SELECT x FROM gate;", db::MigrationKind::Up},
    };
    register_with(std::move(lists));

    auto failed = load_db(kMainDatabase);
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "Failed to load database sqlite:vantorel.db: migration 2 (needs gate) failed: no such "
                            "table: gate");
    EXPECT_FALSE(try_find_pool(*app_, kMainDatabase));
    EXPECT_EQ(sel(kMainDatabase, "SELECT 1").error, "Database not loaded: sqlite:vantorel.db");

    {
        auto raw = db::Connection::open((folder() / "vantorel.db").string());
        ASSERT_TRUE(raw);
        EXPECT_EQ(*db::schema_version(*raw), 1);
        ASSERT_TRUE(raw->exec_script("CREATE TABLE gate (x INTEGER); INSERT INTO gate VALUES (7);"));
    }
    auto retried = load_db(kMainDatabase);
    ASSERT_TRUE(retried.ok) << retried.error;
    EXPECT_EQ(sel(kMainDatabase, "SELECT x FROM t2").value.dump(), R"([{"x":7}])");
    EXPECT_EQ(sel(kMainDatabase, "SELECT max(version) AS v FROM _vantorel_migrations").value.dump(), R"([{"v":2}])");
}

TEST_F(SqlPluginTest, RefusedDatabaseIsNotPublishedAndNothingIsApplied) {
    register_default();
    std::filesystem::create_directories(folder());
    {
        auto raw = db::Connection::open((folder() / "vantorel.db").string());
        ASSERT_TRUE(db::migrate(*raw, std::span(db::migrations().data(), 3)));
        ASSERT_TRUE(raw->exec_script("UPDATE _vantorel_migrations SET checksum = 'x' WHERE version = 2"));
    }
    auto r = load_db(kMainDatabase);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Failed to load database sqlite:vantorel.db: migration 2 was changed after it was applied: "
                       "checksum mismatch");
    EXPECT_FALSE(try_find_pool(*app_, kMainDatabase));
    auto raw = db::Connection::open((folder() / "vantorel.db").string());
    EXPECT_EQ(*db::schema_version(*raw), 3);
}

TEST_F(SqlPluginTest, TryFindPoolSkipsWhileTheMapIsWrittenAndFindPoolWaits) {
    register_default();
    ASSERT_TRUE(load_db(kMainDatabase).ok);
    auto dbs = app_->state().try_get<DbInstances>();
    auto pool = try_find_pool(*app_, kMainDatabase);
    ASSERT_TRUE(pool);

    auto writing = dbs->instances.try_lock();
    ASSERT_TRUE(writing);
    EXPECT_FALSE(try_find_pool(*app_, kMainDatabase));
    auto waiting = boost::asio::co_spawn(app_->executor(), find_pool(*app_, kMainDatabase), boost::asio::use_future);
    writing.reset();
    EXPECT_EQ(waiting.get(), pool);
    EXPECT_EQ(try_find_pool(*app_, kMainDatabase), pool);

    EXPECT_FALSE(try_find_pool(*app_, "sqlite:never.db"));
}

TEST(SqlPluginState, FindPoolWithoutThePluginFindsNothing) {
    auto app = std::make_shared<runtime::App>(1);
    EXPECT_FALSE(try_find_pool(*app, kMainDatabase));
    auto f = boost::asio::co_spawn(app->executor(), find_pool(*app, kMainDatabase), boost::asio::use_future);
    EXPECT_FALSE(f.get());
    app->join();
}

TEST_F(SqlPluginTest, PageSqlCouldWriteFilesOutsideTheDataFolder) {
    register_default();
    ASSERT_TRUE(load_db(kMainDatabase).ok);
    const auto outside = home_ / "outside";
    std::filesystem::create_directories(outside);
    const std::string attached = (outside / "x.db").string();
    const std::string copy = (outside / "y.db").string();
    const std::string refused =
        "Failed to execute query: only the application's own database file can be used: ATTACH and VACUUM are refused";
    const std::vector<std::string> statements = {
        "ATTACH DATABASE '" + attached + "' AS x",
        "VACUUM INTO '" + copy + "'",
        "VACUUM",
        "SELECT load_extension('/nonexistent/ext')",
    };
    for (const auto& sql : statements) {
        auto r = exec(kMainDatabase, sql);
        EXPECT_FALSE(r.ok) << sql;
        if (!sql.starts_with("SELECT")) {
            EXPECT_EQ(r.error, refused) << sql;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(attached));
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    // The database itself keeps working after the refusals.
    auto n = sel(kMainDatabase, "SELECT count(*) AS n FROM _vantorel_migrations");
    ASSERT_TRUE(n.ok) << n.error;
    EXPECT_EQ(n.value.dump(), fmt::format(R"([{{"n":{}}}])", db::migrations().size()));
}

TEST_F(SqlPluginTest, TwoFts3TokenizerCallsKilledTheProgram) {
    register_default();
    ASSERT_TRUE(load_db(kMainDatabase).ok);
    const std::string refused =
        "Failed to {}: fts3_tokenizer is refused: it reaches past the database's rows into the program's memory, "
        "files or extensions";
    // Registering a tokenizer at 0x4141414141414141, then one that reads its address back.
    auto registered = sel(kMainDatabase, "SELECT fts3_tokenizer('hx', ?) AS t", Json::array({"AAAAAAAA"}));
    ASSERT_FALSE(registered.ok);
    EXPECT_EQ(registered.error, fmt::format(fmt::runtime(refused), "run select query"));
    auto address = exec(kMainDatabase, "SELECT hex(fts3_tokenizer('simple'))");
    ASSERT_FALSE(address.ok);
    EXPECT_EQ(address.error, fmt::format(fmt::runtime(refused), "execute query"));
    // The table that would have called through that address.
    auto table = exec(kMainDatabase, "CREATE VIRTUAL TABLE t USING fts3(tokenize=hx)");
    ASSERT_FALSE(table.ok);
    EXPECT_EQ(table.error,
              "Failed to execute query: CREATE VIRTUAL TABLE ... USING fts3 is refused: the application's database has "
              "no virtual tables");
    // The program is alive and its database answers.
    auto n = sel(kMainDatabase, "SELECT count(*) AS n FROM _vantorel_migrations");
    ASSERT_TRUE(n.ok) << n.error;
    EXPECT_EQ(n.value.dump(), fmt::format(R"([{{"n":{}}}])", db::migrations().size()));
}

TEST_F(SqlPluginTest, RunawayQueryStoppedEveryOtherCommand) {
    register_default();
    ASSERT_TRUE(load_db(kMainDatabase).ok);
    const std::string endless = "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r";
    auto pool = try_find_pool(*app_, kMainDatabase);
    ASSERT_TRUE(pool);
    const auto before = pool->started();
    std::vector<std::future<ipc::Reply>> waiting;
    waiting.push_back(std::async(std::launch::async, [&] { return sel(kMainDatabase, endless); }));
    // The runaway is on the pool's thread before the others are asked for.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pool->started() == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(pool->started(), before);
    // More waiting statements than the executor has threads; writes, as a
    // read goes to the reader beside the busy connection.
    for (int i = 0; i < 4; ++i)
        waiting.push_back(std::async(std::launch::async, [&] { return exec(kMainDatabase, "UPDATE identities SET name = name"); }));

    const auto until_queued = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pool->pending() < 4 && std::chrono::steady_clock::now() < until_queued)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(pool->pending(), 4u);
    // The executor still serves everything else.
    for (int i = 0; i < 3; ++i) {
        std::promise<void> ran;
        auto done = ran.get_future();
        boost::asio::post(app_->executor(), [&ran] { ran.set_value(); });
        EXPECT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "executor task " << i;
    }

    // Closing the database interrupts the runaway and answers those queued.
    auto closed = call(&close, "close", {{"db", kMainDatabase}});
    ASSERT_TRUE(closed.ok) << closed.error;
    ASSERT_EQ(waiting[0].wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto runaway = waiting[0].get();
    EXPECT_FALSE(runaway.ok);
    EXPECT_EQ(runaway.error, "Failed to run select query: interrupted");
    for (std::size_t i = 1; i < waiting.size(); ++i) {
        ASSERT_EQ(waiting[i].wait_for(std::chrono::seconds(5)), std::future_status::ready) << i;
        auto r = waiting[i].get();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "Failed to execute query: the database is closed");
    }
}

TEST_F(SqlPluginTest, AnEndlessQueryLockedItsDatabaseUntilRestart) {
    MigrationLists lists;
    lists[kMainDatabase] = db::migrations();
    ASSERT_TRUE(app_->state().manage(std::make_shared<DbInstances>(std::move(lists), db::Limits{300ms, 1024 * 1024})));
    ASSERT_TRUE(load_db(kMainDatabase).ok);
    ASSERT_TRUE(load_db("sqlite:other.db").ok);
    const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
    auto pool = try_find_pool(*app_, kMainDatabase);
    ASSERT_TRUE(pool);
    const auto before = pool->started();
    auto runaway = std::async(std::launch::async, [&] { return sel(kMainDatabase, endless); });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (pool->started() == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_GT(pool->started(), before);
    std::vector<std::future<ipc::Reply>> behind;
    for (int i = 0; i < 10; ++i)
        behind.push_back(std::async(std::launch::async, [&] { return sel(kMainDatabase, "SELECT 1 AS one"); }));

    // Meanwhile the other database answers, and the heartbeat's look-up
    // still finds the pool without waiting.
    auto other = sel("sqlite:other.db", "SELECT 2 AS two");
    ASSERT_TRUE(other.ok) << other.error;
    EXPECT_EQ(other.value.dump(), R"([{"two":2}])");
    EXPECT_EQ(try_find_pool(*app_, kMainDatabase), pool);

    ASSERT_EQ(runaway.wait_for(20s), std::future_status::ready);
    auto stopped = runaway.get();
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.error, "Failed to run select query: the statement ran past its time limit of 300 ms and was "
                             "stopped: " + endless);
    for (std::size_t i = 0; i < behind.size(); ++i) {
        ASSERT_EQ(behind[i].wait_for(20s), std::future_status::ready) << i;
        auto r = behind[i].get();
        ASSERT_TRUE(r.ok) << i << ": " << r.error;
        EXPECT_EQ(r.value.dump(), R"([{"one":1}])");
    }
    // Without a restart the database takes writes again.
    auto written = exec(kMainDatabase, "INSERT INTO identities (id, name, created_at, updated_at) VALUES ('i', 'Me', 1, 1)");
    EXPECT_TRUE(written.ok) << written.error;
}

TEST_F(SqlPluginTest, ASelectOfManyRowsTookTheProgramToGigabytes) {
    MigrationLists lists;
    lists[kMainDatabase] = db::migrations();
    ASSERT_TRUE(app_->state().manage(std::make_shared<DbInstances>(std::move(lists), db::Limits{30s, 256 * 1024})));
    ASSERT_TRUE(load_db(kMainDatabase).ok);
    const std::string rows = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < ?) "
                             "SELECT x, hex(zeroblob(500)) AS pad FROM c";
    auto few = sel(kMainDatabase, rows, Json::array({100}));
    ASSERT_TRUE(few.ok) << few.error;
    EXPECT_EQ(few.value.size(), 100u);
    auto many = sel(kMainDatabase, rows, Json::array({400000}));
    EXPECT_FALSE(many.ok);
    EXPECT_EQ(many.error, "Failed to run select query: the answer is over its limit of 262144 bytes and was refused: "
                          "select fewer rows or columns");
    // The application's plugin answers at most what the bridge takes as a
    // post, and stops a statement after half a minute.
    const auto app_dbs = DbInstances::with_app_migrations();
    EXPECT_EQ(app_dbs->limits.answer_bytes, 64u * 1024 * 1024);
    EXPECT_EQ(app_dbs->limits.statement_time, 30s);
}

// A read stood behind whatever ran on the database: a runaway select or a
// write that does not end.
TEST_F(SqlPluginTest, AReadWaitedBehindALongStatementOnTheSameDatabase) {
    struct Case {
        const char* name;
        std::string statement;
        bool writes;
    };
    const std::string endless = "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r";
    const std::vector<Case> cases = {
        {"a runaway select", endless, false},
        {"a runaway write", "UPDATE identities SET name = (" + endless + ")", true},
    };
    register_default();
    ASSERT_TRUE(load_db(kMainDatabase).ok);
    ASSERT_TRUE(exec(kMainDatabase, "INSERT INTO identities (id, name, created_at, updated_at) VALUES ('i', 'Me', 1, 1)").ok);
    auto pool = try_find_pool(*app_, kMainDatabase);
    ASSERT_TRUE(pool);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = pool->started();
        auto runaway = std::async(std::launch::async,
                                  [&] { return c.writes ? exec(kMainDatabase, c.statement) : sel(kMainDatabase, c.statement); });
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (pool->started() == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_GT(pool->started(), before);
        // Answered long before the runaway's 30 s, with what was committed.
        auto read = std::async(std::launch::async, [&] { return sel(kMainDatabase, "SELECT name FROM identities"); });
        ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
        auto r = read.get();
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value.dump(), R"([{"name":"Me"}])");
        EXPECT_EQ(runaway.wait_for(0s), std::future_status::timeout);
        pool->close();
        ASSERT_EQ(runaway.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(runaway.get().ok);
        ASSERT_TRUE(call(&close, "close", {{"db", kMainDatabase}}).ok);
        ASSERT_TRUE(load_db(kMainDatabase).ok);
        pool = try_find_pool(*app_, kMainDatabase);
        ASSERT_TRUE(pool);
    }
}

// Inside a transaction a select sees the transaction's own writes, and a
// select that writes still writes.
TEST_F(SqlPluginTest, ReadsBesideTheMainConnectionKeepWhatTheCallerSees) {
    register_default();
    ASSERT_TRUE(load_db(kMainDatabase).ok);
    ASSERT_TRUE(exec(kMainDatabase, "BEGIN").ok);
    ASSERT_TRUE(exec(kMainDatabase, "INSERT INTO identities (id, name, created_at, updated_at) VALUES ('t', 'T', 1, 1)").ok);
    auto inside = sel(kMainDatabase, "SELECT name FROM identities");
    ASSERT_TRUE(inside.ok) << inside.error;
    EXPECT_EQ(inside.value.dump(), R"([{"name":"T"}])");
    ASSERT_TRUE(exec(kMainDatabase, "ROLLBACK").ok);
    auto returned = sel(kMainDatabase,
                        "INSERT INTO identities (id, name, created_at, updated_at) VALUES ('r', 'R', 1, 1) RETURNING name");
    ASSERT_TRUE(returned.ok) << returned.error;
    EXPECT_EQ(returned.value.dump(), R"([{"name":"R"}])");
    EXPECT_EQ(sel(kMainDatabase, "SELECT name FROM identities").value.dump(), R"([{"name":"R"}])");
}

// randomblob(900000000) and zeroblob(2e9) each took the memory first and
// were refused by the answer's cap only afterwards.
TEST_F(SqlPluginTest, OneValueTookAGigabyteBeforeTheAnswerCapRefusedIt) {
    register_default();
    ASSERT_TRUE(load_db(kMainDatabase).ok);
    ASSERT_TRUE(exec(kMainDatabase, "CREATE TABLE blobs (b BLOB)").ok);
    struct Case {
        const char* statement;
        bool select;
    };
    const std::vector<Case> cases = {
        {"SELECT length(randomblob(900000000)) AS n", true},
        {"SELECT zeroblob(2e9) AS z", true},
        {"INSERT INTO blobs VALUES (zeroblob(2e9))", false},
        {"SELECT hex(zeroblob(40000000)) AS h", true},
    };
    sqlite3_memory_highwater(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        auto r = c.select ? sel(kMainDatabase, c.statement) : exec(kMainDatabase, c.statement);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error, fmt::format("Failed to {}: string or blob too big", c.select ? "run select query" : "execute query"));
    }
    EXPECT_LT(sqlite3_memory_highwater(0), 200ll * 1024 * 1024);
    // A value below the cap still comes back.
    auto fits = sel(kMainDatabase, "SELECT length(zeroblob(1000000)) AS n");
    ASSERT_TRUE(fits.ok) << fits.error;
    EXPECT_EQ(fits.value.dump(), R"([{"n":1000000}])");
}

// A page trigger on workstreams that looped made exit's pause give up, and
// stayed in the file for later starts.
TEST_F(SqlPluginTest, PageTriggersAndViewsOnTheProgramsTablesStayedAndFired) {
    register_default();
    ASSERT_TRUE(load_db(kMainDatabase).ok);
    ASSERT_TRUE(load_db("sqlite:other.db").ok);
    ASSERT_TRUE(exec(kMainDatabase, "CREATE TABLE notes (x)").ok);
    ASSERT_TRUE(exec("sqlite:other.db", "CREATE TABLE workstreams (x)").ok);
    struct Case {
        std::string db;
        std::string statement;
        std::string refusal;  // empty: it runs
    };
    const std::string trigger = "CREATE TRIGGER {} AFTER UPDATE ON {} BEGIN SELECT 1; END";
    const std::vector<Case> cases = {
        {kMainDatabase, fmt::format(fmt::runtime(trigger), "w", "workstreams"),
         "CREATE TRIGGER w is refused: workstreams is one of the application's own tables, whose writes no trigger may "
         "join"},
        {kMainDatabase, "CREATE TEMP TRIGGER m AFTER INSERT ON main._vantorel_migrations BEGIN SELECT 1; END",
         "CREATE TRIGGER m is refused: _vantorel_migrations is one of the application's own tables, whose writes no "
         "trigger may join"},
        {kMainDatabase, "CREATE VIEW v AS SELECT * FROM Projects",
         "CREATE VIEW v is refused: it reads projects, one of the application's own tables"},
        {kMainDatabase, "CREATE VIEW mine AS SELECT x FROM notes", ""},
        {kMainDatabase, "CREATE TEMP VIEW deeper AS SELECT * FROM mine JOIN sessions",
         "CREATE VIEW deeper is refused: it reads sessions, one of the application's own tables"},
        {kMainDatabase, "CREATE TEMP VIEW workstreams AS SELECT 1 AS id",
         "CREATE VIEW workstreams is refused: the name is one of the application's own tables"},
        {kMainDatabase, "CREATE TEMP TABLE projects (id)",
         "CREATE TABLE projects is refused: the name is one of the application's own tables"},
        {kMainDatabase, fmt::format(fmt::runtime(trigger), "n", "notes"), ""},
        {"sqlite:other.db", fmt::format(fmt::runtime(trigger), "o", "workstreams"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        auto r = exec(c.db, c.statement);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r.ok) << r.error;
        } else {
            ASSERT_FALSE(r.ok);
            EXPECT_EQ(r.error, "Failed to execute query: " + c.refusal);
        }
    }
    auto left = sel(kMainDatabase,
                    "SELECT type, name FROM sqlite_schema WHERE type IN ('trigger', 'view') UNION ALL "
                    "SELECT type, name FROM sqlite_temp_schema ORDER BY name");
    ASSERT_TRUE(left.ok) << left.error;
    EXPECT_EQ(left.value.dump(), R"([{"type":"view","name":"mine"},{"type":"trigger","name":"n"}])");
    // Reopened, the file is guarded the same way.
    ASSERT_TRUE(call(&close, "close", {{"db", kMainDatabase}}).ok);
    ASSERT_TRUE(load_db(kMainDatabase).ok);
    EXPECT_FALSE(exec(kMainDatabase, fmt::format(fmt::runtime(trigger), "w", "workstreams")).ok);
}

}  // namespace
}  // namespace vantorel::plugins::sql
