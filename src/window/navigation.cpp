#include "window/navigation.hpp"

#include "context/config.hpp"
#include "util/log.hpp"

#include <string>

namespace vantorel::window {

namespace {

std::string uri_scheme(const char* uri) {
    if (!uri) return {};
    g_autofree char* scheme = g_uri_parse_scheme(uri);
    return scheme ? std::string(scheme) : std::string();
}

void open_in_browser(const char* uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        util::log("[vantorel] could not open link in the default browser: {}", error ? error->message : "unknown");
        if (error) g_error_free(error);
    }
}

const char* action_uri(WebKitNavigationAction* action) {
    return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

}  // namespace

bool is_local_page(const char* uri) { return uri && std::string_view(uri).starts_with(kLocalPrefix); }

// The main view stays on the embedded scheme; links to the outside open in
// the user's browser, everything else is refused: about:blank, srcdoc,
// data: and blob: documents too, in the main frame as in any sub-frame, so
// no frame of another (or an opaque) origin ever shares the page's bridge.
// The files' security policy forbids frames of the embedded origin.
gboolean main_view_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = action_uri(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_local_page(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    std::string scheme = uri_scheme(uri);
    bool external = scheme == "http" || scheme == "https" || scheme == "mailto";
    bool asked = webkit_navigation_action_is_user_gesture(action) ||
                 webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (external && asked) open_in_browser(uri);
    return TRUE;
}

ipc::Origin main_view_origin(WebKitWebView* view) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    ipc::Origin origin;
    origin.window = std::string(context::kMainWindowLabel);
    origin.webview = std::string(context::kMainWindowLabel);
    origin.local = is_local_page(uri);
    origin.url = uri ? uri : "";
    return origin;
}

// Preview windows show outside web content and nothing of ours.
gboolean preview_view_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    const char* uri = action_uri(webkit_navigation_policy_decision_get_navigation_action(nav));
    std::string scheme = uri_scheme(uri);
    bool web = scheme == "http" || scheme == "https" || std::string_view(uri ? uri : "") == "about:blank";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && web) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

}  // namespace vantorel::window
