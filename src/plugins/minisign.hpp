#pragma once
// Minisign signatures: Ed25519 over the BLAKE2b-512 hash of the data
// ("ED", prehashed), with the trusted comment signed as well. Keys and
// signatures come as their text files, optionally Base64 of that text (as
// the updater settings and manifests carry them).
#include "util/expected.hpp"

#include <array>
#include <string>
#include <string_view>

namespace vantorel::plugins::minisign {

struct PublicKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> key{};
};

util::Expected<PublicKey> parse_public_key(std::string_view text_or_base64);

// Verifies `data` against the signature; the answer is the trusted comment.
util::Expected<std::string> verify(const PublicKey& key, std::string_view signature_text_or_base64,
                                   std::string_view data);

}  // namespace vantorel::plugins::minisign
