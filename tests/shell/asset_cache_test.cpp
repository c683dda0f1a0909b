#include "shell/asset_cache.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace vantorel {
namespace {

// The cache answers every request as serving from the table would, without
// decoding again.
TEST(AssetCache, ResolvesAsTheTableServesAndSharesOneBody) {
    const auto assets = assets::embedded_frontend_assets();
    shell::AssetCache cache(assets);
    std::vector<std::string> requests = {"/", "", "index.html", "/index.html?x=1#top", "/projects",
                                         "/workstreams/abc?x=1", "/%69ndex.html", "/bad%zz", "/trailing%",
                                         "%2Findex.html", "//index.html", "/a/b/"};
    for (const auto& file : assets.files()) requests.emplace_back(file.path);
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        auto served = assets::serve_asset(assets, request);
        auto cached = cache.find(request);
        ASSERT_EQ(served.has_value(), cached.has_value());
        if (!served) continue;
        EXPECT_EQ(cached->path, served->path);
        EXPECT_EQ(cached->mime_type, served->mime_type);
        EXPECT_EQ(*cached->body, served->body);
    }
    EXPECT_EQ(cache.find("/")->body.get(), cache.find("/index.html")->body.get());
    const assets::FrontendAssets no_files{};
    shell::AssetCache empty(no_files);
    EXPECT_FALSE(empty.find("/"));
}

TEST(ContentSecurityPolicy, ScriptsFromTheEmbeddedOriginAndNoFrameOfAnyKind) {
    const std::vector<std::string_view> hashes = {"'sha256-AAA='", "'sha256-BBB='"};
    const std::string policy = shell::content_security_policy(hashes);
    for (const char* directive : {"frame-src 'none'", "child-src 'none'", "object-src 'none'", "worker-src 'none'",
                                  "default-src 'self'"})
        EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
    // Scripts: the embedded origin and the table's hashes, nothing inline or outside.
    auto script_sources = [](const std::string& p) {
        auto from = p.find("script-src ") + 11;
        return p.substr(from, p.find(';', from) - from);
    };
    EXPECT_EQ(script_sources(policy), "'self' 'sha256-AAA=' 'sha256-BBB='");
    EXPECT_EQ(script_sources(shell::content_security_policy({})), "'self'");
}

// A cache built on a temporary table read it from its decoding thread after
// the table had ended; such a cache no longer compiles.
TEST(AssetCache, CacheOverATemporaryTableDoesNotCompile) {
    static_assert(!std::is_constructible_v<shell::AssetCache, assets::FrontendAssets&&>);
    EXPECT_TRUE((std::is_constructible_v<shell::AssetCache, const assets::FrontendAssets&>));
}

}  // namespace
}  // namespace vantorel

