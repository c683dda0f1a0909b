// Stored credential validation over a real migrated database: each auth
// type's check, the expiry margin on an injected clock, and a fake `aws` on
// an injected search path (never the machine's own).
#include "db/migrate.hpp"
#include "fixtures/ipc_client.hpp"
#include "fixtures/plugin_call.hpp"
#include "fixtures/temp_dir.hpp"
#include "plugins/sql/instances.hpp"
#include "providers/validation.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;
using namespace providers;
using util::Json;

// Checks stored credentials all the way from the database row to the answer. SetUp opens a
// migrated database under a temporary config folder and hands it to the app too, so direct calls
// and commands see the same rows. A test inserts a credential, then validates it by id with an
// environment that replaces the home folder, the search path for aws, the time limit and the
// clock. The tables cover token expiry and login files; the later tests put scripts in place of
// aws to act out success, failure, a hang and a flood of output.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Rows stay in the database for the whole test, so each insert uses an id of its own.
class ValidationTest : public ::testing::Test {
protected:
    // The order matters: the config folder is set before the database is loaded, and the instances
    // are handed to the app before a command can ask for them. A fatal failure in here makes
    // GoogleTest skip the test body, so tests may use pool without checking it.
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
        plugins::sql::MigrationLists lists;
        lists[plugins::sql::kMainDatabase] = db::migrations();
        dbs = std::make_shared<plugins::sql::DbInstances>(std::move(lists));
        // The app shares these instances rather than opening its own. That is why a command can
        // answer "Credential not found" instead of "Database not initialized".
        ASSERT_TRUE(client.app().state().manage(dbs));
        auto loaded = run_to_end(client.app().executor(), plugins::sql::load_database(*dbs, plugins::sql::kMainDatabase));
        ASSERT_TRUE(loaded) << loaded.error();
        pool = *loaded;
        // Each credential inserted below names this identity, so it has to be there first.
        ASSERT_TRUE(pool->execute("INSERT INTO identities (id, name, created_at, updated_at) VALUES ('i', 'Me', 1, 1)"));
    }

    // Inserts one credential; every column given as bound values.
    void insert(const std::string& id, const std::string& provider, const std::string& auth_type,
                Json config_dir = nullptr, Json profile = nullptr, Json expires = nullptr, Json remediation = nullptr) {
        // The values are bound in the order of the question marks. Arguments left out are JSON
        // null, which the check treats as not set: no folder, no profile name, no expiry or no
        // command.
        auto r = pool->execute(
            "INSERT INTO provider_credentials (id, identity_id, provider, auth_type, vault_ref, display_name, "
            "config_dir, aws_profile_name, token_expires_at, remediation_cmd, created_at, updated_at) "
            "VALUES (?, 'i', ?, ?, 'vault:x', 'd', ?, ?, ?, ?, 1, 1)",
            {Json(id), Json(provider), Json(auth_type), config_dir, profile, expires, remediation});
        // A fatal assertion in a helper leaves only the helper. The calling test goes on and then
        // fails on the missing row.
        ASSERT_TRUE(r) << r.error();
    }

    ValidationEnv env() const {
        ValidationEnv e;
        e.home = HomeEnv{home.path(), std::nullopt};
        // Only the temporary folder is searched, so aws does not exist until a test writes a
        // script of that name.
        e.aws_search_path = bin.str();
        e.aws_limit = 2s;
        // A fixed time makes the expiry margin exact to the millisecond.
        e.now_ms = [] { return kNow; };
        return e;
    }

    // An error here means that the check could not be made, for example for an unknown id. A
    // credential that fails its check is a normal result whose status says so. The environment is
    // taken by value, so a test can change its copy and use it again.
    util::Expected<ValidationResult> validate(const std::string& id, ValidationEnv e) {
        return run_to_end(client.app().executor(), validate_credential(pool, id, std::move(e)));
    }
    // Folds both outcomes into one string, so a table can expect either an answer or an error.
    std::string answer(const std::string& id) {
        auto r = validate(id, env());
        return r ? r->to_json().dump() : "error: " + r.error();
    }

    TempDir config, home, bin;
    IpcClient client;
    std::shared_ptr<plugins::sql::DbInstances> dbs;
    std::shared_ptr<db::Pool> pool;
};

TEST_F(ValidationTest, AuthTypeTable) {
    insert("key", "openai", "api_key");
    insert("oauth", "openai", "oauth");
    insert("google", "google", "detected");
    insert("no-expiry", "openai", "codex_oauth");
    // The margin is 300000 ms, five minutes, and the expiry must lie beyond it. Exactly now plus
    // 300000 is already expired; one millisecond more is valid.
    insert("at-margin", "openai", "codex_oauth", nullptr, nullptr, Json(kNow + 300000));
    insert("past-margin", "openai", "codex_oauth", nullptr, nullptr, Json(kNow + 300001));
    // An expiry stored in seconds is not converted. 1700003600 would be an hour ahead if read as
    // seconds, but as milliseconds it lies far before kNow, so the token counts as expired.
    insert("seconds", "openai", "codex_oauth", nullptr, nullptr, Json(kNow / 1000 + 3600));
    // Near the lowest 64-bit integer the expiry less the margin wrapped round to "valid".
    insert("lowest", "openai", "codex_oauth", nullptr, nullptr, Json(std::numeric_limits<std::int64_t>::min()));
    insert("lowest-plus-one", "openai", "codex_oauth", nullptr, nullptr,
           Json(std::numeric_limits<std::int64_t>::min() + 1));
    // The other end of the range: the largest value must come out as active, without any wrap.
    insert("highest", "openai", "codex_oauth", nullptr, nullptr, Json(std::numeric_limits<std::int64_t>::max()));
    // Blocking does not follow from the status. The API key row is valid and still blocking, with
    // a remediation, because its real check is left to the frontend. Types and providers without a
    // check of their own answer valid and not blocking.
    const std::pair<const char*, const char*> cases[] = {
        {"key", R"({"status":"valid","message":"API key validation deferred to frontend",)"
                R"("remediation":"Re-enter key in credential settings","blocking":true})"},
        {"oauth", R"({"status":"valid","message":"No validation for auth type: oauth","remediation":null,"blocking":false})"},
        {"google", R"({"status":"valid","message":"No validation for detected google provider","remediation":null,"blocking":false})"},
        {"no-expiry", R"({"status":"expired","message":"OpenAI OAuth token has no expiry set",)"
                      R"("remediation":"Re-authenticate with OpenAI","blocking":true})"},
        {"at-margin", R"({"status":"expired","message":"OpenAI OAuth token expired or expiring soon",)"
                      R"("remediation":"Re-authenticate with OpenAI","blocking":true})"},
        {"past-margin", R"({"status":"valid","message":"OpenAI OAuth token active","remediation":null,"blocking":false})"},
        {"seconds", R"({"status":"expired","message":"OpenAI OAuth token expired or expiring soon",)"
                    R"("remediation":"Re-authenticate with OpenAI","blocking":true})"},
        {"lowest", R"({"status":"expired","message":"OpenAI OAuth token expired or expiring soon",)"
                   R"("remediation":"Re-authenticate with OpenAI","blocking":true})"},
        {"lowest-plus-one", R"({"status":"expired","message":"OpenAI OAuth token expired or expiring soon",)"
                            R"("remediation":"Re-authenticate with OpenAI","blocking":true})"},
        {"highest", R"({"status":"valid","message":"OpenAI OAuth token active","remediation":null,"blocking":false})"},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(answer(id), expected) << id;
}

TEST_F(ValidationTest, CommandErrors) {
    EXPECT_EQ(answer("nope"), "error: Credential not found: nope");
    // Both inserts succeed, so the wrong column type comes to light only when the row is read. It
    // must then surface as an error and not pass for a missing expiry.
    insert("text-expiry", "openai", "codex_oauth", nullptr, nullptr, Json("soon"));
    insert("real-expiry", "openai", "codex_oauth", nullptr, nullptr, Json(1.5));
    EXPECT_TRUE(answer("text-expiry").starts_with("error: DB query failed: ")) << answer("text-expiry");
    EXPECT_TRUE(answer("real-expiry").starts_with("error: DB query failed: ")) << answer("real-expiry");
    // Without a pool the call answers at once, before any lookup of the id.
    auto none = run_to_end(client.app().executor(), validate_credential(nullptr, "x", env()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Database not initialized");

    auto missing = client.invoke("validate_credential", Json::object());
    EXPECT_FALSE(missing.ok);
    // The command takes its argument as credentialId, and the error text of the direct call
    // reaches the client unchanged.
    auto found = client.invoke("validate_credential", Json{{"credentialId", "nope"}});
    EXPECT_FALSE(found.ok);
    EXPECT_EQ(found.error, "Credential not found: nope");
}

TEST(ValidationCommand, DatabaseNotLoadedYet) {
    IpcClient client;
    // The instances are registered but no database is loaded into them, as when a command arrives
    // before the first load.
    ASSERT_TRUE(client.app().state().manage(std::make_shared<plugins::sql::DbInstances>()));
    auto r = client.invoke("validate_credential", Json{{"credentialId", "c"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Database not initialized");
}

TEST_F(ValidationTest, DetectedLoginFilesTable) {
    TempDir dir;
    struct Case {
        const char* label;
        const char* provider;
        // Without a value the row has no config folder and the file is looked up in the home
        // folder.
        std::optional<std::string> config_dir;
        const char* file;  // relative to the home folder or the config folder
        // Without a value the file must not exist when the check runs.
        std::optional<std::string> text;
        const char* status;
        std::string message;
    };
    const std::string home_claude = (home.path() / ".claude.json").string();
    // The check asks less of a file than detection does: any oauthAccount other than null will do,
    // even 0, and tokens may be a string or an array. The strict reading rules still hold, so a
    // repeated key, a byte-order mark or bad UTF-8 gives expired. For Claude, text that is not
    // UTF-8 is reported like a missing file. For Cursor an email alone is not enough, while an
    // authId is, unless accessToken has the wrong type.
    const Case cases[] = {
        {"claude zero counts", "anthropic", dir.str(), ".claude.json", R"({"oauthAccount":0})", "valid", "Claude Code login active"},
        {"claude empty object", "anthropic", dir.str(), ".claude.json", R"({"oauthAccount":{}})", "valid", "Claude Code login active"},
        {"claude null", "anthropic", dir.str(), ".claude.json", R"({"oauthAccount":null})", "expired",
         "Claude Code OAuth account not found in config"},
        {"claude repeated", "anthropic", dir.str(), ".claude.json", R"({"oauthAccount":1,"oauthAccount":2})", "expired",
         "Claude Code OAuth account not found in config"},
        {"claude missing file", "anthropic", std::nullopt, ".claude.json", std::nullopt, "expired",
         "Config file not found: " + home_claude},
        {"claude not UTF-8", "anthropic", std::nullopt, ".claude.json", "{\"a\":\"\xFE\"}", "expired",
         "Config file not found: " + home_claude},
        {"codex tokens", "openai", std::nullopt, ".codex/auth.json", R"({"tokens":"x"})", "valid", "Codex CLI login active"},
        {"codex in folder", "openai", dir.str(), "auth.json", R"({"tokens":[]})", "valid", "Codex CLI login active"},
        {"codex bom", "openai", std::nullopt, ".codex/auth.json", "\xEF\xBB\xBF{\"tokens\":1}", "expired",
         "Codex CLI tokens not found in auth file"},
        // The API-key logins detection finds hold for the check too.
        {"claude with an approved key", "anthropic", dir.str(), ".claude.json",
         R"({"customApiKeyResponses":{"approved":["qrstuvwxyz0123456789"],"rejected":[]}})", "valid", "Claude Code login active"},
        {"claude with a refused key", "anthropic", dir.str(), ".claude.json",
         R"({"customApiKeyResponses":{"approved":[],"rejected":["k"]}})", "expired", "Claude Code OAuth account not found in config"},
        {"codex with a key", "openai", std::nullopt, ".codex/auth.json", R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-1"})",
         "valid", "Codex CLI login active"},
        {"cursor only email in block", "cursor", std::nullopt, ".cursor/cli-config.json", R"({"authInfo":{"email":"e"}})",
         "expired", "Cursor CLI auth not found in config"},
        {"cursor auth id", "cursor", std::nullopt, ".cursor/cli-config.json", R"({"authInfo":{"authId":"a"}})", "valid",
         "Cursor CLI login active"},
        {"cursor access token a number", "cursor", std::nullopt, ".cursor/cli-config.json",
         R"({"accessToken":5,"authInfo":{"authId":"a"}})", "expired", "Cursor CLI auth not found in config"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "c" + std::to_string(n++);
        // The file goes where the row points. The path in each case is relative to this folder,
        // hence .codex/auth.json under the home but plain auth.json in a config folder.
        const TempDir& base = c.config_dir ? dir : home;
        // Several cases share a path, so a file from an earlier case has to go first. Removing a
        // file that is not there is no error.
        std::filesystem::remove(base / c.file);
        if (c.text) base.write_file(c.file, *c.text);
        insert(id, c.provider, "detected", c.config_dir ? Json(*c.config_dir) : Json(nullptr));
        auto r = validate(id, env());
        ASSERT_TRUE(r) << c.label;
        EXPECT_EQ(r->status, c.status) << c.label;
        EXPECT_EQ(r->message, c.message) << c.label;
        EXPECT_FALSE(r->blocking) << c.label;
        // A remediation is given exactly when the status is not valid.
        EXPECT_EQ(r->remediation.has_value(), std::string(c.status) != "valid") << c.label;
    }
    // A config folder is read instead of the home folder, never besides it.
    home.write_file(".claude.json", R"({"oauthAccount":{}})");
    TempDir empty;
    insert("folder", "anthropic", "detected", Json(empty.str()));
    auto r = validate("folder", env());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "expired");
    auto e = env();
    // Without a home there is no path to look at, so the status is "error", which is kept apart
    // from "expired".
    e.home.home.reset();
    insert("nohome", "anthropic", "detected");
    auto nohome = validate("nohome", e);
    ASSERT_TRUE(nohome);
    EXPECT_EQ(nohome->to_json().dump(), R"({"status":"error","message":"Cannot determine home directory",)"
                                        R"("remediation":"Run 'claude' to re-authenticate","blocking":false})");
}

TEST_F(ValidationTest, AwsProfileOutcomes) {
    // No profile name is stored, so the check has to fall back to "default" in the call, the
    // message and the remediation.
    insert("default", "bedrock", "aws_profile");
    // The name is full of shell syntax. It may appear as it is in the message, but the remediation
    // is meant to be pasted into a shell and must quote it.
    insert("named", "bedrock", "aws_profile", nullptr, Json("dev; rm -rf ~"));
    insert("own-fix", "bedrock", "aws_profile", nullptr, Json("prod"), nullptr, Json("ask the admin"));
    const auto args_file = bin / "args.txt";

    // Missing program.
    EXPECT_TRUE(answer("default").starts_with(
        R"({"status":"error","message":"Failed to run AWS CLI: No such file or directory)"))
        << answer("default");

    // Each argument is written with a bar after it, so a split or joined argument would be
    // visible.
    bin.write_script("aws", "printf '%s|' \"$@\" > '" + args_file.string() + "'\nexit 0\n");
    EXPECT_EQ(answer("default"),
              R"({"status":"valid","message":"AWS profile 'default' session active","remediation":null,"blocking":false})");
    EXPECT_EQ(bin.read_file("args.txt"), "sts|get-caller-identity|--profile|default|");

    // printf turns \377 into the byte 0xFF, which is never valid in UTF-8. The answer must still
    // be proper JSON, so the byte becomes U+FFFD, and the spaces and the newline around the text
    // are trimmed.
    bin.write_script("aws", "printf '  token \\377expired \\n' >&2\nexit 255\n");
    // The literal is split before "expired" because its first letter is a hex digit and would
    // otherwise be taken into the \xBD escape.
    EXPECT_EQ(answer("default"), "{\"status\":\"expired\",\"message\":\"AWS profile 'default' session expired: token "
                                 "\xEF\xBF\xBD" "expired\",\"remediation\":\"aws sso login --profile default\",\"blocking\":true}");
    EXPECT_EQ(answer("named"), R"({"status":"expired","message":"AWS profile 'dev; rm -rf ~' session expired: token )"
                               "\xEF\xBF\xBD" R"(expired","remediation":"aws sso login --profile 'dev; rm -rf ~'","blocking":true})");
    // A command stored with the credential takes precedence over the one built from the profile
    // name.
    EXPECT_EQ(validate("own-fix", env())->remediation, "ask the admin");
}

TEST_F(ValidationTest, AwsPastItsLimitIsKilledAndReaped) {
    insert("slow", "bedrock", "aws_profile", nullptr, Json("it's"));
    const auto pid_file = bin / "pid";
    // exec replaces the shell with sleep, so the recorded pid is that of the sleeping process
    // itself and no child is left behind when it is killed.
    bin.write_script("aws", "echo $$ > '" + pid_file.string() + "'\nexec sleep 120\n");
    auto e = env();
    // Shorter than the fixture's two seconds, to reach the timeout quickly.
    e.aws_limit = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = validate("slow", e);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    // A quote inside single quotes is written by closing them, adding an escaped quote and opening
    // them again: it's becomes 'it'\''s'. The JSON dump doubles the backslash. A timeout is an
    // "error", not "expired", because it says nothing about the session.
    EXPECT_EQ(r->to_json().dump(), R"({"status":"error","message":"AWS STS check timed out for profile 'it's'",)"
                                   R"("remediation":"aws sso login --profile 'it'\\''s'","blocking":true})");
    // The bound is wide for slow machines but well below the 120 seconds of the sleep.
    EXPECT_LT(took, 40s) << "waited for the program's end";
    const pid_t pid = std::stoi(bin.read_file("pid"));
    // Reaped: not even a zombie is left under that pid.
    errno = 0;
    // Signal 0 delivers nothing and only asks whether the pid exists. A killed process that nobody
    // has waited for would still exist, so ESRCH proves both the kill and the wait.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(ValidationTest, AwsFloodingItsErrorStreamStillAnswers) {
    insert("flood", "bedrock", "aws_profile");
    // Three million bytes are far more than a pipe holds. If the stream were read only after the
    // program's exit, the script would block on writing and run into the time limit.
    bin.write_script("aws", "head -c 3000000 /dev/zero | tr '\\0' x >&2\nexit 1\n");
    auto r = validate("flood", env());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "expired");
    // The size matches to the byte, so the error text is passed on whole and not cut.
    EXPECT_EQ(r->message.size(), std::string("AWS profile 'default' session expired: ").size() + 3000000);
}

TEST(AwsRemediation, QuotesForTheShell) {
    EXPECT_EQ(aws_remediation("default"), "aws sso login --profile default");
    // An empty name needs explicit quotes, or the shell would drop it and leave --profile without
    // a value.
    EXPECT_EQ(aws_remediation(""), "aws sso login --profile ''");
    // Single quotes keep the space inside one argument and stop the shell from running $(x).
    EXPECT_EQ(aws_remediation("a b$(x)"), "aws sso login --profile 'a b$(x)'");
}

}  // namespace
}  // namespace vantorel::testing
