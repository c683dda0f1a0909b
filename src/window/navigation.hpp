#pragma once
// Where the views may go. The main view stays on the embedded origin and
// loads no sub-frame; preview views show outside web pages only.
#include "ipc/call.hpp"

#include <webkit2/webkit2.h>

#include <string_view>

namespace vantorel::window {

inline constexpr const char* kScheme = "vantorel";
inline constexpr std::string_view kLocalPrefix = "vantorel://localhost/";

bool is_local_page(const char* uri);

// The caller as the shell knows it: the main window's view and what it
// shows now, never what the page says.
ipc::Origin main_view_origin(WebKitWebView* view);

// "decide-policy" handlers; they take every decision but the response one.
gboolean main_view_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer);
gboolean preview_view_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer);

}  // namespace vantorel::window
