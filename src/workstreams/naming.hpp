#pragma once
// A slug for a new workstream, asked of a small language model; whatever
// goes wrong, a random "task-" slug instead. The request is bounded as a
// whole and its reply capped, so naming never holds a call for long.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::workstreams {

struct NamingOptions {
    // Scheme and host of the messages endpoint; the path is appended.
    std::string base_url = "https://api.anthropic.com";
    std::chrono::milliseconds limit{3000};  // the whole request, body included
    size_t reply_cap = 64 * 1024;           // a longer reply counts as failed
    bool allow_plain_http = false;          // tests' loopback servers only
};

// The options the command uses; set only from code (tests), never by a call.
NamingOptions naming_options();
NamingOptions set_naming_options(NamingOptions o);

inline constexpr size_t kMaxSlugLength = 48;  // characters
inline constexpr const char* kNamingModel = "claude-haiku-4-5-20251001";
inline constexpr const char* kNamingSystem =
    "Output ONLY a 2-3 word slug for a git branch name. Lowercase, hyphens only, no special chars. No explanation.";

// "task-" and eight hexadecimal digits of a fresh UUID.
std::string fallback_slug();

// The request body, keys in sorted order, written compactly.
std::string naming_request_body(std::string_view prompt);
// The text of the reply's first content element; nullopt when the body does
// not read as JSON. An absent or ill-typed text reads as empty.
std::optional<std::string> reply_text(std::string_view body);
// Trimmed, lower-cased, blanks to hyphens, only letters, digits and hyphens
// kept; then cut to kMaxSlugLength characters and hyphens at both ends
// dropped. Empty when nothing is left.
std::string clean_slug(std::string_view text);

// The slug for `prompt`. Without a key no request is made.
std::string generate_name(std::string_view prompt, const std::optional<std::string>& api_key,
                          const NamingOptions& options);

// The key from ANTHROPIC_API_KEY; nullopt when unset, empty or not UTF-8.
std::optional<std::string> api_key_from_env();

}  // namespace vantorel::workstreams
