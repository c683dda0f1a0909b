#pragma once
// The front end's build output, compiled into the program as one constant
// table: Brotli-compressed files, a perfect-hash index fixed at build time,
// and one CSP source hash per script. embed_frontend.cpp beside it writes the
// data; this header is shared by the generator and the program, so the index
// hash below must stay identical for both.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantorel::assets {

struct AssetFile {
    std::string_view path;        // from "/", e.g. "/assets/index-3f2a.js"
    std::string_view compressed;  // the whole file as one Brotli stream
};

// One displacement pair of the index, per bucket.
struct AssetDisplacement {
    std::uint32_t d1;
    std::uint32_t d2;
};

namespace asset_index {

// 64-bit keyed hash of a path, split into the bucket selector and the two
// displacement factors.
struct Hashes {
    std::uint32_t g;
    std::uint32_t f1;
    std::uint32_t f2;
};

constexpr std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

constexpr Hashes hash(std::uint64_t key, std::string_view path) {
    std::uint64_t a = key ^ 0x6a09e667f3bcc908ULL;
    std::uint64_t b = mix(key) ^ 0xbb67ae8584caa73bULL;
    for (unsigned char c : path) {
        a = (a ^ c) * 0x100000001b3ULL;
        b = mix(b ^ c);
    }
    a = mix(a ^ path.size());
    b = mix(b + path.size());
    return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
            static_cast<std::uint32_t>(b)};
}

constexpr std::uint32_t slot(const Hashes& h, AssetDisplacement d, std::uint32_t len) {
    const std::uint64_t v = static_cast<std::uint64_t>(h.f1) * d.d1 + h.f2 + d.d2;
    return static_cast<std::uint32_t>(v % len);
}

}  // namespace asset_index

class FrontendAssets {
public:
    FrontendAssets() = default;
    // `slots[i]` is the index into `files` of the path that hashes to slot i.
    constexpr FrontendAssets(std::uint64_t key, std::span<const AssetDisplacement> displacements,
                             std::span<const std::uint32_t> slots, std::span<const AssetFile> files,
                             std::span<const std::string_view> script_hashes)
        : key_(key), displacements_(displacements), slots_(slots), files_(files),
          script_hashes_(script_hashes) {}

    // Exact, case-sensitive, no normalisation.
    const AssetFile* get(std::string_view path) const;
    std::span<const AssetFile> files() const { return files_; }
    std::span<const std::string_view> script_hashes() const { return script_hashes_; }
    // Hashes that apply to one page; no page has any of its own.
    std::span<const std::string_view> csp_hashes(std::string_view page) const;

    std::uint64_t key() const { return key_; }
    std::span<const AssetDisplacement> displacements() const { return displacements_; }

    friend bool operator==(const FrontendAssets& a, const FrontendAssets& b);

private:
    std::uint64_t key_ = 0;
    std::span<const AssetDisplacement> displacements_;
    std::span<const std::uint32_t> slots_;
    std::span<const AssetFile> files_;
    std::span<const std::string_view> script_hashes_;
};

// The table generated from the front end's build output.
FrontendAssets embedded_frontend_assets();

struct ServedAsset {
    std::string path;  // the table path that answered
    std::string mime_type;
    std::string body;  // decompressed
};

// The request path of a local page (query and fragment ignored,
// percent-decoded, "/" = "/index.html"), then path + ".html",
// path + "/index.html", finally the entry page. Absent only when the table
// has no entry page or its contents do not decompress.
std::optional<ServedAsset> serve_asset(const FrontendAssets& assets, std::string_view request_path);
// The table entry that answers a request path, by the same steps; null when
// the table has no entry page.
const AssetFile* resolve_asset(const FrontendAssets& assets, std::string_view request_path);

// Content type by file extension; application/octet-stream otherwise.
std::string_view mime_type_for(std::string_view path);

// Decodes one whole Brotli stream; absent on corrupt or truncated input.
std::optional<std::string> brotli_decode(std::string_view compressed);

}  // namespace vantorel::assets
