#pragma once
// Which agent tools are already signed in, read from their own login files,
// and the AWS profiles of ~/.aws/config. The files belong to the tools: they
// are only read, and any problem with one (missing, not UTF-8, not strict
// JSON, a listed key repeated or of another type) reads as "no login".
#include "util/json.hpp"
#include "util/strict_json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::providers {

// Where the login files are looked for; injectable for tests.
struct HomeEnv {
    std::optional<std::filesystem::path> home;
    std::optional<std::string> xdg_data_home;  // the variable as set (valid UTF-8)

    static HomeEnv from_process();
    // $XDG_DATA_HOME when absolute, else ~/.local/share.
    std::optional<std::filesystem::path> data_dir() const;
};

struct ClaudeDetection {
    bool detected = false;
    std::optional<std::string> email, org_name;
    util::Json to_json() const;
};
struct CodexDetection {
    bool detected = false;
    std::optional<std::string> email, account_id;
    util::Json to_json() const;
};
struct CursorDetection {
    bool detected = false;
    std::optional<std::string> email;
    util::Json to_json() const;
};
struct OpencodeDetection {
    bool detected = false;
    std::optional<std::string> email, provider;
    util::Json to_json() const;
};
struct AwsProfile {
    std::string name;
    std::optional<std::string> region;
};
struct ConfigDirDetection {
    bool detected = false;
    std::string provider;
    std::optional<std::string> email, org_name;
    std::string config_dir;
    util::Json to_json() const;
};

// Login and configuration files larger than this are unusable.
inline constexpr uint64_t kMaxLoginFile = 4u << 20;

// The whole file when it is a regular file within the cap and valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& file);

// The top-level "email" claim of a three-part token's payload (URL-safe
// Base64 without padding). No signature or expiry is checked.
std::optional<std::string> extract_email_from_jwt(std::string_view token);

// The readers of the three fixed-shape login files; nullopt when unusable.
// claude signed in with an account, or used with an API key it was told to
// take: it keeps the key's last characters under customApiKeyResponses.
struct ClaudeLogin {
    bool account = false;
    bool api_key = false;
    std::optional<std::string> email, org_name;
    bool signed_in() const { return account || api_key; }
};
// codex signed in (tokens), or given a key with `codex login --with-api-key`,
// which writes {"auth_mode":"apikey","OPENAI_API_KEY":…} and no tokens.
struct CodexLogin {
    bool tokens = false;
    bool api_key = false;
    std::optional<std::string> id_token, account_id;
    bool signed_in() const { return tokens || api_key; }
};
// The API-key records of the two files' top objects, by the reading rules
// of the others (a wrong type makes `root` unusable).
bool claude_key_approved(util::strict_json::ObjectReader& root);
bool codex_key_saved(util::strict_json::ObjectReader& root);
std::optional<ClaudeLogin> read_claude_json(std::string_view text);
std::optional<CodexLogin> read_codex_auth(std::string_view text);
// The Cursor sign-in rule applied: nullopt when the file is unusable or
// shows no login.
std::optional<CursorDetection> read_cursor_config(std::string_view text);
// The opencode rule for one file's text; nullopt when it yields no login.
std::optional<OpencodeDetection> read_opencode_auth(std::string_view text);
std::vector<AwsProfile> parse_aws_config(std::string_view text);

ClaudeDetection detect_claude_login(const HomeEnv& env);
CodexDetection detect_codex_login(const HomeEnv& env);
CursorDetection detect_cursor_login(const HomeEnv& env);
// The candidate files in the order they are tried, neighbours equal by
// their components dropped.
std::vector<std::filesystem::path> opencode_candidates(const HomeEnv& env);
OpencodeDetection detect_opencode_login(const HomeEnv& env);
std::vector<AwsProfile> detect_aws_profiles(const HomeEnv& env);
ConfigDirDetection detect_login_from_config_dir(const std::string& path);

util::Json aws_profiles_json(const std::vector<AwsProfile>& profiles);
util::Json detect_all_logins_json(const HomeEnv& env);

}  // namespace vantorel::providers
