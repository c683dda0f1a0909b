#pragma once
// Reading one output stream of a dev server line by line, and what the
// reader does with each line: the ready address, the "output" event, and
// the error capture while monitoring is on.
#include "processes/server.hpp"
#include "runtime/backlog.hpp"
#include "sys/fd.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vantorel::processes::server {

// Longer lines are handed on in pieces of at most this many bytes.
inline constexpr std::size_t kMaxLine = 1u << 20;
inline constexpr std::size_t kReadBuffer = 65536;

// Called with each line: valid UTF-8 (invalid bytes replaced), without its
// line end, at most kMaxLine bytes.
using LineSink = std::function<void(std::string_view line)>;

// Back-pressure as the terminals have it: what the sink emits is charged to
// `backlog`; while it is paused nothing is read (the server blocks on its
// own write) until `resume_fd` becomes readable.
struct ReadPacing {
    std::shared_ptr<runtime::Backlog> backlog;
    int resume_fd = -1;
};

// After the server's own process ended, how long the pipe may stay quiet
// before its output counts as done, and the bounds of what is still read.
inline constexpr std::chrono::milliseconds kExitDrainQuiet{100};
inline constexpr std::chrono::milliseconds kExitDrainBound{1000};
inline constexpr std::size_t kExitDrainBytes = 1u << 20;

// Reads until end of stream or a read error; the last line need not end in
// a line feed. Once `exit_fd` (the server's pidfd) is readable, only until
// the stream stays quiet for kExitDrainQuiet, within the bounds above.
// Blocking: runs on a thread of its own.
void read_lines(const sys::Fd& fd, const LineSink& sink, const ReadPacing& pacing = {}, int exit_fd = -1);

// The per-stream state of a server's reader: the ready flag belongs to one
// stream alone.
class LineHandler {
public:
    LineHandler(std::weak_ptr<runtime::App> app, std::string project_id, uint64_t generation,
                std::shared_ptr<ErrorBuffers> buffers, std::shared_ptr<std::atomic<bool>> monitoring);
    void operator()(std::string_view line);

private:
    void emit(std::string_view event, const util::Json& payload) const;
    void capture(std::string_view line);

    std::weak_ptr<runtime::App> app_;
    std::string project_id_;
    uint64_t generation_;
    std::shared_ptr<ErrorBuffers> buffers_;
    std::shared_ptr<std::atomic<bool>> monitoring_;
    bool port_found_ = false;
};

}  // namespace vantorel::processes::server
