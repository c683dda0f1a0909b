#pragma once
// Typed cores of the provider calls: the API key check, the model lists
// (providers' APIs and Bedrock through `aws`), the OpenAI sign-in with its
// loopback callback, and the token refresh. All are blocking; the commands
// run them off the executor. Every expected failure is inside the record.
#include "util/expected.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::provider_api {

// Where the calls go and how long they may take; set only from code (tests
// point the addresses at loopback servers), never by a call.
struct Settings {
    std::string openai_api = "https://api.openai.com";
    std::string anthropic_api = "https://api.anthropic.com";
    std::string gemini_api = "https://generativelanguage.googleapis.com";
    std::string openrouter_api = "https://openrouter.ai";
    std::string auth_service = "https://auth.openai.com";
    std::string client_id = "cid_Tq4Wn8Rx2Lk6Jv9Pb3Hs7Dm5";
    uint16_t callback_port = 1455;  // 0: any free port, named in the redirect address
    std::chrono::milliseconds key_limit{10000};
    std::chrono::milliseconds list_limit{10000};
    std::chrono::milliseconds token_limit{30000};
    std::chrono::milliseconds browser_wait{300000};
    std::chrono::milliseconds aws_limit{15000};
    std::string aws_program = "aws";
    std::optional<std::string> search_path;  // none: the login shell's PATH
    // Opens the authorization page; none: `xdg-open`, detached.
    std::function<util::Expected<void>(const std::string& url)> open_browser;
    bool allow_plain_http = false;
};
Settings settings();
Settings set_settings(Settings s);  // answers the previous ones

// ---- API key check -------------------------------------------------------

struct ApiKeyValidation {
    bool valid = false;
    std::vector<std::string> models;
    std::optional<std::string> error;
};
util::Json to_json(const ApiKeyValidation& v);

bool is_chat_model(std::string_view id);
bool is_openrouter_chat_model(std::string_view id);
ApiKeyValidation validate_api_key(const std::string& provider, const std::string& api_key, const Settings& s);

// ---- model lists ---------------------------------------------------------

struct ProviderModel {
    std::string provider;
    std::string model_id;
    std::string display_name;
};
struct FetchModelsResult {
    std::vector<ProviderModel> models;
    std::optional<std::string> error;
};
util::Json to_json(const FetchModelsResult& r);

// Each piece between "-" and "_" with its first character upper-cased
// (full Unicode mapping), joined with spaces.
std::string humanize_model_id(std::string_view id);

FetchModelsResult fetch_provider_models(const std::string& provider, const std::optional<std::string>& api_key,
                                        const std::optional<std::string>& aws_profile,
                                        const std::optional<std::string>& aws_region, const Settings& s);

struct BedrockModel {
    std::string model_id;
    std::optional<std::string> model_name;
};
// Whether the listing's reader looks at `modelName`: the model list shows
// it, the identifier list does not read it (so a name of another type does
// not spoil that list).
enum class BedrockNames { Read, Ignored };

// The active Anthropic models Bedrock lists, or the failure message.
util::Expected<std::vector<BedrockModel>> list_bedrock(const std::string& profile, const std::string& region,
                                                       const Settings& s, BedrockNames names = BedrockNames::Read);
util::Expected<std::vector<std::string>> list_bedrock_models(const std::string& profile, const std::string& region,
                                                             const Settings& s);
// The listing's reader on its own; the error is the parse message.
util::Expected<std::vector<BedrockModel>> read_bedrock_list(std::string_view output,
                                                            BedrockNames names = BedrockNames::Read);

// ---- OpenAI sign-in and refresh -------------------------------------------

struct Pkce {
    std::string verifier;
    std::string challenge;
};
Pkce generate_pkce();
// The S256 challenge of a verifier.
std::string pkce_challenge(std::string_view verifier);
std::string generate_state();
std::optional<std::string> extract_email_from_jwt(std::string_view jwt);

// Keeps A-Z a-z 0-9 - . _ ~, every other byte as %XX.
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded: the same, a space as "+".
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);
// A query's pairs, percent-decoded with "+" as a space; none when a key
// is given twice or an escape is broken.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query);

std::string redirect_uri(uint16_t port);
std::string authorization_url(const Settings& s, uint16_t port, std::string_view challenge, std::string_view state);

// Equal texts, compared without an early exit.
bool same_secret(std::string_view a, std::string_view b);

struct OAuthResult {
    bool success = false;
    std::optional<std::string> email;
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<int64_t> expires_at;
    std::optional<std::string> error;
};
util::Json to_json(const OAuthResult& r);

struct OAuthRefreshResult {
    bool success = false;
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;  // only when the service rotated it
    std::optional<int64_t> expires_at;
    std::optional<std::string> error;
};
util::Json to_json(const OAuthRefreshResult& r);

OAuthResult start_openai_oauth(const Settings& s);
OAuthRefreshResult refresh_openai_token(const std::string& refresh_token, const Settings& s);

}  // namespace vantorel::provider_api
