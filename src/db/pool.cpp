/*
 * Runs database jobs on one thread per connection and hands each result back to its caller.
 * Callers put jobs into a lane's locked queue, and the lane's thread takes them out one at a time;
 * a job receives the connection, or null when the lane is closing. Statements go to the main lane,
 * except that a select may be sent to the reader. That choice rests on how busy the lanes are and
 * on a transaction flag which statement jobs refresh before they answer.
 */
#include "db/pool.hpp"

#include "db/messages.hpp"

#include <sqlite3.h>

#include <future>
#include <optional>

#include <pthread.h>

namespace vantorel::db {

util::Error pool_closed() { return util::err(std::string(msg::kPoolClosed)); }

// --- Lane ---

Lane::Lane(Connection conn, const char* thread_name) : conn_(std::move(conn)), thread_([this] { loop(); }) {
    pthread_setname_np(thread_.native_handle(), thread_name);
}

// The join waits for the running job to return, so the connection is destroyed only after its
// thread has ended.
Lane::~Lane() {
    close();
    thread_.join();
}

void Lane::close() {
    std::deque<Job> dropped;
    {
        std::lock_guard l(mu_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    interrupt();
    cv_.notify_all();
    // Called without the lock, as a job may call back into the lane and the mutex is not
    // recursive.
    for (auto& job : dropped) job(nullptr);
}

// The caller must answer the jobs it receives; a blocking caller whose job is dropped would not
// get its result.
std::deque<Lane::Job> Lane::take_queue() {
    std::deque<Job> taken;
    std::lock_guard l(mu_);
    taken.swap(queue_);
    return taken;
}

void Lane::interrupt() {
    if (conn_) sqlite3_interrupt(conn_.raw());
}

bool Lane::idle() const {
    std::lock_guard l(mu_);
    return !running_ && queue_.empty();
}

std::size_t Lane::pending() const {
    std::lock_guard l(mu_);
    return queue_.size();
}

void Lane::post(Job job, bool first) {
    {
        std::lock_guard l(mu_);
        if (!stopping_) {
            if (first) {
                queue_.push_front(std::move(job));
            } else {
                queue_.push_back(std::move(job));
            }
            // A moved-from std::function has no specified state, so it is emptied explicitly. A
            // job still set below was refused, and it is answered with null on the posting thread.
            job = nullptr;
        }
    }
    if (job) {
        job(nullptr);
        return;
    }
    cv_.notify_one();
}

void Lane::loop() {
    for (;;) {
        Job job;
        {
            std::unique_lock l(mu_);
            // Cleared only after the job has returned, so a caller that has just been answered may
            // briefly still see the lane as busy.
            running_ = false;
            cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
            // Reached with an empty queue only when stopping, because the wait otherwise ends on a
            // queued job.
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
            // Set under the same lock as the pop, so idle cannot see an empty queue while a job is
            // about to run.
            running_ = true;
        }
        started_.fetch_add(1);
        job(&conn_);
    }
}

// --- Pool ---

Pool::Pool(Connection conn, std::string path, Connection reader)
    : path_(std::move(path)), main_(std::make_unique<Lane>(std::move(conn), "vantorel-sqlite")) {
    if (reader) reader_ = std::make_unique<Lane>(std::move(reader), "vantorel-sqlread");
}

Pool::~Pool() {
    close();
    // The reader goes first because its jobs may post to the main lane, which must still exist
    // then.
    reader_.reset();
    main_.reset();
}

void Pool::close() {
    if (reader_) reader_->close();
    main_->close();
}

void Pool::note_transaction(const Connection* conn) {
    // Jobs run by the reader, or answered with null, leave the flag as it was.
    if (conn && conn == &main_->conn()) in_transaction_.store(conn->in_transaction());
}

void Pool::post_read(std::string sql, Job job) {
    // Inside a transaction only its own connection sees its writes; an idle
    // main connection answers as soon as the reader would.
    if (!reader_ || in_transaction_.load() || main_->idle() || !reader_->idle()) {
        main_->post(std::move(job));
        return;
    }
    reader_->post([this, sql = std::move(sql), job = std::move(job)](Connection* conn) mutable {
        // A select that writes (INSERT ... RETURNING) is the main one's.
        if (conn) {
            // Prepared only to learn whether it writes. If preparing fails, the job runs here
            // anyway and reports the error itself.
            auto stmt = conn->prepare(sql);
            if (stmt && !stmt->read_only()) {
                main_->post(std::move(job));
                return;
            }
        }
        job(conn);
    });
}

template <class T>
util::Expected<T> Pool::run_blocking(std::function<util::Expected<T>(Connection&)> work, std::string read_sql) {
    std::promise<util::Expected<T>> done;
    auto answer = done.get_future();
    // Capturing by reference works because this call blocks until the answer is set. Calling it
    // from a job on the same lane would wait for itself forever.
    Job job = [&](Connection* conn) {
        util::Expected<T> result = conn ? work(*conn) : util::Expected<T>(pool_closed());
        // Noted before the answer is released, so a select that follows a BEGIN already sees the
        // open transaction.
        note_transaction(conn);
        done.set_value(std::move(result));
    };
    if (read_sql.empty())
        main_->post(std::move(job));
    else
        post_read(std::move(read_sql), std::move(job));
    return answer.get();
}

util::Expected<ExecResult> Pool::execute(std::string_view sql, const std::vector<Json>& values) {
    return run_blocking<ExecResult>([&](Connection& c) { return c.execute(sql, values); });
}

util::Expected<Json> Pool::select(std::string_view sql, const std::vector<Json>& values) {
    return run_blocking<Json>([&](Connection& c) { return c.select(sql, values); }, std::string(sql));
}

boost::asio::awaitable<util::Expected<ExecResult>> Pool::async_execute(std::string sql, std::vector<Json> values) {
    return run_async<ExecResult>(
        [sql = std::move(sql), values = std::move(values)](Connection& c) { return c.execute(sql, values); });
}

boost::asio::awaitable<util::Expected<Json>> Pool::async_select(std::string sql, std::vector<Json> values) {
    // Copied before the lambda below takes the text by move; post_read needs it to test for
    // writes.
    std::string read = sql;
    return run_async<Json>(
        [sql = std::move(sql), values = std::move(values)](Connection& c) { return c.select(sql, values); },
        std::move(read));
}

bool Pool::run_first_within(std::function<void(Connection&)> job, std::chrono::milliseconds bound) {
    for (auto& j : main_->take_queue()) j(nullptr);
    // Whatever runs now was started before the queue was emptied. SQLite
    // interrupts only statements already running, so the job below, which
    // starts after them, is not touched.
    main_->interrupt();
    // Shared with the job, which may finish after this call has timed out and returned.
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    main_->post([job = std::move(job), finished](Connection* conn) {
        if (conn) job(*conn);
        finished->set_value();
    }, true);
    return done.wait_for(bound) == std::future_status::ready;
}

}  // namespace vantorel::db
