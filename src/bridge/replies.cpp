#include "bridge/replies.hpp"

#include "bridge/protocol.hpp"

#include <cassert>

namespace vantorel::bridge {

// Only the owner thread touches it; answers from other threads find it
// through a weak reference once they are back on the owner thread.
struct ReplyTable::Held {
    std::unordered_map<std::uint64_t, std::unique_ptr<HeldReply>> replies;
};

ReplyTable::ReplyTable(ToOwner to_owner)
    : owner_(std::this_thread::get_id()), to_owner_(std::move(to_owner)), held_(std::make_shared<Held>()) {}

ReplyTable::~ReplyTable() { assert(on_owner_thread()); }

std::uint64_t ReplyTable::hold(std::unique_ptr<HeldReply> reply) {
    assert(on_owner_thread());
    const std::uint64_t id = next_id_++;
    held_->replies.emplace(id, std::move(reply));
    return id;
}

ipc::Resolver ReplyTable::resolver(std::uint64_t id, std::string command) const {
    std::weak_ptr<Held> held = held_;
    return ipc::Resolver(std::move(command), [this, held, id, to_owner = to_owner_](ipc::Reply r) {
        // The reply text is made on the answering thread; only the id and
        // the text cross to the owner.
        to_owner([this, held, id, text = encode_reply(r)] {
            if (held.lock()) deliver(id, text);
        });
    });
}

void ReplyTable::deliver(std::uint64_t id, const std::string& text) const {
    assert(on_owner_thread());
    auto it = held_->replies.find(id);
    if (it == held_->replies.end()) return;
    std::unique_ptr<HeldReply> reply = std::move(it->second);
    held_->replies.erase(it);
    reply->send(text);
}

std::size_t ReplyTable::held() const {
    assert(on_owner_thread());
    return held_->replies.size();
}

}  // namespace vantorel::bridge
