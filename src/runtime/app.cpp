/*
 * Runs background work on a thread pool and passes events and terminal bytes to whichever sink is
 * installed. The forwarding calls copy the sink pointer under the lock and call the sink after
 * releasing it, so the sink outlives the call even if another thread replaces it meanwhile.
 */
#include "runtime/app.hpp"

#include "util/log.hpp"

#include <cstdlib>
#include <thread>

namespace vantorel::runtime {

namespace {
unsigned pool_size(unsigned requested) {
    if (requested) return requested;
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown; 0 and 1 both become 2, while
    // 8 stays 8.
    return n < 2 ? 2 : n;
}
}  // namespace

void fatal(std::string_view message) {
    util::log_line(message);
    std::_Exit(1);
}

App::App(unsigned threads) : pool_(pool_size(threads)) {}

// Tasks must end before any member goes: mu_ and the sink are declared after pool_, so they are
// destroyed first, and a task still running would use them.
App::~App() { join(); }

void App::emit(std::string_view event, const util::Json& payload) {
    if (auto sink = event_sink()) sink->emit(event, payload);
}

void App::emit_text(std::string_view event, std::string payload_json) {
    if (auto sink = event_sink()) sink->emit_text(event, std::move(payload_json));
}

bool App::listening(std::string_view event) const {
    auto sink = event_sink();
    return sink && sink->listening(event);
}

bool App::stream_bytes(std::string_view session, std::string_view bytes) {
    auto sink = event_sink();
    return sink && sink->stream_bytes(session, bytes);
}

bool App::stream_replay(std::string_view session, std::string_view bytes) {
    auto sink = event_sink();
    return sink && sink->stream_replay(session, bytes);
}

void App::stream_end(std::string_view session, std::string_view end_json) {
    if (auto sink = event_sink()) sink->stream_end(session, end_json);
}

std::shared_ptr<EventSink> App::event_sink() const {
    std::lock_guard l(mu_);
    return sink_;
}

void App::set_event_sink(std::shared_ptr<EventSink> sink) {
    std::lock_guard l(mu_);
    sink_ = std::move(sink);
}

void App::set_window_host(std::shared_ptr<WindowHost> host) {
    std::lock_guard l(mu_);
    windows_ = std::move(host);
}

std::shared_ptr<WindowHost> App::window_host() const {
    std::lock_guard l(mu_);
    return windows_;
}

void App::join() {
    pool_.stop();
    pool_.join();
}

}  // namespace vantorel::runtime
