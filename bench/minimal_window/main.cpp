// The reference for the memory, start-up and round-trip figures: one GTK
// window with one WebKitGTK view showing a small static page, nothing else.
//
// With --answer it is the floor of a page's call: a script-message handler
// "floor" answers every message at once with a short text, and each line read
// on stdin is a script run in the page; the page hands its results to the
// handler "result", which prints each one as a line on stdout.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>reference</title></head>"
    "<body style='font-family:sans-serif;background:#1e1e1e;color:#ddd'>"
    "<h1>Reference window</h1><p>A static page with some text to paint.</p>"
    "<ul><li>one</li><li>two</li><li>three</li></ul></body></html>";

gboolean on_floor(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "{\"ok\":true,\"value\":\"1\"}");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

void on_result(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer) {
    g_autofree char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(message));
    std::printf("%s\n", text ? text : "");
    std::fflush(stdout);
}

gboolean on_stdin(GIOChannel* in, GIOCondition, gpointer view) {
    g_autofree char* line = nullptr;
    gsize size = 0;
    const GIOStatus status = g_io_channel_read_line(in, &line, &size, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        gtk_main_quit();
        return FALSE;
    }
    if (line && size)
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), line, -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const bool answer = argc > 1 && std::strcmp(argv[1], "--answer") == 0;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_window_set_title(GTK_WINDOW(window), "reference");
    GtkWidget* view = webkit_web_view_new();
    if (answer) {
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
        g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_floor), nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);
        g_signal_connect(content, "script-message-received::result", G_CALLBACK(on_result), nullptr);
        webkit_user_content_manager_register_script_message_handler(content, "result");
        GIOChannel* in = g_io_channel_unix_new(0);
        g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, view);
        g_io_channel_unref(in);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
