#include "shell/events.hpp"

#include "bridge/protocol.hpp"
#include "util/text.hpp"

namespace vantorel::shell {

void EventHub::set_wake(Wake wake) {
    std::lock_guard l(mu_);
    wake_ = std::move(wake);
}

void EventHub::emit(std::string_view event, const util::Json& payload) {
    if (!has_listener(event)) return;
    // Payloads may carry raw process output: never let bad UTF-8 throw here.
    emit_text(event, payload.dump(-1, ' ', false, util::Json::error_handler_t::replace));
}

void EventHub::emit_text(std::string_view event, std::string text) {
    if (!has_listener(event)) return;
    // The batch goes to WebKit unchecked: only valid UTF-8 joins it.
    if (!util::is_valid_utf8(text)) text = util::lossy_utf8(text);
    runtime::Charge charge(runtime::Backlog::current(), text.size());
    Wake wake;
    {
        std::lock_guard l(mu_);
        // The page may have gone while the text was made.
        if (listeners_.find(event) == listeners_.end()) return;
        const std::size_t at = bridge::append_event(batch_, event, text);
        entries_.push_back({std::string(event), at, text.size(), static_cast<bool>(charge)});
        if (charge) charges_.push_back(std::move(charge));
        if (!wake_pending_ && wake_) {
            wake_pending_ = true;
            wake = wake_;
        }
    }
    if (wake) wake();
}

EventBatch EventHub::take_batch() {
    EventBatch batch;
    {
        std::lock_guard l(mu_);
        wake_pending_ = false;
        batch.text = std::exchange(batch_, {});
        batch.charges = std::exchange(charges_, {});
        batch.count = entries_.size();
        entries_.clear();
    }
    bridge::close_event_batch(batch.text);
    return batch;
}

std::vector<QueuedEvent> EventHub::take() {
    std::string text;
    std::vector<Entry> entries;
    std::vector<runtime::Charge> charges;
    {
        std::lock_guard l(mu_);
        wake_pending_ = false;
        text = std::exchange(batch_, {});
        entries = std::exchange(entries_, {});
        charges = std::exchange(charges_, {});
    }
    std::vector<QueuedEvent> out;
    out.reserve(entries.size());
    std::size_t charge = 0;
    for (auto& e : entries)
        out.push_back({std::move(e.name), text.substr(e.payload_at, e.payload_size),
                       e.charged ? std::move(charges[charge++]) : runtime::Charge()});
    return out;
}

void EventHub::listen(const std::string& event) {
    std::lock_guard l(mu_);
    listeners_.insert(event);
}

void EventHub::unlisten(const std::string& event) {
    std::lock_guard l(mu_);
    listeners_.erase(event);
}

void EventHub::clear_listeners() {
    std::vector<runtime::Charge> dropped;  // settled outside the lock
    std::lock_guard l(mu_);
    listeners_.clear();
    dropped.swap(charges_);
    batch_ = std::string();
    entries_.clear();
}

bool EventHub::has_listener(std::string_view event) const {
    std::lock_guard l(mu_);
    return listeners_.find(event) != listeners_.end();
}

}  // namespace vantorel::shell
