#include "window/page_bridge.hpp"

#include "bridge/protocol.hpp"
#include "util/log.hpp"
#include "window/main_thread.hpp"
#include "window/navigation.hpp"
#include "window/page_messages.hpp"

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

// The reply's text as a message's string, which must be valid UTF-8.
GVariant* reply_text(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return g_variant_new_string(text.c_str());
    char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    return g_variant_new_take_string(valid);
}

// A post that came through the page's process: answered with a message of
// the same name carrying the reply's text.
class MessageReply final : public bridge::HeldReply {
public:
    explicit MessageReply(WebKitUserMessage* message) : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {
        VANTOREL_ASSERT_MAIN_THREAD();
    }
    ~MessageReply() override {
        VANTOREL_ASSERT_MAIN_THREAD();
        if (message_) g_object_unref(message_);
    }
    MessageReply(const MessageReply&) = delete;
    MessageReply& operator=(const MessageReply&) = delete;

    void send(const std::string& reply_json) override {
        VANTOREL_ASSERT_MAIN_THREAD();
        if (!message_) return;
        webkit_user_message_send_reply(message_, webkit_user_message_new(kPostMessage, reply_text(reply_json)));
        g_object_unref(message_);
        message_ = nullptr;
    }

private:
    WebKitUserMessage* message_;
};

}  // namespace

PageBridge::PageBridge(shell::IpcThread& ipc, runtime::AppHandle app, std::function<WebKitWebView*()> main_view)
    : ipc_(ipc), app_(std::move(app)), main_view_(std::move(main_view)), replies_(on_main_thread) {}

void PageBridge::attach(WebKitUserContentManager* manager) {
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeName, nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::vantorel", G_CALLBACK(on_message), this);
}

void PageBridge::attach_view(WebKitWebView* view) {
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), this);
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
    std::string text;
    {
        g_autofree char* utf8 = jsc_value_to_string(message);
        text = utf8 ? std::string(utf8) : std::string();
    }
    self->take(std::move(text), std::make_unique<WebKitReply>(reply));
    return TRUE;
}

gboolean PageBridge::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    VANTOREL_ASSERT_MAIN_THREAD();
    if (g_strcmp0(webkit_user_message_get_name(message), kPostMessage) != 0) return FALSE;
    auto* self = static_cast<PageBridge*>(data);
    auto reply = std::make_unique<MessageReply>(message);
    GVariant* carried = webkit_user_message_get_parameters(message);
    if (!carried || !g_variant_is_of_type(carried, G_VARIANT_TYPE_STRING)) {
        reply->send(bridge::encode_reply({false, nullptr, std::string(bridge::kInvalidMessage)}));
        return TRUE;
    }
    gsize size = 0;
    const char* text = g_variant_get_string(carried, &size);
    self->take(std::string(text, size), std::move(reply));
    return TRUE;
}

void PageBridge::take(std::string text, std::unique_ptr<bridge::HeldReply> reply) {
    if (text.size() > bridge::kMaxMessageBytes) {
        reply->send(bridge::encode_reply({false, nullptr, bridge::message_too_large_message(text.size())}));
        return;
    }
    shell::PagePost post;
    post.text = std::move(text);
    post.app = app_;
    post.origin = main_view_origin(main_view_());
    const std::uint64_t id = replies_.hold(std::move(reply));
    post.resolver = [replies = &replies_, id](std::string command) { return replies->resolver(id, std::move(command)); };
    ipc_.post(std::move(post));
}

namespace {

struct PendingDelivery {
    PageBridge* bridge;
    std::uint64_t id;
    GVariant* batch;  // kept to hand over by the other way, if need be
};

}  // namespace

void PageBridge::deliver_events(WebKitWebView* view, shell::EventBatch events) {
    VANTOREL_ASSERT_MAIN_THREAD();
    if (events.count == 0) return;
    // The text is valid UTF-8 without NUL (the hub's own), so GLib takes it
    // as it is, with no check and no copy, and frees it once sent.
    auto* text = new std::string(std::move(events.text));
    GVariant* batch = g_variant_ref_sink(g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, TRUE,
        +[](gpointer owned) { delete static_cast<std::string*>(owned); }, text));
    const std::uint64_t id = ++next_delivery_;
    deliveries_.emplace(id, std::move(events.charges));
    if (through_page_process_)
        webkit_web_view_send_message_to_page(view, webkit_user_message_new(kEventsMessage, batch), nullptr,
                                             on_message_delivered, new PendingDelivery{this, id, g_variant_ref(batch)});
    else
        call_page(view, batch, id);
    g_variant_unref(batch);
}

void PageBridge::call_page(WebKitWebView* view, GVariant* batch, std::uint64_t id) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "events", batch);
    // Held here and released after the call: whether WebKit sinks the
    // floating reference or not, the batch text is freed once it is sent.
    GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
    const std::string function(bridge::kEventBatchFunction);
    webkit_web_view_call_async_javascript_function(view, function.c_str(), -1, arguments, nullptr, nullptr, nullptr,
                                                   on_delivered, new PendingDelivery{this, id, nullptr});
    g_variant_unref(arguments);
}

void PageBridge::on_message_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    VANTOREL_ASSERT_MAIN_THREAD();
    std::unique_ptr<PendingDelivery> pending(static_cast<PendingDelivery*>(data));
    GError* error = nullptr;
    if (WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(reply);
    PageBridge& self = *pending->bridge;
    // A page's process without our extension: its events go by script from now on.
    if (error && g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE) &&
        self.deliveries_.count(pending->id)) {
        util::log("[vantorel] the page's process took no events message; events go to the page by script");
        self.through_page_process_ = false;
        self.call_page(WEBKIT_WEB_VIEW(view), pending->batch, pending->id);
        g_variant_unref(pending->batch);
        g_error_free(error);
        return;
    }
    if (error) g_error_free(error);
    g_variant_unref(pending->batch);
    self.settled(pending->id);
}

void PageBridge::on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    VANTOREL_ASSERT_MAIN_THREAD();
    std::unique_ptr<PendingDelivery> pending(static_cast<PendingDelivery*>(data));
    GError* error = nullptr;
    // A listener that failed still had its event: settled either way.
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    if (error) g_error_free(error);
    pending->bridge->settled(pending->id);
}

void PageBridge::settled(std::uint64_t id) {
    if (deliveries_.erase(id) && batch_done_) batch_done_();
}

void PageBridge::forget_deliveries() {
    VANTOREL_ASSERT_MAIN_THREAD();
    deliveries_.clear();
}

}  // namespace vantorel::window
