/*
 * Serves the page's terminal requests from a shared table of sessions, keyed by the fresh UUID
 * that write, resize, kill and replay requests name. A spawn starts the session with callbacks
 * that carry its output, and a program's end, from the session's reader thread to the page, then
 * enters it in the table. The table's lock covers lookups, changes and short calls such as
 * queueing a write; awaiting that write or closing a terminal happens after it is let go. Of these
 * requests only pty_kill takes an entry out, so a program that has ended stays listed until then.
 */
#include "pty/commands.hpp"

#include "pty/messages.hpp"

#include "pty/session.hpp"
#include "runtime/app.hpp"
#include "shell_env/shell_env.hpp"
#include "util/base64.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>

namespace vantorel::pty::commands {

namespace {

using ipc::Answer;
using ipc::Request;
using session::PtySession;

// pty_spawn takes no size, so a shell starts at 80x24 and keeps that until pty_resize is called.
constexpr uint16_t kDefaultCols = 80;
constexpr uint16_t kDefaultRows = 24;

// The app is held weakly: the sessions live inside the app's own state.
// Each chunk is kept in `recent` as it goes to the page, so a replay of
// what is kept meets the live output without a gap or a byte twice.
session::OutputCallback emit_output(const runtime::AppHandle& app, std::string id,
                                    std::shared_ptr<RecentOutput> recent) {
    // Runs on the session's reader thread. The send happens inside keep(), under the buffer's
    // lock, so a slow send also delays a replay of the same session. With the app gone, the chunk
    // is still kept but goes nowhere.
    return [app = std::weak_ptr<runtime::App>(app), id = std::move(id), recent = std::move(recent)](std::string_view chunk) {
        recent->keep(chunk, [&](std::string_view c) {
            if (auto a = app.lock()) output_to_page(*a, id, c);
        });
    };
}

// Called by the reader thread after its last read, hence after the last chunk was sent. The exit
// code is 0 only for a success we did not force, -1 when waiting for the child failed, and 1
// otherwise.
session::ExitCallback emit_exit(const runtime::AppHandle& app, std::string id) {
    return [app = std::weak_ptr<runtime::App>(app), id = std::move(id)](session::ProgramEnd end) {
        if (auto a = app.lock()) end_to_page(*a, id, PtyExitEvent{id, end.exit_code, end.later_output_dropped}.to_json());
    };
}

util::Error not_found(const std::string& id) { return util::err(fmt::format(msg::kSessionNotFound, id)); }

}  // namespace

void output_to_page(runtime::App& app, std::string_view session_id, std::string_view chunk) {
    (void)app.stream_bytes(session_id, chunk);
    // The text is made only for a page that listens to the events.
    if (app.listening("pty-output")) app.emit_text("pty-output", PtyOutputEvent::text_of(session_id, chunk));
}

void end_to_page(runtime::App& app, std::string_view session_id, const util::Json& exit_event) {
    app.stream_end(session_id, exit_event.dump());
    app.emit("pty-exit", exit_event);
}

// Has to produce the same two fields as to_json(), since either form may stand for the event.
std::string PtyOutputEvent::text_of(std::string_view session_id, std::string_view chunk) {
    std::string out;
    // Base64 turns each started group of 3 bytes into 4 characters: a 4-byte chunk gives (4 + 2) /
    // 3 * 4 = 8. The fixed text and the id's quotes take 26 of the 32 spare bytes; an id that
    // needs many escapes merely makes the string grow.
    out.reserve(session_id.size() + (chunk.size() + 2) / 3 * 4 + 32);
    out += "{\"sessionId\":";
    util::append_json_string(out, session_id);
    out += ",\"data\":\"";
    // Base64 has no character that JSON must escape, so the chunk can go straight between the
    // quotes; the id cannot.
    util::append_base64(out, chunk);
    out += "\"}";
    return out;
}

// Resumes on the caller's executor once the write is answered, holding no
// thread meanwhile. The caller keeps the ticket alive; only a plain pointer
// is captured, since g++ 12 destroys a shared_ptr captured by a lambda
// inside a coroutine once too often.
boost::asio::awaitable<void> answered(session::WriteTicket* ticket) {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [ticket, ex](auto handler) {
            // on_answer takes a std::function, which must be copyable, while the completion
            // handler can only be moved; the shared pointer bridges the two.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            // The callback runs on the writer thread, or right here if the ticket is already
            // answered, as for an empty write. Posting makes the coroutine resume through its own
            // executor in both cases.
            ticket->on_answer([shared, ex] { boost::asio::post(ex, [shared]() mutable { std::move(*shared)(); }); });
        },
        boost::asio::use_awaitable);
}

boost::asio::awaitable<Answer> pty_spawn(Request req) {
    VANTOREL_CO_TRY(workstream_id, req.arg<std::string>("workstreamId"));
    VANTOREL_CO_TRY(worktree_path, req.text_arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(manager, req.state<PtyManager>("state"));

    std::string id = util::uuid_v4();
    const auto env = shell_env::build_spawn_env({});
    // Made before the spawn because the reader thread starts inside it: output can be kept, and
    // even reach the page, before this request has answered with the id.
    auto recent = std::make_shared<RecentOutput>();
    VANTOREL_CO_TRY(session, PtySession::spawn(worktree_path, env, kDefaultCols, kDefaultRows,
                                               emit_output(req.app(), id, recent)));
    session->keep_recent(std::move(recent));
    {
        // Entered only once started and given its buffer, so a failed spawn leaves no entry and a
        // replay that finds the session finds its output too.
        auto sessions = co_await manager->sessions.lock();
        (*sessions)[id] = std::move(session);
        util::log("[vantorel] PTY spawned: session={} workstream={} cwd={}", id, workstream_id, worktree_path);
    }
    co_return util::Json(id);
}

boost::asio::awaitable<Answer> pty_spawn_command(Request req) {
    VANTOREL_CO_TRY(session_key, req.arg<std::string>("sessionKey"));
    VANTOREL_CO_TRY(program, req.text_arg<std::string>("program"));
    VANTOREL_CO_TRY(args, req.text_arg<std::vector<std::string>>("args"));
    VANTOREL_CO_TRY(cwd, req.text_arg<std::string>("cwd"));
    VANTOREL_CO_TRY(cols, req.opt_arg<uint16_t>("cols"));
    VANTOREL_CO_TRY(rows, req.opt_arg<uint16_t>("rows"));
    VANTOREL_CO_TRY(manager, req.state<PtyManager>("state"));

    std::string id = util::uuid_v4();
    const auto env = shell_env::build_spawn_env({});
    auto recent = std::make_shared<RecentOutput>();
    // Each missing dimension falls back by itself: 120 columns without rows gives 120x24. Unlike a
    // shell, a program also gets an exit callback, which may fire before the session is in the
    // table.
    VANTOREL_CO_TRY(session, PtySession::spawn_command(program, args, cwd, env, cols.value_or(kDefaultCols),
                                                       rows.value_or(kDefaultRows), emit_output(req.app(), id, recent),
                                                       emit_exit(req.app(), id)));
    session->keep_recent(std::move(recent));
    {
        auto sessions = co_await manager->sessions.lock();
        (*sessions)[id] = std::move(session);
        util::log("[vantorel] PTY command spawned: session={} key={} cmd={} {}", id, session_key, program,
                  fmt::join(args, " "));
    }
    co_return util::Json(id);
}

boost::asio::awaitable<Answer> pty_write(Request req) {
    VANTOREL_CO_TRY(session_id, req.arg<std::string>("sessionId"));
    VANTOREL_CO_TRY(data, req.arg<std::string>("data"));
    VANTOREL_CO_TRY(manager, req.state<PtyManager>("state"));

    // Queued under the lock, so writes keep the order of their calls; the
    // answer is awaited without it, so a terminal that does not read holds
    // up nobody else.
    std::shared_ptr<session::WriteTicket> ticket;
    {
        auto sessions = co_await manager->sessions.lock();
        auto it = sessions->find(session_id);
        if (it == sessions->end()) co_return not_found(session_id);
        // Only queues the bytes and wakes the writer thread, so the lock is held briefly. The
        // ticket is shared and stays valid if the session is killed while we wait.
        ticket = it->second->submit(std::move(data));
    }
    co_await answered(ticket.get());
    // Meaningful only after the answer. A write stalled too long or cut off by a kill is answered
    // with an error, so the wait above ends in those cases as well.
    if (auto written = ticket->result(); !written) co_return std::move(written).take_error();
    co_return util::Json(nullptr);
}

boost::asio::awaitable<Answer> pty_resize(Request req) {
    VANTOREL_CO_TRY(session_id, req.arg<std::string>("sessionId"));
    VANTOREL_CO_TRY(cols, req.arg<uint16_t>("cols"));
    VANTOREL_CO_TRY(rows, req.arg<uint16_t>("rows"));
    VANTOREL_CO_TRY(manager, req.state<PtyManager>("state"));

    // Held through the resize, so pty_kill cannot take the session out and close its terminal in
    // the middle of the call.
    auto sessions = co_await manager->sessions.lock();
    auto it = sessions->find(session_id);
    if (it == sessions->end()) co_return not_found(session_id);
    if (auto resized = it->second->resize(cols, rows); !resized)
        co_return util::err(fmt::format(msg::kResizeFailed, resized.error()));
    co_return util::Json(nullptr);
}

boost::asio::awaitable<Answer> pty_kill(Request req) {
    VANTOREL_CO_TRY(session_id, req.arg<std::string>("sessionId"));
    VANTOREL_CO_TRY(manager, req.state<PtyManager>("state"));

    std::shared_ptr<PtySession> session;
    {
        auto sessions = co_await manager->sessions.lock();
        // Taking the entry out under the lock gives one caller the session; a second kill of the
        // same id gets the not-found error.
        auto node = sessions->extract(session_id);
        if (node.empty()) co_return not_found(session_id);
        session = std::move(node.mapped());
    }
    // Released without the lock: closing one terminal never waits for another.
    session->release();
    // The destructor calls release() again, which does nothing the second time.
    session.reset();
    util::log("[vantorel] PTY killed: session={}", session_id);
    co_return util::Json(nullptr);
}

boost::asio::awaitable<Answer> pty_replay(Request req) {
    VANTOREL_CO_TRY(session_id, req.arg<std::string>("sessionId"));
    VANTOREL_CO_TRY(manager, req.state<PtyManager>("state"));

    std::shared_ptr<RecentOutput> recent;
    {
        auto sessions = co_await manager->sessions.lock();
        auto it = sessions->find(session_id);
        if (it == sessions->end()) co_return not_found(session_id);
        // Sharing the buffer lets the table's lock go before the send, and keeps the bytes alive
        // if the session is killed meanwhile.
        recent = it->second->recent();
    }
    if (!recent) co_return util::err(fmt::format(msg::kNothingKept, session_id));
    auto app = req.app();
    // Runs under the buffer's lock, so live chunks wait until the replay is sent. The callback
    // must not use the same buffer again, or it would deadlock.
    const bool sent = recent->with_kept([&](std::string_view kept) { return app->stream_replay(session_id, kept); });
    if (!sent) co_return util::err(std::string(msg::kNoStream));
    co_return util::Json(nullptr);
}

boost::asio::awaitable<Answer> pty_list_sessions(Request req) {
    VANTOREL_CO_TRY(manager, req.state<PtyManager>("state"));
    util::Json ids = util::Json::array();
    {
        auto sessions = co_await manager->sessions.lock();
        for (const auto& entry : *sessions) ids.push_back(entry.first);
    }
    co_return ids;
}

}  // namespace vantorel::pty::commands
