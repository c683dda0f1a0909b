#pragma once
// The page's held replies, owned by one thread (the window thread). A call's
// resolver carries only the id of its reply: whichever thread answers, the
// reply text is made there and handed to the owner, which alone finds,
// answers and releases the held reply. No reference to a held reply ever
// leaves the owner thread, so none can be dropped elsewhere.
#include "ipc/call.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace vantorel::bridge {

// One reply the page waits for; created, answered and destroyed on the
// owner thread.
class HeldReply {
public:
    virtual ~HeldReply() = default;
    virtual void send(const std::string& reply_json) = 0;
};

class ReplyTable {
public:
    // Runs a function on the owner thread, at once or later (the window
    // layer always queues it to its loop); may be called from any thread
    // and must not wait.
    using ToOwner = std::function<void(std::function<void()>)>;

    // Constructed on the owner thread.
    explicit ReplyTable(ToOwner to_owner);
    ~ReplyTable();
    ReplyTable(const ReplyTable&) = delete;
    ReplyTable& operator=(const ReplyTable&) = delete;

    // Owner thread: keeps the reply until its call is answered.
    std::uint64_t hold(std::unique_ptr<HeldReply> reply);
    // Any thread: the resolver that answers the held reply `id`; it carries
    // the id only. Dropped unanswered, it answers that the command ended
    // without an answer.
    ipc::Resolver resolver(std::uint64_t id, std::string command) const;

    std::size_t held() const;
    bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }

private:
    struct Held;
    void deliver(std::uint64_t id, const std::string& text) const;

    std::thread::id owner_;
    ToOwner to_owner_;
    std::shared_ptr<Held> held_;
    std::uint64_t next_id_ = 1;
};

}  // namespace vantorel::bridge
