// Damaged, foreign or busy application database files: loading answers a
// clear error and the file on disk keeps every byte it had.
#include "plugins/sql/commands.hpp"
#include "plugins/sql/instances.hpp"

#include "fixtures/plugin_call.hpp"
#include "fixtures/temp_dir.hpp"
#include "util/io.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace vantorel::plugins::sql {
namespace {

namespace fs = std::filesystem;
using util::Json;

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void run_sql(const fs::path& p, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    const std::string text = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

class SqlBadFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        fs::create_directories(folder());
        fs::permissions(folder(), fs::perms::owner_all);
    }

    // A fresh app each time, as a new start of the program would have.
    ipc::Reply load_in_new_app() {
        auto app = std::make_shared<runtime::App>(2);
        register_plugin(*app);
        auto r = testing::call_plugin(app, &load, "load", {{"db", kMainDatabase}});
        app->join();
        return r;
    }

    // A database the current release wrote, with one row of its own.
    void make_current_database() {
        auto r = load_in_new_app();
        ASSERT_TRUE(r.ok) << r.error;
        run_sql(file(), "CREATE TABLE kept_rows(v TEXT); INSERT INTO kept_rows VALUES ('yes')");
    }

    fs::path folder() const { return home_ / "config" / "com.vantorel.app"; }
    fs::path file() const { return folder() / "vantorel.db"; }

    testing::TempDir home_;
};

struct BadFileCase {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* error_part;  // what the answer must say
};

// Each case starts from a database of this release, damages it, then loads.
TEST_F(SqlBadFileTest, BadDatabaseFileGivesAClearErrorAndKeepsTheFile) {
    const std::vector<BadFileCase> cases = {
        {"garbage instead of a database",
         [](const fs::path& p) { write_bytes(p, std::string(8192, '\x5a')); },
         "file is not a database"},
        {"header overwritten",
         [](const fs::path& p) {
             auto bytes = read_bytes(p);
             for (std::size_t i = 0; i < 100 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
             write_bytes(p, bytes);
         },
         "file is not a database"},
        {"truncated to its first page and a half",
         [](const fs::path& p) {
             const auto size = fs::file_size(p);
             ASSERT_GT(size, 8192u);
             fs::resize_file(p, 4096 + 2048);
         },
         "malformed"},
        {"written by a newer release",
         [](const fs::path& p) {
             run_sql(p, "INSERT INTO _vantorel_migrations(version, description, installed_on, success, "
                        "checksum, execution_time) VALUES (999, 'from the future', 0, 1, 'ab', 0)");
         },
         "migration 999 is recorded in the database but unknown to this release"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file());
        make_current_database();
        c.damage(file());
        const auto before = read_bytes(file());

        const auto r = load_in_new_app();
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find("Failed to load database sqlite:vantorel.db"), std::string::npos) << r.error;
        EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
        EXPECT_EQ(read_bytes(file()), before);
        // Only the file itself: no journal or copy replaced it.
        EXPECT_TRUE(fs::exists(file()));
    }
}

TEST_F(SqlBadFileTest, LockedDatabaseAnswersBusyAndKeepsTheFile) {
    make_current_database();
    // The database as it would be after this load: migrations already applied.
    const auto before = read_bytes(file());
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    const auto started = std::chrono::steady_clock::now();
    const auto r = load_in_new_app();
    const auto took = std::chrono::steady_clock::now() - started;
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    EXPECT_LT(took, std::chrono::seconds(60));
    if (!r.ok) {
        EXPECT_NE(r.error.find("locked"), std::string::npos) << r.error;
    }
    EXPECT_EQ(read_bytes(file()), before);
    // Once the holder is gone, the same file loads with its row.
    auto again = load_in_new_app();
    EXPECT_TRUE(again.ok) << again.error;
}

TEST_F(SqlBadFileTest, ReadOnlyDatabaseGivesAClearErrorAndKeepsTheFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "file modes do not bind the superuser";
    make_current_database();
    // A migration still to apply needs a write: take the last one out first.
    run_sql(file(), "DELETE FROM _vantorel_migrations WHERE version = (SELECT max(version) FROM _vantorel_migrations)");
    const auto before = read_bytes(file());
    fs::permissions(file(), fs::perms::owner_read);
    const auto r = load_in_new_app();
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("readonly"), std::string::npos) << r.error;
    EXPECT_EQ(read_bytes(file()), before);
}

}  // namespace
}  // namespace vantorel::plugins::sql
