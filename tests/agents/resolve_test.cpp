// Identity environments over the migrated application database.
#include "agents/resolve.hpp"
#include "db/migrate.hpp"
#include "fixtures/ipc_client.hpp"
#include "fixtures/plugin_call.hpp"
#include "fixtures/temp_dir.hpp"
#include "plugins/sql/instances.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vantorel::agents::testing {
namespace {

using util::Json;
using vantorel::testing::run_to_end;

// Gives each test its own client and a temporary folder as XDG_CONFIG_HOME. home_ is declared
// before client_, so the client is destroyed first and the folder is still there while it closes.
// A test that wants the database calls load() itself; without it the command runs with none
// registered.
class IdentityEnv : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", home_.str().c_str(), 1); }
    // Registers one DbInstances with the application and loads the main database through that same
    // object, so the commands of client_ work on the pool returned here. Two identities are added:
    // resolve() asks for 'me', and 'other' exists to own a row that must not be used.
    std::shared_ptr<db::Pool> load() {
        plugins::sql::MigrationLists lists;
        lists[plugins::sql::kMainDatabase] = db::migrations();
        auto dbs = std::make_shared<plugins::sql::DbInstances>(std::move(lists));
        EXPECT_TRUE(client_.app().state().manage(dbs));
        auto pool = run_to_end(client_.app().executor(), plugins::sql::load_database(*dbs, plugins::sql::kMainDatabase));
        EXPECT_TRUE(pool) << pool.error();
        auto p = *pool;
        EXPECT_TRUE(p->execute("INSERT INTO identities (id, name, created_at, updated_at) VALUES ('me', 'Me', 1, 1)"));
        EXPECT_TRUE(p->execute("INSERT INTO identities (id, name, created_at, updated_at) VALUES ('other', 'O', 1, 1)"));
        return p;
    }
    // Every row gets created_at and updated_at 1, so time does not tell two credentials of one
    // provider apart. A profile, region or config left out is bound as a JSON null. ASSERT_TRUE
    // returns from this helper only; the calling test goes on after a failure.
    void credential(db::Pool& p, const std::string& id, const std::string& identity, const std::string& provider,
                    const std::string& auth, const std::string& vault, Json profile = nullptr, Json region = nullptr,
                    Json config = nullptr) {
        auto r = p.execute(
            "INSERT INTO provider_credentials (id, identity_id, provider, auth_type, vault_ref, display_name, "
            "aws_profile_name, aws_region, config_dir, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'n', ?, ?, ?, 1, 1)",
            {Json(id), Json(identity), Json(provider), Json(auth), Json(vault), profile, region, config});
        ASSERT_TRUE(r) << r.error();
    }
    ipc::Reply resolve(const std::string& cli, Json credential = nullptr) {
        Json args{{"identityId", "me"}, {"agentCli", cli}};
        // A null credential leaves the key out altogether, so the command sees no choice rather
        // than a null one.
        if (!credential.is_null()) args["credentialId"] = credential;
        return client_.invoke("resolve_identity_env", args);
    }
    vantorel::testing::TempDir home_;
    vantorel::testing::IpcClient client_;
};

TEST_F(IdentityEnv, DatabaseNotLoaded) {
    auto r = resolve("claude");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Database not initialized");
}

TEST_F(IdentityEnv, EachAuthTypeGivesItsVariables) {
    auto p = load();
    credential(*p, "k1", "me", "anthropic", "api_key", "vault-a");
    credential(*p, "k2", "me", "anthropic", "api_key", "vault-b");
    credential(*p, "k3", "other", "anthropic", "api_key", "vault-other");
    credential(*p, "o1", "me", "openai", "oauth", "tok");
    credential(*p, "c1", "me", "cursor", "detected", "", nullptr, nullptr, "/cfg/cursor");
    struct Case {
        const char* cli;
        Json credential;
        const char* answer;
    };
    // Asking for k3, which belongs to 'other', falls back to k1 of 'me' and gives vault-a. The
    // oauth row and the provider without a row both answer ok, with an empty env and one warning.
    // The answers are compared as text, so the order of keys counts.
    const std::vector<Case> cases = {
        {"claude", nullptr, R"({"env":{"ANTHROPIC_API_KEY":"__vault__:vault-a"},"warnings":[]})"},
        {"claude", "k2", R"({"env":{"ANTHROPIC_API_KEY":"__vault__:vault-b"},"warnings":[]})"},
        {"claude", "k3", R"({"env":{"ANTHROPIC_API_KEY":"__vault__:vault-a"},"warnings":[]})"},  // another identity's
        {"opencode", nullptr, R"({"env":{},"warnings":["Unknown auth type: oauth"]})"},
        {"cursor", nullptr, R"({"env":{"CURSOR_CONFIG_DIR":"/cfg/cursor"},"warnings":[]})"},
        {"gemini", nullptr, "{\"env\":{},\"warnings\":[\"No gemini credential on this identity \u2014 using system default\"]}"},
    };
    for (const auto& c : cases) {
        auto r = resolve(c.cli, c.credential);
        ASSERT_TRUE(r.ok) << c.cli << ": " << r.error;
        EXPECT_EQ(r.value.dump(), c.answer) << c.cli << " " << c.credential;
    }
}

// A bedrock row with a region but no profile name gives AWS_REGION alone. An api_key row with an
// empty vault_ref gives no variable, rather than the prefix "__vault__:" with nothing behind it,
// and no warning either.
TEST_F(IdentityEnv, AwsProfileAndEmptyVaultRef) {
    auto p = load();
    credential(*p, "b1", "me", "bedrock", "aws_profile", "", nullptr, "eu-west-1");
    credential(*p, "a1", "me", "anthropic", "api_key", "");
    auto bedrock = resolve("bedrock");
    EXPECT_EQ(bedrock.value.dump(), R"({"env":{"AWS_REGION":"eu-west-1"},"warnings":[]})");
    auto empty = resolve("claude");
    EXPECT_EQ(empty.value.dump(), R"({"env":{},"warnings":[]})");
}

TEST_F(IdentityEnv, SecretOfTheVaultNeverAppears) {
    auto p = load();
    credential(*p, "k1", "me", "openai", "api_key", "ref-9");
    auto r = resolve("codex");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["env"]["OPENAI_API_KEY"], "__vault__:ref-9");
}

// A codex login folder attached to an identity was handed to codex only as
// CODEX_CONFIG_DIR, a name codex never reads: it ran under the home's login
// and kept its sessions there.
TEST_F(IdentityEnv, ACodexLoginFolderWasHandedUnderANameCodexNeverReads) {
    auto p = load();
    // The folder is stored once and answered under both codex names; d2 shows that claude gets a
    // single variable.
    credential(*p, "d1", "me", "openai", "detected", "", nullptr, nullptr, "/cfg/codex");
    credential(*p, "d2", "me", "anthropic", "detected", "", nullptr, nullptr, "/cfg/claude");
    EXPECT_EQ(resolve("codex").value.dump(),
              R"({"env":{"CODEX_CONFIG_DIR":"/cfg/codex","CODEX_HOME":"/cfg/codex"},"warnings":[]})");
    EXPECT_EQ(resolve("claude").value.dump(), R"({"env":{"CLAUDE_CONFIG_DIR":"/cfg/claude"},"warnings":[]})");
}

// These lookups need no database. "bedrock" gets the bare API_KEY, and the unknown tool "x" the
// bare CONFIG_DIR.
TEST(IdentityEnvTables, ProviderAndVariableNames) {
    EXPECT_EQ(resolve::provider_for_cli("opencode"), "openai");
    EXPECT_EQ(resolve::env_key_for_provider("openrouter"), "OPENROUTER_API_KEY");
    EXPECT_EQ(resolve::env_key_for_provider("bedrock"), "API_KEY");
    EXPECT_EQ(resolve::config_dir_env_for_cli("codex"), "CODEX_CONFIG_DIR");
    EXPECT_EQ(resolve::config_dir_env_for_cli("x"), "CONFIG_DIR");
}

}  // namespace
}  // namespace vantorel::agents::testing
