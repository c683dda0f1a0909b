/*
 * Builds the application's start-up context from constants, and holds the icon drawing and version
 * parsing it needs. inner() fills a Config, checks the development address, copies the front end
 * to the heap, parses the version and passes the caller's command names to build_authority(). The
 * first step that fails ends it with an error value, so no half-filled context gets out. The icon
 * is computed by the compiler, and the context only points at it.
 */
#include "context/config.hpp"

#include <boost/url/parse.hpp>

#include <array>
#include <charconv>

namespace vantorel::context {

// Public half only; the secret key is held by whoever signs releases.
const std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IENDNjA5RkZFMTk4MTA5MzMKUldRekNZRVovcDlnekhtQkJ2SjFPOXFRUHVmdWpUTms5SHBEZHVnbFY3YVIxdlVCZUtDOGlzak8K";

namespace {

constexpr std::string_view kDescription = "Runs AI coding agents on your git worktrees.";
// Pins the length, so rewording the text without updating 44 stops the build.
static_assert(kDescription.size() == 44);

// The window icon: a rounded dark tile with a light "V", drawn once at
// compile time so it lives in constant data.
constexpr int kIconSize = 32;

// Clamps the point to the square of corner centres, 7 to 24 on both axes, and measures from there.
// Pixel (2,2) is 5 and 5 away from (7,7), and 50 > 49 leaves it out; (3,2) gives 41 and is in.
constexpr bool inside_rounded_square(int x, int y) {
    constexpr int r = 7;
    const int cx = x < r ? r : (x > kIconSize - 1 - r ? kIconSize - 1 - r : x);
    const int cy = y < r ? r : (y > kIconSize - 1 - r ? kIconSize - 1 - r : y);
    const int dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= r * r;
}

// Squared distance (times the segment's squared length) test against a
// stroke of half-width w from (x0,y0) to (x1,y1).
constexpr bool on_stroke(int x, int y, int x0, int y0, int x1, int y1, int w) {
    const long vx = x1 - x0, vy = y1 - y0, px = x - x0, py = y - y0;
    const long len2 = vx * vx + vy * vy;
    // t is the projection onto the segment, scaled by len2 to stay an integer. Clamping it to
    // 0..len2 measures from the nearer end beyond the segment, which rounds the stroke's ends.
    long t = px * vx + py * vy;
    if (t < 0) t = 0;
    if (t > len2) t = len2;
    // The offset is scaled by len2 too, so the limit carries len2 squared and nothing is divided
    // or rounded. For (10,9) on the stroke (8,9)-(16,24), len2 is 289, t is 16 and the offset is
    // (450,-240): 260100 <= 334084, so it is on the stroke.
    const long ex = px * len2 - t * vx, ey = py * len2 - t * vy;
    return ex * ex + ey * ey <= static_cast<long>(w) * w * len2 * len2;
}

constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> make_icon() {
    std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            const auto i = static_cast<size_t>((y * kIconSize + x) * 4);
            // The array starts zeroed, so a skipped pixel keeps alpha 0.
            if (!inside_rounded_square(x, y)) continue;  // transparent
            const bool v = on_stroke(x, y, 8, 9, 16, 24, 2) || on_stroke(x, y, 24, 9, 16, 24, 2);
            px[i] = v ? 0x8e : 0x2b;
            px[i + 1] = v ? 0xa2 : 0x2d;
            px[i + 2] = v ? 0xff : 0x3a;
            px[i + 3] = 0xff;
        }
    }
    return px;
}

constexpr auto kIcon = make_icon();
static_assert(kIcon.size() == 4096);

util::Expected<std::uint64_t> parse_number(std::string_view s) {
    std::uint64_t v = 0;
    // The empty test must come first, because s[0] is read next. "0" passes while "01" is refused.
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return util::err(fmt::format("invalid version number `{}`", s));
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Overflow past 64 bits shows up in ec, and trailing text such as "1x" in p; from_chars takes
    // no sign for an unsigned value.
    if (ec != std::errc() || p != s.data() + s.size()) {
        return util::err(fmt::format("invalid version number `{}`", s));
    }
    return v;
}

}  // namespace

// The span points into static storage, so it stays valid for the whole run. Icon equality compares
// this address, not the pixels.
std::span<const std::uint8_t> default_window_icon_rgba() { return kIcon; }

util::Expected<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    // The build part is cut off before looking for a dash, since it may hold one itself:
    // "1.2.3+a-b" has build "a-b" and no pre-release.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (v.build.empty()) return util::err(fmt::format("invalid semantic version `{}`", text));
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (v.pre.empty()) return util::err(fmt::format("invalid semantic version `{}`", text));
    }
    std::array<std::uint64_t*, 3> parts = {&v.major, &v.minor, &v.patch};
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) {
            return util::err(fmt::format("invalid semantic version `{}`", text));
        }
        auto n = parse_number(core.substr(0, dot));
        if (!n) return util::err(fmt::format("invalid semantic version `{}`: {}", text, n.error()));
        *parts[i] = *n;
        core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
    }
    return v;
}

bool same_context(const AppContext& a, const AppContext& b) {
    // Each context owns its own copy of the assets, so the contents are compared, and only once
    // both pointers are known to be set.
    const bool same_assets = (a.assets == nullptr) == (b.assets == nullptr) &&
                             (a.assets == nullptr || *a.assets == *b.assets);
    return a.config == b.config && a.package_info == b.package_info && a.app_icon == b.app_icon &&
           a.default_window_icon == b.default_window_icon && a.authority == b.authority && same_assets;
}

}  // namespace vantorel::context

namespace vantorel::context::run {

util::Expected<AppContext> inner(assets::FrontendAssets assets, std::span<const std::string> own_commands) {
    Config config;
    config.product_name = std::string(kProductName);
    config.version = std::string(kVersion);
    config.identifier = std::string(kIdentifier);

    WindowConfig main;
    // kMainWindowPattern in acl.hpp holds the same text; change the two together.
    main.label = std::string(kMainWindowLabel);
    main.create = true;
    main.url = "index.html";
    main.title = std::string(kProductName);
    main.width = 1400;
    main.height = 900;
    main.min_width = 1000;
    main.min_height = 600;
    main.drag_drop_enabled = false;
    main.background_color = Rgba{25, 26, 32, 255};
    // main_window() returns the front of this list unchecked, so this window has to be there and
    // stay first.
    config.app.windows.push_back(std::move(main));
    config.app.security = SecurityConfig{};  // no CSP, plain bridge, no capabilities inline

    // Only the syntax is checked; the parsed form is dropped and the text itself is stored.
    if (auto dev_url = boost::urls::parse_uri(kDevUrl); !dev_url) {
        return util::err(fmt::format("invalid development URL: {}", dev_url.error().message()));
    }
    config.build.dev_url = std::string(kDevUrl);
    config.build.frontend_dist = std::string(kFrontendDist);

    config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.icns", "icons/icon.ico"};

    util::Json updater = util::Json::object();
    updater["endpoints"] = util::Json::array({std::string(kUpdaterEndpoint)});
    updater["pubkey"] = std::string(kUpdaterPubkey);
    config.plugins.emplace("updater", std::move(updater));

    AppContext ctx;
    ctx.config = std::move(config);
    // Before "::" the name means the namespace, although the parameter hides it elsewhere.
    ctx.assets = std::make_unique<assets::FrontendAssets>(assets);

    auto version = SemVer::parse(kVersion);
    if (!version) return util::err(version.error());
    ctx.package_info = PackageInfo{std::string(kProductName), std::move(*version), "you",
                                   std::string(kDescription), "vantorel"};

    auto authority = build_authority(own_commands);
    if (!authority) return util::err(authority.error());
    ctx.authority = std::move(*authority);

    ctx.app_icon = std::nullopt;
    ctx.default_window_icon = Icon{default_window_icon_rgba(), kIconSize, kIconSize};
    return ctx;
}

}  // namespace vantorel::context::run
