#pragma once
// The application context: identity, the main window, security, build,
// bundle and updater settings, package information, the default window icon,
// the embedded front end and the permission authority. Constants; every
// build of the context is equal to every other.
#include "context/acl.hpp"
#include "assets/frontend_assets.hpp"
#include "util/build_info.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::context {

inline constexpr std::string_view kProductName = util::kProductName;
inline constexpr std::string_view kVersion = util::kVersion;
inline constexpr std::string_view kIdentifier = util::kIdentifier;
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";
inline constexpr std::string_view kFrontendDist = "../dist";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kUpdaterEndpoint =
    "https://github.com/Quorvex-Labs/vantorel-releases/releases/latest/download/latest.json";
// Minisign public key text (Base64 of the two-line key file). The matching
// secret key is kept by the release process, never in this repository.
extern const std::string_view kUpdaterPubkey;

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Settings the main window names; the rest are the shell's defaults.
struct WindowConfig {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::string title;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height;
    std::optional<double> max_width, max_height;
    bool drag_drop_enabled = true;
    std::optional<Rgba> background_color;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool focus = true, visible = true, decorations = true, center = false;
    bool fullscreen = false, maximized = false, transparent = false;
    friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

enum class IpcPattern { Plain };

struct SecurityConfig {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool disable_asset_csp_modification = false;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
    IpcPattern pattern = IpcPattern::Plain;
    std::vector<std::string> capabilities;
    friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

struct AppConfig {
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    bool tray_icon = false;
    bool macos_private_api = false;
    bool with_global_api = false;
    bool gtk_app_id = false;
    friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

struct BuildConfig {
    std::string dev_url;
    std::string frontend_dist;  // a directory
    bool remove_unused_commands = false;
    friend bool operator==(const BuildConfig&, const BuildConfig&) = default;
};

struct BundleConfig {
    std::vector<std::string> icons;
    friend bool operator==(const BundleConfig&, const BundleConfig&) = default;
};

struct Config {
    std::optional<std::string> schema;
    std::optional<std::string> product_name;
    std::optional<std::string> main_binary_name;
    std::optional<std::string> version;
    std::string identifier;
    AppConfig app;
    BuildConfig build;
    BundleConfig bundle;
    std::map<std::string, util::Json> plugins;  // only "updater"
    friend bool operator==(const Config&, const Config&) = default;
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
    static util::Expected<SemVer> parse(std::string_view text);
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
    friend bool operator==(const PackageInfo&, const PackageInfo&) = default;
};

struct Icon {
    std::span<const std::uint8_t> rgba;  // constant data, used in place
    std::uint32_t width = 0, height = 0;
    friend bool operator==(const Icon& a, const Icon& b) {
        return a.width == b.width && a.height == b.height && a.rgba.data() == b.rgba.data() &&
               a.rgba.size() == b.rgba.size();
    }
};

// 32 x 32 RGBA, 4096 bytes, transparent corners.
std::span<const std::uint8_t> default_window_icon_rgba();

struct AppContext {
    Config config;
    PackageInfo package_info;
    std::optional<Icon> app_icon;
    Icon default_window_icon;
    Authority authority;
    std::unique_ptr<assets::FrontendAssets> assets;  // the asset provider

    const WindowConfig& main_window() const { return config.app.windows.front(); }
};

// Equal identity, settings, package, icon, grants and the same asset table.
bool same_context(const AppContext& a, const AppContext& b);

}  // namespace vantorel::context

namespace vantorel::context::run {

// Builds the context once; a failure (a constant that does not parse) is an
// error value the caller turns into the exit-101 path.
util::Expected<AppContext> inner(assets::FrontendAssets assets, std::span<const std::string> own_commands);

}  // namespace vantorel::context::run
