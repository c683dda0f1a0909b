/*
 * Checks the exit step that turns active workstreams into paused ones, on a real SQLite file in a
 * temporary folder. The fixture loads the main database through the SQL plugin's instances and
 * registers them with the app, which is where downgrade_active_workstreams looks for them. The
 * tests judge that step by its log lines and by the rows it leaves. Several of them make the
 * database busy first, with an open transaction, an endless statement or a held lock, because exit
 * must neither hang nor report a pause that is then lost.
 */
#include "program/exit.hpp"

#include "db/workstreams.hpp"

#include "db/migrate.hpp"
#include "fixtures/plugin_call.hpp"
#include "fixtures/temp_dir.hpp"
#include "plugins/sql/instances.hpp"
#include "fixtures/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>

namespace vantorel::program {
namespace {

using db::migrations;
using db::Pool;
using db::pause_active_workstreams;

class DowngradeTest : public ::testing::Test {
protected:
    // The variable is set before the app exists and before any load, so that paths taken from it
    // fall inside the test's own folder.
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", home_.str().c_str(), 1);
        app_ = std::make_shared<runtime::App>(2);
    }
    void TearDown() override {
        app_->join();
    }

    std::vector<std::string> lines() { return log_.lines(); }
    testing::LogCapture log_;

    // Registers the instances before loading, so the exit step later finds the same pool. The
    // registry holds one object per type, so a test can call this only once.
    std::shared_ptr<Pool> load(plugins::sql::MigrationLists lists) {
        auto dbs = std::make_shared<plugins::sql::DbInstances>(std::move(lists));
        EXPECT_TRUE(app_->state().manage(dbs));
        auto pool = testing::run_to_end(app_->executor(), plugins::sql::load_database(*dbs, plugins::sql::kMainDatabase));
        EXPECT_TRUE(pool) << pool.error();
        // A failed load gives null, and the caller's own ASSERT_TRUE stops the test. ASSERT cannot
        // be used in here because it returns without a value.
        return pool ? *pool : nullptr;
    }
    std::shared_ptr<Pool> load_migrated() {
        plugins::sql::MigrationLists lists;
        lists[plugins::sql::kMainDatabase] = migrations();
        return load(std::move(lists));
    }

    // Two active rows and one already paused, all with session 'pty' and heartbeat 5, so that a
    // row the update skips can be told from one it changed. A failed ASSERT leaves only this
    // function, not the test that called it.
    static void seed(Pool& pool) {
        ASSERT_TRUE(pool.execute("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p', 'P', '/p', 1, 1)"));
        const std::pair<const char*, const char*> rows[] = {{"a1", "active"}, {"a2", "active"}, {"z", "paused"}};
        for (const auto& [id, status] : rows) {
            ASSERT_TRUE(pool.execute("INSERT INTO workstreams (id, project_id, name, status, pty_session_id, "
                                     "last_heartbeat_at, created_at, updated_at) VALUES (?, 'p', 'n', ?, 'pty', 5, 1, 1)",
                                     {id, status}));
        }
    }

    testing::TempDir home_;
    // Declared after home_, and members are destroyed in reverse order, so the app's handle is
    // released before the folder is removed.
    runtime::AppHandle app_;
};

TEST_F(DowngradeTest, ActiveWorkstreamsBecomePausedWithoutSessionOrHeartbeat) {
    auto pool = load_migrated();
    ASSERT_TRUE(pool);
    seed(*pool);
    // The time is passed in, so the rows can be compared with exactly 1234.
    auto n = pause_active_workstreams(*pool, 1234);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 2u);
    auto rows = pool->select("SELECT id, status, pty_session_id, last_heartbeat_at, updated_at FROM workstreams ORDER BY id");
    // Row z keeps its session, its heartbeat and updated_at 1: the update picks rows by active
    // status and does not tidy those that were paused before.
    EXPECT_EQ(rows->dump(),
              R"([{"id":"a1","status":"paused","pty_session_id":null,"last_heartbeat_at":null,"updated_at":1234},)"
              R"({"id":"a2","status":"paused","pty_session_id":null,"last_heartbeat_at":null,"updated_at":1234},)"
              R"({"id":"z","status":"paused","pty_session_id":"pty","last_heartbeat_at":5,"updated_at":1}])");
}

TEST_F(DowngradeTest, ExitStepLogsTheCountIncludingZero) {
    auto pool = load_migrated();
    ASSERT_TRUE(pool);
    seed(*pool);
    downgrade_active_workstreams(*app_);
    // The first call left nothing active, so this one counts 0 and still writes its line.
    downgrade_active_workstreams(*app_);
    EXPECT_EQ(lines(), (std::vector<std::string>{"[vantorel] shutdown: downgraded 2 active workstreams to paused",
                                                 "[vantorel] shutdown: downgraded 0 active workstreams to paused"}));
    auto updated = pool->select("SELECT DISTINCT updated_at FROM workstreams WHERE id IN ('a1', 'a2')");
    // DISTINCT gives a single row only if a1 and a2 were stamped with the same time.
    ASSERT_EQ(updated->size(), 1u);
    // The bound is in milliseconds since 1970. A time in seconds, around 1.7 thousand million,
    // would fall far below it.
    EXPECT_GT(updated->at(0).at("updated_at").get<int64_t>(), 1'600'000'000'000);
}

// In the write-ahead log's mode the database file left at exit lacked the
// session's writes: a copy of it alone, as a backup takes, lost them.
TEST_F(DowngradeTest, TheDatabaseFileAloneHoldsEveryWriteAfterExit) {
    auto pool = load_migrated();
    ASSERT_TRUE(pool);
    seed(*pool);
    const std::string wal = pool->path() + "-wal";
    // The log must hold writes at this point, or the check after the exit step would prove
    // nothing.
    ASSERT_TRUE(std::filesystem::exists(wal));
    ASSERT_GT(std::filesystem::file_size(wal), 0u);
    downgrade_active_workstreams(*app_);
    // The log's content has been moved into the database file and the log cut to zero length,
    // though the file itself still exists.
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
    const std::string copy = pool->path() + ".copy";
    // Only the main file is copied, and under a new name, so SQLite finds no log beside it to read
    // the missing writes from.
    std::filesystem::copy_file(pool->path(), copy);
    auto alone = db::Connection::open(copy);
    ASSERT_TRUE(alone);
    auto rows = alone->select("SELECT count(*) AS n FROM workstreams WHERE status = 'paused'");
    ASSERT_TRUE(rows) << rows.error();
    // Three are the two just downgraded plus z, so both the seed and the pause are in the file.
    EXPECT_EQ(rows->at(0).at("n").get<int64_t>(), 3);
}

TEST_F(DowngradeTest, ExitReportedPausedRowsThatAnOpenTransactionRolledBack) {
    auto pool = load_migrated();
    ASSERT_TRUE(pool);
    seed(*pool);
    // The page began a transaction and wrote in it, then the program exits.
    ASSERT_TRUE(pool->execute("BEGIN"));
    ASSERT_TRUE(pool->execute("UPDATE workstreams SET name = 'unsaved' WHERE id = 'a1'"));
    // Had the pause joined the page's open transaction, it would have counted 2 rows and then
    // vanished with the rollback. That transaction has to end first.
    downgrade_active_workstreams(*app_);
    EXPECT_EQ(lines(), (std::vector<std::string>{"[vantorel] shutdown: downgraded 2 active workstreams to paused"}));

    // What a fresh start sees: the pause committed, the page's write gone.
    auto fresh = db::Connection::open(pool->path());
    // A separate connection sees committed data only. The name 'n' from the seed shows that
    // 'unsaved' was dropped.
    ASSERT_TRUE(fresh) << fresh.error();
    auto rows = fresh->select("SELECT id, name, status FROM workstreams ORDER BY id");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->dump(), R"([{"id":"a1","name":"n","status":"paused"},{"id":"a2","name":"n","status":"paused"},)"
                            R"({"id":"z","name":"n","status":"paused"}])");
}

TEST_F(DowngradeTest, EndlessQueryHeldExitForEver) {
    auto pool = load_migrated();
    ASSERT_TRUE(pool);
    seed(*pool);
    // The seed's statements have been counted already, so only a rise above this value shows that
    // the runaway has begun.
    const auto before = pool->started();
    // Run as a statement, not a select: a select may go to the reader when
    // the main connection is still busy with the seed, and then hold nothing.
    auto runaway = std::async(std::launch::async, [&] {
        // The recursion has no end condition, so the count never returns by itself and only an
        // interrupt stops it.
        return pool->execute("WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r");
    });
    // One deadline of 5 seconds covers both waits below.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pool->started() == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(pool->started(), before);
    // A write: a read would go to the reader beside the busy connection.
    auto queued = std::async(std::launch::async, [&] { return pool->execute("UPDATE workstreams SET name = name"); });
    while (pool->pending() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The running statement is not counted as pending; the one is the queued write.
    ASSERT_EQ(pool->pending(), 1u);

    const auto start = std::chrono::steady_clock::now();
    downgrade_active_workstreams(*app_);
    // Not left to the runaway; a give-up at the bound says so in the line.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(lines(), (std::vector<std::string>{"[vantorel] shutdown: downgraded 2 active workstreams to paused"}));
    auto r = runaway.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "interrupted");
    // The waiting write is refused and not run late, after the pause.
    auto q = queued.get();
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(), "the database is closed");
}

TEST_F(DowngradeTest, ExitStepReportsAFailedStatement) {
    // A database without the schema: the statement itself fails.
    ASSERT_TRUE(load({}));
    downgrade_active_workstreams(*app_);
    EXPECT_EQ(lines(), (std::vector<std::string>{"[vantorel] shutdown: DB update failed: no such table: workstreams"}));
}

TEST_F(DowngradeTest, ExitStepIsSkippedSilentlyWithoutPluginPoolOrFreeLock) {
    downgrade_active_workstreams(*app_);  // plugin not registered
    auto dbs = std::make_shared<plugins::sql::DbInstances>();
    ASSERT_TRUE(app_->state().manage(dbs));
    downgrade_active_workstreams(*app_);  // database not loaded
    // Loaded without migrations, so the table is missing. If the step did reach the database it
    // would log a failed statement, and the empty log therefore proves that it was skipped.
    ASSERT_TRUE(testing::run_to_end(app_->executor(), plugins::sql::load_database(*dbs, plugins::sql::kMainDatabase)));
    {
        auto writing = dbs->instances.try_lock();
        ASSERT_TRUE(writing);
        downgrade_active_workstreams(*app_);  // map busy: only tried
    }
    EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace vantorel::program
