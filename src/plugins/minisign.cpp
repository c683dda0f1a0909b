/*
 * Reads minisign public keys and checks signed data against them. Both entry points turn their
 * input into plain text, split it into lines and decode the Base64 fields by fixed position and
 * size. verify tests the layout and key id first, then the signature over the data's hash, then
 * the one over the trusted comment. The comment is handed back only after both signatures hold.
 */
#include "plugins/minisign.hpp"

#include "util/base64.hpp"
#include "util/sodium.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace vantorel::plugins::minisign {

namespace {

// Splits at line feeds and drops one trailing carriage return, so "a\r\nb\n" gives "a" and "b".
// Empty lines in between are kept, as callers pick lines by index.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

// The text file itself, or the Base64 of it.
std::string as_text(std::string_view in) {
    // Input that is neither the text nor valid Base64 passes through unchanged and fails the
    // caller's line check.
    if (in.starts_with("untrusted comment:")) return std::string(in);
    auto decoded = util::base64_decode(in);
    return decoded ? *decoded : std::string(in);
}

}  // namespace

util::Expected<PublicKey> parse_public_key(std::string_view text_or_base64) {
    auto lines = lines_of(as_text(text_or_base64));
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return util::err("the public key has no comment line");
    auto raw = util::base64_decode(lines[1]);
    // 42 bytes are 2 of algorithm tag, 8 of key id and 32 of key; this test keeps the copies below
    // in bounds.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return util::err("the public key is not an Ed25519 minisign key");
    PublicKey key;
    std::memcpy(key.id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

util::Expected<std::string> verify(const PublicKey& key, std::string_view signature_text_or_base64,
                                   std::string_view data) {
    util::ensure_sodium();
    auto lines = lines_of(as_text(signature_text_or_base64));
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:")) return util::err("the signature is not a minisign signature");
    auto sig = util::base64_decode(lines[1]);
    // 74 bytes are the 2-byte tag, the 8-byte key id and the 64-byte signature.
    if (!sig || sig->size() != 74) return util::err("the signature is not a minisign signature");
    // Only the prehashed form: the legacy one hashes nothing and is refused.
    if (sig->compare(0, 2, "ED") != 0) return util::err("the signature is not of the prehashed kind");
    // The id only tells keys apart and gives a clearer error; the proof is the signature check
    // below.
    if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0) return util::err("the signature was made with another key");
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[2].starts_with(kTrusted)) return util::err("the signature has no trusted comment");
    std::string comment = lines[2].substr(kTrusted.size());
    auto global = util::base64_decode(lines[3]);
    if (!global || global->size() != 64) return util::err("the signature's comment signature is damaged");

    // The signature covers this full 64-byte unkeyed hash, so a shorter output would not verify.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    if (crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key.data()) != 0)
        return util::err("the data does not match its signature");
    // The second signature covers the first one's 64 bytes followed by the comment without its
    // prefix, which ties the comment to this signature.
    std::string signed_comment(sig->data() + 10, 64);
    signed_comment += comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return util::err("the trusted comment does not match its signature");
    return comment;
}

}  // namespace vantorel::plugins::minisign
