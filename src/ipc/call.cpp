/*
 * Delivers the first answer to a call and drops later ones, using an atomic flag in the slot that
 * all copies share.
 */
#include "ipc/call.hpp"

#include "ipc/messages.hpp"

#include <fmt/format.h>

namespace vantorel::ipc {

Resolver::Resolver(std::string command, Deliver deliver) : slot_(std::make_shared<Slot>()) {
    slot_->command = std::move(command);
    slot_->deliver = std::move(deliver);
}

Resolver::Slot::~Slot() {
    if (!done.exchange(true) && deliver) {
        deliver(Reply{false, nullptr, fmt::format(msg::kUnanswered, command)});
    }
}

bool Resolver::answer(Reply reply) {
    // exchange returns the previous flag, so of two threads answering at once only one delivers. A
    // default-built Resolver has no slot and answers false.
    if (!slot_ || slot_->done.exchange(true)) return false;
    if (slot_->deliver) slot_->deliver(std::move(reply));
    return true;
}

bool Resolver::resolve(Json value) { return answer(Reply{true, std::move(value), {}}); }

bool Resolver::reject(std::string error) { return answer(Reply{false, nullptr, std::move(error)}); }

bool Resolver::answered() const { return slot_ && slot_->done.load(); }

}  // namespace vantorel::ipc
