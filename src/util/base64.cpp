/*
 * Converts bytes to base64 text and back in two alphabets. The public encoders and decoders pass a
 * libsodium variant to the shared `encode` and `decode`, while `append_base64` fills the caller's
 * string from its own table. Decoding takes a text whole or not at all; no character is skipped.
 */
#include "util/base64.hpp"

#include <sodium.h>

#include <cstdint>

namespace vantorel::util {

namespace {

std::string encode(std::string_view bytes, int variant) {
    // The length macro counts the terminating NUL that libsodium writes: 3 bytes need 5 here and
    // leave 4 characters.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// libsodium 1.0.18 reads some bytes above 0x7f as letters of the alphabet,
// so a text with them decoded: every character is checked here first.
bool in_alphabet(std::string_view text, int variant) {
    const bool url = variant == sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    for (const char ch : text) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                        (url ? ch == '-' || ch == '_' : ch == '+' || ch == '/' || ch == '=');
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> decode(std::string_view text, int variant) {
    if (!in_alphabet(text, variant)) return std::nullopt;
    // Leaves room for an unpadded tail: 7 characters hold 5 bytes, and 7 / 4 * 3 + 3 gives 6.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium reports success even when it stops early, so `end` must be
    // compared: `QUI=QUI=` stops after the first `=` and is refused.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end, variant) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

}  // namespace

// `bytes` must not point into `out`, since the resize may move its storage.
void append_base64(std::string& out, std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    const size_t at = out.size();
    // Each started group of 3 bytes takes 4 characters, so 4 bytes give 8.
    out.resize(at + (n + 2) / 3 * 4);
    char* o = out.data() + at;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    // One or two bytes remain and are filled up with zero bits; the single byte 0x41 becomes
    // `QQ==`.
    if (i < n) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (i + 1 < n ? uint32_t{in[i + 1]} << 8 : 0);
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::optional<std::string> base64_decode(std::string_view text) {
    return decode(text, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64url_encode(std::string_view bytes) {
    return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<std::string> base64url_decode(std::string_view text) {
    return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace vantorel::util
