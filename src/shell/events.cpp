/*
 * Queues events for the page as ready-made batch text and hands them to the window thread.
 * Producers append under the lock to the last open batch, and the first event after a take
 * triggers the wake callback. The take functions remove batches under the same lock and pass the
 * charges on with them, so the producers' backlogs stay charged until the receiver lets go.
 */
#include "shell/events.hpp"

#include "bridge/protocol.hpp"
#include "util/text.hpp"

namespace vantorel::shell {

void EventHub::set_wake(Wake wake) {
    std::lock_guard l(mu_);
    wake_ = std::move(wake);
}

void EventHub::emit(std::string_view event, const util::Json& payload) {
    // Checked before dumping, so an event without a listener costs no serialization.
    if (!has_listener(event)) return;
    // Payloads may carry raw process output: never let bad UTF-8 throw here.
    emit_text(event, payload.dump(-1, ' ', false, util::Json::error_handler_t::replace));
}

void EventHub::emit_text(std::string_view event, std::string text) {
    if (!has_listener(event)) return;
    // The batch goes to WebKit unchecked: only valid UTF-8 joins it.
    if (!util::is_valid_utf8(text)) text = util::lossy_utf8(text);
    // Made before the lock is taken, so the early return below settles it only after unlocking; a
    // drained callback can then use the hub. The size counted is that of the repaired text.
    runtime::Charge charge(runtime::Backlog::current(), text.size());
    Wake wake;
    {
        std::lock_guard l(mu_);
        // The page may have gone while the text was made.
        if (listeners_.find(event) == listeners_.end()) return;
        // With a limit of 65536, an open batch of 60000 bytes, a name of 8 and a payload of 6000
        // make 66008, so a new batch starts. An empty batch takes an event of any size.
        if (queued_.empty() ||
            (!queued_.back().entries.empty() && queued_.back().text.size() + event.size() + text.size() > kBatchBytes))
            queued_.emplace_back();
        Open& open = queued_.back();
        const std::size_t at = bridge::append_event(open.text, event, text);
        // Whether the event is charged must be recorded before the next line moves the charge
        // away; take() needs it to pair charges with entries.
        open.entries.push_back({std::string(event), at, text.size(), static_cast<bool>(charge)});
        if (charge) open.charges.push_back(std::move(charge));
        // One wake covers all events until the next take. The callback is copied here and called
        // after unlocking, so it may call back into the hub.
        if (!wake_pending_ && wake_) {
            wake_pending_ = true;
            wake = wake_;
        }
    }
    if (wake) wake();
}

EventBatch EventHub::take_batch() {
    std::deque<Open> queued;
    {
        std::lock_guard l(mu_);
        // Cleared under the same lock that empties the queue, so an event arriving afterwards
        // raises a new wake.
        wake_pending_ = false;
        queued.swap(queued_);
    }
    EventBatch batch;
    // Later texts are joined by putting a comma in place of their first character, which leaves
    // one opening for the whole batch.
    for (auto& open : queued) {
        // One batch, the usual case, is moved, not copied.
        if (batch.text.empty()) batch.text = std::move(open.text);
        else if (!open.text.empty()) batch.text.append(",").append(open.text, 1);
        batch.count += open.entries.size();
        for (auto& c : open.charges) batch.charges.push_back(std::move(c));
    }
    bridge::close_event_batch(batch.text);
    return batch;
}

EventBatch EventHub::take_next_batch() {
    EventBatch batch;
    {
        std::lock_guard l(mu_);
        wake_pending_ = false;
        if (!queued_.empty()) {
            Open& open = queued_.front();
            batch.text = std::move(open.text);
            batch.charges = std::move(open.charges);
            batch.count = open.entries.size();
            queued_.pop_front();
        }
        // The wake flag is already cleared and the batches left behind raise no wake themselves,
        // so the caller must come back while this is true.
        batch.more = !queued_.empty();
    }
    bridge::close_event_batch(batch.text);
    return batch;
}

std::vector<QueuedEvent> EventHub::take() {
    std::deque<Open> queued;
    {
        std::lock_guard l(mu_);
        wake_pending_ = false;
        queued.swap(queued_);
    }
    std::vector<QueuedEvent> out;
    for (auto& open : queued) {
        // Only charged entries have a slot in open.charges: for charged, uncharged, charged, the
        // first and third take slots 0 and 1.
        std::size_t charge = 0;
        for (auto& e : open.entries)
            out.push_back({std::move(e.name), open.text.substr(e.payload_at, e.payload_size),
                           e.charged ? std::move(open.charges[charge++]) : runtime::Charge()});
    }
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
    // Locals are destroyed in reverse order, so this must be declared before the lock guard to
    // outlive it.
    std::deque<Open> dropped;  // settled outside the lock
    std::lock_guard l(mu_);
    listeners_.clear();
    dropped.swap(queued_);
}

bool EventHub::has_listener(std::string_view event) const {
    std::lock_guard l(mu_);
    return listeners_.find(event) != listeners_.end();
}

}  // namespace vantorel::shell
