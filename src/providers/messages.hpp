/*
 * Holds the message texts, the remediation hints and the one SQL query that detection and
 * validation use. Texts with {} are format patterns; validation passes them through fmt::runtime,
 * so a changed number of placeholders shows up when the message is built, not when the code is
 * compiled. Keep placeholders and arguments in step when editing.
 */
#pragma once
// The exact texts of the provider-account commands.

namespace vantorel::providers::msg {

inline constexpr const char* kNoCliAuth = "No CLI auth found in this directory";

inline constexpr const char* kCursorNotFound = "Cursor CLI not found \u2014 install it from cursor.com";
inline constexpr const char* kCursorRunFailed = "Failed to run cursor login: {}";
inline constexpr const char* kCursorCancelled = "Cursor login cancelled or failed";

inline constexpr const char* kDbNotInitialized = "Database not initialized";
inline constexpr const char* kDbQueryFailed = "DB query failed: {}";
inline constexpr const char* kCredentialNotFound = "Credential not found: {}";
// decode_credential_row looks the columns up by these names. A nullable column dropped from the
// list would quietly read as null, while a required one would give an error. The ? takes the
// credential id.
inline constexpr const char* kCredentialQuery =
    "SELECT auth_type, provider, vault_ref, config_dir, aws_profile_name, token_expires_at, remediation_cmd "
    "FROM provider_credentials WHERE id = ? LIMIT 1";

inline constexpr const char* kApiKeyDeferred = "API key validation deferred to frontend";
inline constexpr const char* kApiKeyRemediation = "Re-enter key in credential settings";
inline constexpr const char* kNoDetectedCheck = "No validation for detected {} provider";
inline constexpr const char* kNoAuthTypeCheck = "No validation for auth type: {}";

inline constexpr const char* kOauthNoExpiry = "OpenAI OAuth token has no expiry set";
inline constexpr const char* kOauthActive = "OpenAI OAuth token active";
// Also used while the token still has time left, once that is no more than kExpiryMarginMs.
inline constexpr const char* kOauthExpired = "OpenAI OAuth token expired or expiring soon";
inline constexpr const char* kOauthRemediation = "Re-authenticate with OpenAI";

// Takes the path, the size in bytes and the text about the limit, in that order.
inline constexpr const char* kLogAwsConfigTooLarge = "[vantorel] {} is {} bytes, so no AWS profile is listed: {}";
// Filled with a name already quoted for the shell where needed, so it has no quotes of its own.
inline constexpr const char* kAwsRemediation = "aws sso login --profile {}";
inline constexpr const char* kAwsTimedOut = "AWS STS check timed out for profile '{}'";
inline constexpr const char* kAwsRunFailed = "Failed to run AWS CLI: {}";
inline constexpr const char* kAwsExpired = "AWS profile '{}' session expired: {}";
inline constexpr const char* kAwsActive = "AWS profile '{}' session active";

inline constexpr const char* kNoHome = "Cannot determine home directory";
inline constexpr const char* kConfigNotFound = "Config file not found: {}";
inline constexpr const char* kAuthNotFound = "Auth file not found: {}";
// This and the next two also answer for a file that was read but is not strict JSON.
inline constexpr const char* kClaudeMissing = "Claude Code OAuth account not found in config";
inline constexpr const char* kCodexMissing = "Codex CLI tokens not found in auth file";
inline constexpr const char* kCursorMissing = "Cursor CLI auth not found in config";
inline constexpr const char* kClaudeActive = "Claude Code login active";
inline constexpr const char* kCodexActive = "Codex CLI login active";
inline constexpr const char* kCursorActive = "Cursor CLI login active";
inline constexpr const char* kClaudeRemediation = "Run 'claude' to re-authenticate";
inline constexpr const char* kCodexRemediation = "Run 'codex' to re-authenticate";
inline constexpr const char* kCursorRemediation = "Run 'agent login' to authenticate";

}  // namespace vantorel::providers::msg
