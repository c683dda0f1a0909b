/*
 * Checks, repairs and cuts UTF-8 held in byte strings. valid_len judges one sequence at a time,
 * and lossy_utf8, is_valid_utf8 and trim_unicode advance by the lengths it gives. Nothing is kept
 * between calls, and a returned string_view points into the caller's text, which must stay alive.
 */
#include "util/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace vantorel::util {
namespace {

// Length of the valid sequence starting at s[i], or 0 with `bad` set to the
// length of the maximal invalid prefix to replace by one U+FFFD.
size_t valid_len(std::string_view s, size_t i, size_t& bad) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) return 1;
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms and nothing above F4 occurs in UTF-8; like stray
    // continuation bytes, they end in the last branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // The narrowed range for the second byte keeps out overlong forms (E0, F0), surrogates
        // (ED) and values above U+10FFFF (F4).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    size_t j = 1;
    for (; j <= need; ++j) {
        if (i + j >= s.size()) break;
        const auto b = static_cast<uint8_t>(s[i + j]);
        const uint8_t l = j == 1 ? lo : 0x80;
        const uint8_t h = j == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    if (j == need + 1) return need + 1;
    // For E2 82 41 the third byte fails with j at 2, so two bytes are replaced together and 41 is
    // read afresh.
    bad = j;
    return 0;
}

bool is_ws(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

uint32_t decode_at(std::string_view s, size_t i, size_t len) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (len == 1) return b0;
    // For E3 80 80 the mask 0x7F >> 3 is 0x0F, which leaves 3; two shifts by 6 then give U+3000.
    uint32_t c = b0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    return c;
}

bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        const size_t n = valid_len(bytes, i, bad);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

size_t ascii_prefix(std::string_view bytes) {
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const char* p = bytes.data();
    size_t i = 0;
    for (; i + 32 <= bytes.size(); i += 32) {
        uint64_t w[4];
        // memcpy copes with any alignment, and byte order does not matter because the mask is the
        // same in each byte.
        std::memcpy(w, p + i, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3]) & kHigh) break;
    }
    // Also narrows down a block the first loop stopped at; the byte loop then finds the exact end.
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        if (w & kHigh) break;
    }
    while (i < bytes.size() && static_cast<uint8_t>(p[i]) < 0x80) ++i;
    return i;
}

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<uint8_t>(bytes[i]) < 0x80) {
            // At least 1, since the byte at i is ASCII, so the loop moves on.
            i += ascii_prefix(bytes.substr(i));
            continue;
        }
        size_t bad = 0;
        const size_t n = valid_len(bytes, i, bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string_view truncate_utf8(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // s[cut] is the first byte dropped. Cutting 61 C3 A9 to 2 bytes finds A9, a continuation byte,
    // so cut falls to 1 and the whole character goes.
    size_t cut = max_bytes;
    while (cut > 0 && is_continuation(s[cut])) --cut;
    return s.substr(0, cut);
}

std::string truncate_with_ellipsis(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    std::string out(truncate_utf8(s, max_bytes));
    // The dots come on top of max_bytes, so the result can be three bytes longer.
    out += "...";
    return out;
}

std::string_view trim_unicode(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t bad = 0;
        const size_t n = valid_len(s, b, bad);
        if (!n || !is_ws(decode_at(s, b, n))) break;
        b += n;
    }
    size_t e = s.size();
    while (e > b) {
        size_t start = e - 1;
        while (start > b && is_continuation(s[start])) --start;
        size_t bad = 0;
        const size_t n = valid_len(s, start, bad);
        // The character has to end exactly at e, so a malformed tail stops the trimming.
        if (n != e - start || !is_ws(decode_at(s, start, n))) break;
        e = start;
    }
    return s.substr(b, e - b);
}

bool contains_any_case(std::string_view text, std::string_view lower) {
    auto it = std::search(text.begin(), text.end(), lower.begin(), lower.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it != text.end();
}

}  // namespace vantorel::util
