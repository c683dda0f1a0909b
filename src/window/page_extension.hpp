#pragma once
// What the parts of the page's extension (the terminal port in
// page_extension.cpp, the calls and events in page_extension_bridge.cpp)
// give each other. Built into the extension only.
#include <webkit2/webkit-web-extension.h>

#include <initializer_list>

namespace vantorel::page_extension {

// A page's id as the data of a callback, and back.
inline gpointer as_data(guint64 page) { return reinterpret_cast<gpointer>(static_cast<guintptr>(page)); }
inline guint64 page_of(gpointer data) { return static_cast<guint64>(reinterpret_cast<guintptr>(data)); }

// Calls one of the page's functions with `args`, holding what the call
// needs meanwhile; answers what it returned (the caller's to release), or
// none when it threw, which is logged with `where`.
JSCValue* call_page(JSCContext* context, JSCValue* fn, std::initializer_list<JSCValue*> args, const char* where);

// The socket in the window layer's answer to a request for one; -1 when
// it carried none (`error` then may say why: the caller frees it).
int answered_socket(GObject* web_page, GAsyncResult* result, GError** error);

// A page of this process: its messages from the window layer are taken.
void bridge_page_created(WebKitWebPage* web_page);
// A new document in the page's main frame, the program's own page: it gets
// `__vantorelBridge`, through which its calls and events go.
void bridge_document(WebKitWebPage* web_page, JSCContext* context);
// The page's document went (a new one, or none that is the program's).
void bridge_forget(guint64 page);

}  // namespace vantorel::page_extension
