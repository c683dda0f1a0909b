#pragma once
// The embedded front end served under vantorel://localhost/ to the main view
// only, from bodies decoded once.
#include "assets/frontend_assets.hpp"

#include <webkit2/webkit2.h>

#include <functional>

namespace vantorel::window {

// Registers the scheme on the context; `is_main_view` tells the one view
// that may read it. The table must outlive the program's run.
void serve_embedded_scheme(WebKitWebContext* context, const assets::FrontendAssets& assets,
                           std::function<bool(WebKitWebView*)> is_main_view);

}  // namespace vantorel::window
