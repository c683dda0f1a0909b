/*
 * Looks up a command's row, runs it where its mode asks, and turns the outcome into one reply.
 * run_command moves the call into a Request, so the caller's Call is spent afterwards, and
 * complete feeds the result to that request's resolver. Exceptions become rejections through
 * guarded for Inline and Sync rows, and through run_async's own handlers for Async ones.
 */
#include "ipc/commands.hpp"

#include "ipc/messages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vantorel::ipc {

CommandTable::CommandTable(std::span<const CommandEntry> rows) : rows_(rows) {
    // Keys and pointers refer to the caller's rows, which must outlive the table. Of two rows with
    // one name, emplace keeps the first.
    for (const auto& e : rows_) index_.emplace(e.name, &e);
}

const CommandEntry* CommandTable::find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(rows_.size());
    for (const auto& e : rows_) out.emplace_back(e.name);
    return out;
}

std::string not_found_message(std::string_view command) { return fmt::format(msg::kNotFound, command); }

std::string failure_message(std::string_view command, std::string_view what) {
    return fmt::format(msg::kFailed, command, what);
}

void complete(Resolver& resolver, Answer result) {
    if (result) {
        resolver.resolve(std::move(*result));
    } else {
        resolver.reject(result.error());
    }
}

namespace {

// The request is taken by value so that it lives in the coroutine frame across suspensions; the
// entry is only pointed to and must outlive the task.
boost::asio::awaitable<void> run_async(const CommandEntry* entry, Request req) {
    Answer result = util::err("");
    try {
        result = co_await entry->async(req);
    } catch (const std::exception& e) {
        result = util::err(failure_message(req.command(), e.what()));
    } catch (...) {
        result = util::err(failure_message(req.command(), "unknown error"));
    }
    complete(req.resolver(), std::move(result));
}

}  // namespace

void run_command(const CommandEntry& entry, Call& call, util::Lane* lane) {
    switch (entry.mode) {
        case CommandMode::Async: {
            // Fetched in its own statement because the next one moves the call away, and argument
            // evaluation order is not fixed.
            auto ex = call.app->executor();
            boost::asio::co_spawn(ex, run_async(&entry, Request(std::move(call))), boost::asio::detached);
            return;
        }
        case CommandMode::Inline: {
            Request req(std::move(call));
            complete(req.resolver(), guarded(req.command(), [&] { return entry.sync(req); }));
            return;
        }
        case CommandMode::Sync: {
            // The request goes with the job, so its payload is freed there
            // too; a job that never runs drops its resolver, which rejects.
            auto job = [fn = entry.sync, req = Request(std::move(call))]() mutable {
                complete(req.resolver(), guarded(req.command(), [&] { return fn(req); }));
            };
            if (lane) {
                lane->post(std::move(job));
            } else {
                boost::asio::post(util::blocking_executor(), std::move(job));
            }
            return;
        }
    }
}

}  // namespace vantorel::ipc
