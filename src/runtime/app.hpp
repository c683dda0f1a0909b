#pragma once
// The application handle that commands and background tasks see. It carries
// no GTK type: the window layer plugs in behind EventSink and WindowHost.
#include "runtime/state.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vantorel::runtime {

// Receives events from any thread and must never block the caller.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, const util::Json& payload) = 0;
    // The payload already as its compact JSON text (events made in bulk
    // skip the Json value); a sink that keeps values reads it back.
    virtual void emit_text(std::string_view event, std::string payload_json) {
        emit(event, util::Json::parse(payload_json));
    }
    // Whether an event of this name would reach a listener now.
    virtual bool listening(std::string_view) const { return true; }

    // A terminal's bytes for the page's binary stream, beside its events:
    // false when no page reads the stream (nothing was queued). Charged to
    // the thread's current backlog until the page acknowledges them.
    virtual bool stream_bytes(std::string_view /*session*/, std::string_view /*bytes*/) { return false; }
    // The session's end, after its last bytes: the payload of its "pty-exit".
    virtual void stream_end(std::string_view /*session*/, std::string_view /*end_json*/) {}
    // What the session printed lately, as one frame the page shows in place
    // of the session's bytes before it; never charged. False when no page
    // reads the stream.
    virtual bool stream_replay(std::string_view /*session*/, std::string_view /*bytes*/) { return false; }
};

// Extra windows (previews); the calls may come from any thread.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    virtual util::Expected<void> open_window(const std::string& label, const std::string& url,
                                             const std::string& title, int width, int height) = 0;
    virtual util::Expected<void> close_window(const std::string& label) = 0;
};

class App {
public:
    explicit App(unsigned threads = 0);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    StateRegistry& state() { return state_; }
    boost::asio::any_io_executor executor() { return pool_.get_executor(); }

    // Delivered to every window's listeners; dropped while no sink is set.
    void emit(std::string_view event, const util::Json& payload);
    void emit_text(std::string_view event, std::string payload_json);
    // False while no sink is set or its page does not listen to the name.
    bool listening(std::string_view event) const;
    // The terminal byte stream of the sink (see EventSink).
    bool stream_bytes(std::string_view session, std::string_view bytes);
    void stream_end(std::string_view session, std::string_view end_json);
    bool stream_replay(std::string_view session, std::string_view bytes);
    void set_event_sink(std::shared_ptr<EventSink> sink);

    void set_window_host(std::shared_ptr<WindowHost> host);
    std::shared_ptr<WindowHost> window_host() const;

    // Stops accepting work and joins the executor's threads.
    void join();

private:
    std::shared_ptr<EventSink> event_sink() const;

    StateRegistry state_;
    boost::asio::thread_pool pool_;
    std::shared_ptr<EventSink> sink_;
    std::shared_ptr<WindowHost> windows_;
    mutable std::mutex mu_;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace vantorel::runtime
