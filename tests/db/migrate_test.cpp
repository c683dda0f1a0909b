/*
 * Runs the embedded migrations against sqlite files in temporary directories and checks the
 * schema, the rows and the records they leave behind. The data tests bring a database to an old
 * version with at_version, insert rows, migrate on and read the rows back. Golden files pin the
 * checksums and the final schema. Other tests tamper with the record table or swap in a broken
 * migration to show that migrate refuses or rolls back, and the last ones use a graph of linked
 * rows to test foreign keys and check lists.
 */
#include "db/migrate.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace vantorel::db {
namespace {

using util::Json;

// Binary mode keeps line ends as they are, which the byte comparisons need. A file that cannot be
// opened gives an empty string, so the comparison fails instead of the read.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::span<const Migration> first(size_t n) { return std::span<const Migration>(migrations().data(), n); }

// Comments dropped, white space collapsed, and each table's column and
// constraint list one item per line, so the golden file reads like the schema.
std::string normalise_sql(std::string sql) {
    // Comments go first, while the line ends that close them still exist. After the next step the
    // text is one line, and a comment would swallow all that follows it.
    sql = std::regex_replace(sql, std::regex("--[^\n]*"), "");
    sql = std::regex_replace(sql, std::regex("\\s+"), " ");
    sql = std::regex_replace(sql, std::regex("\\( "), "(");
    sql = std::regex_replace(sql, std::regex(" \\)"), ")");
    sql = std::regex_replace(sql, std::regex(" ,"), ",");
    return sql;
}

// Splits the text between the first opening and the last closing bracket at its top-level commas.
// For CREATE TABLE t (a TEXT CHECK(a IN ('x','y')), b INT) the comma between 'x' and 'y' lies at
// depth 2 and does not split, so the result is two lines, one for a with its whole check and one
// for b. What follows the last bracket is not shown.
std::string table_body_lines(const std::string& sql) {
    const auto open = sql.find('(');
    const auto close = sql.rfind(')');
    std::string out;
    int depth = 0;
    bool quoted = false;
    std::string item;
    for (size_t i = open + 1; i < close; ++i) {
        const char c = sql[i];
        // A doubled quote inside a literal flips the flag twice and so leaves it as it was.
        if (c == '\'') quoted = !quoted;
        if (!quoted && c == '(') ++depth;
        if (!quoted && c == ')') --depth;
        if (c == ',' && depth == 0 && !quoted) {
            out += "  " + item + "\n";
            item.clear();
            continue;
        }
        if (c == ' ' && item.empty()) continue;
        item += c;
    }
    out += "  " + item + "\n";
    return out;
}

std::string schema_dump(Connection& conn) {
    // Sorting by type descending puts tables before indexes, and the name order makes the dump
    // independent of the order of creation. Indexes that sqlite makes by itself have no sql text
    // and are left out. The table of migration records is part of the dump.
    auto rows = conn.select(
        "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
        "ORDER BY type DESC, name");
    EXPECT_TRUE(rows) << rows.error();
    std::string out;
    for (const auto& r : *rows) {
        const std::string sql = normalise_sql(r.at("sql").get<std::string>());
        if (r.at("type") == "table") {
            out += "table " + r.at("name").get<std::string>() + "\n" + table_body_lines(sql);
        } else {
            out += r.at("type").get<std::string>() + " " + r.at("name").get<std::string>() + ": " + sql + "\n";
        }
    }
    return out;
}

std::vector<std::string> columns(Connection& conn, const std::string& table) {
    auto rows = conn.select("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table});
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.at("name"));
    return out;
}

int64_t count(Connection& conn, const std::string& table) {
    // Table names come from this file only; sqlite cannot bind identifiers.
    return conn.select("SELECT count(*) AS n FROM " + table)->at(0).at("n").get<int64_t>();
}

int64_t version(Connection& conn) {
    auto v = schema_version(conn);
    EXPECT_TRUE(v) << v.error();
    return v ? *v : -1;
}

// Gives each test an empty database file in a directory of its own. dir_ is declared before conn_,
// so the connection is destroyed first, while its directory is still there.
class MigrateTest : public ::testing::Test {
protected:
    void SetUp() override { conn_ = open(); }
    Connection open() {
        auto c = Connection::open((dir_ / "vantorel.db").string());
        EXPECT_TRUE(c) << c.error();
        return std::move(*c);
    }
    // migrate skips versions already recorded, so at_version(2) followed by at_version(3) runs
    // migration 3 alone, on the rows inserted in between.
    void at_version(size_t n) { ASSERT_TRUE(migrate(conn_, first(n))) << "to " << n; }
    void exec(const std::string& sql) { ASSERT_TRUE(conn_.exec_script(sql)) << conn_.error_message() << "\n" << sql; }

    testing::TempDir dir_;
    Connection conn_;
};

TEST(MigrationList, HoldsTheTwentyTwoVersionsInOrderAllUp) {
    const auto& list = migrations();
    ASSERT_EQ(list.size(), 22u);
    for (size_t i = 0; i < list.size(); ++i) {
        // Versions run from 1 without a gap, so index i holds version i + 1. first(n) and the
        // later use of list[4] as migration 5 rely on this.
        EXPECT_EQ(list[i].version, static_cast<int64_t>(i + 1));
        EXPECT_EQ(list[i].kind, MigrationKind::Up);
        EXPECT_FALSE(list[i].sql.empty());
    }
    EXPECT_EQ(list[0].description, "initial schema");
    EXPECT_EQ(list[2].description, "openai oauth, remove cursor");
    EXPECT_EQ(list[12].description, "terminal_workstreams");
    EXPECT_EQ(list[20].description, "heartbeat column for crash detection");
    EXPECT_EQ(list[21].description, "identity of the captured tool session");
}

// A shipped migration must never change: the checksum recorded in users'
// databases would stop matching and their next load would be refused.
TEST(MigrationList, ChecksumsMatchTheGoldenFile) {
    std::string actual;
    // Each line holds version, checksum and description, so reordering the list or renaming an
    // entry also breaks the match.
    for (const auto& m : migrations()) actual += fmt::format("{} {} {}\n", m.version, checksum(m.sql), m.description);
    EXPECT_EQ(actual, read_file(VANTOREL_SOURCE_DIR "/tests/db/golden_migration_checksums.txt"));
}

TEST(MigrationList, EmbeddedTextIsTheFileByteForByte) {
    for (const auto& m : migrations()) {
        SCOPED_TRACE(m.version);
        std::string found;
        for (const auto& entry : std::filesystem::directory_iterator(VANTOREL_SOURCE_DIR "/src/migrations")) {
            // Version 3 looks for a name that starts with 0003_. Without such a file found stays
            // empty and the comparison fails, since no migration text is empty.
            if (entry.path().filename().string().starts_with(fmt::format("{:04}_", m.version)))
                found = read_file(entry.path().string());
        }
        EXPECT_EQ(m.sql, found);
    }
}

TEST(Checksum, IsHexSha256OfTheExactText) {
    EXPECT_EQ(checksum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(checksum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(checksum("abc"), checksum("abc "));
}

TEST_F(MigrateTest, FreshDatabaseReachesVersion22WithExactlyTheSchema) {
    ASSERT_TRUE(migrate(conn_, migrations()));
    EXPECT_EQ(version(conn_), 22);
    const std::string dump = schema_dump(conn_);
    EXPECT_EQ(dump, read_file(VANTOREL_SOURCE_DIR "/tests/db/golden_schema.txt")) << dump;

    auto tables = conn_.select(
        "SELECT count(*) AS n FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name <> ?",
        {kMigrationsTable});
    EXPECT_EQ(tables->at(0).at("n"), 25);
    auto indexes = conn_.select("SELECT count(*) AS n FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
    EXPECT_EQ(indexes->at(0).at("n"), 15);
    // Foreign keys must be enforced when migrate returns, or the cascades tested below would
    // silently do nothing.
    EXPECT_EQ(conn_.select("PRAGMA foreign_keys")->at(0).at("foreign_keys"), 1);
}

TEST_F(MigrateTest, TablesChangedAfterCreationEndWithTheirFinalColumnOrder) {
    ASSERT_TRUE(migrate(conn_, migrations()));
    // sqlite appends an added column at the end, and effort_level and sort_order do stand after
    // updated_at in projects. A migration that rebuilds one of these tables has to carry this
    // order over.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"provider_credentials",
         {"id", "identity_id", "provider", "auth_type", "vault_ref", "refresh_vault_ref", "org_id", "display_name",
          "available_models", "aws_profile_name", "aws_region", "token_expires_at", "config_dir", "remediation_cmd",
          "created_at", "updated_at"}},
        {"projects",
         {"id", "name", "path", "default_identity_id", "default_agent_cli", "credential_map", "model_map",
          "dev_command", "dev_port", "dev_detected_from", "created_at", "updated_at", "effort_level", "sort_order"}},
        {"workstreams",
         {"id", "project_id", "name", "description", "status", "worktree_path", "branch_name", "identity_id",
          "model_override", "agent_cli", "created_at", "updated_at", "mode", "cli_session_id", "pty_session_id",
          "merge_commit_hash", "last_checkpoint_at", "isolation_mode", "last_heartbeat_at", "cli_session_identity"}},
        {"scratch_sessions",
         {"id", "title", "prompt", "agent_cli", "model", "identity_id", "status", "started_at", "ended_at",
          "project_id", "cwd"}},
        {"project_groups", {"id", "name", "description", "color", "created_at", "updated_at", "sort_order"}},
    };
    for (const auto& [table, cols] : expected) EXPECT_EQ(columns(conn_, table), cols) << table;
}

TEST_F(MigrateTest, SecondRunAppliesNothingAndKeepsTheRecords) {
    ASSERT_TRUE(migrate(conn_, migrations()));
    auto before = conn_.select("SELECT version, installed_on, checksum, execution_time FROM _vantorel_migrations");
    ASSERT_TRUE(migrate(conn_, migrations()));
    EXPECT_EQ(*conn_.select("SELECT version, installed_on, checksum, execution_time FROM _vantorel_migrations"),
              *before);
    for (const auto& row : *before) EXPECT_GE(row.at("execution_time").get<int64_t>(), 0);
}

TEST_F(MigrateTest, EditorMessageWithoutTimeGetsWholeSecondsInMilliseconds) {
    ASSERT_TRUE(migrate(conn_, migrations()));
    exec("INSERT INTO editor_messages (project_id) VALUES ('p')");
    auto row = conn_.select("SELECT created_at, type, content FROM editor_messages")->at(0);
    EXPECT_EQ(row.at("created_at").get<int64_t>() % 1000, 0);
    // The bound tells milliseconds from seconds: a present time in seconds is near 1.7e9, far
    // below 1.6e12.
    EXPECT_GT(row.at("created_at").get<int64_t>(), 1'600'000'000'000);
    EXPECT_EQ(row.at("type"), "text");
    EXPECT_EQ(row.at("content"), "");
}

// --- upgrades with rows in every table ---

// Valid at versions 1 and 8 alike.
constexpr const char* kSeedCommon = R"(
INSERT INTO identities (id, name, created_at, updated_at) VALUES ('i1', 'Me', 1, 1);
INSERT INTO provider_credentials (id, identity_id, provider, auth_type, vault_ref, display_name, created_at, updated_at)
    VALUES ('c-anthropic', 'i1', 'anthropic', 'api_key', 'v1', 'Anthropic', 1, 1),
           ('c-openai', 'i1', 'openai', 'oauth', 'v2', 'OpenAI', 1, 1);
INSERT INTO projects (id, name, path, default_identity_id, created_at, updated_at) VALUES ('p1', 'P', '/p', 'i1', 1, 1);
INSERT INTO workstreams (id, project_id, name, identity_id, status, agent_cli, created_at, updated_at)
    VALUES ('w1', 'p1', 'W1', 'i1', 'active', 'claude', 1, 1), ('w2', 'p1', 'W2', NULL, 'paused', 'codex', 1, 1);
INSERT INTO sessions (id, workstream_id, prompt, agent_cli, model, started_at) VALUES ('s1', 'w1', 'go', 'claude', 'm', 1);
INSERT INTO session_events (id, session_id, type, content, timestamp) VALUES ('e1', 's1', 'output', 'x', 1);
INSERT INTO processes (id, project_id, name, command, created_at, updated_at) VALUES ('pr1', 'p1', 'dev', 'npm run dev', 1, 1);
INSERT INTO skills (id, name, slug, content, scope, project_id, created_at, updated_at)
    VALUES ('sk1', 'S', 's', 'c', 'project', 'p1', 1, 1);
INSERT INTO mcp_servers (id, name, command, scope, project_id, created_at, updated_at) VALUES ('m1', 'M', 'cmd', 'project', 'p1', 1, 1);
INSERT INTO scratch_sessions (id, title, prompt, agent_cli, model, identity_id, started_at) VALUES ('sc1', 'T', 'p', 'claude', 'm', 'i1', 1);
INSERT INTO project_groups (id, name, created_at, updated_at) VALUES ('g1', 'G', 1, 1);
INSERT INTO project_group_members (group_id, project_id) VALUES ('g1', 'p1');
INSERT INTO context_manifests (id, project_id, content, created_at, updated_at) VALUES ('cm1', 'p1', 'ctx', 1, 1);
INSERT INTO token_usage (id, session_id, model, recorded_at) VALUES ('t1', 's1', 'm', 1);
INSERT INTO token_budgets (id, scope, scope_id, created_at) VALUES ('b1', 'workstream', 'w1', 1);
)";

// Rows with the cursor names that the upgrade takes away. The credential is deleted, while
// workstream w3 stays and gets another agent. Session s3 belongs to w3, so it also shows that w3
// is changed in place of being removed.
constexpr const char* kSeedV1Only = R"(
INSERT INTO provider_credentials (id, identity_id, provider, auth_type, vault_ref, display_name, created_at, updated_at)
    VALUES ('c-cursor', 'i1', 'cursor', 'oauth', 'v3', 'Cursor', 1, 1);
INSERT INTO workstreams (id, project_id, name, agent_cli, created_at, updated_at) VALUES ('w3', 'p1', 'W3', 'cursor-agent', 1, 1);
INSERT INTO sessions (id, workstream_id, prompt, agent_cli, model, started_at) VALUES ('s3', 'w3', 'go', 'cursor-agent', 'm', 1);
)";

// workstream_messages is not among the tables seeded at version 1, so it brings the number of
// tables with rows from 15 to 16. The credential named Cursor Pro is stored as anthropic on
// purpose: migration 9 changes its provider.
constexpr const char* kSeedV8Only = R"(
INSERT INTO provider_credentials (id, identity_id, provider, auth_type, vault_ref, display_name, created_at, updated_at)
    VALUES ('c-cursor-pro', 'i1', 'anthropic', 'api_key', 'v4', 'Cursor Pro', 1, 1);
INSERT INTO workstream_messages (workstream_id, type, created_at) VALUES ('w1', 'user', 1), ('w2', 'assistant', 2);
UPDATE projects SET dev_command = 'npm run dev', dev_port = 5173, credential_map = '{"a":1}';
)";

// First-column values per table: primary keys, or group ids for memberships.
std::map<std::string, std::vector<Json>> every_row(Connection& conn) {
    // A table without rows gets no entry, so the size of the map is the number of tables that hold
    // rows.
    std::map<std::string, std::vector<Json>> out;
    auto tables = conn.select(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name <> ?",
        {kMigrationsTable});
    for (const auto& t : *tables) {
        const std::string name = t.at("name");
        // The names come from sqlite_master itself. Ordering by the first column makes lists taken
        // before and after an upgrade comparable, even if a rebuild stored the rows in another
        // order.
        auto rows = conn.select("SELECT * FROM " + name + " ORDER BY 1");
        // Rows keep the column order of the query, so the first member is the first column.
        for (const auto& r : *rows) out[name].push_back(r.begin().value());
    }
    return out;
}

// Deleting a project takes everything of it along; with references left
// pointing at a dropped table this would fail or delete nothing.
void expect_project_delete_cascades(Connection& conn) {
    // A scratch session that refers to a project blocks its deletion, so these go first.
    ASSERT_TRUE(conn.execute("DELETE FROM scratch_sessions"));
    ASSERT_TRUE(conn.execute("DELETE FROM projects WHERE id = 'p1'"));
    for (const char* t : {"workstreams", "sessions", "session_events", "token_usage", "processes", "skills",
                          "mcp_servers", "context_manifests", "project_group_members"})
        EXPECT_EQ(count(conn, t), 0) << t;
    EXPECT_EQ(count(conn, "workstream_messages"), 0);
    EXPECT_EQ(count(conn, "project_groups"), 1);
    EXPECT_EQ(count(conn, "identities"), 1);
}

TEST_F(MigrateTest, UpgradeFromVersion1KeepsEveryRowButTheCursorCredential) {
    at_version(1);
    exec(kSeedCommon);
    exec(kSeedV1Only);
    auto before = every_row(conn_);
    // A seed that left a table empty would make the comparison below prove nothing for it; 15 is
    // the number of tables the two seeds fill.
    ASSERT_EQ(before.size(), 15u);

    auto r = migrate(conn_, migrations());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(version(conn_), 22);

    auto after = every_row(conn_);
    auto& creds = before["provider_credentials"];
    // The one expected loss is taken out of the old list, so the loop can demand equality for all
    // tables.
    creds.erase(std::find(creds.begin(), creds.end(), Json("c-cursor")));
    // A table missing after the upgrade yields a new empty list here, which differs from the old
    // one because before holds no empty lists.
    for (const auto& [table, ids] : before) EXPECT_EQ(after[table], ids) << table;
    EXPECT_EQ(conn_.select("SELECT agent_cli FROM workstreams WHERE id = 'w3'")->at(0).at("agent_cli"), "claude");
    // The seed gave no targets, so the column default with claude, codex and cursor-agent was
    // stored, and the upgrade removed the last.
    EXPECT_EQ(conn_.select("SELECT agent_targets FROM skills")->at(0).at("agent_targets"), R"(["claude","codex"])");
    // sqlite returns one row per dangling reference, so an empty result means that none is left.
    EXPECT_TRUE(conn_.select("PRAGMA foreign_key_check")->empty());
    expect_project_delete_cascades(conn_);
}

TEST_F(MigrateTest, UpgradeFromVersion8KeepsEveryRow) {
    at_version(8);
    exec(kSeedCommon);
    exec(kSeedV8Only);
    auto before = every_row(conn_);
    ASSERT_EQ(before.size(), 16u);

    auto r = migrate(conn_, migrations());
    ASSERT_TRUE(r) << r.error();
    auto after = every_row(conn_);
    for (const auto& [table, ids] : before) EXPECT_EQ(after[table], ids) << table;
    auto project = conn_.select("SELECT dev_command, dev_port, credential_map FROM projects")->at(0);
    // credential_map is a text column: its JSON comes back as a string with escaped quotes, not as
    // a nested object.
    EXPECT_EQ(project.dump(), R"({"dev_command":"npm run dev","dev_port":5173,"credential_map":"{\"a\":1}"})");
    EXPECT_EQ(conn_.select("SELECT provider FROM provider_credentials WHERE id = 'c-cursor-pro'")->at(0).at("provider"),
              "cursor");
    expect_project_delete_cascades(conn_);
}

// --- data cases of single migrations ---

TEST_F(MigrateTest, Migration3RemovesCursorAgentFromTargetsAndWorkstreams) {
    at_version(2);
    struct Case {
        const char* stored;
        const char* expected;
    };
    // A list that loses the element comes back in compact form, with the other names in their old
    // order: claude, cursor-agent, codex becomes claude, codex.
    const Case cases[] = {
        {R"(["cursor-agent"])", "[]"},
        {R"(["cursor-agent","claude"])", R"(["claude"])"},
        {R"(["claude","cursor-agent","codex"])", R"(["claude","codex"])"},
        // Not compact: plain text replacement would leave a dangling comma.
        {R"([ "claude" , "cursor-agent" ])", R"(["claude"])"},
        {R"(["claude", "cursor-agent", "codex"])", R"(["claude","codex"])"},
        // Only the exact element goes; other names and non-arrays stay.
        {R"(["Cursor-Agent","cursor-agent-x"])", R"(["Cursor-Agent","cursor-agent-x"])"},
        {R"(["claude","codex"])", R"(["claude","codex"])"},
        {"cursor-agent, not json", "cursor-agent, not json"},
    };
    exec("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p1', 'P', '/p', 1, 1)");
    int i = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(conn_.execute("INSERT INTO skills (id, name, slug, content, agent_targets, created_at, updated_at) "
                                  "VALUES (?, 'n', ?, 'c', ?, 1, 1)",
                                  {fmt::format("sk{}", i), fmt::format("s{}", i), c.stored}));
        ++i;
    }
    // A null list is a case of its own: it has to stay null and not become an empty array.
    exec("INSERT INTO skills (id, name, slug, content, agent_targets, created_at, updated_at) "
         "VALUES ('null', 'n', 'sn', 'c', NULL, 1, 1)");
    exec("INSERT INTO workstreams (id, project_id, name, agent_cli, created_at, updated_at) VALUES "
         "('w-cursor', 'p1', 'a', 'cursor-agent', 1, 1), ('w-codex', 'p1', 'b', 'codex', 1, 1), "
         "('w-null', 'p1', 'c', NULL, 1, 1)");

    // Versions 1 and 2 are recorded already, so what changes from here on is the work of migration
    // 3.
    at_version(3);
    i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        auto row = conn_.select("SELECT agent_targets FROM skills WHERE id = ?", {fmt::format("sk{}", i++)});
        EXPECT_EQ(row->at(0).at("agent_targets"), c.expected);
    }
    EXPECT_TRUE(conn_.select("SELECT agent_targets FROM skills WHERE id = 'null'")->at(0).at("agent_targets").is_null());
    auto ws = conn_.select("SELECT id, agent_cli FROM workstreams ORDER BY id");
    EXPECT_EQ(ws->dump(), R"([{"id":"w-codex","agent_cli":"codex"},{"id":"w-cursor","agent_cli":"claude"},)"
                          R"({"id":"w-null","agent_cli":null}])");
    // The column default keeps naming cursor-agent.
    exec("INSERT INTO skills (id, name, slug, content, created_at, updated_at) VALUES ('d', 'n', 'sd', 'c', 1, 1)");
    EXPECT_EQ(conn_.select("SELECT agent_targets FROM skills WHERE id = 'd'")->at(0).at("agent_targets"),
              R"(["claude","codex","cursor-agent"])");
}

TEST_F(MigrateTest, Migration9GivesCursorToAnthropicCredentialsNamedCursor) {
    at_version(8);
    exec("INSERT INTO identities (id, name, created_at, updated_at) VALUES ('i1', 'Me', 1, 1)");
    struct Case {
        const char* provider;
        const char* display_name;
        const char* expected;
    };
    // The name must begin with cursor in any letter case. My Cursor has the word in the wrong
    // place, and Cursor key has it in the right place but belongs to openai, so both keep their
    // provider.
    const Case cases[] = {
        {"anthropic", "Cursor Pro", "cursor"},  {"anthropic", "cursor team", "cursor"},
        {"anthropic", "CURSOR", "cursor"},      {"anthropic", "My Cursor", "anthropic"},
        {"anthropic", "Claude", "anthropic"},   {"openai", "Cursor key", "openai"},
    };
    int i = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(conn_.execute("INSERT INTO provider_credentials (id, identity_id, provider, auth_type, display_name, "
                                  "created_at, updated_at) VALUES (?, 'i1', ?, 'api_key', ?, 1, 1)",
                                  {fmt::format("c{}", i++), c.provider, c.display_name}));
    }
    at_version(9);
    i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display_name);
        auto row = conn_.select("SELECT provider FROM provider_credentials WHERE id = ?", {fmt::format("c{}", i++)});
        EXPECT_EQ(row->at(0).at("provider"), c.expected);
    }
}

// --- refusing databases the list does not describe ---

TEST_F(MigrateTest, RecordedRowsThatDoNotMatchFailNamingTheVersionAndApplyNothing) {
    struct Case {
        const char* name;
        const char* tamper;
        const char* message;
    };
    // Each statement damages the records in one way. The first replaces the leading two digits of
    // a checksum and keeps its length, the second adds a version past the end of the list, and the
    // third clears the success flag.
    const Case cases[] = {
        {"changed text", "UPDATE _vantorel_migrations SET checksum = 'ab' || substr(checksum, 3) WHERE version = 2",
         "migration 2 was changed after it was applied: checksum mismatch"},
        {"unknown version",
         "INSERT INTO _vantorel_migrations VALUES (99, 'from a later release', 1, 1, 'x', 1)",
         "migration 99 is recorded in the database but unknown to this release"},
        {"failed row", "UPDATE _vantorel_migrations SET success = 0 WHERE version = 3",
         "migration 3 is recorded as failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh database per case, since the damage of one would be reported again in the next.
        testing::TempDir dir;
        auto conn = Connection::open((dir / "vantorel.db").string());
        // Stopping at 4 leaves migrations 5 to 22 pending, so there is work that a wrong run could
        // start.
        ASSERT_TRUE(migrate(*conn, first(4)));
        ASSERT_TRUE(conn->exec_script(c.tamper));
        // Taken after the tampering: the refused run must neither repair these records nor add to
        // them.
        auto records = conn->select("SELECT * FROM _vantorel_migrations ORDER BY version");

        auto r = migrate(*conn, migrations());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
        EXPECT_EQ(*conn->select("SELECT * FROM _vantorel_migrations ORDER BY version"), *records);
        const auto cols = columns(*conn, "provider_credentials");
        // Migration 5 adds this column, so its absence shows that the pending migrations did not
        // begin.
        EXPECT_EQ(std::count(cols.begin(), cols.end(), "remediation_cmd"), 0);
    }
}

TEST_F(MigrateTest, FailingMigrationRollsBackStopsAndIsRetriedLater) {
    struct Case {
        const char* name;
        const char* sql;
        const char* cause;
    };
    // Both texts begin with a valid ALTER TABLE, which gives the rollback something to undo. In
    // the second one the insert itself goes through although project nowhere does not exist, and
    // the foreign key check made afterwards reports it.
    const Case cases[] = {
        {"statement error", "ALTER TABLE provider_credentials ADD COLUMN remediation_cmd TEXT;\n"
                            "INSERT INTO no_such_table VALUES (1);",
         "no such table: no_such_table"},
        {"dangling reference",
         "ALTER TABLE provider_credentials ADD COLUMN remediation_cmd TEXT;\n"
         "INSERT INTO workstreams (id, project_id, name, created_at, updated_at) VALUES ('w', 'nowhere', 'n', 1, 1);",
         "foreign key check failed: 1 rows refer to missing rows, the first is row 1 of workstreams referring to "
         "projects"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto conn = Connection::open((dir / "vantorel.db").string());
        // Versions 1 to 4 succeed, version 5 gets the broken text, and version 6 is there to show
        // that the run stops and does not skip ahead.
        std::vector<Migration> list(migrations().begin(), migrations().begin() + 6);
        list[4].sql = c.sql;

        auto r = migrate(*conn, list);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format("migration 5 (add remediation_cmd for credential validation) failed: {}", c.cause));
        // The four earlier migrations stay applied, so a failure undoes its own migration and not
        // the whole run.
        EXPECT_EQ(version(*conn), 4);
        EXPECT_EQ(conn->select("SELECT count(*) AS n FROM _vantorel_migrations")->at(0).at("n"), 4);
        const auto cols = columns(*conn, "provider_credentials");
        EXPECT_EQ(std::count(cols.begin(), cols.end(), "remediation_cmd"), 0);
        EXPECT_EQ(count(*conn, "workstreams"), 0);
        // The connection must be usable afterwards: no transaction left open and foreign keys
        // enforced.
        EXPECT_FALSE(conn->in_transaction());
        EXPECT_EQ(conn->select("PRAGMA foreign_keys")->at(0).at("foreign_keys"), 1);

        // With the real text the same connection goes on from version 4. This works because the
        // failure left neither a failed record, which would be refused, nor the column, which
        // could not be added twice.
        auto again = migrate(*conn, migrations());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(version(*conn), 22);
    }
}

// --- foreign keys of the final schema ---

constexpr const char* kGraph = R"(
INSERT INTO identities (id, name, created_at, updated_at) VALUES ('i1', 'Me', 1, 1), ('i2', 'Other', 1, 1);
INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p1', 'P', '/p', 1, 1);
INSERT INTO workstreams (id, project_id, name, created_at, updated_at) VALUES ('w1', 'p1', 'W', 1, 1);
INSERT INTO sessions (id, workstream_id, prompt, agent_cli, model, started_at) VALUES ('s1', 'w1', 'go', 'claude', 'm', 1);
INSERT INTO session_events (id, session_id, type, content, timestamp) VALUES ('e1', 's1', 'status', 'x', 1);
INSERT INTO token_usage (id, session_id, model, recorded_at) VALUES ('t1', 's1', 'm', 1);
INSERT INTO workstream_messages (workstream_id, type, created_at) VALUES ('w1', 'user', 1);
INSERT INTO terminal_transcripts (workstream_id, captured_at) VALUES ('w1', 1);
INSERT INTO merge_sessions (id, project_id, started_at) VALUES ('ms1', 'p1', 1);
INSERT INTO merge_session_entries (id, session_id, workstream_id, queue_position) VALUES ('me1', 'ms1', 'w1', 0);
INSERT INTO processes (id, project_id, name, command, created_at, updated_at) VALUES ('pr1', 'p1', 'dev', 'x', 1, 1);
INSERT INTO skills (id, name, slug, content, scope, project_id, created_at, updated_at) VALUES ('sk1', 'S', 's', 'c', 'project', 'p1', 1, 1);
INSERT INTO mcp_servers (id, name, command, scope, project_id, created_at, updated_at) VALUES ('m1', 'M', 'c', 'project', 'p1', 1, 1);
INSERT INTO context_manifests (id, project_id, content, created_at, updated_at) VALUES ('cm1', 'p1', 'ctx', 1, 1);
INSERT INTO project_groups (id, name, created_at, updated_at) VALUES ('g1', 'G', 1, 1);
INSERT INTO project_group_members (group_id, project_id) VALUES ('g1', 'p1');
INSERT INTO scratch_sessions (id, title, prompt, agent_cli, model, started_at, project_id) VALUES ('sc1', 'T', 'p', 'claude', 'm', 1, 'p1');
INSERT INTO scratch_messages (session_id, content, created_at) VALUES ('sc1', 'hi', 1);
)";

TEST_F(MigrateTest, DeletingAProjectCascadesAndScratchSessionsRestrictIt) {
    ASSERT_TRUE(migrate(conn_, migrations()));
    exec(kGraph);
    // Session sc1 refers to p1 and holds the deletion back. The statement fails as a whole, so the
    // workstream that would have gone by cascade is still there.
    auto refused = conn_.execute("DELETE FROM projects WHERE id = 'p1'");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(count(conn_, "workstreams"), 1);

    ASSERT_TRUE(conn_.execute("DELETE FROM scratch_sessions"));
    EXPECT_EQ(count(conn_, "scratch_messages"), 0);
    ASSERT_TRUE(conn_.execute("DELETE FROM projects WHERE id = 'p1'"));
    // Some tables hang on the project directly, others through a workstream, session or merge
    // session, so this also covers cascades of more than one step.
    for (const char* t : {"workstreams", "sessions", "session_events", "token_usage", "workstream_messages",
                          "terminal_transcripts", "merge_sessions", "merge_session_entries", "processes", "skills",
                          "mcp_servers", "context_manifests", "project_group_members"})
        EXPECT_EQ(count(conn_, t), 0) << t;
    EXPECT_EQ(count(conn_, "project_groups"), 1);
}

TEST_F(MigrateTest, DeletingAnIdentityIsRefusedWhileAnythingRefersToIt) {
    ASSERT_TRUE(migrate(conn_, migrations()));
    exec(kGraph);
    // Nothing in kGraph refers to i2, so each statement sets up a single kind of reference and the
    // refusal can be put down to it.
    const char* referrers[] = {
        "UPDATE projects SET default_identity_id = 'i2'",
        "UPDATE workstreams SET identity_id = 'i2'",
        "UPDATE scratch_sessions SET identity_id = 'i2'",
    };
    for (const char* link : referrers) {
        SCOPED_TRACE(link);
        exec(link);
        auto r = conn_.execute("DELETE FROM identities WHERE id = 'i2'");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "FOREIGN KEY constraint failed");
        exec("UPDATE projects SET default_identity_id = NULL; UPDATE workstreams SET identity_id = NULL; "
             "UPDATE scratch_sessions SET identity_id = NULL");
    }
    // Credentials go with their identity.
    exec("INSERT INTO provider_credentials (id, identity_id, provider, auth_type, display_name, created_at, updated_at) "
         "VALUES ('c1', 'i2', 'opencode', 'detected', 'x', 1, 1)");
    // The three links are gone and the credential alone refers to i2, which does not hold the
    // deletion back but is deleted with it.
    ASSERT_TRUE(conn_.execute("DELETE FROM identities WHERE id = 'i2'"));
    EXPECT_EQ(count(conn_, "provider_credentials"), 0);
}

TEST_F(MigrateTest, CheckListsOfTheFinalSchemaRefuseValuesOutsideThem) {
    ASSERT_TRUE(migrate(conn_, migrations()));
    // The rows are needed: an UPDATE on an empty table checks nothing and would succeed with any
    // value.
    exec(kGraph);
    struct Case {
        const char* sql;
        bool ok;
    };
    // The name cursor is taken for default_agent_cli, while cursor-agent is refused for agent_cli.
    // bedrock with codex_oauth is accepted, so that auth type is not tied to one provider by name.
    // A refused statement leaves its row as it was and does not disturb the next case.
    const Case cases[] = {
        {"UPDATE workstreams SET status = 'archived'", true},
        {"UPDATE workstreams SET status = 'gone'", false},
        {"UPDATE workstreams SET agent_cli = 'opencode'", true},
        {"UPDATE workstreams SET agent_cli = 'cursor-agent'", false},
        {"UPDATE projects SET effort_level = 'high'", true},
        {"UPDATE projects SET effort_level = 'max'", false},
        {"UPDATE projects SET default_agent_cli = 'cursor'", true},
        {"UPDATE session_events SET type = 'thinking'", true},
        {"UPDATE session_events SET type = 'noise'", false},
        {"UPDATE merge_session_entries SET status = 'conflict'", true},
        {"UPDATE merge_session_entries SET status = 'merged'", false},
        {"UPDATE merge_sessions SET strategy = 'rebase'", false},
        {"INSERT INTO provider_credentials (id, identity_id, provider, auth_type, display_name, created_at, updated_at) "
         "VALUES ('cx', 'i1', 'bedrock', 'codex_oauth', 'x', 1, 1)",
         true},
        {"INSERT INTO provider_credentials (id, identity_id, provider, auth_type, display_name, created_at, updated_at) "
         "VALUES ('cy', 'i1', 'mistral', 'api_key', 'x', 1, 1)",
         false},
    };
    for (const auto& c : cases) {
        auto r = conn_.execute(c.sql);
        EXPECT_EQ(static_cast<bool>(r), c.ok) << c.sql << (r ? "" : ": " + r.error());
    }
}

}  // namespace
}  // namespace vantorel::db
