#pragma once
// Whether a stored credential can still be used: a detected login is read
// again from its tool's file, an OAuth token is judged by its stored expiry,
// an AWS profile is asked of `aws sts get-caller-identity` under a time limit.
#include "db/pool.hpp"
#include "providers/detection.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vantorel::providers {

struct ValidationResult {
    std::string status;  // "valid", "expired" or "error"
    std::string message;
    std::optional<std::string> remediation;
    bool blocking = false;
    util::Json to_json() const;
};

struct CredentialRow {
    std::string auth_type;
    std::string provider;
    std::string vault_ref;
    std::optional<std::string> config_dir;
    std::optional<std::string> aws_profile_name;
    std::optional<std::int64_t> token_expires_at;  // milliseconds
    std::optional<std::string> remediation_cmd;
};

inline constexpr std::int64_t kExpiryMarginMs = 300000;
inline constexpr std::chrono::seconds kAwsLimit{5};

struct ValidationEnv {
    HomeEnv home = HomeEnv::from_process();
    // PATH searched for `aws`; nullopt: the login-shell PATH, then the
    // application's own.
    std::optional<std::string> aws_search_path;
    std::chrono::milliseconds aws_limit = kAwsLimit;
    std::function<std::int64_t()> now_ms;  // empty: the system clock
};

// The row's columns in the statement's order, type-checked.
util::Expected<CredentialRow> decode_credential_row(const util::Json& row);

ValidationResult validate_detected_anthropic(const HomeEnv& env, const std::optional<std::string>& config_dir);
ValidationResult validate_detected_openai(const HomeEnv& env, const std::optional<std::string>& config_dir);
ValidationResult validate_detected_cursor(const HomeEnv& env, const std::optional<std::string>& config_dir);
ValidationResult validate_codex_oauth(std::optional<std::int64_t> expires_at_ms, std::int64_t now_ms);
// The profile quoted for the shell, so a pasted command cannot run more.
std::string aws_remediation(const std::string& profile);
boost::asio::awaitable<ValidationResult> validate_aws_profile(std::string profile, std::string remediation,
                                                              ValidationEnv env);

boost::asio::awaitable<ValidationResult> validate_row(CredentialRow row, ValidationEnv env);

// Looks the credential up in `pool` (null: the database is not loaded) and
// checks it. Errors: "Database not initialized", "DB query failed: {}",
// "Credential not found: {}".
boost::asio::awaitable<util::Expected<ValidationResult>> validate_credential(std::shared_ptr<db::Pool> pool,
                                                                             std::string credential_id,
                                                                             ValidationEnv env);

}  // namespace vantorel::providers
