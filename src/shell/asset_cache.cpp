/*
 * Builds the content security policy and serves decoded front-end files from memory. The
 * constructor starts one asynchronous decoding of the whole table, and find() resolves a path and
 * then reads the finished map through the shared future.
 */
#include "shell/asset_cache.hpp"

namespace vantorel::shell {

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
    std::string scripts = "'self'";
    // Hashes are appended as given, so each must bring its own quotes: 'sha256-abc' yields
    // script-src 'self' 'sha256-abc'.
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
          // The map's keys are views of the table's paths. As the future comes from std::async,
          // destroying its last copy waits for the decoding to end.
          return out;
      }).share()) {}

std::optional<CachedAsset> AssetCache::find(std::string_view request_path) const {
    const assets::AssetFile* file = assets::resolve_asset(assets_, request_path);
    if (!file) return std::nullopt;
    // Blocks until decoding is done; an unknown path has already returned without waiting.
    const Bodies& bodies = bodies_.get();
    auto it = bodies.find(file->path);
    if (it == bodies.end()) return std::nullopt;
    return CachedAsset{file->path, assets::mime_type_for(file->path), it->second};
}

}  // namespace vantorel::shell
