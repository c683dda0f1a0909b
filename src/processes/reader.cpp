#include "processes/reader.hpp"

#include "processes/messages.hpp"
#include "sys/io.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

namespace vantorel::processes::server {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where a too long line is cut: at a character boundary when one is near.
std::size_t cut_point(std::string_view bytes) {
    std::size_t cut = kMaxLine;
    for (int back = 0; back < 3 && cut > 0 && is_continuation(bytes[cut]); ++back) --cut;
    return is_continuation(bytes[cut]) ? kMaxLine : cut;
}

// Output never ends the reader: invalid bytes become U+FFFD, since a reader
// that stopped would close the pipe and kill the server on its next write.
void deliver_piece(std::string_view bytes, const LineSink& sink) {
    if (util::is_valid_utf8(bytes)) {
        sink(bytes);
    } else {
        sink(util::lossy_utf8(bytes));
    }
}

// A line longer than kMaxLine goes on in pieces, never buffered without end.
void deliver(std::string_view bytes, const LineSink& sink) {
    while (bytes.size() > kMaxLine) {
        const std::size_t cut = cut_point(bytes);
        deliver_piece(bytes.substr(0, cut), sink);
        bytes.remove_prefix(cut);
    }
    deliver_piece(bytes, sink);
}

void deliver_line(std::string_view bytes, const LineSink& sink) {
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    deliver(bytes, sink);
}

}  // namespace

void read_lines(const sys::Fd& fd, const LineSink& sink, const ReadPacing& pacing, int exit_fd) {
    using Clock = std::chrono::steady_clock;
    std::vector<char> buf(kReadBuffer);
    std::string pending;  // the start of a line not yet ended
    std::array<pollfd, 3> fds{{{fd.get(), POLLIN, 0}, {pacing.resume_fd, POLLIN, 0}, {exit_fd, POLLIN, 0}}};
    bool hung_up = false;  // the writers are gone: what is left is drained whatever the page holds
    // Once the server's own process has ended, the pipe is read only until
    // it stays quiet a moment, within a bound: a child it left may hold it.
    std::optional<Clock::time_point> ended;
    std::size_t after_end = 0;
    for (;;) {
        if (ended && (after_end >= kExitDrainBytes || Clock::now() >= *ended + kExitDrainBound)) break;
        const bool paused = !ended && pacing.backlog && !hung_up && pacing.backlog->paused();
        fds[0].events = paused ? 0 : POLLIN;
        if (ended) fds[2].fd = -1;
        const sys::Deadline quiet =
            ended ? sys::Deadline(std::min(Clock::now() + kExitDrainQuiet, *ended + kExitDrainBound)) : std::nullopt;
        const int rc = sys::poll_until(fds.data(), fds.size(), quiet);
        if (rc < 0 || (rc == 0 && ended)) break;
        if (fds[1].revents != 0) sys::clear_eventfd(pacing.resume_fd);
        if (!ended && fds[2].revents != 0) {
            ended = Clock::now();
            continue;
        }
        if (fds[0].revents == 0) continue;
        if (paused) {
            hung_up = (fds[0].revents & (POLLHUP | POLLERR)) != 0;
            continue;
        }
        const ssize_t n = sys::retry_eintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
        if (n <= 0) break;
        if (ended) after_end += static_cast<std::size_t>(n);
        runtime::Backlog::Scope charged(pacing.backlog);
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        try {
            for (auto nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
                if (pending.empty()) {
                    deliver_line(chunk.substr(0, nl), sink);
                } else {
                    pending.append(chunk.substr(0, nl));
                    deliver_line(pending, sink);
                    pending.clear();
                }
                chunk.remove_prefix(nl + 1);
            }
            pending.append(chunk);
            if (pending.size() > kMaxLine) {
                const std::size_t cut = cut_point(pending);
                deliver(std::string_view(pending).substr(0, cut), sink);
                pending.erase(0, cut);
            }
        } catch (...) {
            // A sink that failed loses its line, not the stream.
            pending.clear();
        }
    }
    if (!pending.empty()) {
        runtime::Backlog::Scope charged(pacing.backlog);
        try {
            deliver(pending, sink);
        } catch (...) {
        }
    }
}

LineHandler::LineHandler(std::weak_ptr<runtime::App> app, std::string project_id, uint64_t generation,
                         std::shared_ptr<ErrorBuffers> buffers, std::shared_ptr<std::atomic<bool>> monitoring)
    : app_(std::move(app)),
      project_id_(std::move(project_id)),
      generation_(generation),
      buffers_(std::move(buffers)),
      monitoring_(std::move(monitoring)) {}

void LineHandler::emit(std::string_view event, const util::Json& payload) const {
    if (auto app = app_.lock()) app->emit(event, payload);
}

void LineHandler::operator()(std::string_view line) {
    if (!port_found_) {
        if (auto port = parse_port_from_line(line)) {
            port_found_ = true;
            emit(kEventName, DevServerEvent{project_id_, "ready", fmt::format(msg::kReady, *port), *port,
                                            fmt::format(msg::kReadyUrl, *port)}
                                 .to_json());
        }
    }
    if (auto app = app_.lock()) app->emit_text(kEventName, DevServerEvent::output_text(project_id_, line));
    if (monitoring_->load(std::memory_order_relaxed)) capture(line);
}

void LineHandler::capture(std::string_view line) {
    const auto severity = error_buffer::classify_severity(line);
    if (!severity) return;
    auto guard = buffers_->lock();
    if (!guard) return;  // broken by a failed holder: nothing more is captured
    auto it = (*guard)->try_emplace(project_id_, ProjectErrors{generation_, error_buffer::ErrorBuffer()}).first;
    ProjectErrors& errors = it->second;
    if (errors.generation > generation_) return;  // a later run owns the buffer now
    if (errors.generation < generation_) errors = ProjectErrors{generation_, error_buffer::ErrorBuffer()};
    errors.buffer.push(*severity, line);
    emit(kErrorEventName, DevServerErrorEvent{project_id_, *severity, error_buffer::shorten_message(line),
                                              errors.buffer.newest_count()}
                              .to_json());
}

}  // namespace vantorel::processes::server
