#pragma once
// One open database as the rest of the system shares it: a single connection
// owned by a thread of its own. Statements run there one after another, in
// the order they were asked for, so a long statement never holds a thread of
// the executor that serves other commands; callers on the executor wait by
// suspending. A single connection also keeps a transaction the front end
// opens with one call and closes with a later one on the connection that
// opened it, and makes lastInsertId and rowsAffected belong to the caller's
// own statement. Beside it a read-only connection with a thread of its own
// takes selects while the first is busy outside a transaction.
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

// One connection and the thread that runs its statements in order.
class Lane {
public:
    // A job gets the connection, or null when the lane is closing.
    using Job = std::function<void(Connection*)>;

    Lane(Connection conn, const char* thread_name);
    // Closes and joins the thread.
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    void post(Job job, bool first = false);
    // Answers every queued job and every later one with null and interrupts
    // the one running.
    void close();
    // Takes the queued jobs out, unanswered.
    std::deque<Job> take_queue();
    void interrupt();
    // Nothing runs and nothing waits.
    bool idle() const;
    std::size_t pending() const;
    uint64_t started() const { return started_.load(); }
    const Connection& conn() const { return conn_; }

private:
    void loop();

    Connection conn_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    bool running_ = false;
    std::atomic<uint64_t> started_{0};
    std::thread thread_;
};

class Pool {
public:
    // `reader`, when open, is a read-only connection to the same file: a
    // select outside a transaction goes there while the main connection is
    // busy, so one long statement does not hold every read behind it.
    Pool(Connection conn, std::string path, Connection reader = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Blocking: for tests, start-up and the exit step.
    util::Expected<ExecResult> execute(std::string_view sql, const std::vector<Json>& values = {});
    util::Expected<Json> select(std::string_view sql, const std::vector<Json>& values = {});

    // Suspending: the statement runs on a pool's thread and the caller
    // resumes on its own executor.
    boost::asio::awaitable<util::Expected<ExecResult>> async_execute(std::string sql, std::vector<Json> values);
    boost::asio::awaitable<util::Expected<Json>> async_select(std::string sql, std::vector<Json> values);

    // For exit: answers every queued statement with an error, interrupts
    // the one running, then runs `job` next on the main connection. False,
    // with the job left to run or be dropped later, when it has not
    // finished within `bound`.
    bool run_first_within(std::function<void(Connection&)> job, std::chrono::milliseconds bound);

    // Answers every queued statement and every later one with an error and
    // interrupts those running. The connections stay open until the pool
    // goes.
    void close();

    // The database file.
    const std::string& path() const { return path_; }
    // How many statements the main connection's thread has taken up so far,
    // and how many wait for it.
    uint64_t started() const { return main_->started(); }
    std::size_t pending() const { return main_->pending(); }
    // The same for the read-only connection (0 when there is none).
    uint64_t reads_started() const { return reader_ ? reader_->started() : 0; }

private:
    using Job = Lane::Job;

    // A select's job goes to the lane that answers it soonest without
    // changing what it sees.
    void post_read(std::string sql, Job job);
    // After a job on the main connection: whether a transaction is open.
    void note_transaction(const Connection* conn);

    template <class T>
    boost::asio::awaitable<util::Expected<T>> run_async(std::function<util::Expected<T>(Connection&)> work,
                                                        std::string read_sql = {});
    template <class T>
    util::Expected<T> run_blocking(std::function<util::Expected<T>(Connection&)> work, std::string read_sql = {});

    std::string path_;
    std::unique_ptr<Lane> main_;
    std::unique_ptr<Lane> reader_;
    std::atomic<bool> in_transaction_{false};
};

util::Error pool_closed();

// Not a coroutine: GCC 12 destroys a temporary inside a co_await expression
// twice, and the initiation below owns the statement's text.
template <class T>
boost::asio::awaitable<util::Expected<T>> Pool::run_async(std::function<util::Expected<T>(Connection&)> work,
                                                          std::string read_sql) {
    using Signature = void(util::Expected<T>);
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
        [this, work = std::move(work), read_sql = std::move(read_sql)](auto handler) mutable {
            auto ex = boost::asio::get_associated_executor(handler);
            auto slot = std::make_shared<boost::asio::any_completion_handler<Signature>>(std::move(handler));
            Job job = [this, work = std::move(work), slot, ex](Connection* conn) mutable {
                util::Expected<T> result = conn ? work(*conn) : util::Expected<T>(pool_closed());
                note_transaction(conn);
                boost::asio::post(ex, [slot, result = std::move(result)]() mutable {
                    std::move (*slot)(std::move(result));
                });
            };
            if (read_sql.empty())
                main_->post(std::move(job));
            else
                post_read(std::move(read_sql), std::move(job));
        },
        boost::asio::use_awaitable);
}

}  // namespace vantorel::db
