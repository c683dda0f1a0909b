#pragma once
// UTF-8 helpers: lossy decoding and cutting at character boundaries.
#include <string>
#include <string_view>

namespace vantorel::util {

// Valid UTF-8 copy of arbitrary bytes: every maximal invalid sequence becomes
// U+FFFD, the same substitution rule the agents' own tools use.
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Length of the run of ASCII bytes the text begins with (all of it for ASCII
// text); looked at a word at a time.
size_t ascii_prefix(std::string_view bytes);

// Longest prefix of at most max_bytes bytes that does not split a character.
// Assumes valid UTF-8 input.
std::string_view truncate_utf8(std::string_view s, size_t max_bytes);

// Cut to max_bytes (at a character boundary) and mark with "..." when cut.
std::string truncate_with_ellipsis(std::string_view s, size_t max_bytes);

// Unicode white space trimmed from both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view s);

// Whether `text` holds `lower` (lowercase ASCII) in any mix of cases.
bool contains_any_case(std::string_view text, std::string_view lower);

}  // namespace vantorel::util
