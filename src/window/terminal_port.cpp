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

struct PortServer {
    shell::TerminalStream* stream;
    std::function<bool(WebKitWebView*)> is_main_view;
};

void answer(WebKitUserMessage* message, GUnixFDList* fds) {
    webkit_user_message_send_reply(message, fds ? webkit_user_message_new_with_fd_list(kTerminalPortMessage, nullptr, fds)
                                                : webkit_user_message_new(kTerminalPortMessage, nullptr));
}

gboolean on_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    VANTOREL_ASSERT_MAIN_THREAD();
    if (g_strcmp0(webkit_user_message_get_name(message), kTerminalPortMessage) != 0) return FALSE;
    auto* server = static_cast<PortServer*>(data);
    if (!server->is_main_view(view) || !is_local_page(webkit_web_view_get_uri(view))) {
        util::log("[vantorel] a terminal stream was asked for by a view that is not the main page's; refused");
        answer(message, nullptr);
        return TRUE;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        util::log("[vantorel] no socket for the page's terminal stream: {}", std::strerror(errno));
        answer(message, nullptr);
        return TRUE;
    }
    util::Fd ours(pair[0]);
    util::Fd theirs(pair[1]);
    GUnixFDList* fds = g_unix_fd_list_new();
    GError* error = nullptr;
    if (g_unix_fd_list_append(fds, theirs.get(), &error) < 0) {
        util::log("[vantorel] the page's terminal stream could not be handed over: {}", error ? error->message : "");
        if (error) g_error_free(error);
        g_object_unref(fds);
        answer(message, nullptr);
        return TRUE;
    }
    server->stream->open(std::move(ours));
    answer(message, fds);
    g_object_unref(fds);
    return TRUE;
}

}  // namespace

void serve_terminal_port(WebKitWebView* view, shell::TerminalStream& stream,
                         std::function<bool(WebKitWebView*)> is_main_view) {
    auto* server = new PortServer{&stream, std::move(is_main_view)};
    g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_message), server,
                          +[](gpointer p, GClosure*) { delete static_cast<PortServer*>(p); }, GConnectFlags{});
}

std::optional<std::string> page_extension_folder() {
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    const auto beside = program.parent_path();
    for (const auto& folder : {beside / "page-extension", beside / VANTOREL_PAGE_EXTENSION_INSTALLED}) {
        if (std::filesystem::is_regular_file(folder / kExtensionFile, ec)) return folder.lexically_normal().string();
    }
    return std::nullopt;
}

}  // namespace vantorel::window
