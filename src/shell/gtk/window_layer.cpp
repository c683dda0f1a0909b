// The window layer: GTK main loop, the main window with its web view serving
// the embedded front end, the page bridge, event delivery and preview
// windows. Everything GTK happens on the main thread; other threads reach it
// only through on_main_thread().
#include "context/config.hpp"
#include "plugins/router.hpp"
#include "shell/events.hpp"
#include "shell/ipc_thread.hpp"
#include "shell/run_app.hpp"
#include "util/log.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>

namespace vantorel::shell {

namespace {

constexpr const char* kScheme = "vantorel";
constexpr std::string_view kLocalPrefix = "vantorel://localhost/";
constexpr const char* kBridgeName = "vantorel";

// ---- running work on the main thread ------------------------------------

std::atomic<bool> g_loop_running{false};

// Runs once per function handed over: G_SOURCE_REMOVE drops the source, and GLib then calls
// delete_function() to free the heap copy together with what it captured.
gboolean run_function(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Runs at once when called on the main thread, else queued for it; never
// waits for the main thread.
void on_main_thread(std::function<void()> fn) {
    // The function is copied to the heap because GLib passes on just a pointer and the call may
    // come after this one has returned. Running at once depends on the calling thread owning the
    // default context, as the main thread does inside gtk_main().
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(fn)),
                               delete_function);
}

bool starts_with(const char* text, std::string_view prefix) {
    return text && std::string_view(text).starts_with(prefix);
}

bool is_local_page(const char* uri) { return starts_with(uri, kLocalPrefix); }

// Gives an empty string for a null uri or one without a scheme, so callers can compare the result
// directly.
std::string uri_scheme(const char* uri) {
    if (!uri) return {};
    g_autofree char* scheme = g_uri_parse_scheme(uri);
    return scheme ? std::string(scheme) : std::string();
}

// ---- replies to the page ---------------------------------------------------

// One held reply of the page's post; only touched on the main thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    // The answer can come long after on_bridge_message() has returned, so the reply needs a
    // reference of its own. Copying is deleted because a second copy would drop that one reference
    // twice; sharing goes through a shared_ptr.
    explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    ~PendingReply() { webkit_script_message_reply_unref(reply); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
};

class WindowLayer;
WindowLayer* g_layer = nullptr;

// Lives from run_app() to the end of the process, which is why signal handlers and queued
// functions may hold a plain pointer to it. A page call enters at on_bridge_message(), passes
// through ipc_ to handle_call(), and its result comes back to the main thread in answer().
class WindowLayer : public runtime::WindowHost {
public:
    WindowLayer(Builder builder, context::AppContext context)
        : builder_(std::move(builder)), context_(std::move(context)), events_(std::make_shared<EventHub>()) {}

    [[noreturn]] void run();

    util::Expected<void> open_window(const std::string& label, const std::string& url, const std::string& title,
                                     int width, int height) override;
    util::Expected<void> close_window(const std::string& label) override;

private:
    // construction
    void build_main_window();
    WebKitWebView* make_main_view(bool automation);
    void install_main_view(WebKitWebView* view);
    void load_entry_page(WebKitWebView* view);
    void request_exit();

    // signal handlers
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_main_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_preview_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_bridge_message(WebKitUserContentManager* manager, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                      gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer self);

    void answer(const std::shared_ptr<PendingReply>& pending, const ipc::Reply& reply);
    void deliver_events();
    void handle_call(ipc::Call& call);
    util::Expected<void> open_on_main(const std::string& label, const std::string& url, const std::string& title,
                                      int width, int height);

    Builder builder_;
    context::AppContext context_;
    std::shared_ptr<EventHub> events_;
    std::unique_ptr<IpcThread> ipc_;
    CallGate gate_;

    WebKitWebContext* web_context_ = nullptr;
    JSCContext* js_ = nullptr;  // values handed back to the page
    GtkWidget* main_window_ = nullptr;
    // Null until the window is built and again once it is destroyed. Its address is also the test
    // that tells the main view from a preview or from a view that has been replaced.
    WebKitWebView* main_view_ = nullptr;
    // Open preview windows by label, as plain pointers: the destroy handler connected in
    // open_on_main() takes out the entry of a window that goes away. The main window's label is
    // refused there, so it has no entry here.
    std::map<std::string, GtkWidget*> previews_;
    bool exiting_ = false;
};

// ---- the embedded front end ----------------------------------------------

void WindowLayer::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WindowLayer*>(data);
    // Only the main window's own view gets the front end's files.
    if (webkit_uri_scheme_request_get_web_view(request) != self->main_view_ ||
        !is_local_page(webkit_uri_scheme_request_get_uri(request))) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not served here");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request without a path is looked up as "/". A failed lookup ends in a "not found" error to
    // the view, not in an empty page.
    auto asset = assets::serve_asset(*self->context_.assets, path ? path : "/");
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The string is moved to the heap before data() is taken, because a short string keeps its
    // bytes inside the object itself. The GBytes then lends those bytes without copying and
    // deletes the string when its last reference goes.
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop the local references only; the request, the response and the stream keep what
    // they still need for sending the body.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- navigation ------------------------------------------------------------

void open_in_browser(const char* uri) {
    // GLib requires the error pointer to be null on entry and sets it on failure. A failed launch
    // ends in the log; the page is not told.
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        util::log("[vantorel] could not open link in the default browser: {}", error ? error->message : "unknown");
        if (error) g_error_free(error);
    }
}

// The main view stays on the embedded scheme; links to the outside open in
// the user's browser, everything else is refused. This holds for sub-frames
// too, so no frame of another origin ever shares the page's bridge.
gboolean WindowLayer::on_main_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
    // A response decision is of another class, so it must leave before the navigation cast below.
    // FALSE hands it to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    bool same_document = is_local_page(uri) || target == "about:blank" || target == "about:srcdoc";
    // Requests for a new window fail this test even for a local address, so the page cannot open a
    // second view of itself. A clicked https link that wants a new window is therefore refused
    // here and then opened in the browser below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && same_document) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    std::string scheme = uri_scheme(uri);
    bool external = scheme == "http" || scheme == "https" || scheme == "mailto";
    // Without a user gesture or a clicked link, an outside address is just dropped. A script that
    // sets the location to an https page on a timer thus opens nothing.
    bool asked = webkit_navigation_action_is_user_gesture(action) ||
                 webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (external && asked) open_in_browser(uri);
    return TRUE;
}

// Preview windows show outside web content and nothing of ours.
gboolean WindowLayer::on_preview_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer) {
    // As in on_main_policy(), response decisions must leave before the cast to a navigation
    // decision.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string scheme = uri_scheme(uri);
    bool web = scheme == "http" || scheme == "https" || std::string_view(uri ? uri : "") == "about:blank";
    // Requests for a new window are refused even for web addresses, and unlike in the main view
    // they are not passed on to the browser.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && web) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// COMMITTED is the moment the new document takes the old one's place. The view test keeps late
// signals of a replaced view from clearing the listeners of its successor.
void WindowLayer::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WindowLayer*>(data);
    // A new document has none of the old one's listeners.
    if (event == WEBKIT_LOAD_COMMITTED && view == self->main_view_) self->events_->clear_listeners();
}

// ---- the bridge -------------------------------------------------------------

gboolean WindowLayer::on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                                        WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<WindowLayer*>(data);
    // Made before the message is looked at, so that a malformed one can be answered by the same
    // path as a finished call.
    auto pending = std::make_shared<PendingReply>(reply);

    util::Json parsed;
    {
        g_autofree char* text = jsc_value_to_json(message, 0);
        // With exceptions switched off, bad JSON yields a discarded value instead of a throw. That
        // value is not an object, so the check below turns it into the "invalid IPC message"
        // answer.
        parsed = util::Json::parse(text ? text : "", nullptr, false);
    }
    if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
        self->answer(pending, ipc::Reply{false, nullptr, "invalid IPC message"});
        return TRUE;
    }

    ipc::Call call;
    call.command = parsed["cmd"].get<std::string>();
    // Missing arguments, or arguments that are not an object, do not fail the call: the payload
    // keeps its initial value.
    if (parsed.contains("args") && parsed["args"].is_object()) call.payload = std::move(parsed["args"]);
    call.app = self->builder_.app;
    // What the shell knows of the caller, never what the page says.
    const char* uri = self->main_view_ ? webkit_web_view_get_uri(self->main_view_) : nullptr;
    call.origin.window = std::string(context::kMainWindowLabel);
    call.origin.webview = std::string(context::kMainWindowLabel);
    call.origin.local = is_local_page(uri);
    call.origin.url = uri ? uri : "";
    // The resolver may be used on the IPC thread, while WebKit objects belong to the main thread,
    // so the reply is moved into a function that runs there. The captured `pending` keeps the
    // page's reply alive until then.
    call.resolver = ipc::Resolver(call.command, [self, pending](ipc::Reply r) {
        on_main_thread([self, pending, r = std::move(r)] { self->answer(pending, r); });
    });
    self->ipc_->post(std::move(call));
    // TRUE tells WebKit that the reply is taken care of, even though it may be given later.
    return TRUE;
}

// The page receives {"ok":true,"value":...} or {"ok":false,"error":...}. Both are returned as a
// value, so a failed command still resolves the page's promise and the page has to look at `ok`.
void WindowLayer::answer(const std::shared_ptr<PendingReply>& pending, const ipc::Reply& reply) {
    util::Json body = util::Json::object();
    body["ok"] = reply.ok;
    if (reply.ok) {
        body["value"] = reply.value;
    } else {
        body["error"] = reply.error;
    }
    // With `replace`, bytes that are not valid UTF-8 become the replacement character; the default
    // handling would throw here and leave the page without an answer.
    std::string text = body.dump(-1, ' ', false, util::Json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_from_json(js_, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
}

// Called by the IpcThread handler, not as a GTK callback, so nothing in here may touch GTK or
// WebKit objects directly.
void WindowLayer::handle_call(ipc::Call& call) {
    route_call(call, gate_, builder_.invoke_handler, plugins::handle_plugin_call);
}

// ---- events -------------------------------------------------------------------

void WindowLayer::deliver_events() {
    // take() empties the queue even when there is no view. Events that arrive after the main
    // window is gone are therefore dropped, not kept for later.
    for (auto& event : events_->take()) {
        if (!main_view_) continue;
        // Name and payload travel as arguments of the script function instead of being pasted into
        // its text, so quotes or line breaks in them cannot change the script. The payload arrives
        // as JSON text.
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert(&args, "name", "s", event.name.c_str());
        g_variant_dict_insert(&args, "payload", "s", event.payload_json.c_str());
        // The null world name means the page's own script world, the one where the front end's
        // __vantorelEvent is visible. No callback is given, so the outcome of the script is
        // ignored.
        webkit_web_view_call_async_javascript_function(
            main_view_, "if (typeof window.__vantorelEvent === 'function') window.__vantorelEvent(name, payload);",
            -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

// ---- windows ------------------------------------------------------------------

WebKitWebView* WindowLayer::make_main_view(bool automation) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeName, nullptr);
    // The part after "::" is the signal detail and must equal kBridgeName, under which the handler
    // is registered; otherwise posts would not reach on_bridge_message().
    g_signal_connect(manager, "script-message-with-reply-received::vantorel", G_CALLBACK(on_bridge_message), this);
    // Context, content manager and automation flag can be set only at construction, hence
    // g_object_new() with properties. Turning automation on later means making a new view.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", manager, "is-controlled-by-automation",
                                              automation ? TRUE : FALSE, nullptr));
    g_object_unref(manager);
    const auto& window = context_.main_window();
    if (window.background_color) {
        const auto& c = *window.background_color;
        // GdkRGBA takes channels from 0 to 1, so the configured values are scaled: 255 becomes 1.0
        // and 51 becomes 0.2.
        GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(view, &rgba);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_main_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    return view;
}

void WindowLayer::install_main_view(WebKitWebView* view) {
    // A GtkWindow holds a single child, so the old view has to go before the new one is added.
    if (main_view_) gtk_widget_destroy(GTK_WIDGET(main_view_));
    main_view_ = view;
    // Listeners registered by the replaced view's page do not exist in the new view.
    events_->clear_listeners();
    gtk_container_add(GTK_CONTAINER(main_window_), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
}

void WindowLayer::load_entry_page(WebKitWebView* view) {
    std::string url = std::string(kLocalPrefix) + context_.main_window().url;
    webkit_web_view_load_uri(view, url.c_str());
}

void WindowLayer::build_main_window() {
    const auto& config = context_.main_window();
    const auto& icon = context_.default_window_icon;
    // GdkPixbuf reads width * 4 bytes per row without knowing the buffer's length, so the size is
    // checked first: a 32 by 32 icon needs 4096 bytes. The width test rejects an empty icon, for
    // which 0 == 0 would pass.
    if (icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4 && icon.width > 0) {
        // The pixels are constant data for the whole run: used in place.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                     static_cast<int>(icon.width * 4), nullptr, nullptr);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }

    main_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(main_window_);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
    // One limit is enough to set the hint; the other then becomes 0, which puts no lower bound on
    // that side.
    if (config.min_width || config.min_height) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(config.min_width.value_or(0));
        geometry.min_height = static_cast<int>(config.min_height.value_or(0));
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window, config.resizable);
    if (config.background_color) {
        const auto& c = *config.background_color;
        // CSS takes the colour channels as 0 to 255 but alpha as 0 to 1, so only alpha is divided:
        // 51 becomes 0.2.
        std::string css = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", c.r, c.g, c.b, c.a / 255.0);
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(main_window_), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }
    // The pointers are cleared before request_exit(), because its event handler and functions
    // still queued may run afterwards and must see that the widgets are gone. The leading + turns
    // the lambda into the plain function pointer that G_CALLBACK can cast.
    g_signal_connect(main_window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<WindowLayer*>(self)->main_window_ = nullptr;
                         static_cast<WindowLayer*>(self)->main_view_ = nullptr;
                         static_cast<WindowLayer*>(self)->request_exit();
                     }),
                     this);

    WebKitWebView* view = make_main_view(false);
    // Installing comes before loading: the scheme handler serves files to main_view_ only, so the
    // order decides whether the entry page is found.
    install_main_view(view);
    load_entry_page(view);
    gtk_widget_show(main_window_);
}

// An automation session (the WebDriver) asks for a view it may control;
// the main window's view is replaced by one created for it.
void WindowLayer::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(context::kProductName).c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

WebKitWebView* WindowLayer::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<WindowLayer*>(data);
    // Once the main window is gone there is nothing to put a view into.
    if (!self->main_window_) return nullptr;
    // The new view goes through the same steps as the first one, so the automated page has the
    // same bridge, policy and entry page. State held by the old page is lost with its view.
    WebKitWebView* view = self->make_main_view(true);
    self->install_main_view(view);
    self->load_entry_page(view);
    return view;
}

util::Expected<void> WindowLayer::open_on_main(const std::string& label, const std::string& url,
                                               const std::string& title, int width, int height) {
    if (label == context::kMainWindowLabel) return util::err("the label main belongs to the main window");
    // Opening a label again replaces its window. The entry is erased first, since
    // gtk_window_close() finishes later, when the label already stands for the new window.
    if (auto it = previews_.find(label); it != previews_.end()) {
        GtkWidget* old = it->second;
        previews_.erase(it);
        gtk_window_close(GTK_WINDOW(old));
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    // A view of its own with no bridge: outside pages never reach the system.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, nullptr));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_preview_policy), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    previews_[label] = window;
    // The window carries its own copy of the label for the destroy handler, as the `label`
    // reference ends with this call.
    g_object_set_data_full(G_OBJECT(window), "vantorel-label", g_strdup(label.c_str()), g_free);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                         auto* self = static_cast<WindowLayer*>(data);
                         auto* l = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "vantorel-label"));
                         // The window is compared as well as the label: when "a" has been opened
                         // twice, the late destroy of the first window finds the second one's
                         // entry and must leave it alone.
                         auto it = l ? self->previews_.find(l) : self->previews_.end();
                         if (it != self->previews_.end() && it->second == w) self->previews_.erase(it);
                     }),
                     this);
    // The policy handler is already connected, so this first address is checked too. Success means
    // that the window was made, not that the page loaded.
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(window);
    return {};
}

util::Expected<void> WindowLayer::open_window(const std::string& label, const std::string& url,
                                              const std::string& title, int width, int height) {
    // The owner test below identifies the main thread only while gtk_main() holds the default
    // context, so calls before and after the loop are turned away.
    if (!g_loop_running) return util::err("the event loop is not running");
    // On the main thread the work is done directly; waiting for the future there would block the
    // very loop that has to fulfil it.
    if (g_main_context_is_owner(g_main_context_default())) return open_on_main(label, url, title, width, height);
    auto done = std::make_shared<std::promise<util::Expected<void>>>();
    auto result = done->get_future();
    // Everything is captured by value and the promise is shared, because the caller may give up
    // after ten seconds while this function is still queued. It then still runs, so a window can
    // appear after the error was returned.
    on_main_thread([this, done, label, url, title, width, height] {
        done->set_value(open_on_main(label, url, title, width, height));
    });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return util::err("the window layer did not answer");
    }
    return result.get();
}

util::Expected<void> WindowLayer::close_window(const std::string& label) {
    if (!g_loop_running) return util::err("the event loop is not running");
    // The label is looked up when the function runs, not now. An unknown label is ignored, and the
    // caller gets success either way, without waiting for the window to close.
    on_main_thread([this, label] {
        if (auto it = previews_.find(label); it != previews_.end()) gtk_window_close(GTK_WINDOW(it->second));
    });
    return {};
}

// ---- the loop -----------------------------------------------------------------

void WindowLayer::request_exit() {
    // Both closing the window and a signal lead here, possibly more than once; only the first
    // request reaches the event handler and ends the loop.
    if (exiting_) return;
    exiting_ = true;
    if (builder_.run_event_handler) builder_.run_event_handler(*builder_.app, RunEvent::ExitRequested);
    gtk_main_quit();
}

void WindowLayer::run() {
    runtime::App& app = *builder_.app;
    for (auto& plugin : builder_.plugins)
        if (plugin.init) plugin.init(app);

    plugins::register_plugin_context(app,
                                     plugins::AppInfo{std::string(context::kProductName),
                                                      context_.config.version.value_or(""), context_.config.identifier},
                                     events_);
    // The gate is set before the IPC thread is created, since that thread reads it for its calls.
    // It refers to context_.authority, which must stay in place while calls run.
    gate_ = authority_gate(context_.authority);
    ipc_ = std::make_unique<IpcThread>([this](ipc::Call& call) { handle_call(call); });
    // The wake may come from any thread. Several wakes before one delivery do no harm: the first
    // deliver_events() empties the queue and the next finds nothing.
    events_->set_wake([this] { on_main_thread([this] { deliver_events(); }); });
    app.set_event_sink(events_);
    // The deleter is empty because the layer is not the app's to free; the shared_ptr only fits
    // the interface.
    app.set_window_host(std::shared_ptr<runtime::WindowHost>(this, [](runtime::WindowHost*) {}));

    web_context_ = webkit_web_context_get_default();
    // The scheme has to be registered before build_main_window() loads the entry page from it.
    webkit_web_context_register_uri_scheme(web_context_, kScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    js_ = jsc_context_new();

    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // GLib calls this from the main loop, not inside the signal handler, so ordinary code and
        // GTK calls are allowed. The source is kept, so a repeated signal ends up in
        // request_exit() again and is ignored there.
        g_unix_signal_add(sig, +[](gpointer self) -> gboolean {
            static_cast<WindowLayer*>(self)->request_exit();
            return G_SOURCE_CONTINUE;
        }, this);
    }

    build_main_window();

    // Setup runs as a function of the loop, not here, so the hook can already use open_window().
    // Ready is sent only after setup has succeeded; a failed setup ends the run through fatal().
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer self) -> gboolean {
        auto* layer = static_cast<WindowLayer*>(self);
        if (layer->builder_.setup) {
            auto result = layer->builder_.setup(*layer->builder_.app);
            if (!result) runtime::fatal(fmt::format("Failed to setup app: error encountered during setup hook: {}", result.error()));
        }
        if (layer->builder_.run_event_handler) layer->builder_.run_event_handler(*layer->builder_.app, RunEvent::Ready);
        return G_SOURCE_REMOVE;
    }, this, nullptr);

    // Set before gtk_main(), because the setup function queued above runs inside it and would
    // otherwise find windows refused.
    g_loop_running = true;
    gtk_main();
    g_loop_running = false;

    if (builder_.run_event_handler) builder_.run_event_handler(app, RunEvent::Exit);
    // Shared objects are never released: their destructors must not run at
    // exit, nor may the static ones of the libraries.
    _exit(0);
}

}  // namespace

void run_app(Builder builder, context::AppContext context) {
    g_set_prgname("vantorel");
    g_set_application_name(std::string(context::kProductName).c_str());
    int argc = 0;
    char** argv = nullptr;
    // The check variant returns false when there is no display, which allows a message of our own;
    // gtk_init() would end the process itself.
    if (!gtk_init_check(&argc, &argv)) runtime::fatal("failed to build the application: no display available");
    g_layer = new WindowLayer(std::move(builder), std::move(context));
    g_layer->run();
}

}  // namespace vantorel::shell
