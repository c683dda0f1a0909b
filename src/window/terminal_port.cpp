/*
 * Gives the page's process one end of a socket pair when it asks by user message, and passes the
 * other end to the terminal stream or the call channel. Both ports share one handler and differ
 * only in their PortServer, which carries the message name, the test for the main view and the
 * function that takes our end. A request that is refused or fails is still answered, but without a
 * descriptor. The folder lookup at the end finds the extension that WebKit loads into the page's
 * process.
 */
#include "window/terminal_port.hpp"

#include "util/fd.hpp"
#include "util/log.hpp"
#include "window/main_thread.hpp"
#include "window/navigation.hpp"

#include <gio/gunixfdlist.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vantorel::window {

namespace {

constexpr const char* kExtensionFile = "libvantorel-page.so";

// One for each served port of a view, owned by the signal connection.
struct PortServer {
    const char* message;
    const char* what;
    // Takes our end of the pair for the view's page.
    std::function<void(WebKitWebView*, util::Fd)> open;
    std::function<bool(WebKitWebView*)> is_main_view;
};

// Null `fds` means refusal: the reply has the same name but carries no socket. send_reply takes
// over the newly made message.
void answer(WebKitUserMessage* message, const char* name, GUnixFDList* fds) {
    webkit_user_message_send_reply(message, fds ? webkit_user_message_new_with_fd_list(name, nullptr, fds)
                                                : webkit_user_message_new(name, nullptr));
}

gboolean on_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    VANTOREL_ASSERT_MAIN_THREAD();
    auto* server = static_cast<PortServer*>(data);
    // Both ports listen to the same signal on a view. FALSE passes a message meant for the other
    // port on to its handler; TRUE ends the emission.
    if (g_strcmp0(webkit_user_message_get_name(message), server->message) != 0) return FALSE;
    const char* name = server->message;
    // Checked at each request, since the view may have been replaced or have moved to another page
    // since the handler was connected.
    if (!server->is_main_view(view) || !is_local_page(webkit_web_view_get_uri(view))) {
        util::log("[vantorel] the page's {} was asked for by a view that is not the main page's; refused", server->what);
        answer(message, name, nullptr);
        return TRUE;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        util::log("[vantorel] no socket for the page's {}: {}", server->what, std::strerror(errno));
        answer(message, name, nullptr);
        return TRUE;
    }
    util::Fd ours(pair[0]);
    util::Fd theirs(pair[1]);
    GUnixFDList* fds = g_unix_fd_list_new();
    GError* error = nullptr;
    // The list stores a duplicate of the descriptor, so `theirs` still closes its own copy on
    // return. A copy left open here would keep our end from seeing the page's process hang up.
    if (g_unix_fd_list_append(fds, theirs.get(), &error) < 0) {
        util::log("[vantorel] the page's {} could not be handed over: {}", server->what, error ? error->message : "");
        if (error) g_error_free(error);
        g_object_unref(fds);
        answer(message, name, nullptr);
        return TRUE;
    }
    // Reached only once the descriptor is in the list, so a failed request leaves the served
    // stream or channel as it was. Our end is in place before the page receives its own.
    server->open(view, std::move(ours));
    answer(message, name, fds);
    g_object_unref(fds);
    return TRUE;
}

void serve(WebKitWebView* view, PortServer* server) {
    // The closure's destroy notify deletes the server when the handler is disconnected, at the
    // latest with the view.
    g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_message), server,
                          +[](gpointer p, GClosure*) { delete static_cast<PortServer*>(p); }, GConnectFlags{});
}

}  // namespace

void serve_terminal_port(WebKitWebView* view, shell::TerminalStream& stream,
                         std::function<bool(WebKitWebView*)> is_main_view) {
    serve(view, new PortServer{kTerminalPortMessage, "terminal stream",
                               [&stream](WebKitWebView*, util::Fd fd) { stream.open(std::move(fd)); },
                               std::move(is_main_view)});
}

void serve_call_port(WebKitWebView* view, shell::PageChannel& channel,
                     std::function<bool(WebKitWebView*)> is_main_view) {
    serve(view, new PortServer{kCallPortMessage, "call socket",
                               [&channel](WebKitWebView* v, util::Fd fd) {
                                   channel.open(std::move(fd), main_view_origin(v));
                               },
                               std::move(is_main_view)});
}

std::optional<std::string> page_extension_folder() {
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    // Only the parent folder is used, so the " (deleted)" that Linux appends to the link once the
    // program file is replaced does no harm.
    const auto beside = program.parent_path();
    for (const auto& folder : {beside / "page-extension", beside / VANTOREL_PAGE_EXTENSION_INSTALLED}) {
        // The error_code overload makes a missing folder count as false instead of throwing.
        // Normalizing resolves dots in the text alone: /usr/bin joined with ../lib/x gives
        // /usr/lib/x.
        if (std::filesystem::is_regular_file(folder / kExtensionFile, ec)) return folder.lexically_normal().string();
    }
    return std::nullopt;
}

}  // namespace vantorel::window
