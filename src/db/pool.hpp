#pragma once
// One open database as the rest of the system shares it: a single connection
// owned by a thread of its own. Statements run there one after another, in
// the order they were asked for, so a long statement never holds a thread of
// the executor that serves other commands; callers on the executor wait by
// suspending. A single connection also keeps a transaction the front end
// opens with one call and closes with a later one on the connection that
// opened it, and makes lastInsertId and rowsAffected belong to the caller's
// own statement.
#include "db/sqlite.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vantorel::db {

class Pool {
public:
    Pool(Connection conn, std::string path);
    // Closes and joins the thread.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Blocking: for tests, start-up and the exit step.
    util::Expected<ExecResult> execute(std::string_view sql, const std::vector<Json>& values = {});
    util::Expected<Json> select(std::string_view sql, const std::vector<Json>& values = {});

    // Suspending: the statement runs on the pool's thread and the caller
    // resumes on its own executor.
    boost::asio::awaitable<util::Expected<ExecResult>> async_execute(std::string sql, std::vector<Json> values);
    boost::asio::awaitable<util::Expected<Json>> async_select(std::string sql, std::vector<Json> values);

    // For exit: answers every queued statement with an error, interrupts
    // the one running, then runs `job` next. False, with the job left to
    // run or be dropped later, when it has not finished within `bound`.
    bool run_first_within(std::function<void(Connection&)> job, std::chrono::milliseconds bound);

    // Answers every queued statement and every later one with an error and
    // interrupts the one running. The connection stays open until the pool
    // goes.
    void close();

    // The database file.
    const std::string& path() const { return path_; }
    // How many statements the pool's thread has taken up so far, and how
    // many wait for it.
    uint64_t started() const { return started_.load(); }
    std::size_t pending() const;

private:
    // A job gets the connection, or null when the pool is closing.
    using Job = std::function<void(Connection*)>;

    void post(Job job, bool first = false);
    void loop();

    template <class T>
    boost::asio::awaitable<util::Expected<T>> run_async(std::function<util::Expected<T>(Connection&)> work);
    template <class T>
    util::Expected<T> run_blocking(std::function<util::Expected<T>(Connection&)> work);

    Connection conn_;
    std::string path_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::atomic<uint64_t> started_{0};
    std::thread thread_;
};

util::Error pool_closed();

// Not a coroutine: GCC 12 destroys a temporary inside a co_await expression
// twice, and the initiation below owns the statement's text.
template <class T>
boost::asio::awaitable<util::Expected<T>> Pool::run_async(std::function<util::Expected<T>(Connection&)> work) {
    using Signature = void(util::Expected<T>);
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
        [this, work = std::move(work)](auto handler) mutable {
            auto ex = boost::asio::get_associated_executor(handler);
            auto slot = std::make_shared<boost::asio::any_completion_handler<Signature>>(std::move(handler));
            post([work = std::move(work), slot, ex](Connection* conn) mutable {
                util::Expected<T> result = conn ? work(*conn) : util::Expected<T>(pool_closed());
                boost::asio::post(ex, [slot, result = std::move(result)]() mutable {
                    std::move (*slot)(std::move(result));
                });
            });
        },
        boost::asio::use_awaitable);
}

}  // namespace vantorel::db
