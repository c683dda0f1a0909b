#pragma once
// How a git command turns its typed operation's result into the IPC answer:
// an error stays the error, a record becomes its JSON, a text, a flag or a
// list of texts its JSON value and an operation with nothing to report answers null.
#include "git/runner.hpp"
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <type_traits>
#include <vector>

namespace vantorel::git {

inline ipc::Answer answer(util::Expected<void> r) {
    if (!r) return std::move(r).take_error();
    return util::Json(nullptr);
}

template <class T>
ipc::Answer answer(util::Expected<T> r) {
    if (!r) return std::move(r).take_error();
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                  std::is_same_v<T, std::vector<std::string>>) {
        return util::Json(std::move(*r));
    } else {
        return to_json(*r);
    }
}

// A command's body once its arguments are read: `operation` run on the
// process-wide runner, which is held until it finishes, and answered.
template <class Operation, class... Args>
boost::asio::awaitable<ipc::Answer> run_command(Operation operation, Args... args) {
    auto git = runner();
    auto r = co_await operation(*git, std::move(args)...);
    co_return answer(std::move(r));
}

}  // namespace vantorel::git
