#pragma once
// The embedded front end's files, each decoded once: a thread of its own
// decodes the whole table at start-up, so no request decodes anything; a
// request that comes before it is done waits for it.
#include "assets/frontend_assets.hpp"

#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantorel::shell {

struct CachedAsset {
    std::string_view path;       // the table path that answered
    std::string_view mime_type;
    std::shared_ptr<const std::string> body;  // decompressed, shared by every request
};

// The content security policy every embedded file is served with: scripts
// only from the embedded origin (or one of the table's script hashes), and
// no frame, object or worker of any kind.
std::string content_security_policy(std::span<const std::string_view> script_hashes);

class AssetCache {
public:
    // The table must outlive the cache; decoding starts at once.
    explicit AssetCache(const assets::FrontendAssets& assets);
    // A temporary table would end while the decoding thread still reads it.
    explicit AssetCache(assets::FrontendAssets&&) = delete;

    // Resolved by assets::resolve_asset, as serve_asset does; absent when
    // nothing answers or the file did not decompress.
    std::optional<CachedAsset> find(std::string_view request_path) const;

private:
    using Bodies = std::unordered_map<std::string_view, std::shared_ptr<const std::string>>;
    const assets::FrontendAssets& assets_;
    std::shared_future<Bodies> bodies_;
};

}  // namespace vantorel::shell
