/*
 * Builds the application context with run::inner and compares the result with the settings the
 * program is expected to carry. Each context test that needs one calls build(), which passes in
 * the embedded frontend assets and the command names and gives a context of its own. base64_decode
 * serves the updater key test, which unpacks the key in two layers, and the last test checks the
 * version parser separately.
 */
#include "context/config.hpp"
#include "program/command_table.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

namespace vantorel::context {
namespace {

std::string base64_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    // Decoding turns 4 characters into 3 bytes, so a buffer as long as the text is large enough.
    // With no ignore list and no end pointer, libsodium fails on a foreign character and on input
    // left over, and the result is then empty.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return {};
    }
    out.resize(len);
    return out;
}

AppContext build() {
    auto ctx = run::inner(assets::embedded_frontend_assets(), program::command_names());
    EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error());
    return std::move(*ctx);
}

TEST(AppContext, TwoBuildsAreEqual) {
    const auto a = build();
    const auto b = build();
    EXPECT_TRUE(same_context(a, b));
    ASSERT_NE(a.assets, nullptr);
    EXPECT_NE(a.assets.get(), b.assets.get());  // each context owns its table
    EXPECT_TRUE(*a.assets == assets::embedded_frontend_assets());
}

TEST(AppContext, IdentityAndPackageInformation) {
    const auto ctx = build();
    EXPECT_EQ(ctx.config.product_name, "Vantorel");
    EXPECT_EQ(ctx.config.version, "0.1.9");
    EXPECT_EQ(ctx.config.identifier, "com.vantorel.app");
    EXPECT_FALSE(ctx.config.schema.has_value());
    EXPECT_FALSE(ctx.config.main_binary_name.has_value());
    EXPECT_EQ(ctx.package_info.name, "Vantorel");
    EXPECT_EQ(ctx.package_info.version, (SemVer{0, 1, 9, "", ""}));
    EXPECT_EQ(ctx.package_info.authors, "you");
    EXPECT_EQ(ctx.package_info.description.size(), 44u);
    EXPECT_EQ(ctx.package_info.package_name, "vantorel");
    EXPECT_EQ(ctx.config.build.dev_url, "http://localhost:1420/");
    EXPECT_EQ(ctx.config.build.frontend_dist, "../dist");
    const std::vector<std::string> icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                            "icons/icon.icns", "icons/icon.ico"};
    EXPECT_EQ(ctx.config.bundle.icons, icons);
}

TEST(AppContext, OneMainWindowWithItsSettings) {
    const auto ctx = build();
    ASSERT_EQ(ctx.config.app.windows.size(), 1u);
    const auto& w = ctx.main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_TRUE(w.create);
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Vantorel");
    EXPECT_EQ(w.width, 1400);
    EXPECT_EQ(w.height, 900);
    EXPECT_EQ(w.min_width, 1000);
    EXPECT_EQ(w.min_height, 600);
    EXPECT_FALSE(w.max_width.has_value());
    EXPECT_FALSE(w.max_height.has_value());
    EXPECT_FALSE(w.drag_drop_enabled);
    EXPECT_EQ(w.background_color, (Rgba{25, 26, 32, 255}));
    EXPECT_TRUE(w.resizable);
    EXPECT_TRUE(w.decorations);
    EXPECT_FALSE(w.fullscreen);
    EXPECT_FALSE(w.center);

    const auto& s = ctx.config.app.security;
    EXPECT_FALSE(s.csp.has_value());
    EXPECT_FALSE(s.dev_csp.has_value());
    EXPECT_FALSE(s.freeze_prototype);
    EXPECT_FALSE(s.asset_protocol_enabled);
    EXPECT_TRUE(s.capabilities.empty());
    EXPECT_FALSE(ctx.config.app.with_global_api);
    EXPECT_FALSE(ctx.config.app.tray_icon);
}

TEST(AppContext, OnlyTheUpdaterHasPluginSettings) {
    const auto ctx = build();
    ASSERT_EQ(ctx.config.plugins.size(), 1u);
    const auto& updater = ctx.config.plugins.at("updater");
    ASSERT_TRUE(updater.is_object());
    // Comparing the dumped text catches an extra or missing setting as well as a wrong value.
    EXPECT_EQ(updater.dump(), util::Json({{"endpoints", {std::string(kUpdaterEndpoint)}},
                                          {"pubkey", std::string(kUpdaterPubkey)}})
                                  .dump());
    EXPECT_NE(std::string(kUpdaterEndpoint).find(
                  "/Quorvex-Labs/vantorel-releases/releases/latest/download/latest.json"),
              std::string::npos);
    // rfind from position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ(std::string(kUpdaterEndpoint).rfind("https://", 0), 0u);
}

TEST(AppContext, UpdaterKeyIsAMinisignPublicKey) {
    ASSERT_EQ(kUpdaterPubkey.size(), 152u);
    const auto text = base64_decode(kUpdaterPubkey);
    // 152 characters decode to 152 / 4 * 3 = 114 bytes: a comment of 56 characters, a newline at
    // index 56, the key as 56 characters from index 57, and a final newline at 113. Those 56
    // characters decode to 42 bytes, which in the minisign format are 2 for the algorithm, 8 for
    // the key id and 32 for the Ed25519 key.
    ASSERT_EQ(text.size(), 114u);
    const auto nl = text.find('\n');
    ASSERT_EQ(nl, 56u);
    EXPECT_EQ(text.rfind("untrusted comment: ", 0), 0u);
    EXPECT_EQ(text.back(), '\n');
    const auto key = base64_decode(std::string_view(text).substr(57, 56));
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(AppContext, DefaultWindowIconHasTransparentCorners) {
    const auto ctx = build();
    EXPECT_FALSE(ctx.app_icon.has_value());
    const auto& icon = ctx.default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    EXPECT_EQ(icon.rgba.data(), default_window_icon_rgba().data());  // used in place
    // Pixels lie row by row with 4 bytes each and alpha last. The corner (31, 31) gives (31 * 32 +
    // 31) * 4 + 3 = 4095, the last of the 4096 bytes.
    const auto alpha = [&](int x, int y) { return icon.rgba[static_cast<size_t>((y * 32 + x) * 4 + 3)]; };
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
    EXPECT_EQ(alpha(16, 16), 255);
}

struct Ver {
    const char* text;
    bool ok;
};

TEST(SemVer, ParsesOnlyWellFormedVersions) {
    // Three numbers are required, a leading zero is refused, and so is a dash with nothing after
    // it.
    const Ver cases[] = {{"0.1.9", true},  {"1.2.3-rc.1+b5", true}, {"0.1", false}, {"0.1.9.1", false},
                         {"01.1.9", false}, {"a.b.c", false},       {"", false},    {"1.2.3-", false}};
    for (const auto& c : cases) EXPECT_EQ(SemVer::parse(c.text).has_value(), c.ok) << c.text;
    auto v = SemVer::parse("1.2.3-rc.1+b5");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (SemVer{1, 2, 3, "rc.1", "b5"}));
}

}  // namespace
}  // namespace vantorel::context
