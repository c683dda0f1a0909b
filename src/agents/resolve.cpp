/*
 * Turns an identity and an agent tool's name into the environment variables that tool is to run
 * with. resolve_identity_env finds the application database's pool and passes it to
 * resolve_with_pool, which maps the tool to a provider, reads that provider's credential rows,
 * picks one and sets variables according to its auth type. A failed query or a malformed row comes
 * back as an error. A missing credential or an unknown auth type is still a success, with a
 * warning and no variables.
 */
#include "agents/resolve.hpp"

#include "agents/messages.hpp"
#include "db/pool.hpp"
#include "plugins/sql/instances.hpp"

#include <fmt/format.h>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::agents::resolve {

namespace {

using util::Json;

// A stable "first row": the oldest by row id.
constexpr const char* kSelect =
    "SELECT id, provider, auth_type, vault_ref, aws_profile_name, aws_region, config_dir "
    "FROM provider_credentials WHERE identity_id = ? AND provider = ? ORDER BY rowid";

// The optional fields keep a NULL column apart from an empty text.
struct CredentialRow {
    std::string id;
    std::string provider;
    std::string auth_type;
    std::string vault_ref;
    std::optional<std::string> aws_profile_name;
    std::optional<std::string> aws_region;
    std::optional<std::string> config_dir;
};

// An absent, NULL or non-text column is an error that names the column.
util::Expected<std::string> required(const Json& row, const char* column) {
    auto it = row.find(column);
    if (it == row.end() || !it->is_string()) return util::err(fmt::format("column {} is not text", column));
    return it->get<std::string>();
}

// Absent and NULL both mean no value, but a value of another type, such as a number, is still an
// error.
util::Expected<std::optional<std::string>> optional_text(const Json& row, const char* column) {
    auto it = row.find(column);
    if (it == row.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return util::err(fmt::format("column {} is not text", column));
    return std::optional<std::string>(it->get<std::string>());
}

util::Expected<CredentialRow> read_row(const Json& row) {
    CredentialRow r;
    VANTOREL_TRY(id, required(row, "id"));
    VANTOREL_TRY(provider, required(row, "provider"));
    VANTOREL_TRY(auth_type, required(row, "auth_type"));
    VANTOREL_TRY(vault_ref, required(row, "vault_ref"));
    VANTOREL_TRY(profile, optional_text(row, "aws_profile_name"));
    VANTOREL_TRY(region, optional_text(row, "aws_region"));
    VANTOREL_TRY(config, optional_text(row, "config_dir"));
    return CredentialRow{std::move(id),      std::move(provider), std::move(auth_type), std::move(vault_ref),
                         std::move(profile), std::move(region),   std::move(config)};
}

}  // namespace

Json ResolveResult::to_json() const {
    Json j = Json::object();
    j["env"] = Json(env);
    j["warnings"] = Json(warnings);
    return j;
}

// A tool not listed is its own provider: "cursor" is looked up as "cursor". opencode shares the
// credentials of codex, both under "openai".
std::string provider_for_cli(std::string_view cli) {
    if (cli == "claude") return "anthropic";
    if (cli == "codex" || cli == "opencode") return "openai";
    return std::string(cli);
}

// Given the chosen row's provider, not the tool, so codex and opencode both get OPENAI_API_KEY. An
// unlisted provider falls back to the generic API_KEY.
std::string env_key_for_provider(std::string_view provider) {
    if (provider == "anthropic") return "ANTHROPIC_API_KEY";
    if (provider == "openai") return "OPENAI_API_KEY";
    if (provider == "google") return "GOOGLE_API_KEY";
    if (provider == "cursor") return "CURSOR_API_KEY";
    if (provider == "openrouter") return "OPENROUTER_API_KEY";
    return "API_KEY";
}

// Keyed by the tool, since codex and opencode share a provider but not a folder.
std::string config_dir_env_for_cli(std::string_view cli) {
    if (cli == "claude") return "CLAUDE_CONFIG_DIR";
    if (cli == "codex") return "CODEX_CONFIG_DIR";
    if (cli == "cursor") return "CURSOR_CONFIG_DIR";
    if (cli == "opencode") return "OPENCODE_CONFIG_DIR";
    return "CONFIG_DIR";
}

// The texts are taken by value so that the coroutine owns them across its suspensions. `pool` is a
// reference and has to outlive the await.
boost::asio::awaitable<util::Expected<ResolveResult>> resolve_with_pool(db::Pool& pool, std::string identity_id,
                                                                        std::string agent_cli,
                                                                        std::optional<std::string> credential_id) {
    const std::string provider = provider_for_cli(agent_cli);
    std::vector<Json> values{Json(identity_id), Json(provider)};
    auto selecting = pool.async_select(kSelect, std::move(values));
    auto selected = co_await std::move(selecting);
    if (!selected) co_return util::err(fmt::format(msg::kDbQueryFailed, selected.error()));
    std::vector<CredentialRow> rows;
    for (const auto& row : *selected) {
        auto read = read_row(row);
        // One malformed row fails the whole call, even if another row would have been chosen.
        if (!read) co_return util::err(fmt::format(msg::kDbQueryFailed, read.error()));
        rows.push_back(std::move(*read));
    }
    ResolveResult result;
    if (rows.empty()) {
        result.warnings.push_back(fmt::format(msg::kNoCredential, provider));
        co_return result;
    }
    // The oldest credential is the default. The pointer leads into `rows`, which must not change
    // from here on.
    const CredentialRow* chosen = &rows.front();
    // A given id replaces the default only if it is among this identity's rows for this provider;
    // otherwise the oldest stays chosen.
    if (credential_id)
        for (const auto& r : rows)
            if (r.id == *credential_id) {
                chosen = &r;
                break;
            }
    const auto& auth = chosen->auth_type;
    if (auth == "api_key" || auth == "codex_oauth") {
        // Provider "openai" with vault_ref "k1" gives OPENAI_API_KEY=__vault__:k1. An empty
        // reference sets nothing and adds no warning.
        if (!chosen->vault_ref.empty())
            result.env[env_key_for_provider(chosen->provider)] = "__vault__:" + chosen->vault_ref;
    } else if (auth == "aws_profile") {
        // Profile and region are independent: either may be set without the other.
        if (chosen->aws_profile_name) result.env["AWS_PROFILE"] = *chosen->aws_profile_name;
        if (chosen->aws_region) result.env["AWS_REGION"] = *chosen->aws_region;
    } else if (auth == "detected") {
        // Without a folder no variable is set, and the tool keeps its own default.
        if (chosen->config_dir) {
            result.env[config_dir_env_for_cli(agent_cli)] = *chosen->config_dir;
            // codex reads its folder (auth.json, config.toml, sessions) from
            // CODEX_HOME alone.
            if (agent_cli == "codex") result.env["CODEX_HOME"] = *chosen->config_dir;
        }
    } else {
        result.warnings.push_back(fmt::format(msg::kUnknownAuthType, auth));
    }
    co_return result;
}

boost::asio::awaitable<util::Expected<ResolveResult>> resolve_identity_env(runtime::App& app, std::string identity_id,
                                                                           std::string agent_cli,
                                                                           std::optional<std::string> credential_id) {
    auto finding = plugins::sql::find_pool(app, plugins::sql::kMainDatabase);
    auto pool = co_await std::move(finding);
    // `pool` stays in this frame until the inner coroutine is done, because resolve_with_pool
    // holds only a reference to what it points at.
    if (!pool) co_return util::err(msg::kDbNotInitialized);
    auto resolving = resolve_with_pool(*pool, std::move(identity_id), std::move(agent_cli), std::move(credential_id));
    auto resolved = co_await std::move(resolving);
    co_return resolved;
}

}  // namespace vantorel::agents::resolve
