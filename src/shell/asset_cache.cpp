#include "shell/asset_cache.hpp"

namespace vantorel::shell {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The request's path as the table spells it: no query or fragment, "%XX"
// escapes decoded (a malformed one kept), a leading "/".
std::string table_path(std::string_view request) {
    request = request.substr(0, request.find_first_of("?#"));
    std::string out;
    out.reserve(request.size() + 1);
    for (std::size_t i = 0; i < request.size(); ++i) {
        const int hi = request[i] == '%' && i + 2 < request.size() ? hex_digit(request[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_digit(request[i + 2]) : -1;
        if (lo < 0) {
            out += request[i];
            continue;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
    return out == "/" ? "/index.html" : out;
}

}  // namespace

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
    std::string scripts = "'self'";
    for (auto hash : script_hashes) (scripts += ' ') += hash;
    return "default-src 'self'; script-src " + scripts +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
           "connect-src 'self'; frame-src 'none'; child-src 'none'; worker-src 'none'; object-src 'none'; "
           "base-uri 'none'; frame-ancestors 'none'";
}

AssetCache::AssetCache(const assets::FrontendAssets& assets)
    : assets_(assets), bodies_(std::async(std::launch::async, [&assets] {
          Bodies out;
          for (const auto& file : assets.files()) {
              // A damaged entry stays out: it answers nothing, as it would undecoded.
              if (auto body = assets::brotli_decode(file.compressed))
                  out.emplace(file.path, std::make_shared<const std::string>(std::move(*body)));
          }
          return out;
      }).share()) {}

std::optional<CachedAsset> AssetCache::find(std::string_view request_path) const {
    const std::string path = table_path(request_path);
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const Bodies& bodies = bodies_.get();
    for (const std::string& candidate : {path, base + ".html", base + "/index.html", std::string("/index.html")}) {
        const assets::AssetFile* file = assets_.get(candidate);
        if (!file) continue;
        auto it = bodies.find(file->path);
        if (it == bodies.end()) return std::nullopt;
        return CachedAsset{file->path, assets::mime_type_for(file->path), it->second};
    }
    return std::nullopt;
}

}  // namespace vantorel::shell
