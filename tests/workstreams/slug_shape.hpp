#pragma once
#include <string>
#include <string_view>

namespace vantorel::testing {

// `text` is `prefix` followed by exactly `digits` lower-case hex digits.
inline bool prefix_then_hex(std::string_view text, std::string_view prefix, size_t digits) {
    if (text.size() != prefix.size() + digits || text.substr(0, prefix.size()) != prefix) return false;
    for (char c : text.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace vantorel::testing
