/*
 * Looks a call up by name, wraps it in a request and turns the command's outcome into one resolve
 * or reject. A synchronous row runs before `run_command` returns, while an asynchronous one runs
 * in a detached coroutine. Both routes turn exceptions into an error answer, so a throwing command
 * still gets a reply.
 */
#include "dispatcher.hpp"

#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>

namespace vantorel {

namespace {

void answer(ipc::Request& req, ipc::Answer result) {
    if (result) {
        req.resolver().resolve(std::move(*result));
    } else {
        req.resolver().reject(result.error());
    }
}

std::string failure_message(std::string_view command, std::string_view what) {
    return fmt::format("Command {} failed: {}", command, what);
}

// The request is taken by value so it lives in the coroutine frame after the caller has returned.
// `entry` is only a pointer, so the row must outlive the task.
boost::asio::awaitable<void> run_async(const CommandEntry* entry, ipc::Request req) {
    ipc::Answer result = util::err("");
    try {
        // Not a conditional expression: GCC 12 destroys a co_await temporary
        // inside one twice.
        if (entry->async) {
            result = co_await entry->async(req);
        } else {
            result = not_implemented(req);
        }
    } catch (const std::exception& e) {
        result = util::err(failure_message(req.command(), e.what()));
    } catch (...) {
        result = util::err(failure_message(req.command(), "unknown error"));
    }
    // Answering outside the try block keeps an exception from `answer` from leading to a second
    // answer.
    answer(req, std::move(result));
}

}  // namespace

std::string not_found_message(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

ipc::Answer not_implemented(const ipc::Request& req) {
    return util::err(fmt::format("Command {} is not implemented yet", req.command()));
}

bool dispatch_ipc_command(ipc::Call& call) {
    const CommandEntry* entry = find_command(call.command);
    // Returns before anything is moved out of `call`, so the caller can still answer it.
    if (!entry) return false;
    run_command(*entry, call);
    return true;
}

void run_command(const CommandEntry& row, ipc::Call& call) {
    const CommandEntry* entry = &row;
    if (entry->mode == CommandMode::Async) {
        // The executor is fetched first because the next line moves `call` into the request.
        auto ex = call.app->executor();
        boost::asio::co_spawn(ex, run_async(entry, ipc::Request(std::move(call))), boost::asio::detached);
        return;
    }
    ipc::Request req(std::move(call));
    ipc::Answer result = util::err("");
    try {
        result = entry->sync ? entry->sync(req) : not_implemented(req);
    } catch (const std::exception& e) {
        result = util::err(failure_message(req.command(), e.what()));
    } catch (...) {
        result = util::err(failure_message(req.command(), "unknown error"));
    }
    answer(req, std::move(result));
}

}  // namespace vantorel
