#pragma once
// The WebKit side of the page bridge: takes the page's posts to the
// "vantorel" message handler, hands their text to the IPC thread, and puts
// the reply texts and events back into the page. The protocol itself lives
// in bridge/protocol.hpp.
#include "bridge/replies.hpp"
#include "shell/events.hpp"
#include "shell/ipc_thread.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

namespace vantorel::shell {

class PageBridge {
public:
    // Constructed on the main thread; `main_view` gives the view whose page
    // is the caller (its address is the call's origin).
    PageBridge(IpcThread& ipc, runtime::AppHandle app, std::function<WebKitWebView*()> main_view);
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    // Connects the bridge to a new main view's content manager.
    void attach(WebKitUserContentManager* manager);
    // Hands the queued events to the view's page, in order.
    void deliver_events(WebKitWebView* view, std::vector<QueuedEvent> events);

private:
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self);

    IpcThread& ipc_;
    runtime::AppHandle app_;
    std::function<WebKitWebView*()> main_view_;
    bridge::ReplyTable replies_;
};

}  // namespace vantorel::shell
