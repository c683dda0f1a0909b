#pragma once
// Terminal bytes for the page as one binary stream, beside the events: the
// window layer serves it as the body of a response the page reads with
// fetch(), so no byte is turned into text on its way. Every session's
// chunks and ends are frames in the order their reader wrote them:
//
//   kind (1 byte: 0 bytes, 1 end, 2 open) | id length (1 byte) |
//   payload length (4 bytes, little-endian) | session id | payload
//
// An end's payload is the JSON text of the session's "pty-exit". Each
// stream begins with an open frame (no id, a payload of spaces): WebKit
// answers the page's fetch only once it has read the body's first bytes. The bytes
// are charged to the producer's backlog until the page acknowledges them
// (once xterm.js wrote them), so a page that stops acknowledging holds the
// terminal's reader; what a page that went held is settled with it.
#include "runtime/backlog.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vantorel::shell {

// Where the page opens the stream, beneath the program's own origin.
inline constexpr std::string_view kTerminalStreamPath = "/__vantorel/terminal-stream";

inline constexpr char kFrameBytes = 0;
inline constexpr char kFrameEnd = 1;
inline constexpr char kFrameOpen = 2;
inline constexpr std::size_t kFrameHeader = 6;

// A session read through the stream pauses at these marks: the page
// acknowledges write by write, so a small mark keeps the reader fed while
// little waits in the page (what Ctrl+C in a flood still draws).
inline constexpr std::size_t kStreamHighWater = 1u << 20;
inline constexpr std::size_t kStreamLowWater = 512u << 10;

class TerminalStream {
public:
    // Runs, on whatever thread queued, once something comes for a reader
    // that found nothing; must not block.
    using Wake = std::function<void()>;

    // A new page's stream; the one before ends, and what its page held
    // unacknowledged is settled.
    std::uint64_t open(Wake wake);
    // The page went: its stream ends, if `stream` is still the current one
    // (0: whichever is).
    void close(std::uint64_t stream = 0);
    bool open_now() const;

    struct Read {
        std::size_t bytes = 0;
        bool ended = false;  // the stream is over (replaced or closed)
    };
    // Copies up to `size` queued bytes of the stream into `out`. Nothing
    // queued: zero bytes, not ended, and the wake runs once something comes.
    Read read(std::uint64_t stream, char* out, std::size_t size);

    // Producers, any thread. False when no stream is open: nothing queued.
    bool push_bytes(std::string_view session, std::string_view bytes);
    void push_end(std::string_view session, std::string_view end_json);
    // The page wrote this many of the session's bytes.
    void ack(std::string_view session, std::size_t bytes);
    // Bytes of the session queued or in the page and not acknowledged.
    std::size_t owed(std::string_view session) const;

private:
    struct Owed {
        std::shared_ptr<runtime::Backlog> backlog;
        std::size_t bytes = 0;
    };
    void append_frame(char kind, std::string_view session, std::string_view payload);
    // Under the lock: ends the current stream; returns what it owed.
    std::map<std::string, Owed, std::less<>> end_current();
    static void settle(std::map<std::string, Owed, std::less<>>& owed);

    mutable std::mutex mu_;
    std::uint64_t current_ = 0;  // 0: none open
    std::uint64_t last_ = 0;
    Wake wake_;
    bool reader_waits_ = false;
    std::string queued_;   // frames not yet taken by the reader
    std::string reading_;  // frames being read, from `at_`
    std::size_t at_ = 0;
    std::map<std::string, Owed, std::less<>> owed_;
};

}  // namespace vantorel::shell
