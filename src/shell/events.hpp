#pragma once
// Events for the main window's page: which event names the page listens to,
// and an ordered, never-blocking hand-off to the window layer's thread.
// An event emitted under a runtime::Backlog::Scope is charged to that
// backlog until the window layer settles it (the page handled it) or drops it.
#include "runtime/app.hpp"
#include "runtime/backlog.hpp"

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

class EventHub : public runtime::EventSink {
public:
    // Arranges for take() to be called on the window thread; must not block.
    using Wake = std::function<void()>;

    void set_wake(Wake wake);

    // Any thread. Queued only when the page listens to the name.
    void emit(std::string_view event, const util::Json& payload) override;
    void emit_text(std::string_view event, std::string payload_json) override;

    // Window thread: everything queued so far, in emit order.
    std::vector<QueuedEvent> take();

    // The page registers each event name once and drops it as a whole.
    void listen(const std::string& event);
    void unlisten(const std::string& event);
    // The page went away (reload, new page): its listeners with it, and the
    // events still queued for it.
    void clear_listeners();
    bool has_listener(std::string_view event) const;

private:
    mutable std::mutex mu_;
    Wake wake_;
    std::set<std::string, std::less<>> listeners_;
    std::vector<QueuedEvent> queue_;
    bool wake_pending_ = false;
};

}  // namespace vantorel::shell
