#include "shell/events.hpp"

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
    runtime::Charge charge(runtime::Backlog::current(), text.size());
    Wake wake;
    {
        std::lock_guard l(mu_);
        // The page may have gone while the text was made.
        if (listeners_.find(event) == listeners_.end()) return;
        queue_.push_back({std::string(event), std::move(text), std::move(charge)});
        if (!wake_pending_ && wake_) {
            wake_pending_ = true;
            wake = wake_;
        }
    }
    if (wake) wake();
}

std::vector<QueuedEvent> EventHub::take() {
    std::lock_guard l(mu_);
    wake_pending_ = false;
    return std::exchange(queue_, {});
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
    std::vector<QueuedEvent> dropped;  // settled outside the lock
    std::lock_guard l(mu_);
    listeners_.clear();
    dropped.swap(queue_);
}

bool EventHub::has_listener(std::string_view event) const {
    std::lock_guard l(mu_);
    return listeners_.find(event) != listeners_.end();
}

}  // namespace vantorel::shell
