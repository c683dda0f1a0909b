/*
 * Answers WebKit's requests for the program's own scheme with the embedded front end's files.
 * Registration builds one heap Scheme with the asset cache, the view test and the policy header,
 * and WebKit hands it back to the handler with each request. The handler checks the view and the
 * address, looks up the path, and finishes the request with either an error or a complete
 * response.
 */
#include "window/scheme.hpp"

#include "shell/asset_cache.hpp"
#include "window/main_thread.hpp"
#include "window/navigation.hpp"

#include <memory>

namespace vantorel::window {

namespace {

struct Scheme {
    shell::AssetCache cache;
    std::function<bool(WebKitWebView*)> is_main_view;
    std::string policy;  // the Content-Security-Policy header of every file
};

// WebKit copies the error, so ours is freed here. A request may be finished only once, so the
// caller must return right after this.
void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    VANTOREL_ASSERT_MAIN_THREAD();
    auto* scheme = static_cast<Scheme*>(data);
    // Only the main window's own view gets the front end's files.
    if (!scheme->is_main_view(webkit_uri_scheme_request_get_web_view(request)) ||
        !is_local_page(webkit_uri_scheme_request_get_uri(request))) {
        finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "not served here");
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = scheme->cache.find(path ? path : "/");
    if (!asset) {
        finish_error(request, G_IO_ERROR_NOT_FOUND, "not found");
        return;
    }
    // The bytes share the cached body; whichever thread frees them drops
    // only that share.
    auto* body = new std::shared_ptr<const std::string>(std::move(asset->body));
    // The GBytes points straight into the cached string, so the share on the heap must live until
    // the free function runs. WebKit may still be reading the body after on_request has returned.
    GBytes* bytes = g_bytes_new_with_free_func((*body)->data(), (*body)->size(), [](gpointer p) {
        delete static_cast<std::shared_ptr<const std::string>*>(p);
    }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    const std::string mime(asset->mime_type);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", scheme->policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers over
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response holds its own reference to the stream, and the stream its own to the bytes;
    // these calls drop only ours.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void serve_embedded_scheme(WebKitWebContext* context, const assets::FrontendAssets& assets,
                           std::function<bool(WebKitWebView*)> is_main_view) {
    // Lives as long as the program: the context never drops the scheme.
    auto* scheme = new Scheme{shell::AssetCache(assets), std::move(is_main_view),
                              shell::content_security_policy(assets.script_hashes())};
    webkit_web_context_register_uri_scheme(context, kScheme, on_request, scheme, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure makes WebKit treat these pages like https ones; CORS-enabled lets the scheme be the
    // target of cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace vantorel::window
