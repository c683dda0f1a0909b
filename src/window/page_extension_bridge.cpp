// The page's calls and events, carried by the page's own process: calls,
// their replies and the batches of events go on a socket the window layer
// hands over (its other end is the core's call channel,
// shell/page_channel.cpp), so none of them waits for the window's thread;
// until that socket comes a call waits for it, and a page refused one
// posts its calls as messages to the window layer. The window's close
// question comes as a message, answered with the page's answer. The window
// layer's process so makes no JavaScript value for either, and runs no
// JavaScript engine of its own: that engine's collector stops the threads
// it scans with a signal whose handler leaves errno at EINTR, which made
// GLib's own checks abort the program.
//
//   __vantorelBridge.postMessage(text)  a promise of the reply: its text,
//                                       or, for one that came in pieces,
//                                       the reply put together
//
// Only the main frame of the program's own page gets it; the window layer
// still tells who calls by what its view shows. The replies read are
// handled at once; the batches of events read go to the page one per turn
// of its loop, so a reply waits for one batch at most.
#include "shell/page_frames.hpp"
#include "window/page_extension.hpp"
#include "window/page_messages.hpp"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::page_extension {

namespace {

namespace frames = shell::page_frames;
using window::kCallPortMessage;
using window::kCloseMessage;
using window::kEventsMessage;
using window::kPostMessage;

// What one turn of the page's loop reads of the socket at most: a large
// reply's pieces so reach the page one or two a turn, and the page's own
// timers and input run between.
constexpr std::size_t kReadAtOnce = 256u << 10;
// Batches of events are handed over beside WebKit's own work (its timers,
// messages and drawing run at this priority), not before it; the socket is
// read before both, so a reply waits for the batch being handled at most.
constexpr int kBatchPriority = G_PRIORITY_HIGH_IDLE;

// Made once per document; `post` is ours. Each reply is handled as it
// comes, in an event listener: when a listener the page was not already
// running returns, the page drains its promise reactions, so those a reply
// queues all run before the next frame's listeners do (our callbacks run
// outside the page's tasks, where nothing else would run them until some
// later task), and it costs no task of its own (a message-port task costs
// as much as WebKit's whole round trip). A reply in pieces is put together
// by the page's own assembler (`__vantorelReplyAssembly`), piece by piece.
constexpr const char* kHelpers = R"js((function (post) {
  'use strict';
  const target = new EventTarget();
  let current = null;
  target.addEventListener('run', () => current());
  const run = (fn) => {
    current = fn;
    try {
      target.dispatchEvent(new Event('run'));
    } finally {
      current = null;
    }
  };
  const waiting = new Map();
  let next = 0;
  const bridge = {
    postMessage: (text) => new Promise((resolve) => {
      next = next >= 0xffffffff ? 1 : next + 1;
      waiting.set(next, { resolve, assembly: null, failed: null });
      post(next, text);
    }),
  };
  const failure = (why) => '{"ok":false,"error":' + JSON.stringify(why) + '}';
  const settle = (id, value) => {
    const w = waiting.get(id);
    if (!w) return;
    waiting.delete(id);
    run(() => w.resolve(value));
  };
  const reply = (id, text) => settle(id, text);
  const head = (id, path, skeleton) => {
    const w = waiting.get(id);
    if (!w) return;
    try {
      const make = window.__vantorelReplyAssembly;
      if (typeof make !== 'function') throw new Error('the page cannot take a reply in pieces');
      w.assembly = make(path, skeleton);
    } catch (error) {
      w.failed = String(error);
    }
  };
  const piece = (id, text) => {
    const w = waiting.get(id);
    if (!w || !w.assembly) return;
    try {
      w.assembly.add(text);
    } catch (error) {
      w.assembly = null;
      w.failed = String(error);
    }
  };
  const end = (id) => {
    const w = waiting.get(id);
    if (!w) return;
    let value;
    try {
      value = w.assembly ? w.assembly.done() : failure('the reply could not be put together: ' + w.failed);
    } catch (error) {
      value = failure('the reply could not be put together: ' + String(error));
    }
    settle(id, value);
  };
  const events = (text, done) => run(() => {
    let handled = null;
    try {
      handled = typeof window.__vantorelEvents === 'function' ? window.__vantorelEvents(text) : null;
    } catch (error) {
      console.error(error);
    }
    if (handled && typeof handled.then === 'function') handled.then(() => done(), () => done());
    else done();
  });
  const close = (answer) => run(() => {
    let asked;
    try {
      asked = typeof window.__vantorelCloseRequest === 'function' ? window.__vantorelCloseRequest() : 'close';
    } catch (error) {
      asked = Promise.reject(error);
    }
    Promise.resolve(asked).then((a) => answer(String(a)), (error) => answer('failed: ' + String(error)));
  });
  const failAll = (why) => {
    for (const id of Array.from(waiting.keys())) settle(id, failure(why));
  };
  return [bridge, events, close, reply, head, piece, end, failAll];
}))js";

struct Document {
    WebKitWebPage* web_page = nullptr;
    JSCContext* context = nullptr;
    JSCValue* events = nullptr;  // hands a batch to the page's listeners
    JSCValue* close = nullptr;   // asks the page whether the window may close
    JSCValue* reply = nullptr;   // reply(id, text)
    JSCValue* head = nullptr;    // head(id, path, skeleton): a reply in pieces begins
    JSCValue* piece = nullptr;   // piece(id, text)
    JSCValue* end = nullptr;     // end(id): the pieces are all there
    JSCValue* fail_all = nullptr;  // failAll(why): every call still waiting fails
    unsigned generation = 0;     // a reply for an earlier document is dropped
    // The call socket: asked for once per document.
    enum class Port { Asked, Open, Refused } port = Port::Asked;
    int fd = -1;
    guint in_watch = 0;
    guint out_watch = 0;
    std::string in;   // frames read, not yet whole
    std::string out;  // frames not yet sent
    std::map<std::uint32_t, std::string> parts;  // replies whose text comes in parts
    std::map<std::uint32_t, std::string> batch_parts;  // the same for batches of events
    // Batches read, handed to the page one per turn of its loop; the
    // replies read meanwhile go before them.
    std::deque<std::pair<std::uint32_t, std::string>> batches;
    guint batch_soon = 0;
    // Calls made before the socket came, sent once it is there or, if it
    // is refused, as messages.
    std::vector<std::pair<std::uint32_t, std::string>> early;
};

std::map<guint64, Document> g_documents;
unsigned g_generation = 0;

Document* document_of(guint64 page, unsigned generation) {
    auto it = g_documents.find(page);
    return it == g_documents.end() || it->second.generation != generation ? nullptr : &it->second;
}

// A reply of our own, in the core's form, when the program gave none.
std::string failure(const char* why) {
    std::string out = "{\"ok\":false,\"error\":\"";
    for (const char* c = why; *c; ++c) {
        const auto u = static_cast<unsigned char>(*c);
        if (u == '"' || u == '\\') {
            out += '\\';
            out += *c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += *c;
        }
    }
    return out + "\"}";
}

JSCValue* text_value(JSCContext* context, std::string_view text) {
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    return value;
}

void call_quietly(JSCContext* context, JSCValue* fn, std::initializer_list<JSCValue*> args, const char* where) {
    if (JSCValue* returned = call_page(context, fn, args, where)) g_object_unref(returned);
}

void hand_reply(Document& document, std::uint32_t id, std::string_view text) {
    JSCValue* number = jsc_value_new_number(document.context, id);
    JSCValue* value = text_value(document.context, text);
    call_quietly(document.context, document.reply, {number, value}, "a call's reply");
    g_object_unref(value);
    g_object_unref(number);
}

// ---- calls as messages, where the page has no socket -------------------------

struct PendingCall {
    guint64 page;
    unsigned generation;
    std::uint32_t id;
};

void on_message_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    if (Document* document = document_of(pending->page, pending->generation)) {
        GVariant* carried = reply ? webkit_user_message_get_parameters(reply) : nullptr;
        if (carried && g_variant_is_of_type(carried, G_VARIANT_TYPE_STRING)) {
            gsize size = 0;
            const char* text = g_variant_get_string(carried, &size);
            hand_reply(*document, pending->id, std::string_view(text, size));
        } else {
            const std::string why = std::string("the program did not answer the call: ") +
                                    (error ? error->message : "its answer carried no reply");
            hand_reply(*document, pending->id, failure(why.c_str()));
        }
    }
    if (reply) g_object_unref(reply);
    if (error) g_error_free(error);
}

void post_as_message(guint64 page, Document& document, std::uint32_t id, std::string text) {
    auto* pending = new PendingCall{page, document.generation, id};
    webkit_web_page_send_message_to_view(
        document.web_page, webkit_user_message_new(kPostMessage, g_variant_new_string(text.c_str())), nullptr,
        on_message_reply, pending);
}

// ---- the socket -----------------------------------------------------------------

void close_port(Document& document) {
    if (document.in_watch) g_source_remove(document.in_watch);
    if (document.out_watch) g_source_remove(document.out_watch);
    if (document.batch_soon) g_source_remove(document.batch_soon);
    document.in_watch = document.out_watch = document.batch_soon = 0;
    if (document.fd >= 0) ::close(document.fd);
    document.fd = -1;
    document.in.clear();
    document.out.clear();
    document.parts.clear();
    document.batch_parts.clear();
    document.batches.clear();
}

// The socket failed: every call still waiting on it is answered with why.
void port_failed(Document& document, const char* why) {
    g_printerr("[vantorel] page extension: the call socket ended: %s\n", why);
    close_port(document);
    // Later calls go as messages.
    document.port = Document::Port::Refused;
    const std::string text = std::string("the program's call socket ended: ") + why;
    JSCValue* value = text_value(document.context, text);
    call_quietly(document.context, document.fail_all, {value}, "the failed calls");
    g_object_unref(value);
}

void flush(guint64 page, unsigned generation);

gboolean on_writable(gint, GIOCondition, gpointer data) {
    const guint64 page = page_of(data);
    auto it = g_documents.find(page);
    if (it == g_documents.end()) return G_SOURCE_REMOVE;
    it->second.out_watch = 0;
    flush(page, it->second.generation);
    return G_SOURCE_REMOVE;
}

void flush(guint64 page, unsigned generation) {
    Document* document = document_of(page, generation);
    if (!document || document->fd < 0) return;
    while (!document->out.empty()) {
        const ssize_t sent =
            ::send(document->fd, document->out.data(), document->out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            document->out.erase(0, static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!document->out_watch) document->out_watch = g_unix_fd_add(document->fd, G_IO_OUT, on_writable, as_data(page));
            return;
        }
        port_failed(*document, std::strerror(errno));
        return;
    }
}

void send_frame(guint64 page, Document& document, char kind, std::uint32_t id, std::string_view payload) {
    frames::append_frame(document.out, kind, id, payload);
    if (!document.out_watch) flush(page, document.generation);
}

// A batch's done(): the core hears that the page handled it, once, also
// when the page's function is collected uncalled.
struct BatchDone {
    guint64 page;
    unsigned generation;
    std::uint32_t id;
    bool told = false;
};

void tell_done(BatchDone* done) {
    if (done->told) return;
    done->told = true;
    if (Document* document = document_of(done->page, done->generation); document && document->fd >= 0)
        send_frame(done->page, *document, frames::kBatchDone, done->id, {});
}

void batch_done_called(gpointer data) { tell_done(static_cast<BatchDone*>(data)); }

void batch_done_gone(gpointer data) {
    auto* done = static_cast<BatchDone*>(data);
    tell_done(done);
    delete done;
}

// A text's last part, with the parts that came before it under `id`
// (gone from `parts` then, and kept in `whole`).
std::string_view joined(std::map<std::uint32_t, std::string>& parts, std::uint32_t id, std::string_view last,
                        std::string& whole) {
    auto it = parts.find(id);
    if (it == parts.end()) return last;
    whole = std::move(it->second);
    parts.erase(it);
    whole.append(last);
    return whole;
}

// The oldest batch read to the page's listeners; the core hears when they
// are done with it, and before that, if they still hold it, that the page
// took it (it may then send another).
gboolean hand_batch(gpointer data) {
    const guint64 page = page_of(data);
    auto it = g_documents.find(page);
    if (it == g_documents.end()) return G_SOURCE_REMOVE;
    Document& document = it->second;
    if (document.batches.empty()) {
        document.batch_soon = 0;
        return G_SOURCE_REMOVE;
    }
    auto [id, payload] = std::move(document.batches.front());
    document.batches.pop_front();
    const unsigned generation = document.generation;
    JSCContext* context = document.context;
    auto* held = new BatchDone{page, generation, id};
    JSCValue* done = jsc_value_new_function(context, nullptr, G_CALLBACK(batch_done_called), held,
                                            batch_done_gone, G_TYPE_NONE, 0);
    JSCValue* text = text_value(context, payload);
    JSCValue* returned = call_page(context, document.events, {text, done}, "the events");
    if (returned) g_object_unref(returned);
    else tell_done(held);  // it threw before it could say
    // The page's functions may have ended the document meanwhile.
    Document* still = document_of(page, generation);
    if (still && !held->told && still->fd >= 0) send_frame(page, *still, frames::kBatchTaken, id, {});
    g_object_unref(text);
    g_object_unref(done);
    if (still && !still->batches.empty()) return G_SOURCE_CONTINUE;
    if (still) still->batch_soon = 0;
    return G_SOURCE_REMOVE;
}

// One frame of the core's, whole; false when it is none the page knows.
bool handle_frame(guint64 page, Document& document, const frames::Frame& f, std::string_view payload) {
    JSCContext* context = document.context;
    switch (f.kind) {
    case frames::kReplyPart:
        document.parts[f.id].append(payload);
        return true;
    case frames::kReply: {
        std::string whole;
        hand_reply(document, f.id, joined(document.parts, f.id, payload, whole));
        return true;
    }
    case frames::kReplyHead: {
        const auto newline = payload.find('\n');
        if (newline == std::string_view::npos) return false;
        JSCValue* number = jsc_value_new_number(context, f.id);
        JSCValue* path = text_value(context, payload.substr(0, newline));
        JSCValue* skeleton = text_value(context, payload.substr(newline + 1));
        call_quietly(context, document.head, {number, path, skeleton}, "a reply's head");
        for (JSCValue* v : {number, path, skeleton}) g_object_unref(v);
        return true;
    }
    case frames::kReplyPiece: {
        JSCValue* number = jsc_value_new_number(context, f.id);
        JSCValue* text = text_value(context, payload);
        call_quietly(context, document.piece, {number, text}, "a reply's piece");
        g_object_unref(text);
        g_object_unref(number);
        return true;
    }
    case frames::kReplyEnd: {
        JSCValue* number = jsc_value_new_number(context, f.id);
        call_quietly(context, document.end, {number}, "a reply's end");
        g_object_unref(number);
        return true;
    }
    case frames::kEventsPart:
        document.batch_parts[f.id].append(payload);
        return true;
    case frames::kEvents: {
        std::string whole;
        payload = joined(document.batch_parts, f.id, payload, whole);
        document.batches.emplace_back(f.id, whole.empty() ? std::string(payload) : std::move(whole));
        if (!document.batch_soon)
            document.batch_soon = g_idle_add_full(kBatchPriority, hand_batch, as_data(page), nullptr);
        return true;
    }
    default:
        return false;
    }
}

gboolean on_readable(gint fd, GIOCondition, gpointer data) {
    const guint64 page = page_of(data);
    auto it = g_documents.find(page);
    if (it == g_documents.end() || it->second.fd != fd) return G_SOURCE_REMOVE;
    const unsigned generation = it->second.generation;
    std::string& in = it->second.in;
    const std::size_t had = in.size();
    in.resize(had + kReadAtOnce);
    ssize_t got = -1;
    do got = ::recv(fd, in.data() + had, kReadAtOnce, MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    in.resize(had + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
        it->second.in_watch = 0;
        port_failed(it->second, got == 0 ? "the program closed it" : std::strerror(errno));
        return G_SOURCE_REMOVE;
    }
    // The frames that are whole, in order; the page's functions may end
    // this document meanwhile, so it is looked up again after each.
    std::size_t at = 0;
    for (;;) {
        Document* document = document_of(page, generation);
        if (!document || document->fd != fd) return G_SOURCE_REMOVE;
        std::string& buffer = document->in;
        if (buffer.size() - at < frames::kHeader) break;
        const frames::Frame f = frames::read_header(buffer.data() + at);
        if (buffer.size() - at - frames::kHeader < f.size) break;
        // The payload stays in the buffer while the page reads it: the
        // buffer is not touched until the frame is handled.
        std::string frame = buffer.substr(at + frames::kHeader, f.size);
        at += frames::kHeader + f.size;
        if (!handle_frame(page, *document, f, frame)) {
            document->in_watch = 0;
            port_failed(*document, "it sent what the page does not know");
            return G_SOURCE_REMOVE;
        }
    }
    if (Document* document = document_of(page, generation); document && document->fd == fd) document->in.erase(0, at);
    return G_SOURCE_CONTINUE;
}

struct PortRequest {
    guint64 page;
    unsigned generation;
};

void on_port(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PortRequest> asked(static_cast<PortRequest*>(data));
    GError* error = nullptr;
    const int fd = answered_socket(source, result, &error);
    Document* document = document_of(asked->page, asked->generation);
    if (!document) {
        if (fd >= 0) ::close(fd);
        if (error) g_error_free(error);
        return;
    }
    auto early = std::exchange(document->early, {});
    if (fd < 0) {
        g_printerr("[vantorel] page extension: no call socket (%s); calls go as messages\n",
                   error ? error->message : "refused");
        if (error) g_error_free(error);
        document->port = Document::Port::Refused;
        for (auto& [id, text] : early) post_as_message(asked->page, *document, id, std::move(text));
        return;
    }
    if (error) g_error_free(error);
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    document->fd = fd;
    document->port = Document::Port::Open;
    document->in_watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable,
                                       as_data(asked->page));
    for (auto& [id, text] : early) frames::append_frame(document->out, frames::kCall, id, text);
    flush(asked->page, document->generation);
}

// post(id, text): the call's text to the core; the reply comes to reply(id, …).
void post(JSCValue* id_value, JSCValue* text, gpointer data) {
    const guint64 page = page_of(data);
    auto it = g_documents.find(page);
    if (it == g_documents.end()) return;
    Document& document = it->second;
    const double number = jsc_value_is_number(id_value) ? jsc_value_to_double(id_value) : -1;
    if (!jsc_value_is_string(text) || !(number >= 1) || number > UINT32_MAX) {
        jsc_context_throw(document.context, "postMessage(text) takes the call's JSON text");
        return;
    }
    const auto id = static_cast<std::uint32_t>(number);
    g_autofree char* utf8 = jsc_value_to_string(text);
    if (!utf8) {
        jsc_context_throw(document.context, "postMessage(text): the text could not be read");
        return;
    }
    std::string call(utf8);
    // A lone surrogate the page did not escape would make it invalid.
    if (!g_utf8_validate(call.data(), static_cast<gssize>(call.size()), nullptr)) {
        g_autofree char* valid = g_utf8_make_valid(call.data(), static_cast<gssize>(call.size()));
        call = valid;
    }
    switch (document.port) {
    case Document::Port::Asked:
        document.early.emplace_back(id, std::move(call));
        return;
    case Document::Port::Open:
        send_frame(page, document, frames::kCall, id, call);
        return;
    case Document::Port::Refused:
        post_as_message(page, document, id, std::move(call));
        return;
    }
}

// ---- the close question, and events by message ------------------------------

// A message the page holds; answered once, when the page is done with it
// or when the page's function that would say so is collected unused.
struct HeldMessage {
    WebKitUserMessage* message;
};

void answer(HeldMessage* held, GVariant* carried) {
    if (!held->message) {
        if (carried) g_variant_unref(g_variant_ref_sink(carried));
        return;
    }
    webkit_user_message_send_reply(held->message,
                                   webkit_user_message_new(webkit_user_message_get_name(held->message), carried));
    g_object_unref(held->message);
    held->message = nullptr;
}

void batch_done(gpointer data) { answer(static_cast<HeldMessage*>(data), nullptr); }

void close_answered(JSCValue* text, gpointer data) {
    g_autofree char* utf8 = jsc_value_is_string(text) ? jsc_value_to_string(text) : nullptr;
    answer(static_cast<HeldMessage*>(data), g_variant_new_string(utf8 && g_utf8_validate(utf8, -1, nullptr) ? utf8 : ""));
}

void held_gone(gpointer data) {
    auto* held = static_cast<HeldMessage*>(data);
    answer(held, nullptr);
    delete held;
}

gboolean on_message(WebKitWebPage* web_page, WebKitUserMessage* message, gpointer) {
    const char* name = webkit_user_message_get_name(message);
    const bool events = g_strcmp0(name, kEventsMessage) == 0;
    if (!events && g_strcmp0(name, kCloseMessage) != 0) return FALSE;
    auto* held = new HeldMessage{WEBKIT_USER_MESSAGE(g_object_ref(message))};
    auto it = g_documents.find(webkit_web_page_get_id(web_page));
    GVariant* carried = webkit_user_message_get_parameters(message);
    // A page that is not the program's gets no events and is not asked.
    if (it == g_documents.end() || (events && (!carried || !g_variant_is_of_type(carried, G_VARIANT_TYPE_STRING)))) {
        held_gone(held);
        return TRUE;
    }
    JSCContext* context = it->second.context;
    JSCValue* done = events ? jsc_value_new_function(context, nullptr, G_CALLBACK(batch_done), held, held_gone,
                                                     G_TYPE_NONE, 0)
                            : jsc_value_new_function(context, nullptr, G_CALLBACK(close_answered), held, held_gone,
                                                     G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    JSCValue* returned = nullptr;
    if (events) {
        JSCValue* text = jsc_value_new_string(context, g_variant_get_string(carried, nullptr));
        returned = call_page(context, it->second.events, {text, done}, "the events");
        g_object_unref(text);
    } else {
        returned = call_page(context, it->second.close, {done}, "the close question");
    }
    if (returned) g_object_unref(returned);
    else answer(held, nullptr);  // it threw before it could say
    g_object_unref(done);
    return TRUE;
}

}  // namespace

void bridge_page_created(WebKitWebPage* web_page) {
    g_signal_connect(web_page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

void bridge_document(WebKitWebPage* web_page, JSCContext* context) {
    const guint64 page = webkit_web_page_get_id(web_page);
    bridge_forget(page);
    JSCValue* make = jsc_context_evaluate(context, kHelpers, -1);
    JSCValue* post_fn = jsc_value_new_function(context, "post", G_CALLBACK(post), as_data(page), nullptr,
                                               G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* made = make && jsc_value_is_function(make) ? call_page(context, make, {post_fn}, "the bridge") : nullptr;
    JSCValue* parts[8] = {};
    bool whole = made && jsc_value_is_array(made);
    for (guint i = 0; whole && i < 8; ++i) {
        parts[i] = jsc_value_object_get_property_at_index(made, i);
        whole = parts[i] && (i == 0 || jsc_value_is_function(parts[i]));
    }
    if (whole) {
        jsc_context_set_value(context, "__vantorelBridge", parts[0]);
        Document& document = g_documents[page];
        document.web_page = web_page;
        document.context = JSC_CONTEXT(g_object_ref(context));
        JSCValue** fns[] = {&document.events, &document.close, &document.reply, &document.head,
                            &document.piece,  &document.end,   &document.fail_all};
        for (int i = 0; i < 7; ++i) *fns[i] = JSC_VALUE(g_object_ref(parts[i + 1]));
        document.generation = ++g_generation;
        webkit_web_page_send_message_to_view(web_page, webkit_user_message_new(kCallPortMessage, nullptr), nullptr,
                                             on_port, new PortRequest{page, document.generation});
    } else {
        g_printerr("[vantorel] page extension: the page's bridge could not be made\n");
    }
    for (JSCValue* v : {make, post_fn, made})
        if (v) g_object_unref(v);
    for (JSCValue* v : parts)
        if (v) g_object_unref(v);
}

void bridge_forget(guint64 page) {
    auto it = g_documents.find(page);
    if (it == g_documents.end()) return;
    Document& document = it->second;
    close_port(document);
    for (JSCValue* v : {document.events, document.close, document.reply, document.head, document.piece, document.end,
                        document.fail_all})
        if (v) g_object_unref(v);
    if (document.context) g_object_unref(document.context);
    g_documents.erase(it);
}

}  // namespace vantorel::page_extension
