#include "window/page_bridge.hpp"

#include "bridge/protocol.hpp"
#include "context/config.hpp"
#include "window/main_thread.hpp"
#include "window/navigation.hpp"

namespace vantorel::window {

namespace {

constexpr const char* kBridgeName = "vantorel";

// The reply goes to the page as the text the core wrote, and the page parses
// it: no JavaScript value is made here for it, in any context. Values made
// in a context of our own crashed WebKit's allocator; values made in the
// message's context, which was kept across turns of the loop, were the
// suspects of JavaScriptCore heap crashes under mixed load. WebKit carries
// an error message as plain text, so every reply travels as one; the page
// tells an answer from a failure by the text ({ok, value|error}).
void send_reply(WebKitScriptMessageReply* reply, const std::string& text) {
    VANTOREL_ASSERT_MAIN_THREAD();
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// A post the page waits on. Holds WebKit's reply only, never the message's
// value; lives only on the main thread, in the reply table.
class WebKitReply final : public bridge::HeldReply {
public:
    explicit WebKitReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {
        VANTOREL_ASSERT_MAIN_THREAD();
    }
    ~WebKitReply() override {
        VANTOREL_ASSERT_MAIN_THREAD();
        webkit_script_message_reply_unref(reply_);
    }
    WebKitReply(const WebKitReply&) = delete;
    WebKitReply& operator=(const WebKitReply&) = delete;

    void send(const std::string& reply_json) override { send_reply(reply_, reply_json); }

private:
    WebKitScriptMessageReply* reply_;
};

}  // namespace

PageBridge::PageBridge(shell::IpcThread& ipc, runtime::AppHandle app, std::function<WebKitWebView*()> main_view)
    : ipc_(ipc), app_(std::move(app)), main_view_(std::move(main_view)), replies_(on_main_thread) {}

void PageBridge::attach(WebKitUserContentManager* manager) {
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeName, nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::vantorel", G_CALLBACK(on_message), this);
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                gpointer data) {
    VANTOREL_ASSERT_MAIN_THREAD();
    auto* self = static_cast<PageBridge*>(data);
    // The page posts its message as JSON text, read on the IPC thread; here
    // it is only copied, and anything else is refused at once.
    if (!jsc_value_is_string(message)) {
        send_reply(reply, bridge::encode_reply({false, nullptr, std::string(bridge::kInvalidMessage)}));
        return TRUE;
    }
    shell::PagePost post;
    {
        g_autofree char* text = jsc_value_to_string(message);
        post.text = text ? std::string(text) : std::string();
    }
    if (post.text.size() > bridge::kMaxMessageBytes) {
        send_reply(reply, bridge::encode_reply({false, nullptr, bridge::message_too_large_message(post.text.size())}));
        return TRUE;
    }
    post.app = self->app_;
    // What the shell knows of the caller, never what the page says.
    WebKitWebView* view = self->main_view_();
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    post.origin.window = std::string(context::kMainWindowLabel);
    post.origin.webview = std::string(context::kMainWindowLabel);
    post.origin.local = is_local_page(uri);
    post.origin.url = uri ? uri : "";
    const std::uint64_t id = self->replies_.hold(std::make_unique<WebKitReply>(reply));
    post.resolver = [replies = &self->replies_, id](std::string command) {
        return replies->resolver(id, std::move(command));
    };
    self->ipc_.post(std::move(post));
    return TRUE;
}

namespace {

struct PendingDelivery {
    PageBridge* bridge;
    std::uint64_t id;
};

}  // namespace

void PageBridge::deliver_events(WebKitWebView* view, shell::EventBatch events) {
    VANTOREL_ASSERT_MAIN_THREAD();
    if (events.count == 0) return;
    // The text is valid UTF-8 without NUL (the hub's own), so GLib takes it
    // as it is, with no check and no copy, and frees it once sent.
    auto* text = new std::string(std::move(events.text));
    GVariant* batch = g_variant_new_from_data(G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, TRUE,
                                              +[](gpointer owned) { delete static_cast<std::string*>(owned); }, text);
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "events", batch);
    const std::uint64_t id = ++next_delivery_;
    deliveries_.emplace(id, std::move(events.charges));
    // Held here and released after the call: whether WebKit sinks the
    // floating reference or not, the batch text is freed once it is sent.
    GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
    const std::string function(bridge::kEventBatchFunction);
    webkit_web_view_call_async_javascript_function(view, function.c_str(), -1, arguments, nullptr, nullptr, nullptr,
                                                   on_delivered, new PendingDelivery{this, id});
    g_variant_unref(arguments);
}

void PageBridge::on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    VANTOREL_ASSERT_MAIN_THREAD();
    std::unique_ptr<PendingDelivery> pending(static_cast<PendingDelivery*>(data));
    GError* error = nullptr;
    // A listener that failed still had its event: settled either way.
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    if (error) g_error_free(error);
    PageBridge& self = *pending->bridge;
    if (self.deliveries_.erase(pending->id) && self.batch_done_) self.batch_done_();
}

void PageBridge::forget_deliveries() {
    VANTOREL_ASSERT_MAIN_THREAD();
    deliveries_.clear();
}

}  // namespace vantorel::window
