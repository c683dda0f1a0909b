/*
 * Accepts connections on a Unix socket, reads one JSON event per line and emits each valid one to
 * the app as "hook-event". HookListener::start() prepares the folder and the socket and spawns
 * accept_loop, which gives each connection its own strand and a serve() coroutine. serve() checks
 * the peer's user, cuts the bytes into lines and passes them to handle_line. A connection's socket
 * and timers are used on its strand, so end() is posted there from outside; the registry of open
 * connections is shared between strands and has a lock. A paused backlog stops the reading until
 * it resumes.
 */
#include "hooks/listener.hpp"

#include "hooks/messages.hpp"
#include "runtime/backlog.hpp"
#include "sys/fd.hpp"
#include "util/io.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

namespace vantorel::hooks {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using util::Json;

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kMaxBackoff{2000};
// What an invalid line's log shows of it: a line may be a megabyte.
constexpr std::size_t kLoggedLineBytes = 1000;
// HookEvent::parse marks the keys it has seen by their position here, so its array must have as
// many entries.
constexpr std::string_view kFields[] = {"cli", "event_type", "session_id", "payload"};

util::Error os_error(const boost::system::error_code& ec) { return util::err(util::os_error_text(ec.value())); }

// True when a listener accepts connections at `path` right now.
bool someone_answers(const std::string& path) {
    // Non-blocking, so that a listener with a full backlog answers EAGAIN instead of holding up
    // the start.
    sys::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its closing NUL, which the copy below includes.
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int r = util::retry_eintr(
        [&] { return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)); });
    // A full backlog (EAGAIN) still means a live listener.
    return r == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

// The caller makes sure that the key exists, since at() throws on a missing one.
util::Expected<std::string> text_field(const Json& object, std::string_view key) {
    const auto& v = object.at(std::string(key));
    if (!v.is_string()) return util::err(fmt::format("invalid type for `{}`: expected a string", key));
    return v.get<std::string>();
}

struct Connection;

// The connections being served, oldest first, so that a flood of idle ones
// cannot take every descriptor: past the cap the oldest are closed.
class OpenConnections {
public:
    // At least 1: with a cap of 0, add() would push out the very connection it was given.
    explicit OpenConnections(std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)) {}

    // Adds `c` and answers those that must close to keep within the cap.
    std::vector<std::shared_ptr<Connection>> add(const std::shared_ptr<Connection>& c);
    void remove(Connection& c);

private:
    std::mutex mu_;
    // Weak, so that the registry keeps no connection alive; serve() holds the owning pointer.
    std::list<std::weak_ptr<Connection>> list_;
    std::size_t cap_;
};

// One connection: its socket and the timers that run on the same strand.
struct Connection {
    Connection(Protocol::socket s, runtime::App& a, const ListenerOptions& o, std::shared_ptr<OpenConnections> r)
        : socket(std::move(s)), idle(socket.get_executor()), resume(socket.get_executor()), app(a), options(o),
          registry(std::move(r)) {}

    // On the connection's strand: the socket closes and the reader stops.
    void end() {
        ended = true;
        idle.cancel();
        resume.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    // Declared before the timers, which take their executor from it when the connection is built.
    Protocol::socket socket;
    asio::steady_timer idle;    // closes the socket when it fires
    asio::steady_timer resume;  // cancelled when the page has caught up
    runtime::App& app;
    ListenerOptions options;
    std::shared_ptr<runtime::Backlog> backlog;
    std::shared_ptr<OpenConnections> registry;
    // Tells the loops in serve() and wait_for_page() that a wake-up means the end, since resume is
    // cancelled for both reasons.
    bool ended = false;
    // Its place in the registry, under the registry's lock.
    std::optional<std::list<std::weak_ptr<Connection>>::iterator> place;
};

// The new connection goes to the back and the oldest leave from the front: with a cap of 2, adding
// C to A and B answers A and keeps B and C. They are only returned, not ended, because end() must
// run on each one's own strand.
std::vector<std::shared_ptr<Connection>> OpenConnections::add(const std::shared_ptr<Connection>& c) {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(mu_);
    c->place = list_.insert(list_.end(), c);
    while (list_.size() > cap_) {
        if (auto oldest = list_.front().lock()) {
            // Its list node goes away below; without the reset, remove() would later erase through
            // a dead iterator.
            oldest->place.reset();
            out.push_back(std::move(oldest));
        }
        list_.pop_front();
    }
    return out;
}

void OpenConnections::remove(Connection& c) {
    std::lock_guard lock(mu_);
    // Empty when add() has already pushed this connection out.
    if (!c.place) return;
    list_.erase(*c.place);
    c.place.reset();
}

void arm_idle(const std::shared_ptr<Connection>& c) {
    // A new expiry cancels the wait before it, whose handler then returns on its error code.
    // serve() arms the timer before each read, so the limit counts from the last read and not from
    // the connect.
    c->idle.expires_after(c->options.idle_timeout);
    c->idle.async_wait([c](const boost::system::error_code& ec) {
        if (ec) return;
        util::log(msg::kIdleClosed, c->options.idle_timeout.count());
        boost::system::error_code ignored;
        // Closing the socket makes the pending read in serve() fail, and that ends its loop.
        c->socket.close(ignored);
    });
}

bool peer_is_ours(Connection& c) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel recorded these credentials when the peer connected, so nothing the peer sends can
    // change them.
    if (::getsockopt(c.socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        util::log(msg::kPeerUnknown, util::os_error_text(errno));
        return false;
    }
    if (cred.uid != c.options.peer_uid) {
        util::log(msg::kPeerRefused, cred.uid);
        return false;
    }
    return true;
}

// False ends the connection: a line that is not text cannot be read on.
bool handle_line(Connection& c, std::string_view line) {
    // Lines may end in CRLF; the newline itself is already cut off.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!util::is_valid_utf8(line)) return false;
    auto event = HookEvent::parse(line);
    if (!event) {
        util::log(msg::kInvalidJson, event.error(), util::truncate_with_ellipsis(line, kLoggedLineBytes));
        // An invalid event costs only its own line, and the connection goes on.
        return true;
    }
    util::log(msg::kReceived, event->cli, event->event_type, event->session_id);
    runtime::Backlog::Scope scope(c.backlog);
    c.app.emit("hook-event", event->to_json());
    return true;
}

asio::awaitable<void> wait_for_page(std::shared_ptr<Connection> c) {
    // The sender must not be closed as idle while it is this side that has stopped reading.
    c->idle.cancel();
    while (c->backlog->paused() && !c->ended) {
        // Never due by itself: only a cancel ends this wait. The backlog's callback posts its
        // cancel to this strand, so it cannot slip in between the check of paused() and the wait
        // and be lost.
        c->resume.expires_at(asio::steady_timer::time_point::max());
        auto resumed = c->resume.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(resumed);
    }
}

asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
    // Takes the connection out of the registry on each way out, the early return for a foreign
    // peer included.
    struct Leave {
        Connection& c;
        ~Leave() { c.registry->remove(c); }
    } leave{*c};
    if (!peer_is_ours(*c)) co_return;
    // The connection owns the backlog and the backlog its callback; an owning pointer in there
    // would close a circle and keep both alive.
    std::weak_ptr<Connection> weak = c;
    c->backlog = std::make_shared<runtime::Backlog>([weak] {
        if (auto conn = weak.lock()) asio::post(conn->socket.get_executor(), [conn] { conn->resume.cancel(); });
    });
    std::array<char, 8192> buf{};
    std::string pending;
    // At the top of each round, pending holds only the start of an unfinished line, without a
    // newline and no longer than max_line.
    for (bool open = true; open && !c->ended;) {
        arm_idle(c);
        auto read = c->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(read);
        if (ec) break;
        // The bytes kept from earlier reads hold no newline, so the search starts at the new ones.
        // With "ab" kept and "c", a newline and "de" read, scan is 2, the newline is found at 3,
        // the line is "abc", and start moves to 4, which leaves "de".
        std::size_t scan = pending.size();
        pending.append(buf.data(), n);
        std::size_t start = 0;
        for (std::size_t nl; open && (nl = pending.find('\n', scan)) != std::string::npos; scan = start = nl + 1) {
            // Leaves the newline in pending, and by that the test after the loop knows that a line
            // was too long.
            if (nl - start > c->options.max_line) break;
            open = handle_line(*c, std::string_view(pending).substr(start, nl - start));
        }
        // Erased once for the whole read, so that many short lines do not each shift the rest of
        // the buffer.
        pending.erase(0, start);
        if (open && pending.find('\n') == std::string::npos && pending.size() <= c->options.max_line) {
            // While nothing is read, the socket's buffers fill up and slow the sender down.
            if (c->backlog->paused()) co_await wait_for_page(c);
            continue;
        }
        // Still open here means that a line, finished or not, passed the limit; handle_line's
        // refusal has already cleared the flag.
        if (open) util::log(msg::kLineTooLong, c->options.max_line);
        open = false;
    }
    // The idle timer's handler holds the connection too, so without the cancel in end() it would
    // live on until the timeout.
    c->end();
}

}  // namespace

// What the accept loop works on. The loop's coroutine owns it and HookListener has only a weak
// pointer, so it goes away when the loop ends.
struct HookListener::Shared {
    Shared(runtime::App& a, ListenerOptions o)
        : app(a), options(std::move(o)), acceptor(asio::make_strand(a.executor())), backoff(acceptor.get_executor()),
          open(std::make_shared<OpenConnections>(options.max_connections)) {}

    runtime::App& app;
    // Keep the order of these members: the backoff timer takes its executor from the acceptor, and
    // the registry its cap from the options.
    ListenerOptions options;
    Protocol::acceptor acceptor;
    asio::steady_timer backoff;
    std::shared_ptr<OpenConnections> open;
};

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<HookListener::Shared> l) {
    auto delay = kFirstBackoff;
    while (l->acceptor.is_open()) {
        // One strand for each connection: its own handlers never overlap, while different
        // connections can run side by side.
        asio::any_io_executor conn_ex = asio::make_strand(l->app.executor());
        auto accept = l->acceptor.async_accept(conn_ex, asio::as_tuple(asio::use_awaitable));
        auto [ec, socket] = co_await std::move(accept);
        // The second test catches an accept that succeeded just before the listener closed the
        // acceptor.
        if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) break;
        if (ec) {
            util::log(msg::kAcceptError, util::os_error_text(ec.value()));
            // Out of descriptors, say: waiting lets connections end first.
            l->backoff.expires_after(delay);
            auto waited = l->backoff.async_wait(asio::as_tuple(asio::use_awaitable));
            co_await std::move(waited);
            // Failures in a row wait 50, 100, 200, 400, 800 and 1600 ms, then 2000 ms each time; a
            // successful accept starts again at 50.
            delay = std::min(delay * 2, kMaxBackoff);
            continue;
        }
        delay = kFirstBackoff;
        auto conn = std::make_shared<Connection>(std::move(socket), l->app, l->options, l->open);
        for (auto& oldest : l->open->add(conn)) {
            util::log(msg::kTooManyConnections, l->options.max_connections);
            // This coroutine runs on the acceptor's strand, so the oldest is ended on its own; the
            // handler keeps it alive until then.
            asio::post(oldest->socket.get_executor(), [oldest] { oldest->end(); });
        }
        asio::co_spawn(conn_ex, serve(std::move(conn)), asio::detached);
    }
}

}  // namespace

// Writes the same four keys that parse() requires.
Json HookEvent::to_json() const {
    return Json{{"cli", cli}, {"event_type", event_type}, {"session_id", session_id}, {"payload", payload}};
}

// Checks run from the whole to the parts: readable JSON, an object, no repeated field, no missing
// field, then the types. The first failure is the error, so a line with both a repeated and a
// missing field reports the repeated one.
util::Expected<HookEvent> HookEvent::parse(std::string_view line) {
    std::string duplicate;
    // Keys of the top-level object are seen at depth 1; a repeated one of
    // ours would silently win otherwise.
    std::array<bool, 4> seen{};
    // For {"cli":"a","cli":"b"} the second key finds seen[0] set and duplicate becomes "cli". The
    // same keys inside payload lie deeper and are not counted. Returning true keeps the value;
    // false would drop it from the document.
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event != Json::parse_event_t::key || depth != 1 || !parsed.is_string()) return true;
        const auto& key = parsed.get_ref<const std::string&>();
        for (std::size_t i = 0; i < std::size(kFields); ++i) {
            if (key != kFields[i]) continue;
            if (seen[i] && duplicate.empty()) duplicate = key;
            seen[i] = true;
        }
        return true;
    };
    // The reader would stop at a NUL byte and take what came before it.
    if (line.find('\0') != std::string_view::npos) return util::err("a NUL byte is not valid in a JSON document");
    // The last argument turns exceptions off, so a fault gives a discarded value instead.
    Json doc = Json::parse(line.begin(), line.end(), watch, false);
    if (doc.is_discarded()) {
        // Parsed again for the reader's own description of the fault.
        try {
            const Json again = Json::parse(line.begin(), line.end());
        } catch (const Json::exception& e) {
            return util::err(e.what());
        }
        return util::err("not a JSON document");
    }
    if (!doc.is_object()) return util::err("invalid type: expected an object");
    if (!duplicate.empty()) return util::err(fmt::format("duplicate field `{}`", duplicate));
    // Must come before text_field, which would throw on a missing key.
    for (std::string_view key : kFields)
        if (!doc.contains(std::string(key))) return util::err(fmt::format("missing field `{}`", key));
    HookEvent e;
    VANTOREL_TRY(cli, text_field(doc, "cli"));
    VANTOREL_TRY(event_type, text_field(doc, "event_type"));
    VANTOREL_TRY(session_id, text_field(doc, "session_id"));
    e.cli = std::move(cli);
    e.event_type = std::move(event_type);
    e.session_id = std::move(session_id);
    // Taken as it is: payload may be any JSON value, null included.
    e.payload = std::move(doc["payload"]);
    return e;
}

HookListener::HookListener(std::string socket_path, std::weak_ptr<Shared> shared)
    : socket_path_(std::move(socket_path)), shared_(std::move(shared)) {}

// The close is posted because the acceptor belongs to its strand, and the handler keeps the shared
// part alive until it has run. Cancelling the backoff wakes an accept loop that is waiting after
// an error, so that it sees the closed acceptor at once. The socket file is removed right here,
// without waiting for that handler.
HookListener::~HookListener() {
    if (auto l = shared_.lock()) {
        asio::post(l->acceptor.get_executor(), [l] {
            boost::system::error_code ignored;
            l->acceptor.close(ignored);
            l->backoff.cancel();
        });
    }
    std::error_code ignored;
    std::filesystem::remove(socket_path_, ignored);
    util::log_line(msg::kSocketRemoved);
}

// The order matters: the folder is made private first, so that no other ordinary user can reach
// the socket between bind and chmod, and listen comes last, so that no connection is accepted
// before the mode is 0600.
util::Expected<std::shared_ptr<HookListener>> HookListener::start(runtime::App& app, ListenerOptions options) {
    const auto& root = options.paths.root;
    if (auto made = ensure_owned_private_dir(root); !made)
        return util::err(fmt::format(msg::kCreateFailed, root.string(), made.error()));
    const std::string path = options.paths.socket().string();
    std::error_code fs_ec;
    const auto st = std::filesystem::symlink_status(path, fs_ec);
    // bind() fails on a path that exists, so a leftover is removed, and only a socket that still
    // answers is left alone. symlink_status looks at a link itself and not at its target.
    if (std::filesystem::exists(st)) {
        if (st.type() == std::filesystem::file_type::socket && someone_answers(path))
            return util::err(fmt::format(msg::kBindFailed, path, msg::kSocketInUse));
        std::filesystem::remove(path, fs_ec);
    }

    // The options are moved away here, so root, which refers into them, must not be used below;
    // path is a copy.
    auto shared = std::make_shared<Shared>(app, std::move(options));
    boost::system::error_code ec;
    // Reads ec when it is called, so the checks that are not asio's own set ec first.
    auto fail = [&] { return util::err(fmt::format(msg::kBindFailed, path, os_error(ec).message)); };
    shared->acceptor.open(Protocol(), ec);
    if (ec) return fail();
    // Tested before the endpoint is built, since its constructor throws on a path that is too
    // long.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        ec = asio::error::name_too_long;
        return fail();
    }
    shared->acceptor.bind(Protocol::endpoint(path), ec);
    if (ec) return fail();
    if (::chmod(path.c_str(), 0600) != 0) {
        ec.assign(errno, boost::system::system_category());
        return fail();
    }
    shared->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail();
    util::log(msg::kListenerStarted, path);

    auto listener = std::make_shared<HookListener>(path, shared);
    asio::co_spawn(shared->acceptor.get_executor(), accept_loop(shared), asio::detached);
    return listener;
}

// Returns at once; the start runs on the app's executor and a failure is only logged. The app is
// held by reference and must outlive the posted work.
void spawn_listener_task(runtime::App& app, ListenerOptions options) {
    asio::post(app.executor(), [&app, options = std::move(options)]() mutable {
        auto listener = HookListener::start(app, std::move(options));
        if (!listener) {
            util::log(msg::kListenerFailed, listener.error());
            return;
        }
        if (!app.state().manage(std::move(*listener))) return;
        util::log_line(msg::kListenerRegistered);
    });
}

void spawn_listener_task(runtime::App& app) {
    // The home folder is looked up on the executor too, and the other overload then posts the
    // start itself.
    asio::post(app.executor(), [&app] {
        auto paths = HookPaths::for_user();
        if (!paths) {
            util::log(msg::kListenerFailed, paths.error());
            return;
        }
        spawn_listener_task(app, ListenerOptions{*paths});
    });
}

}  // namespace vantorel::hooks
