/*
 * Answers request paths from a constant table of Brotli-compressed files. serve_asset lets
 * resolve_asset turn the request into a table entry, trying several candidate names through
 * FrontendAssets::get, then decompresses that entry and derives the content type from its stored
 * path. Nothing is cached, so each successful call decompresses the file again.
 */
#include "assets/frontend_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vantorel::assets {

const AssetFile* FrontendAssets::get(std::string_view path) const {
    // Without displacements the modulo below would divide by zero.
    if (files_.empty() || displacements_.empty()) return nullptr;
    const auto h = asset_index::hash(key_, path);
    // The bucket's pair steers the path to its slot. With 12 files and 3 buckets, g = 7 picks pair
    // 1; if that is {2, 3} and f1 = 5, f2 = 4, then 5 * 2 + 4 + 3 = 17, and 17 % 12 gives slot 5.
    const auto d = displacements_[h.g % displacements_.size()];
    const std::uint32_t index = slots_[asset_index::slot(h, d, static_cast<std::uint32_t>(slots_.size()))];
    const AssetFile& file = files_[index];
    // Unknown paths land on some slot too, so this comparison is what turns them away.
    return file.path == path ? &file : nullptr;
}

std::span<const std::string_view> FrontendAssets::csp_hashes(std::string_view) const {
    return {};
}

bool operator==(const FrontendAssets& a, const FrontendAssets& b) {
    // Compared in table order; passing both end iterators makes tables of different length unequal
    // instead of reading past the shorter one.
    auto same_files = std::equal(a.files_.begin(), a.files_.end(), b.files_.begin(), b.files_.end(),
                                 [](const AssetFile& x, const AssetFile& y) {
                                     return x.path == y.path && x.compressed == y.compressed;
                                 });
    return a.key_ == b.key_ && same_files &&
           std::equal(a.script_hashes_.begin(), a.script_hashes_.end(), b.script_hashes_.begin(),
                      b.script_hashes_.end());
}

std::optional<std::string> brotli_decode(std::string_view compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!dec) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 64 * 1024> buf{};
    size_t avail_in = compressed.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    for (;;) {
        size_t avail_out = buf.size();
        std::uint8_t* next_out = buf.data();
        const auto result =
            BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // avail_out is what this pass left unused, so 65536 - 60000 = 5536 bytes are kept.
        // Appending comes before the result check because the final pass can carry output as well.
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Trailing bytes after the stream mean a damaged entry.
            if (avail_in != 0) return std::nullopt;
            return out;
        }
        // The buffer filled up; the decoder has advanced next_in and avail_in, so the next pass
        // resumes there with an empty buffer.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        return std::nullopt;  // error, or input ended mid-stream
    }
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    };
    // Only the last path segment is searched, so the dot in "/v1.2/readme" is not taken for an
    // extension.
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const auto ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
        // Case-sensitive: ".JS" falls through to application/octet-stream.
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" decoded; a malformed escape stays as it is.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // Both digits must be present, so a trailing "%4" is copied unchanged.
        if (in[i] == '%' && i + 2 < in.size()) {
            const int hi = hex_value(in[i + 1]);
            const int lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, "A". Output is not scanned again: "%2541" becomes
                // "%41" and stays so.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

}  // namespace

const AssetFile* resolve_asset(const FrontendAssets& assets, std::string_view request_path) {
    // Cut before decoding, so an encoded "%3F" remains part of the name instead of starting a
    // query.
    const auto cut = request_path.find_first_of("?#");
    std::string path = percent_decode(request_path.substr(0, cut));
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    if (path == "/") path = "/index.html";

    // Trailing slashes are dropped for the derived names, so "/docs/" tries "/docs.html" and
    // "/docs/index.html".
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The order decides: an exact match wins, and the entry page comes last, so an unknown path
    // such as "/settings" still gets it.
    const std::string candidates[] = {path, base + ".html", base + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        if (const AssetFile* file = assets.get(candidate)) return file;
    }
    return nullptr;
}

std::optional<ServedAsset> serve_asset(const FrontendAssets& assets, std::string_view request_path) {
    const AssetFile* file = resolve_asset(assets, request_path);
    if (!file) return std::nullopt;
    auto body = brotli_decode(file->compressed);
    if (!body) return std::nullopt;
    // The type follows the entry that answered, not the request: a missing "/x.js" that falls back
    // to the entry page is sent as text/html.
    return ServedAsset{std::string(file->path), std::string(mime_type_for(file->path)), std::move(*body)};
}

}  // namespace vantorel::assets
