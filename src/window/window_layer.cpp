// The window layer: GTK main loop, the main window with its web view, and
// preview windows. The scheme, the navigation rules and the page bridge are
// beside it (scheme.cpp, navigation.cpp, page_bridge.cpp). Everything GTK
// happens on the main thread; other threads reach it only through
// on_main_thread().
#include "context/config.hpp"
#include "plugins/router.hpp"
#include "shell/events.hpp"
#include "window/desktop.hpp"
#include "window/main_thread.hpp"
#include "window/navigation.hpp"
#include "window/page_bridge.hpp"
#include "window/scheme.hpp"
#include "window/terminal_port.hpp"
#include "shell/ipc_thread.hpp"
#include "window/run_app.hpp"
#include "shell/window_fit.hpp"
#include "util/log.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vantorel::window {

namespace {

std::atomic<bool> g_loop_running{false};

// More crashes of the main page than this within the window: no more reloads.
constexpr std::size_t kCrashReloads = 3;
constexpr std::chrono::seconds kCrashWindow{30};
// While the page is busy with a batch, what comes meanwhile goes together
// when it finishes, or after this long at the latest.
constexpr guint kCoalesceMs = 8;
// A page that does not answer a close this soon (hung) does not keep the
// window open.
constexpr guint kCloseAnswerMs = 3000;
// Asks the page whether the window may close; the page answers "close", or
// "asking" while it shows its own question (and then exits itself).
constexpr const char* kCloseQuestion =
    "return window.__vantorelCloseRequest ? await window.__vantorelCloseRequest() : 'close';";

// The system's text scaling, applied to a view as its zoom.
void apply_text_scale(WebKitWebView* view) {
    int dpi = -1;
    g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &dpi, nullptr);
    webkit_web_view_set_zoom_level(view, shell::text_scale(dpi));
}

class WindowLayer;
WindowLayer* g_layer = nullptr;

class WindowLayer : public runtime::WindowHost {
public:
    WindowLayer(shell::Builder builder, context::AppContext context)
        : builder_(std::move(builder)), context_(std::move(context)), events_(std::make_shared<shell::EventHub>()) {}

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
    void load_page_extension();

    // signal handlers
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer self);
    static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                      gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer self);
    static gboolean on_delete_event(GtkWidget* window, GdkEvent* event, gpointer self);
    static void on_close_answer(GObject* view, GAsyncResult* result, gpointer self);
    static void on_close_message_answer(GObject* view, GAsyncResult* result, gpointer self);
    // Asks the page whether the window may close, through its process when
    // that has our extension.
    void ask_close();
    void answered_close(bool asking);
    void close_main_window();

    void deliver_events();
    void flush_events();
    void forget_page();
    util::Expected<void> open_on_main(const std::string& label, const std::string& url, const std::string& title,
                                      int width, int height);

    shell::Builder builder_;
    context::AppContext context_;
    std::shared_ptr<shell::EventHub> events_;
    std::unique_ptr<shell::IpcThread> ipc_;
    std::unique_ptr<PageBridge> bridge_;
    std::unique_ptr<shell::PageChannel> channel_;
    shell::CallGate gate_;

    WebKitWebContext* web_context_ = nullptr;
    GtkWidget* main_window_ = nullptr;
    WebKitWebView* main_view_ = nullptr;
    std::map<std::string, GtkWidget*> previews_;
    bool exiting_ = false;
    int exit_code_ = 0;
    bool restart_ = false;
    // When the main page's web process last ended, to stop reloading a page
    // that brings it down again at once.
    std::vector<std::chrono::steady_clock::time_point> page_crashes_;
    guint flush_timer_ = 0;
    // A close of the main window waits for the page's answer (whether
    // programs still run), at most kCloseAnswerMs.
    guint close_timer_ = 0;
};

void WindowLayer::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WindowLayer*>(data);
    // A new document has none of the old one's listeners; one that is not
    // the program's own gets no calls through the old one's socket.
    if (event == WEBKIT_LOAD_COMMITTED && view == self->main_view_) {
        self->forget_page();
        if (!is_local_page(webkit_web_view_get_uri(view))) self->channel_->close();
    }
}

// A dead web process leaves the view blank: the page is loaded again and
// finds the core's state (its terminal sessions) through its commands.
void WindowLayer::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
    auto* self = static_cast<WindowLayer*>(data);
    if (view != self->main_view_ || self->exiting_) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                             : "was terminated";
    self->forget_page();
    self->channel_->close();
    const auto now = std::chrono::steady_clock::now();
    auto& crashes = self->page_crashes_;
    std::erase_if(crashes, [&](auto t) { return now - t > kCrashWindow; });
    crashes.push_back(now);
    if (crashes.size() > kCrashReloads) {
        util::log("[vantorel] the main page's web process {}; {} times within {} s, not reloading again", why,
                  crashes.size(), kCrashWindow.count());
        return;
    }
    util::log("[vantorel] the main page's web process {}; reloading the page", why);
    self->load_entry_page(view);
}

// ---- events -------------------------------------------------------------------

// Each WebKit call costs the page more than the events in it: an idle page
// gets each turn's events at once (typing stays immediate), a busy one gets
// what came meanwhile in one batch.
void WindowLayer::deliver_events() {
    VANTOREL_ASSERT_MAIN_THREAD();
    if (!main_view_ || bridge_->in_flight() == 0) return flush_events();
    if (flush_timer_) return;
    flush_timer_ = g_timeout_add(kCoalesceMs, +[](gpointer self) -> gboolean {
        auto* layer = static_cast<WindowLayer*>(self);
        layer->flush_timer_ = 0;
        layer->flush_events();
        return G_SOURCE_REMOVE;
    }, this);
}

void WindowLayer::flush_events() {
    if (flush_timer_) {
        g_source_remove(flush_timer_);
        flush_timer_ = 0;
    }
    auto events = events_->take_batch();
    // Without a view the events are dropped, which settles their charges.
    if (main_view_) bridge_->deliver_events(main_view_, std::move(events));
}

// The page's listeners, its queued events and the batches it still held.
void WindowLayer::forget_page() {
    events_->clear_listeners();
    events_->stream().close();
    bridge_->forget_deliveries();
}

// ---- windows ------------------------------------------------------------------

// The page's process reads the terminal stream through our extension; a
// page without it reads terminal output from the events, more slowly.
void WindowLayer::load_page_extension() {
    auto folder = page_extension_folder();
    if (!folder) {
        util::log("[vantorel] the page extension was not found beside the program; terminals read their output "
                  "through events");
        return;
    }
    webkit_web_context_set_web_extensions_directory(web_context_, folder->c_str());
    bridge_->deliver_through_page_process(true);
    webkit_web_context_set_web_extensions_initialization_user_data(
        web_context_, g_variant_new("(ss)", std::string(kLocalPrefix).c_str(), kTerminalPortMessage));
}

WebKitWebView* WindowLayer::make_main_view(bool automation) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    bridge_->attach(manager);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", manager, "is-controlled-by-automation",
                                              automation ? TRUE : FALSE, nullptr));
    g_object_unref(manager);
    const auto& window = context_.main_window();
    if (window.background_color) {
        const auto& c = *window.background_color;
        GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(view, &rgba);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(main_view_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    bridge_->attach_view(view);
    serve_terminal_port(view, events_->stream(), [this](WebKitWebView* v) { return v == main_view_; });
    serve_call_port(view, *channel_, [this](WebKitWebView* v) { return v == main_view_; });
    apply_text_scale(view);
    return view;
}

void WindowLayer::install_main_view(WebKitWebView* view) {
    if (main_view_) gtk_widget_destroy(GTK_WIDGET(main_view_));
    main_view_ = view;
    forget_page();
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
    // Named, so what is not the window layer (a later start's request) finds it.
    gtk_widget_set_name(main_window_, std::string(context::kMainWindowLabel).c_str());
    gtk_window_set_title(window, config.title.c_str());
    shell::Size area;
    if (GdkDisplay* display = gdk_display_get_default()) {
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (monitor) {
            GdkRectangle work{};
            gdk_monitor_get_workarea(monitor, &work);
            area = {work.width, work.height};
        }
    }
    shell::Size size = shell::fit_default_size({static_cast<int>(config.width), static_cast<int>(config.height)},
                                 {static_cast<int>(config.min_width.value_or(0)),
                                  static_cast<int>(config.min_height.value_or(0))},
                                 area);
    gtk_window_set_default_size(window, size.width, size.height);
    if (config.min_width || config.min_height) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(config.min_width.value_or(0));
        geometry.min_height = static_cast<int>(config.min_height.value_or(0));
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window, config.resizable);
    if (config.background_color) {
        const auto& c = *config.background_color;
        std::string css = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", c.r, c.g, c.b, c.a / 255.0);
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(main_window_), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }
    g_signal_connect(main_window_, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                         auto* layer = static_cast<WindowLayer*>(self);
                         if (layer->main_view_) apply_text_scale(layer->main_view_);
                     }),
                     this);
    g_signal_connect(main_window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<WindowLayer*>(self)->main_window_ = nullptr;
                         static_cast<WindowLayer*>(self)->main_view_ = nullptr;
                         static_cast<WindowLayer*>(self)->request_exit();
                     }),
                     this);

    WebKitWebView* view = make_main_view(false);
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
    if (!self->main_window_) return nullptr;
    WebKitWebView* view = self->make_main_view(true);
    self->install_main_view(view);
    self->load_entry_page(view);
    return view;
}

util::Expected<void> WindowLayer::open_on_main(const std::string& label, const std::string& url,
                                               const std::string& title, int width, int height) {
    VANTOREL_ASSERT_MAIN_THREAD();
    if (label == context::kMainWindowLabel) return util::err("the label main belongs to the main window");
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
    g_signal_connect(view, "decide-policy", G_CALLBACK(preview_view_policy), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    previews_[label] = window;
    g_object_set_data_full(G_OBJECT(window), "vantorel-label", g_strdup(label.c_str()), g_free);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                         auto* self = static_cast<WindowLayer*>(data);
                         auto* l = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "vantorel-label"));
                         auto it = l ? self->previews_.find(l) : self->previews_.end();
                         if (it != self->previews_.end() && it->second == w) self->previews_.erase(it);
                     }),
                     this);
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(window);
    return {};
}

util::Expected<void> WindowLayer::open_window(const std::string& label, const std::string& url,
                                              const std::string& title, int width, int height) {
    if (!g_loop_running) return util::err("the event loop is not running");
    if (g_main_context_is_owner(g_main_context_default())) return open_on_main(label, url, title, width, height);
    auto done = std::make_shared<std::promise<util::Expected<void>>>();
    auto result = done->get_future();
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
    on_main_thread([this, label] {
        if (auto it = previews_.find(label); it != previews_.end()) gtk_window_close(GTK_WINDOW(it->second));
    });
    return {};
}

// Closing the main window asks the page first: it may hold running
// programs the user would lose. The window stays until the page answers
// "close", or says nothing in time.
gboolean WindowLayer::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WindowLayer*>(data);
    if (!self->main_view_ || self->exiting_) return FALSE;
    if (self->close_timer_) return TRUE;  // still waiting for the first answer
    self->close_timer_ = g_timeout_add(kCloseAnswerMs, +[](gpointer layer) -> gboolean {
        auto* l = static_cast<WindowLayer*>(layer);
        l->close_timer_ = 0;
        util::log("[vantorel] the page did not answer the close in time; closing");
        l->close_main_window();
        return G_SOURCE_REMOVE;
    }, self);
    self->ask_close();
    return TRUE;
}

void WindowLayer::ask_close() {
    if (bridge_->through_page_process())
        webkit_web_view_send_message_to_page(main_view_, webkit_user_message_new(kCloseMessage, nullptr), nullptr,
                                             on_close_message_answer, this);
    else
        webkit_web_view_call_async_javascript_function(main_view_, kCloseQuestion, -1, nullptr, nullptr, nullptr,
                                                       nullptr, on_close_answer, this);
}

void WindowLayer::on_close_message_answer(GObject* view, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<WindowLayer*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
    std::string answer;
    if (reply) {
        GVariant* carried = webkit_user_message_get_parameters(reply);
        if (carried && g_variant_is_of_type(carried, G_VARIANT_TYPE_STRING))
            answer = g_variant_get_string(carried, nullptr);
        g_object_unref(reply);
    }
    const bool unhandled =
        error && g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE);
    std::string failed = error ? error->message : "";
    if (error) g_error_free(error);
    if (!self->close_timer_ || WEBKIT_WEB_VIEW(view) != self->main_view_) return;
    if (unhandled) {  // a page's process without our extension: asked by script
        self->bridge_->deliver_through_page_process(false);
        self->ask_close();
        return;
    }
    if (!failed.empty()) util::log("[vantorel] the page could not answer the close: {}", failed);
    else if (answer.rfind("failed: ", 0) == 0) util::log("[vantorel] the page could not answer the close: {}", answer.substr(8));
    self->answered_close(answer == "asking");
}

void WindowLayer::on_close_answer(GObject* view, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<WindowLayer*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    // An answer after the timeout closed the window, or from a view replaced meanwhile.
    if (!self->close_timer_ || WEBKIT_WEB_VIEW(view) != self->main_view_) {
        if (error) g_error_free(error);
        if (value) g_object_unref(value);
        return;
    }
    bool asking = false;
    if (value && jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        asking = std::strcmp(text, "asking") == 0;
        g_free(text);
    }
    if (error) {
        util::log("[vantorel] the page could not answer the close: {}", error->message);
        g_error_free(error);
    }
    if (value) g_object_unref(value);
    self->answered_close(asking);
}

void WindowLayer::answered_close(bool asking) {
    g_source_remove(close_timer_);
    close_timer_ = 0;
    if (!asking) close_main_window();
}

void WindowLayer::close_main_window() {
    if (main_window_) gtk_widget_destroy(main_window_);
}

// ---- the loop -----------------------------------------------------------------

void WindowLayer::request_exit() {
    if (exiting_) return;
    exiting_ = true;
    if (builder_.run_event_handler) builder_.run_event_handler(*builder_.app, shell::RunEvent::ExitRequested);
    gtk_main_quit();
}

void WindowLayer::run() {
    runtime::App& app = *builder_.app;
    for (auto& plugin : builder_.plugins)
        if (plugin.init) plugin.init(app);

    plugins::register_plugin_context(
        app,
        plugins::AppInfo{std::string(context::kProductName), context_.config.version.value_or(""),
                         context_.config.identifier,
                         fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                     webkit_get_micro_version())},
        events_,
        context_.config.plugins.contains("updater") ? context_.config.plugins.at("updater") : util::Json::object());
    auto desktop = make_gtk_desktop(DesktopHooks{
        [this](const std::string& label) -> GtkWindow* {
            if (label == "main") return main_window_ ? GTK_WINDOW(main_window_) : nullptr;
            auto it = previews_.find(label);
            return it == previews_.end() ? nullptr : GTK_WINDOW(it->second);
        },
        [this](int code, bool restart) {
            exit_code_ = code;
            restart_ = restart;
            request_exit();
        }});
    if (auto r = plugins::register_shell_plugins(app, std::move(desktop)); !r) {
        runtime::fatal(fmt::format("failed to build the application: {}", r.error()));
    }
    gate_ = shell::authority_gate(context_.authority);
    ipc_ = std::make_unique<shell::IpcThread>(
        [this](ipc::Call& call) { shell::route_call(call, gate_, builder_.invoke_handler, plugins::handle_plugin_call); },
        plugins::keeps_order);
    bridge_ = std::make_unique<PageBridge>(*ipc_, builder_.app, [this] { return main_view_; });
    channel_ = std::make_unique<shell::PageChannel>(
        *events_, builder_.app, [this](shell::PagePost post) { ipc_->post_or_handle(std::move(post)); },
        [](const std::string& command) { return plugins::command_keeps_order(command); });
    // Through the page's call socket once it has one; by the window's thread before.
    events_->set_wake([this] {
        if (channel_->open_now()) channel_->wake_events();
        else on_main_thread([this] { deliver_events(); });
    });
    bridge_->on_batch_done([this] {
        if (bridge_->in_flight() == 0) flush_events();
    });
    app.set_event_sink(events_);
    app.set_window_host(std::shared_ptr<runtime::WindowHost>(this, [](runtime::WindowHost*) {}));

    web_context_ = webkit_web_context_get_default();
    serve_embedded_scheme(web_context_, *context_.assets, [this](WebKitWebView* view) { return view == main_view_; });
    load_page_extension();
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);

    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(sig, +[](gpointer self) -> gboolean {
            static_cast<WindowLayer*>(self)->request_exit();
            return G_SOURCE_CONTINUE;
        }, this);
    }

    build_main_window();

    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer self) -> gboolean {
        auto* layer = static_cast<WindowLayer*>(self);
        if (layer->builder_.setup) {
            auto result = layer->builder_.setup(*layer->builder_.app);
            if (!result) runtime::fatal(fmt::format("Failed to setup app: error encountered during setup hook: {}", result.error()));
        }
        if (layer->builder_.run_event_handler) layer->builder_.run_event_handler(*layer->builder_.app, shell::RunEvent::Ready);
        return G_SOURCE_REMOVE;
    }, this, nullptr);

    g_loop_running = true;
    gtk_main();
    g_loop_running = false;

    if (builder_.run_event_handler) builder_.run_event_handler(app, shell::RunEvent::Exit);
    if (restart_) {
        // The clean-up has run; the same program starts over in this process.
        char* argv[] = {const_cast<char*>("vantorel"), nullptr};
        ::execv("/proc/self/exe", argv);
        util::log("[vantorel] restart failed: {}", std::strerror(errno));
    }
    // Shared objects are never released: their destructors must not run at
    // exit, nor may the static ones of the libraries.
    _exit(exit_code_);
}

}  // namespace

void run_app(shell::Builder builder, context::AppContext context) {
    g_set_prgname("vantorel");
    g_set_application_name(std::string(context::kProductName).c_str());
    int argc = 0;
    char** argv = nullptr;
    remember_main_thread();
    if (!gtk_init_check(&argc, &argv)) runtime::fatal("failed to build the application: no display available");
    g_layer = new WindowLayer(std::move(builder), std::move(context));
    g_layer->run();
}

}  // namespace vantorel::window
