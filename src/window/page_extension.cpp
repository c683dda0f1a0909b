// The page's own process: an extension WebKit loads into every web process
// of the program. In the main frame of the program's own page (and nowhere
// else) it defines `__vantorelTerminalPort`, through which the page reads
// its terminal stream straight from a socket the window layer hands over:
// each read lands in one typed array of the page's, reused read after read
// (so nothing is allocated or cleared per read), which the page's script
// gets a view of for the length of its callback; the page's
// acknowledgements go back on the same socket.
//
//   open(onChunk, onOpen, onEnd)  asks for the stream; the one before ends;
//                                 onChunk's view holds only during its call
//   ack(sessionId, bytes)         xterm.js wrote this many of its bytes
//
// The callbacks run outside the page's own tasks, so promise reactions they
// queue wait for the page's next task; the page's side schedules one.
#include "shell/terminal_frames.hpp"
#include "window/page_extension.hpp"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <utility>

namespace {

namespace frames = vantorel::shell::frames;

// The most one read hands the page at once.
constexpr gsize kReadBuffer = 256u << 10;
// Acknowledgements the core has not taken yet; past this it is not reading.
constexpr std::size_t kMaxUnsent = 1u << 20;

// Told by the program at start: where its own page lives and the message
// that asks for the stream.
std::string g_local_prefix;
std::string g_message;

struct Port {
    JSCContext* context = nullptr;
    JSCValue* on_chunk = nullptr;
    JSCValue* on_open = nullptr;
    JSCValue* on_end = nullptr;
    JSCValue* buffer = nullptr;  // the typed array every read lands in
    int fd = -1;
    guint in_watch = 0;
    guint out_watch = 0;
    guint flush_soon = 0;  // the acknowledgements of one task go in one send
    std::string unsent;
    unsigned request = 0;  // the open whose answer is awaited or was taken
};

// By page id: a page's functions name it, and a page that went is gone here.
std::map<guint64, Port> g_ports;

void flush_acks(guint64 page);

void drop_value(JSCValue*& value) {
    if (value) g_object_unref(value);
    value = nullptr;
}

}  // namespace

namespace vantorel::page_extension {

JSCValue* call_page(JSCContext* context, JSCValue* fn, std::initializer_list<JSCValue*> args, const char* where) {
    if (!fn || !context) return nullptr;
    g_object_ref(context);
    g_object_ref(fn);
    JSCValue* result = jsc_value_function_callv(fn, static_cast<guint>(args.size()),
                                                const_cast<JSCValue**>(std::data(args)));
    if (JSCException* e = jsc_context_get_exception(context)) {
        g_autofree char* text = jsc_exception_report(e);
        g_printerr("[vantorel] page extension: %s threw: %s\n", where, text);
        jsc_context_clear_exception(context);
        if (result) g_object_unref(result);
        result = nullptr;
    }
    g_object_unref(fn);
    g_object_unref(context);
    return result;
}

int answered_socket(GObject* web_page, GAsyncResult* result, GError** error) {
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(web_page), result, error);
    int fd = -1;
    if (reply) {
        GUnixFDList* list = webkit_user_message_get_fd_list(reply);
        if (list && g_unix_fd_list_get_length(list) == 1) fd = g_unix_fd_list_get(list, 0, nullptr);
        g_object_unref(reply);
    }
    return fd;
}

}  // namespace vantorel::page_extension

namespace {

using vantorel::page_extension::as_data;
using vantorel::page_extension::call_page;
using vantorel::page_extension::page_of;

// Calls one of the page's functions, which may open or end the stream
// meanwhile.
void call(JSCContext* context, JSCValue* fn, JSCValue* arg, const char* where) {
    JSCValue* result = arg ? call_page(context, fn, {arg}, where) : call_page(context, fn, {}, where);
    if (result) g_object_unref(result);
}

// Ends the page's stream; `why` reaches the page's onEnd when given.
void end_port(guint64 page, const char* why) {
    auto it = g_ports.find(page);
    if (it == g_ports.end()) return;
    Port& port = it->second;
    if (port.in_watch) g_source_remove(port.in_watch);
    if (port.out_watch) g_source_remove(port.out_watch);
    if (port.flush_soon) g_source_remove(port.flush_soon);
    port.in_watch = port.out_watch = port.flush_soon = 0;
    if (port.fd >= 0) ::close(port.fd);
    port.fd = -1;
    port.unsent.clear();
    ++port.request;  // an answer still awaited is for a stream that ended
    drop_value(port.on_chunk);
    drop_value(port.on_open);
    drop_value(port.buffer);
    JSCValue* on_end = std::exchange(port.on_end, nullptr);
    if (why && on_end) {
        JSCValue* text = jsc_value_new_string(port.context, why);
        call(port.context, on_end, text, "onEnd");
        g_object_unref(text);
    }
    if (on_end) g_object_unref(on_end);
}

// Everything of the page's, its document gone.
void forget_page(guint64 page) {
    vantorel::page_extension::bridge_forget(page);
    end_port(page, nullptr);
    auto it = g_ports.find(page);
    if (it == g_ports.end()) return;
    if (it->second.context) g_object_unref(it->second.context);
    g_ports.erase(it);
}

// The read buffer's memory, made again if the page's script detached it.
void* read_buffer(Port& port, gsize& size) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!port.buffer) port.buffer = jsc_value_new_typed_array(port.context, JSC_TYPED_ARRAY_UINT8, kReadBuffer);
        void* data = jsc_value_typed_array_get_data(port.buffer, &size);
        if (data && size == kReadBuffer) return data;
        drop_value(port.buffer);
    }
    return nullptr;
}

gboolean on_readable(gint fd, GIOCondition, gpointer data) {
    const auto page = page_of(data);
    auto it = g_ports.find(page);
    if (it == g_ports.end() || it->second.fd != fd) return G_SOURCE_REMOVE;
    Port& port = it->second;
    gsize size = 0;
    void* into = read_buffer(port, size);
    if (!into) {
        port.in_watch = 0;
        end_port(page, "no memory for the terminal stream");
        return G_SOURCE_REMOVE;
    }
    ssize_t got = -1;
    do got = ::read(fd, into, size);
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
        port.in_watch = 0;
        end_port(page, got == 0 ? "the program closed the terminal stream" : std::strerror(errno));
        return G_SOURCE_REMOVE;
    }
    JSCValue* whole = jsc_value_typed_array_get_buffer(port.buffer);
    JSCValue* chunk = jsc_value_new_typed_array_with_buffer(whole, JSC_TYPED_ARRAY_UINT8, 0, got);
    g_object_unref(whole);
    call(port.context, port.on_chunk, chunk, "onChunk");
    g_object_unref(chunk);
    // The callback may have ended the stream or opened another.
    it = g_ports.find(page);
    if (it == g_ports.end() || it->second.fd != fd) return G_SOURCE_REMOVE;
    // What the chunk's sinks acknowledged goes now, in one send.
    if (it->second.flush_soon) {
        g_source_remove(it->second.flush_soon);
        it->second.flush_soon = 0;
        flush_acks(page);
    }
    return G_SOURCE_CONTINUE;
}

gboolean on_writable(gint, GIOCondition, gpointer data) {
    const auto page = page_of(data);
    auto it = g_ports.find(page);
    if (it == g_ports.end()) return G_SOURCE_REMOVE;
    it->second.out_watch = 0;
    flush_acks(page);
    return G_SOURCE_REMOVE;
}

void flush_acks(guint64 page) {
    auto it = g_ports.find(page);
    if (it == g_ports.end() || it->second.fd < 0) return;
    Port& port = it->second;
    while (!port.unsent.empty()) {
        const ssize_t sent = ::send(port.fd, port.unsent.data(), port.unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            port.unsent.erase(0, static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!port.out_watch)
                port.out_watch = g_unix_fd_add(port.fd, G_IO_OUT, on_writable,
                                               as_data(page));
            return;
        }
        end_port(page, std::strerror(errno));
        return;
    }
}

struct Request {
    guint64 page;
    unsigned request;
};

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    auto* asked = static_cast<Request*>(data);
    const Request r = *asked;
    delete asked;
    GError* error = nullptr;
    const int fd = vantorel::page_extension::answered_socket(source, result, &error);
    auto it = g_ports.find(r.page);
    if (it == g_ports.end() || it->second.request != r.request || it->second.fd >= 0) {
        if (fd >= 0) ::close(fd);
        if (error) g_error_free(error);
        return;
    }
    Port& port = it->second;
    if (fd < 0) {
        std::string why = error ? std::string("the program did not answer: ") + error->message
                                : std::string("the program refused the terminal stream");
        if (error) g_error_free(error);
        end_port(r.page, why.c_str());
        return;
    }
    if (error) g_error_free(error);
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    port.fd = fd;
    port.in_watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable,
                                  as_data(r.page));
    call(port.context, port.on_open, nullptr, "onOpen");
}

WebKitWebPage* page_by_id(guint64 id);

void port_open(JSCValue* on_chunk, JSCValue* on_open, JSCValue* on_end, gpointer data) {
    const auto page = page_of(data);
    auto it = g_ports.find(page);
    WebKitWebPage* web_page = page_by_id(page);
    if (it == g_ports.end() || !web_page) return;
    JSCContext* context = it->second.context;
    if (!jsc_value_is_function(on_chunk) || !jsc_value_is_function(on_open) || !jsc_value_is_function(on_end)) {
        jsc_context_throw(context, "open(onChunk, onOpen, onEnd) takes three functions");
        return;
    }
    end_port(page, nullptr);
    Port& port = it->second;
    port.on_chunk = JSC_VALUE(g_object_ref(on_chunk));
    port.on_open = JSC_VALUE(g_object_ref(on_open));
    port.on_end = JSC_VALUE(g_object_ref(on_end));
    ++port.request;
    webkit_web_page_send_message_to_view(web_page, webkit_user_message_new(g_message.c_str(), nullptr), nullptr,
                                         on_answer, new Request{page, port.request});
}

gboolean flush_soon_fired(gpointer data) {
    const auto page = page_of(data);
    if (auto it = g_ports.find(page); it != g_ports.end()) it->second.flush_soon = 0;
    flush_acks(page);
    return G_SOURCE_REMOVE;
}

void port_ack(JSCValue* session, JSCValue* bytes, gpointer data) {
    const auto page = page_of(data);
    auto it = g_ports.find(page);
    if (it == g_ports.end()) return;
    Port& port = it->second;
    const double count = jsc_value_is_number(bytes) ? jsc_value_to_double(bytes) : -1;
    g_autofree char* id = jsc_value_is_string(session) ? jsc_value_to_string(session) : nullptr;
    const std::size_t id_size = id ? std::strlen(id) : 0;
    if (!id || id_size == 0 || id_size > frames::kMaxId || !(count >= 0) || count > UINT32_MAX ||
        std::floor(count) != count) {
        jsc_context_throw(port.context, "ack(sessionId, bytes) takes a session id and a count of bytes");
        return;
    }
    if (port.fd < 0) return;
    frames::append_header(port.unsent, frames::kAck, std::string_view(id, id_size), static_cast<std::uint32_t>(count));
    if (port.unsent.size() > kMaxUnsent) {
        end_port(page, "the program stopped reading the page's acknowledgements");
        return;
    }
    if (!port.out_watch && !port.flush_soon)
        port.flush_soon = g_idle_add_full(G_PRIORITY_DEFAULT, flush_soon_fired,
                                          as_data(page), nullptr);
}

std::map<guint64, WebKitWebPage*> g_pages;

WebKitWebPage* page_by_id(guint64 id) {
    auto it = g_pages.find(id);
    return it == g_pages.end() ? nullptr : it->second;
}

void on_page_gone(gpointer data, GObject*) {
    const auto page = page_of(data);
    g_pages.erase(page);
    forget_page(page);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* web_page, gpointer) {
    const guint64 page = webkit_web_page_get_id(web_page);
    g_pages[page] = web_page;
    vantorel::page_extension::bridge_page_created(web_page);
    g_object_weak_ref(G_OBJECT(web_page), on_page_gone, as_data(page));
}

// A new document in a frame: the port goes with the old one, and only the
// main frame of the program's own page gets one.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* web_page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    const guint64 page = webkit_web_page_get_id(web_page);
    forget_page(page);
    const char* uri = webkit_frame_get_uri(frame);
    if (g_local_prefix.empty() || !uri || !g_str_has_prefix(uri, g_local_prefix.c_str())) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    vantorel::page_extension::bridge_document(web_page, context);
    g_ports[page].context = context;
    const gpointer id = as_data(page);
    JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* open = jsc_value_new_function(context, "open", G_CALLBACK(port_open), id, nullptr, G_TYPE_NONE, 3,
                                            JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* ack = jsc_value_new_function(context, "ack", G_CALLBACK(port_ack), id, nullptr, G_TYPE_NONE, 2,
                                           JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    jsc_value_object_set_property(object, "open", open);
    jsc_value_object_set_property(object, "ack", ack);
    jsc_context_set_value(context, "__vantorelTerminalPort", object);
    g_object_unref(ack);
    g_object_unref(open);
    g_object_unref(object);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
    if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE("(ss)"))) {
        const char* prefix = nullptr;
        const char* message = nullptr;
        g_variant_get(const_cast<GVariant*>(data), "(&s&s)", &prefix, &message);
        g_local_prefix = prefix;
        g_message = message;
    }
    if (g_local_prefix.empty() || g_message.empty()) return;
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
