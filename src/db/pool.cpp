#include "db/pool.hpp"

#include "db/messages.hpp"

#include <sqlite3.h>

#include <future>
#include <optional>

#include <pthread.h>

namespace vantorel::db {

util::Error pool_closed() { return util::err(std::string(msg::kPoolClosed)); }

Pool::Pool(Connection conn, std::string path)
    : conn_(std::move(conn)), path_(std::move(path)), thread_([this] { loop(); }) {
    pthread_setname_np(thread_.native_handle(), "vantorel-sqlite");
}

Pool::~Pool() {
    close();
    thread_.join();
}

void Pool::close() {
    std::deque<Job> dropped;
    {
        std::lock_guard l(mu_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    if (conn_) sqlite3_interrupt(conn_.raw());
    cv_.notify_all();
    for (auto& job : dropped) job(nullptr);
}

std::size_t Pool::pending() const {
    std::lock_guard l(mu_);
    return queue_.size();
}

void Pool::post(Job job, bool first) {
    {
        std::lock_guard l(mu_);
        if (!stopping_) {
            if (first) {
                queue_.push_front(std::move(job));
            } else {
                queue_.push_back(std::move(job));
            }
            job = nullptr;
        }
    }
    if (job) {
        job(nullptr);
        return;
    }
    cv_.notify_one();
}

void Pool::loop() {
    for (;;) {
        Job job;
        {
            std::unique_lock l(mu_);
            cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        started_.fetch_add(1);
        job(&conn_);
    }
}

template <class T>
util::Expected<T> Pool::run_blocking(std::function<util::Expected<T>(Connection&)> work) {
    std::promise<util::Expected<T>> done;
    auto answer = done.get_future();
    post([&](Connection* conn) { done.set_value(conn ? work(*conn) : util::Expected<T>(pool_closed())); });
    return answer.get();
}

util::Expected<ExecResult> Pool::execute(std::string_view sql, const std::vector<Json>& values) {
    return run_blocking<ExecResult>([&](Connection& c) { return c.execute(sql, values); });
}

util::Expected<Json> Pool::select(std::string_view sql, const std::vector<Json>& values) {
    return run_blocking<Json>([&](Connection& c) { return c.select(sql, values); });
}

boost::asio::awaitable<util::Expected<ExecResult>> Pool::async_execute(std::string sql, std::vector<Json> values) {
    return run_async<ExecResult>(
        [sql = std::move(sql), values = std::move(values)](Connection& c) { return c.execute(sql, values); });
}

boost::asio::awaitable<util::Expected<Json>> Pool::async_select(std::string sql, std::vector<Json> values) {
    return run_async<Json>(
        [sql = std::move(sql), values = std::move(values)](Connection& c) { return c.select(sql, values); });
}

bool Pool::run_first_within(std::function<void(Connection&)> job, std::chrono::milliseconds bound) {
    std::deque<Job> dropped;
    {
        std::lock_guard l(mu_);
        dropped.swap(queue_);
    }
    for (auto& j : dropped) j(nullptr);
    // Whatever runs now was started before the queue was emptied. SQLite
    // interrupts only statements already running, so the job below, which
    // starts after them, is not touched.
    sqlite3_interrupt(conn_.raw());
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    post([job = std::move(job), finished](Connection* conn) {
        if (conn) job(*conn);
        finished->set_value();
    }, true);
    return done.wait_for(bound) == std::future_status::ready;
}

}  // namespace vantorel::db
