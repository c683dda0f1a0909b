#pragma once
// The page's calls, their replies and its events on one socket between the
// core and the page's own process (its extension reads and writes it), so
// neither a call nor a flood of events passes the window's thread. The
// socket's own thread reads the calls and hands them to the IPC thread; a
// reply is written by the thread that answers, at once when nothing waits
// before it. Replies of calls that keep order never overtake one another;
// every other small reply goes before the batches of events and the
// pieces of large replies still being sent (those two take turns), so
// neither a large answer nor a flood of events holds a call behind it. A
// flood's events go in small batches, only a few ahead of what the page
// took (the rest stays queued, and charged, in the hub), so what is in the
// socket before a reply is little. A large reply goes in pieces the page
// parses one by one. The frames are in page_frames.hpp.
#include "ipc/call.hpp"
#include "runtime/app.hpp"
#include "runtime/backlog.hpp"
#include "shell/events.hpp"
#include "shell/ipc_thread.hpp"
#include "util/fd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace vantorel::shell {

// A reply larger than this goes in pieces where it has one large array.
inline constexpr std::size_t kPiecesAbove = 1u << 20;
inline constexpr std::size_t kPieceBytes = 256u << 10;
// A busy page gets what came meanwhile in one batch, this often at most.
inline constexpr auto kEventCoalesce = std::chrono::milliseconds(8);
// Batches sent that the page has not taken yet, at most: a reply waits
// behind these only, not behind a flood's backlog.
inline constexpr std::size_t kBatchesAhead = 4;

class PageChannel {
public:
    using Post = std::function<void(PagePost)>;
    // Whether the reply of this command keeps its place among the replies
    // of other such commands.
    using KeepsOrder = std::function<bool(const std::string& command)>;

    PageChannel(EventHub& events, runtime::AppHandle app, Post post, KeepsOrder keeps_order);
    ~PageChannel();
    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;

    // A new page's channel over `socket`, one end of a connected stream
    // socket; its calls come from `origin`, as the window layer saw it. The
    // one before ends: its replies are dropped and its batches settled.
    std::uint64_t open(util::Fd socket, ipc::Origin origin);
    // The page went: its channel ends, if `channel` is still the current
    // one (0: whichever is).
    void close(std::uint64_t channel = 0);
    bool open_now() const;

    // Any thread: the event hub has something for the page.
    void wake_events();

    // Batches the page has not said it handled: for tests.
    std::size_t batches_in_flight() const;

private:
    struct Out {
        std::string bytes;
        bool ordered = false;  // a reply that keeps order
    };
    struct Replies;
    // The resolver of the page's call `id` on `channel`.
    ipc::Resolver resolver(std::uint64_t channel, std::uint32_t id, std::string command) const;
    // A reply's frames: whole, in parts, or in pieces (`bulk` when large).
    static std::vector<std::string> reply_frames(std::uint32_t id, const ipc::Reply& answer, bool& bulk);
    void queue_reply(std::uint64_t channel, std::vector<std::string> frames, bool bulk, bool ordered);
    // Under the lock: ends the current channel; its charges go to to_settle_.
    void end_current();
    // Under the lock: what can go now goes, without waiting.
    void send_some();
    void pump();
    void poke() const;
    // What the page sent; false when it is not the page's frames.
    bool read_frames(std::string& in, std::size_t& skip, std::uint64_t channel, const ipc::Origin& origin);
    void take_events(std::uint64_t channel);

    EventHub& events_;
    runtime::AppHandle app_;
    Post post_;
    KeepsOrder keeps_order_;
    std::shared_ptr<Replies> replies_;

    mutable std::mutex mu_;
    std::uint64_t current_ = 0;  // 0: none open
    std::uint64_t last_ = 0;
    int live_ = -1;  // the current socket, once the pump took it
    std::optional<std::tuple<std::uint64_t, util::Fd, ipc::Origin>> incoming_;
    bool stop_ = false;
    // What goes next: small replies and batches first; the pieces of large
    // replies (and the ordered replies behind one) after.
    std::deque<Out> urgent_;
    std::deque<Out> events_out_;
    std::deque<Out> bulk_;
    bool bulk_turn_ = false;
    std::size_t ordered_in_bulk_ = 0;
    std::string partial_;  // a frame begun on the socket, finished before any other
    std::size_t partial_at_ = 0;
    bool want_out_ = false;  // the socket was full
    // Events.
    bool events_waiting_ = false;
    std::chrono::steady_clock::time_point events_since_;
    struct Sent {
        std::vector<runtime::Charge> charges;
        bool taken = false;  // the page's listeners have it
    };
    std::map<std::uint32_t, Sent> batches_;
    std::size_t untaken_ = 0;
    std::uint32_t next_batch_ = 0;
    std::vector<runtime::Charge> to_settle_;

    util::Fd wake_;
    std::thread pump_;
};

}  // namespace vantorel::shell
