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
#include <string>
#include <vector>

namespace vantorel::window {

class PageBridge {
public:
    // Constructed on the main thread; `main_view` gives the view whose page
    // is the caller (its address is the call's origin).
    PageBridge(shell::IpcThread& ipc, runtime::AppHandle app, std::function<WebKitWebView*()> main_view);
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    // Connects the bridge to a new main view's content manager (posts by
    // script message, where the page's process has no extension) and to the
    // view itself (posts through the page's process).
    void attach(WebKitUserContentManager* manager);
    void attach_view(WebKitWebView* view);
    // Events and the close question go through the page's process (its
    // extension is loaded), not by script calls that make a JavaScript value
    // in this process; false again once that process took no such message.
    void deliver_through_page_process(bool yes) { through_page_process_ = yes; }
    bool through_page_process() const { return through_page_process_; }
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
    static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self);
    static void on_delivered(GObject* view, GAsyncResult* result, gpointer pending);
    static void on_message_delivered(GObject* view, GAsyncResult* result, gpointer pending);
    // A post's text, from either way in, to the IPC thread.
    void take(std::string text, std::unique_ptr<bridge::HeldReply> reply);
    // A batch by script call.
    void call_page(WebKitWebView* view, GVariant* batch, std::uint64_t id);
    // The page is done with a batch: its charges go.
    void settled(std::uint64_t id);

    shell::IpcThread& ipc_;
    runtime::AppHandle app_;
    std::function<WebKitWebView*()> main_view_;
    bridge::ReplyTable replies_;
    // Batches in the page, by number; main thread only.
    std::map<std::uint64_t, std::vector<runtime::Charge>> deliveries_;
    std::uint64_t next_delivery_ = 0;
    std::function<void()> batch_done_;
    bool through_page_process_ = false;
};

}  // namespace vantorel::window
