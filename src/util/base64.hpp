#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::util {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// The same text appended to `out` by a table look-up: quick, but its timing
// follows the bytes, so it is for output streams, never for secrets.
void append_base64(std::string& out, std::string_view bytes);

// URL-safe alphabet without padding. Decoding refuses "=" and every character
// outside the alphabet, so a token's parts are read exactly as written.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace vantorel::util
