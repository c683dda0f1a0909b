// The last steps of start-up: the home's one instance, the context on its
// own thread, then the window layer. Kept with the window layer so that only
// the program links it.
#include "window/startup_run.hpp"

#include "program/command_table.hpp"
#include "program/instance.hpp"
#include "program/startup.hpp"

#include "context/config.hpp"
#include "program/exit.hpp"
#include "shell/web_process_env.hpp"
#include "sys/process.hpp"
#include "window/main_thread.hpp"
#include "window/run_app.hpp"
#include "util/io.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace vantorel::window {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<assets::FrontendAssets> assets;
    std::optional<util::Expected<context::AppContext>> result;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->result.emplace(context::run::inner(std::move(*job->assets), program::command_names()));
    } catch (...) {
        // Left empty: the caller reports the failed creation.
    }
    return nullptr;
}

[[noreturn]] void context_failed() {
    util::log_line("[vantorel] the generated application context failed during its creation");
    std::_Exit(101);
}

// The context is built on a thread of its own with a large stack; the main
// thread waits for it.
context::AppContext build_context_on_thread(assets::FrontendAssets assets) {
    ContextJob job;
    job.assets.emplace(std::move(assets));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) runtime::fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_setname_np(thread, "context-create");
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) context_failed();
    return std::move(**job.result);
}

// ---- one instance per home ---------------------------------------------------

// Held until the process ends: the lock is this home's instance.
program::InstanceClaim* g_claim = nullptr;

constexpr int kMaxOpenRequests = 8;
// A later start writes its one line at once; a connection quiet this long is dropped.
constexpr guint kRequestMs = 2000;
int g_open_requests = 0;

struct ForwardRequest {
    util::Fd fd;
    std::string received;
    guint watch = 0;
    guint timer = 0;
};

void bring_main_window_forward(const std::string& startup_id) {
    VANTOREL_ASSERT_MAIN_THREAD();
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* main = nullptr;
    for (GList* l = windows; l && !main; l = l->next)
        if (gtk_widget_get_name(GTK_WIDGET(l->data)) == context::kMainWindowLabel) main = GTK_WINDOW(l->data);
    g_list_free(windows);
    if (!main) return;
    // The start-up id carries the time of the user's click, which lets the
    // window manager give the window the focus.
    if (!startup_id.empty()) gtk_window_set_startup_id(main, startup_id.c_str());
    gtk_window_present(main);
    util::log_line("[vantorel] a later start with this home asked for the window: brought forward");
}

void finish_request(ForwardRequest* r) {
    if (r->watch) g_source_remove(r->watch);
    if (r->timer) g_source_remove(r->timer);
    --g_open_requests;
    delete r;
}

gboolean on_request_bytes(gint fd, GIOCondition, gpointer data) {
    auto* r = static_cast<ForwardRequest*>(data);
    char buf[program::kMaxForwardRequest];
    const ssize_t n = util::retry_eintr([&] { return ::read(fd, buf, sizeof(buf)); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n > 0) r->received.append(buf, static_cast<std::size_t>(n));
    const bool whole = r->received.find('\n') != std::string::npos || n <= 0 ||
                       r->received.size() >= program::kMaxForwardRequest;
    if (!whole) return G_SOURCE_CONTINUE;
    if (auto id = program::forward_request_id(r->received)) {
        bring_main_window_forward(*id);
        program::answer_forward_request(fd);
    }
    r->watch = 0;  // removed by the return below
    finish_request(r);
    return G_SOURCE_REMOVE;
}

gboolean on_request_connection(gint listener, GIOCondition, gpointer) {
    for (;;) {
        util::Fd fd(util::retry_eintr([&] { return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
        if (!fd) return G_SOURCE_CONTINUE;
        ucred peer{};
        socklen_t len = sizeof(peer);
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) continue;
        if (g_open_requests >= kMaxOpenRequests) continue;
        auto* r = new ForwardRequest{std::move(fd), {}, 0, 0};
        ++g_open_requests;
        r->watch = g_unix_fd_add(r->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 on_request_bytes, r);
        r->timer = g_timeout_add(kRequestMs, +[](gpointer data) -> gboolean {
            auto* req = static_cast<ForwardRequest*>(data);
            req->timer = 0;  // removed by the return below
            finish_request(req);
            return G_SOURCE_REMOVE;
        }, r);
    }
}

// A start that ends without a window tells it on standard error and as a
// desktop notice: started from a menu, nobody reads its standard error.
void tell_user_and_end(const std::string& line, const std::string& notice) {
    util::log_line(line);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "Notify",
            g_variant_new("(susssasa{sv}i)", "Vantorel", 0u, "", "Vantorel did not start", notice.c_str(), &actions,
                          &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (reply) g_variant_unref(reply);
        g_object_unref(bus);
    }
    if (error) {
        util::log("[vantorel] start-up: no desktop notice: {}", error->message);
        g_error_free(error);
    }
    std::_Exit(1);
}

// Another instance in this home: it is asked to bring its window forward
// and this start ends here, before it has touched anything of the home. A
// home that cannot be claimed is not run unguarded: this start ends.
void claim_this_home() {
    auto data = util::data_dir();
    auto check = data ? program::claim_instance(*data) : util::Expected<program::InstanceCheck>(util::err(data.error()));
    if (!check)
        tell_user_and_end(fmt::format("[vantorel] start-up: this start ends: it cannot make sure it is the only one "
                                      "with this home: {}",
                                      check.error()),
                          fmt::format("It cannot make sure it is the only one running with this home: {}", check.error()));
    if (auto* other = std::get_if<program::OtherInstance>(&*check)) {
        const std::string who = other->pid > 0 ? fmt::format("pid {}", other->pid) : "its pid unknown";
        auto asked = program::ask_to_come_forward(*data, program::own_startup_id());
        if (!asked)
            tell_user_and_end(fmt::format("[vantorel] another instance ({}) runs with this home and could not be "
                                          "asked to bring its window forward ({}): this start ends",
                                          who, asked.error()),
                              fmt::format("Vantorel already runs with this home ({}), but its window could not be "
                                          "brought forward: {}",
                                          who, asked.error()));
        util::log("[vantorel] another instance ({}) runs with this home: its window is brought forward, and this "
                  "start ends",
                  who);
        std::_Exit(0);
    }
    g_claim = new program::InstanceClaim(std::move(std::get<program::InstanceClaim>(*check)));
}

}  // namespace

void run() {
    claim_this_home();
    // Read by the web process when it starts; set before any thread of ours
    // runs, never over the user's own choice, and kept from what we start.
    for (const auto& [name, value] : shell::web_process_variables("/dev/dri")) sys::set_for_own_processes(name, value);
    shell::Builder builder = program::prepare_builder();
    // Later starts' requests are answered once the loop runs and the window exists.
    builder.setup = [setup = std::move(builder.setup)](runtime::App& app) -> util::Expected<void> {
        if (g_claim && g_claim->requests)
            g_unix_fd_add(g_claim->requests.get(), G_IO_IN, on_request_connection, nullptr);
        return setup ? setup(app) : util::Expected<void>{};
    };
    // 8. The generated context, with the embedded front end moved into it.
    context::AppContext context = build_context_on_thread(assets::embedded_frontend_assets());
    // 9-10. The application and its event loop, with the exit clean-up.
    builder.run_event_handler = program::exit_cleanup;
    run_app(std::move(builder), std::move(context));
}

}  // namespace vantorel::window
