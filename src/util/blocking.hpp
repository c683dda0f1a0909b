#pragma once
// The one pool for blocking work: reading files that other programs wrote,
// walking folders, waiting on sockets and the like. A coroutine that awaits
// `run_blocking` holds no executor thread meanwhile, and the thread that
// reads the page's posts never runs such work itself.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <utility>

namespace vantorel::util {

// Never destroyed: work still waiting at exit must not hold the exit.
boost::asio::any_io_executor blocking_executor();

// Work posted to one lane runs on the blocking pool one piece at a time, in
// the order it was posted: calls over one file that must not overtake each
// other share a lane, and a piece stuck in it holds that lane only.
class Lane {
public:
    Lane() : strand_(boost::asio::make_strand(blocking_executor())) {}

    template <class F>
    void post(F&& work) {
        boost::asio::post(strand_, std::forward<F>(work));
    }

private:
    boost::asio::strand<boost::asio::any_io_executor> strand_;
};

// Runs `work` on the blocking pool and completes on the handler's executor.
template <class T, class Token>
auto offload(std::function<T()> work, Token&& token) {
    return boost::asio::async_initiate<Token, void(T)>(
        [](auto handler, std::function<T()> fn) {
            auto home = boost::asio::get_associated_executor(handler);
            boost::asio::post(blocking_executor(), [handler = std::move(handler), fn = std::move(fn),
                                                    home]() mutable {
                T result = fn();
                boost::asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        token, std::move(work));
}

// The awaitable form; the work is bound to a name before the co_await, as
// GCC 12 destroys temporaries inside a co_await expression twice.
template <class T>
boost::asio::awaitable<T> run_blocking(std::function<T()> work) {
    auto op = offload<T>(std::move(work), boost::asio::use_awaitable);
    co_return co_await std::move(op);
}

}  // namespace vantorel::util
