#pragma once
// Events for the main window's page: which event names the page listens to,
// and an ordered, never-blocking hand-off to the window layer's thread.
// An event emitted under a runtime::Backlog::Scope is charged to that
// backlog until the window layer settles it (the page handled it) or drops it.
#include "runtime/app.hpp"
#include "runtime/backlog.hpp"
#include "shell/terminal_stream.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vantorel::shell {

struct QueuedEvent {
    std::string name;
    std::string payload_json;
    runtime::Charge charge;  // empty for events no producer waits on
};

// What queued since the last take, as the page's batch text
// ([[name, payload], ...], valid UTF-8) and the charges of its events.
struct EventBatch {
    std::string text;
    std::vector<runtime::Charge> charges;
    std::size_t count = 0;
    bool more = false;  // events still queued behind it
};

// The events of a flood are cut into batches of about this much text (one
// event larger alone), so the page handles one in a short turn and a reply
// waits behind little.
inline constexpr std::size_t kBatchBytes = 64u << 10;

class EventHub : public runtime::EventSink {
public:
    // Arranges for take() to be called on the window thread; must not block.
    using Wake = std::function<void()>;

    void set_wake(Wake wake);

    // Any thread. Queued only when the page listens to the name.
    void emit(std::string_view event, const util::Json& payload) override;
    void emit_text(std::string_view event, std::string payload_json) override;

    // Window thread: everything queued so far, in emit order. The batch
    // text is written as the events come, on their producers' threads, so
    // the window thread neither copies nor checks it.
    EventBatch take_batch();
    // Only the oldest batch of at most about kBatchBytes.
    EventBatch take_next_batch();
    // The same, event by event.
    std::vector<QueuedEvent> take();

    // The page registers each event name once and drops it as a whole.
    void listen(const std::string& event);
    void unlisten(const std::string& event);
    // The page went away (reload, new page): its listeners with it, and the
    // events still queued for it.
    void clear_listeners();
    bool has_listener(std::string_view event) const;
    bool listening(std::string_view event) const override { return has_listener(event); }

    // Terminal bytes go to the page's binary stream, when it reads one.
    bool stream_bytes(std::string_view session, std::string_view bytes) override {
        return stream_.push_bytes(session, bytes);
    }
    void stream_end(std::string_view session, std::string_view end_json) override {
        stream_.push_end(session, end_json);
    }
    bool stream_replay(std::string_view session, std::string_view bytes) override {
        return stream_.push_replay(session, bytes);
    }
    TerminalStream& stream() { return stream_; }

private:
    mutable std::mutex mu_;
    Wake wake_;
    std::set<std::string, std::less<>> listeners_;
    struct Entry {
        std::string name;
        std::size_t payload_at;
        std::size_t payload_size;
        bool charged;
    };
    // Batches in emit order; the last one still takes events.
    struct Open {
        std::string text;  // not yet closed
        std::vector<Entry> entries;
        std::vector<runtime::Charge> charges;
    };
    std::deque<Open> queued_;
    bool wake_pending_ = false;
    TerminalStream stream_;
};

}  // namespace vantorel::shell
