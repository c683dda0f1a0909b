/*
 * Checks whether a stored credential can still be used and says what to do if not.
 * validate_credential fetches the row from the database, decode_credential_row checks its column
 * types, and validate_row picks the check by auth_type: a tool's login file, a stored expiry time
 * or a run of the AWS CLI. A check that fails is an ordinary ValidationResult; the error side of
 * Expected is kept for a credential that could not be loaded. ValidationEnv supplies the home
 * folder, clock, search path and time limit, so these can be replaced from outside.
 */
#include "providers/validation.hpp"

#include "providers/messages.hpp"
#include "shell_env/shell_env.hpp"
#include "sys/process.hpp"
#include "util/blocking.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

namespace vantorel::providers {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using util::Json;
using util::strict_json::ObjectReader;

namespace {

// The status is one of three words here: "valid", "expired" when the check found no working login,
// and "error" when the check itself could not be carried out.
ValidationResult result(std::string status, std::string message, std::optional<std::string> remediation,
                        bool blocking) {
    return ValidationResult{std::move(status), std::move(message), std::move(remediation), blocking};
}

// What differs between the tools, so that validate_detected can serve them all. not_found is a
// pattern that takes the file's path; the other texts are used as they stand.
struct DetectedTool {
    const char* file;
    std::vector<const char*> usual;  // sub-folders of the home folder
    const char* not_found;
    const char* missing;
    const char* active;
    const char* remediation;
    bool (*signed_in)(const Json& root);
};

// An account, or an API key the tool was given (as detection reads it).
bool claude_signed_in(const Json& root) {
    ObjectReader r(root);
    const bool present = r.any("oauthAccount") != nullptr;
    // Called before usable() is asked, since this read can itself make r unusable. Putting it
    // inside the || below would skip it whenever an account is present.
    const bool key = claude_key_approved(r);
    return r.usable() && (present || key);
}

bool codex_signed_in(const Json& root) {
    ObjectReader r(root);
    const bool present = r.any("tokens") != nullptr;
    const bool key = codex_key_saved(r);
    return r.usable() && (present || key);
}

bool cursor_signed_in(const Json& root) {
    ObjectReader r(root);
    const bool access = r.string("accessToken").has_value();
    bool auth_id = false;
    if (const Json* info = r.object("authInfo")) {
        ObjectReader fields(*info);
        auth_id = fields.string("authId").has_value();
        r.require(fields.usable());
    }
    // Stricter than read_cursor_config: an email alone counts as a login there but not here.
    return r.usable() && (auth_id || access);
}

ValidationResult validate_detected(const DetectedTool& tool, const HomeEnv& env,
                                   const std::optional<std::string>& config_dir) {
    fs::path file;
    // A configured folder is taken to hold the file directly; the usual sub-folders apply only
    // below the home folder. For openai that is dir/auth.json against ~/.codex/auth.json.
    if (config_dir) {
        file = fs::path(*config_dir) / tool.file;
    } else {
        if (!env.home) return result("error", msg::kNoHome, tool.remediation, false);
        file = *env.home;
        for (const char* sub : tool.usual) file /= sub;
        file /= tool.file;
    }
    auto text = read_utf8_file(file);
    // read_utf8_file gives no reason, so a file that is too large or not UTF-8 gets this same
    // answer as a missing one.
    if (!text) return result("expired", fmt::format(fmt::runtime(tool.not_found), file.string()), tool.remediation, false);
    auto doc = util::strict_json::parse(*text);
    if (!doc || !tool.signed_in(*doc)) return result("expired", tool.missing, tool.remediation, false);
    return result("valid", tool.active, std::nullopt, false);
}

// Milliseconds since the epoch on the wall clock, which is what the stored expiry is compared
// with.
std::int64_t system_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Formats twice: the inner text fills the placeholder of the query message, as in "DB query
// failed: column provider: expected text".
util::Error column_error(const char* column, const char* expected) {
    return util::err(fmt::format(fmt::runtime(msg::kDbQueryFailed), fmt::format("column {}: expected {}", column, expected)));
}

util::Expected<std::optional<std::string>> text_column(const Json& row, const char* column, bool nullable) {
    auto it = row.find(column);
    // A column missing from the row is treated like a null one. With nullable false a success
    // therefore holds a string, and decode_credential_row relies on that when it dereferences.
    if (it == row.end() || it->is_null()) {
        if (nullable) return std::optional<std::string>{};
        return column_error(column, "text");
    }
    if (!it->is_string()) return column_error(column, nullable ? "text or null" : "text");
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Json ValidationResult::to_json() const {
    Json j = Json::object();
    j["status"] = status;
    j["message"] = message;
    j["remediation"] = remediation ? Json(*remediation) : Json(nullptr);
    j["blocking"] = blocking;
    return j;
}

util::Expected<CredentialRow> decode_credential_row(const Json& row) {
    CredentialRow r;
    // The first column that fails ends the decoding with its error, so at most one problem is
    // reported.
    VANTOREL_TRY(auth_type, text_column(row, "auth_type", false));
    VANTOREL_TRY(provider, text_column(row, "provider", false));
    VANTOREL_TRY(vault_ref, text_column(row, "vault_ref", false));
    VANTOREL_TRY(config_dir, text_column(row, "config_dir", true));
    VANTOREL_TRY(profile, text_column(row, "aws_profile_name", true));
    r.auth_type = std::move(*auth_type);
    r.provider = std::move(*provider);
    r.vault_ref = std::move(*vault_ref);
    r.config_dir = std::move(config_dir);
    r.aws_profile_name = std::move(profile);
    auto expires = row.find("token_expires_at");
    if (expires != row.end() && !expires->is_null()) {
        // A fractional number or a numeric string is refused, not converted.
        if (expires->is_number_integer()) {
            r.token_expires_at = expires->get<std::int64_t>();
        } else {
            return column_error("token_expires_at", "an integer or null");
        }
    }
    VANTOREL_TRY(remediation, text_column(row, "remediation_cmd", true));
    r.remediation_cmd = std::move(remediation);
    return r;
}

ValidationResult validate_detected_anthropic(const HomeEnv& env, const std::optional<std::string>& config_dir) {
    // The sub-folder list is empty because .claude.json lies in the home folder itself. The table
    // is built on the first call and is const, so calls on several threads can share it.
    static const DetectedTool tool{".claude.json", {}, msg::kConfigNotFound, msg::kClaudeMissing,
                                   msg::kClaudeActive, msg::kClaudeRemediation, &claude_signed_in};
    return validate_detected(tool, env, config_dir);
}

ValidationResult validate_detected_openai(const HomeEnv& env, const std::optional<std::string>& config_dir) {
    static const DetectedTool tool{"auth.json", {".codex"}, msg::kAuthNotFound, msg::kCodexMissing,
                                   msg::kCodexActive, msg::kCodexRemediation, &codex_signed_in};
    return validate_detected(tool, env, config_dir);
}

ValidationResult validate_detected_cursor(const HomeEnv& env, const std::optional<std::string>& config_dir) {
    static const DetectedTool tool{"cli-config.json", {".cursor"}, msg::kConfigNotFound, msg::kCursorMissing,
                                   msg::kCursorActive, msg::kCursorRemediation, &cursor_signed_in};
    return validate_detected(tool, env, config_dir);
}

ValidationResult validate_codex_oauth(std::optional<std::int64_t> expires_at_ms, std::int64_t now_ms) {
    if (!expires_at_ms) return result("expired", msg::kOauthNoExpiry, msg::kOauthRemediation, true);
    // Neither adding nor subtracting: a stored value near either end of the
    // 64-bit range must not wrap round. Past `now`, the distance fits unsigned.
    const std::int64_t expires = *expires_at_ms;
    // The first test makes the unsigned difference a true distance. The margin itself is excluded:
    // a token with exactly kExpiryMarginMs left is expired, one with a millisecond more is valid.
    if (expires > now_ms && static_cast<std::uint64_t>(expires) - static_cast<std::uint64_t>(now_ms) >
                                static_cast<std::uint64_t>(kExpiryMarginMs))
        return result("valid", msg::kOauthActive, std::nullopt, false);
    return result("expired", msg::kOauthExpired, msg::kOauthRemediation, true);
}

// The result is a command for a user to paste into a shell. The name dev stays bare, "my team"
// becomes 'my team', and an empty name becomes '' so that --profile still has an argument.
std::string aws_remediation(const std::string& profile) {
    bool plain = !profile.empty();
    // Unsigned, because std::isalnum is undefined for negative values, which a plain char can give
    // for bytes outside ASCII.
    for (unsigned char c : profile) {
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == '@' || c == '+' || c == ':')) {
            plain = false;
        }
    }
    std::string quoted;
    if (plain) {
        quoted = profile;
    } else {
        quoted = "'";
        // A single quote cannot stand inside single quotes, so it closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        for (char c : profile) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted += "'";
    }
    return fmt::format(fmt::runtime(msg::kAwsRemediation), quoted);
}

awaitable<ValidationResult> validate_aws_profile(std::string profile, std::string remediation, ValidationEnv env) {
    sys::SpawnOptions opts;
    if (env.aws_search_path) {
        opts.program = "aws";
        opts.search_path = *env.aws_search_path;
    } else {
        // If the lookup finds nothing, the bare name is still tried, and a failed start is
        // reported through kAwsRunFailed below.
        auto found = shell_env::resolve_binary("aws");
        opts.program = found ? *found : std::string("aws");
    }
    // The profile is an argument of its own and goes in as it is; the quoted form belongs to the
    // remediation text only.
    opts.args = {"sts", "get-caller-identity", "--profile", profile};
    // With no input to read, the CLI cannot sit waiting for an answer at a prompt.
    opts.in = sys::Stdio::Null;
    // Its own group, so a time-out ends whatever it started as well.
    opts.new_process_group = true;
    sys::RunLimits limits;
    limits.timeout = env.aws_limit;
    limits.on_timeout = sys::OnTimeout::Kill;
    auto run = sys::run_async(std::move(opts), std::move(limits));
    auto out = co_await std::move(run);
    if (!out) {
        // The time-out has its own text; other failures to run pass on the error they came with.
        if (out.error() == sys::kTimedOut) {
            co_return result("error", fmt::format(fmt::runtime(msg::kAwsTimedOut), profile), remediation, true);
        }
        co_return result("error", fmt::format(fmt::runtime(msg::kAwsRunFailed), out.error()), remediation, true);
    }
    // Any unsuccessful exit is reported as expired, whatever the cause; the CLI's own stderr in
    // the message tells the cases apart. It is decoded leniently because the output may not be
    // valid UTF-8.
    if (!out->status.success()) {
        const std::string err = util::lossy_utf8(out->err);
        const std::string trimmed(util::trim_unicode(err));
        co_return result("expired", fmt::format(fmt::runtime(msg::kAwsExpired), profile, trimmed), remediation, true);
    }
    co_return result("valid", fmt::format(fmt::runtime(msg::kAwsActive), profile), std::nullopt, false);
}

// The row and env are taken by value because a coroutine's parameters live in its frame; a
// reference to a caller's object could dangle after a suspension.
awaitable<ValidationResult> validate_row(CredentialRow row, ValidationEnv env) {
    const auto& type = row.auth_type;
    if (type == "api_key") co_return result("valid", msg::kApiKeyDeferred, msg::kApiKeyRemediation, true);
    if (type == "detected") {
        // The tool's login file may be anything (a FIFO, a huge file): it is
        // read on the blocking pool, never on an executor thread.
        std::function<ValidationResult()> read = [home = env.home, provider = row.provider,
                                                  dir = row.config_dir]() -> ValidationResult {
            // home, provider and dir are the lambda's own copies, so it does not depend on row or
            // env while it runs on the pool.
            if (provider == "anthropic") return validate_detected_anthropic(home, dir);
            if (provider == "openai") return validate_detected_openai(home, dir);
            if (provider == "cursor") return validate_detected_cursor(home, dir);
            return result("valid", fmt::format(fmt::runtime(msg::kNoDetectedCheck), provider), std::nullopt, false);
        };
        auto reading = util::run_blocking<ValidationResult>(std::move(read));
        co_return co_await std::move(reading);
    }
    if (type == "codex_oauth") {
        // An empty now_ms means the system clock; a supplied one must use the same milliseconds
        // since the epoch as the row.
        const auto now = env.now_ms ? env.now_ms() : system_now_ms();
        co_return validate_codex_oauth(row.token_expires_at, now);
    }
    if (type == "aws_profile") {
        // Just a null column falls back to "default"; an empty string is kept as the name.
        std::string profile = row.aws_profile_name.value_or("default");
        // A stored command is used as it is. This has to come before the call below, which moves
        // profile away.
        std::string remediation = row.remediation_cmd ? *row.remediation_cmd : aws_remediation(profile);
        auto check = validate_aws_profile(std::move(profile), std::move(remediation), std::move(env));
        co_return co_await std::move(check);
    }
    // An unknown type passes as valid and does not block, so a new auth type needs its own branch
    // above before it is really checked.
    co_return result("valid", fmt::format(fmt::runtime(msg::kNoAuthTypeCheck), type), std::nullopt, false);
}

awaitable<util::Expected<ValidationResult>> validate_credential(std::shared_ptr<db::Pool> pool,
                                                                std::string credential_id, ValidationEnv env) {
    if (!pool) co_return util::err(msg::kDbNotInitialized);
    // The id travels as a bound value, not as part of the SQL text. It is copied because the
    // not-found message still needs it.
    std::vector<Json> values{Json(credential_id)};
    std::string sql = msg::kCredentialQuery;
    auto rows = co_await pool->async_select(std::move(sql), std::move(values));
    if (!rows) co_return util::err(fmt::format(fmt::runtime(msg::kDbQueryFailed), rows.error()));
    if (!rows->is_array() || rows->empty()) {
        co_return util::err(fmt::format(fmt::runtime(msg::kCredentialNotFound), credential_id));
    }
    auto row = decode_credential_row((*rows)[0]);
    // A row of the wrong shape ends here as an error, before any check has run.
    if (!row) co_return std::move(row).take_error();
    auto check = validate_row(std::move(*row), std::move(env));
    co_return co_await std::move(check);
}

}  // namespace vantorel::providers
