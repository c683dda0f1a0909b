// Preview windows: web views of the window layer that show an outside
// address, such as a running dev server. They have no bridge to the system.
#include "processes/messages.hpp"
#include "processes/server.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace vantorel::processes::server {

namespace {

constexpr int kPreviewWidth = 1200;
constexpr int kPreviewHeight = 800;
// The main window's label: a preview must never replace or close it.
constexpr const char* kMainLabel = "main";

util::Expected<void> check_label(const std::string& label) {
    if (label == kMainLabel) return util::err(fmt::format(msg::kInvalidLabel, label));
    return {};
}

util::Expected<void> check_url(const std::string& url) {
    if (url.empty()) return util::err(fmt::format(msg::kInvalidUrl, msg::kEmptyUrl));
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return util::err(fmt::format(msg::kInvalidUrl, parsed.error().message()));
    // The preview's view loads nothing else, so anything else would show a blank window.
    const auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
        return util::err(fmt::format(msg::kInvalidUrl, msg::kNotWebUrl));
    return {};
}

}  // namespace

util::Expected<void> open_preview_window(runtime::App& app, const std::string& label, const std::string& url,
                                         const std::string& title) {
    if (auto ok = check_label(label); !ok) return ok;
    auto host = app.window_host();
    // An earlier window of the label is closed first, without waiting.
    if (host) (void)host->close_window(label);
    if (auto ok = check_url(url); !ok) return ok;
    if (!host) return util::err(fmt::format(msg::kPreviewFailed, msg::kNoWindowHost));
    if (auto opened = host->open_window(label, url, title, kPreviewWidth, kPreviewHeight); !opened)
        return util::err(fmt::format(msg::kPreviewFailed, opened.error()));
    return {};
}

util::Expected<void> close_preview_window(runtime::App& app, const std::string& label) {
    if (auto ok = check_label(label); !ok) return ok;
    auto host = app.window_host();
    if (!host) return {};  // no window layer: no window of that label either
    return host->close_window(label);
}

}  // namespace vantorel::processes::server
