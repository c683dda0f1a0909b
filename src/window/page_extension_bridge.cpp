// The page's calls and events, carried by the page's own process: a call's
// JSON text goes to the window layer as a message and its reply's text
// comes back as the answer; each batch of events comes as a message that is
// answered once the page has handled it, and the window's close question as
// one answered with the page's answer. The window layer's process so
// makes no JavaScript value for either, and runs no JavaScript engine of
// its own: that engine's collector stops the threads it scans with a signal
// whose handler leaves errno at EINTR, which made GLib's own checks abort
// the program.
//
//   __vantorelBridge.postMessage(text)  a promise of the reply's text
//
// Only the main frame of the program's own page gets it; the window layer
// still tells who calls by what its view shows.
#include "window/page_extension.hpp"
#include "window/page_messages.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace vantorel::page_extension {

namespace {

using window::kCloseMessage;
using window::kEventsMessage;
using window::kPostMessage;

// Made once per document; `post` is ours. Replies, batches and questions
// are handled in the order they came. One is handled as it comes, in an
// event listener: when a listener the page was not already running returns,
// the page drains its promise reactions, so those a reply queues all run
// before the next batch's listeners do (our callbacks run outside the page's
// tasks, where nothing else would run them until some later task), and it
// costs no task of its own (a message-port task costs as much as WebKit's
// whole round trip). A large reply, and all that come while one waits, get
// a task each: WebKit hands over the messages that arrived together in one
// go, and the page's own timers and input run between such tasks. Batches
// are not held back so: their size is the program's to bound, and a flood's
// batches queued behind one another would hold every reply behind them.
constexpr const char* kHelpers = R"js((function (post) {
  'use strict';
  const LARGE = 256 * 1024;
  const queue = [];
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    const run = queue.shift();
    if (run) run();
  };
  const target = new EventTarget();
  let current = null;
  target.addEventListener('run', () => current());
  const handle = (size, run) => {
    if (size > LARGE || queue.length) {
      queue.push(run);
      channel.port2.postMessage(null);
      return;
    }
    current = run;
    try {
      target.dispatchEvent(new Event('run'));
    } finally {
      current = null;
    }
  };
  const bridge = {
    postMessage: (text) => new Promise((resolve) => post(text, (reply) => handle(reply.length, () => resolve(reply)))),
  };
  const events = (text, done) => handle(0, () => {
    let handled = null;
    try {
      handled = typeof window.__vantorelEvents === 'function' ? window.__vantorelEvents(text) : null;
    } catch (error) {
      console.error(error);
    }
    if (handled && typeof handled.then === 'function') handled.then(() => done(), () => done());
    else done();
  });
  const close = (answer) => handle(0, () => {
    let asked;
    try {
      asked = typeof window.__vantorelCloseRequest === 'function' ? window.__vantorelCloseRequest() : 'close';
    } catch (error) {
      asked = Promise.reject(error);
    }
    Promise.resolve(asked).then((a) => answer(String(a)), (error) => answer('failed: ' + String(error)));
  });
  return [bridge, events, close];
}))js";

struct Document {
    WebKitWebPage* web_page = nullptr;
    JSCContext* context = nullptr;
    JSCValue* events = nullptr;  // hands a batch to the page's listeners
    JSCValue* close = nullptr;   // asks the page whether the window may close
    unsigned generation = 0;     // a reply for an earlier document is dropped
};

std::map<guint64, Document> g_documents;
unsigned g_generation = 0;

struct PendingCall {
    guint64 page;
    unsigned generation;
    JSCValue* callback;
};

// A reply of our own, in the core's form, when the window layer gave none.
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

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    auto it = g_documents.find(pending->page);
    if (it != g_documents.end() && it->second.generation == pending->generation) {
        JSCContext* context = it->second.context;
        GVariant* carried = reply ? webkit_user_message_get_parameters(reply) : nullptr;
        JSCValue* text = nullptr;
        if (carried && g_variant_is_of_type(carried, G_VARIANT_TYPE_STRING)) {
            text = jsc_value_new_string(context, g_variant_get_string(carried, nullptr));
        } else {
            const std::string why = std::string("the program did not answer the call: ") +
                                    (error ? error->message : "its answer carried no reply");
            text = jsc_value_new_string(context, failure(why.c_str()).c_str());
        }
        if (JSCValue* returned = call_page(context, pending->callback, {text}, "a call's reply"))
            g_object_unref(returned);
        g_object_unref(text);
    }
    if (reply) g_object_unref(reply);
    if (error) g_error_free(error);
    g_object_unref(pending->callback);
}

// post(text, callback): the call's text to the window layer; the callback
// gets the reply's text.
void post(JSCValue* text, JSCValue* callback, gpointer data) {
    const guint64 page = page_of(data);
    auto it = g_documents.find(page);
    if (it == g_documents.end()) return;
    Document& document = it->second;
    if (!jsc_value_is_string(text) || !jsc_value_is_function(callback)) {
        jsc_context_throw(document.context, "postMessage(text) takes the call's JSON text");
        return;
    }
    char* utf8 = jsc_value_to_string(text);
    if (!utf8) {
        jsc_context_throw(document.context, "postMessage(text): the text could not be read");
        return;
    }
    // A lone surrogate the page did not escape would make it invalid.
    if (!g_utf8_validate(utf8, -1, nullptr)) {
        char* valid = g_utf8_make_valid(utf8, -1);
        g_free(utf8);
        utf8 = valid;
    }
    auto* pending = new PendingCall{page, document.generation, JSC_VALUE(g_object_ref(callback))};
    webkit_web_page_send_message_to_view(document.web_page,
                                         webkit_user_message_new(kPostMessage, g_variant_new_take_string(utf8)),
                                         nullptr, on_reply, pending);
}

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
    JSCValue* bridge = made && jsc_value_is_array(made) ? jsc_value_object_get_property_at_index(made, 0) : nullptr;
    JSCValue* events = made && jsc_value_is_array(made) ? jsc_value_object_get_property_at_index(made, 1) : nullptr;
    JSCValue* close = made && jsc_value_is_array(made) ? jsc_value_object_get_property_at_index(made, 2) : nullptr;
    if (bridge && events && jsc_value_is_function(events) && close && jsc_value_is_function(close)) {
        jsc_context_set_value(context, "__vantorelBridge", bridge);
        Document& document = g_documents[page];
        document.web_page = web_page;
        document.context = JSC_CONTEXT(g_object_ref(context));
        document.events = JSC_VALUE(g_object_ref(events));
        document.close = JSC_VALUE(g_object_ref(close));
        document.generation = ++g_generation;
    } else {
        g_printerr("[vantorel] page extension: the page's bridge could not be made\n");
    }
    for (JSCValue* v : {make, post_fn, made, bridge, events, close})
        if (v) g_object_unref(v);
}

void bridge_forget(guint64 page) {
    auto it = g_documents.find(page);
    if (it == g_documents.end()) return;
    if (it->second.events) g_object_unref(it->second.events);
    if (it->second.close) g_object_unref(it->second.close);
    if (it->second.context) g_object_unref(it->second.context);
    g_documents.erase(it);
}

}  // namespace vantorel::page_extension
