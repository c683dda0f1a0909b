#pragma once
// Terminal bytes for the page as one binary stream, beside the events: the
// page's own process reads it from a socket the window layer hands it, so
// no byte is turned into text on its way and no window thread copies it.
// Every session's chunks and ends are frames (terminal_frames.hpp) in the
// order their reader wrote them, the chunks that came while the page was
// behind joined into one frame; the page writes back what xterm.js wrote.
// The bytes are charged to the producer's backlog until then, so a page
// that stops acknowledging holds the terminal's reader; what a page that
// went held is settled with it.
#include "runtime/backlog.hpp"
#include "util/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantorel::shell {

// A session read through the stream pauses at these marks: the page
// acknowledges write by write, so a small high mark keeps little waiting in
// the page (what Ctrl+C in a flood still draws), and a low mark close to it
// has the reader go on before xterm.js runs dry: with half the high mark
// xterm.js waited a fifth of the time for the refill.
inline constexpr std::size_t kStreamHighWater = 1u << 20;
inline constexpr std::size_t kStreamLowWater = 896u << 10;

class TerminalStream {
public:
    TerminalStream();
    ~TerminalStream();
    TerminalStream(const TerminalStream&) = delete;
    TerminalStream& operator=(const TerminalStream&) = delete;

    // A new page's stream over `socket`, one end of a connected stream
    // socket whose other end the page reads. The one before ends, and what
    // its page held unacknowledged is settled. The socket is written, and
    // its acknowledgements read, on the stream's own thread.
    std::uint64_t open(util::Fd socket);
    // The page went: its stream ends, if `stream` is still the current one
    // (0: whichever is).
    void close(std::uint64_t stream = 0);
    bool open_now() const;

    // Producers, any thread. False when no stream is open: nothing queued.
    bool push_bytes(std::string_view session, std::string_view bytes);
    void push_end(std::string_view session, std::string_view end_json);
    // A session's recent output, shown again by a page loaded anew: not
    // charged to any backlog (it is bounded and no reader waits on it).
    bool push_replay(std::string_view session, std::string_view bytes);
    // The page wrote this many of the session's bytes.
    void ack(std::string_view session, std::size_t bytes);
    // Bytes of the session queued or in the page and not acknowledged (0
    // once the session's reader has ended).
    std::size_t owed(std::string_view session) const;
    // How many sessions' counts are kept: for tests.
    std::size_t owing() const;

private:
    // Held weakly: a session that ends releases its backlog (and the
    // reader's eventfds it names) at once, not when the page's stream ends,
    // and its count goes with it.
    struct Owed {
        std::weak_ptr<runtime::Backlog> backlog;
        std::size_t bytes = 0;
    };
    using OwedMap = std::map<std::string, Owed, std::less<>>;
    // The queue is a list of blocks of one size, used again once sent: a
    // growing text was copied whole on each growth, under the lock every
    // reader takes, and its fresh pages were faulted in again and again.
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };
    using Blocks = std::deque<Block>;
    // A session's bytes not yet taken by the pump, gathered into frames of
    // many chunks: one frame per chunk cost the page a frame's work per read
    // of every session. A reader copies into its own lane under the lane's
    // lock, not the stream's: with many sessions flooding, copying under
    // the one lock every reader takes had them wait for each other.
    struct Lane {
        std::mutex mu;
        Blocks blocks;  // payload only, under `mu`
        bool listed = false;  // in ready_, or about to be
        std::unique_ptr<char[]> spare;  // a block to fill next, given by the pump
        // The reader's, under the stream's lock: once it ended, no push is
        // under way and the lane can go.
        std::weak_ptr<runtime::Backlog> backlog;
        bool paced = false;
    };
    using LaneMap = std::map<std::string, std::shared_ptr<Lane>, std::less<>>;

    void append_frame(char kind, std::string_view session, std::string_view payload);
    void append(std::string_view bytes) { append_to(queued_, bytes); }
    void append_to(Blocks& blocks, std::string_view bytes);
    // `bytes` at the end of `blocks`, each new block from `fresh()`.
    template <class Fresh>
    static void fill(Blocks& blocks, std::string_view bytes, Fresh fresh);
    // Under the lock and the lane's: its bytes go to `into` as frames, before
    // anything else of the session is queued.
    void take_lane(std::string_view session, Lane& lane, Blocks& into);
    // Under the lock: sent or dropped blocks go back to the spares.
    void recycle(Blocks& blocks);
    // Under the lock: ends the current stream; returns what it owed.
    OwedMap end_current();
    static void settle(OwedMap& owed);
    // Under the lock: the counts and lanes of sessions whose reader ended are dropped.
    void forget_ended();
    void poke() const;
    // Under the lock: the pump is told that something came, if it sleeps.
    bool take_idle();
    void pump();
    // What came back on the socket: false when it is not acknowledgements.
    bool read_acks(std::string& in);

    mutable std::mutex mu_;
    std::uint64_t current_ = 0;  // 0: none open
    std::uint64_t last_ = 0;
    std::optional<std::pair<std::uint64_t, util::Fd>> incoming_;  // for the pump to take
    bool idle_ = false;   // the pump waits for frames
    bool stop_ = false;
    Blocks queued_;  // frames not yet taken by the pump, before the lanes' bytes
    LaneMap lanes_;
    // Lanes with bytes, in the order they got them.
    std::vector<std::pair<std::string, std::shared_ptr<Lane>>> ready_;
    std::vector<std::unique_ptr<char[]>> spare_;
    OwedMap owed_;
    util::Fd wake_;  // an eventfd the pump polls
    std::thread pump_;
};

}  // namespace vantorel::shell
