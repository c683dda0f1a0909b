#pragma once
// The WebKit side of the page bridge: takes the page's posts to the
// "vantorel" message handler, hands their text to the IPC thread, and puts
// the reply texts and events back into the page. The protocol itself lives
// in bridge/protocol.hpp.
#include "bridge/replies.hpp"
#include "shell/events.hpp"
#include "shell/ipc_thread.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace vantorel::window {

class PageBridge {
public:
    // Constructed on the main thread; `main_view` gives the view whose page
    // is the caller (its address is the call's origin).
    PageBridge(shell::IpcThread& ipc, runtime::AppHandle app, std::function<WebKitWebView*()> main_view);
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    // Connects the bridge to a new main view's content manager.
    void attach(WebKitUserContentManager* manager);
    // Hands the queued events to the view's page, in order, in one call.
    // Their charges are settled when the page has handled them.
    void deliver_events(WebKitWebView* view, shell::EventBatch events);
    // The page went away: what it still held will never be answered.
    void forget_deliveries();
    // Batches the page has not finished with.
    std::size_t in_flight() const { return deliveries_.size(); }
    // Runs on the main thread each time the page finished with a batch.
    void on_batch_done(std::function<void()> done) { batch_done_ = std::move(done); }

private:
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self);
    static void on_delivered(GObject* view, GAsyncResult* result, gpointer pending);

    shell::IpcThread& ipc_;
    runtime::AppHandle app_;
    std::function<WebKitWebView*()> main_view_;
    bridge::ReplyTable replies_;
    // Batches in the page, by number; main thread only.
    std::map<std::uint64_t, std::vector<runtime::Charge>> deliveries_;
    std::uint64_t next_delivery_ = 0;
    std::function<void()> batch_done_;
};

}  // namespace vantorel::window
