/*
 * Splits the job in two: AsyncRwLockCore keeps the reader count, the writer flag and the queue
 * under one mutex, and AsyncRwLock pairs such a core with the value it protects. The value is
 * reached through ReadGuard and WriteGuard, which the lock functions hand out once the core has
 * granted access and which give it back when they are reset or destroyed. The mutex is held for
 * the bookkeeping, not while a guard lives. The lock must outlive its guards and its waiting
 * coroutines, as both keep plain pointers to it.
 */
#pragma once
// An asynchronous read-write lock: many readers or one writer, and waiters
// suspend their coroutine instead of blocking a thread. Waiters are served in
// arrival order, so a writer is never starved by a stream of readers: once a
// writer waits, later readers queue behind it. try_lock_shared / try_lock
// never wait, for callers outside the executor (the exit clean-up) and for
// background ticks that rather skip than queue.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vantorel::util {

class AsyncRwLockCore {
public:
    AsyncRwLockCore() = default;
    AsyncRwLockCore(const AsyncRwLockCore&) = delete;
    AsyncRwLockCore& operator=(const AsyncRwLockCore&) = delete;

    bool try_acquire_shared() {
        std::lock_guard l(mu_);
        // A non-empty queue refuses a reader even when just readers hold the lock; otherwise it
        // would overtake the writer waiting at the head.
        if (writer_ || !waiters_.empty()) return false;
        ++readers_;
        return true;
    }

    bool try_acquire() {
        std::lock_guard l(mu_);
        if (writer_ || readers_ || !waiters_.empty()) return false;
        writer_ = true;
        return true;
    }

    boost::asio::awaitable<void> acquire_shared() { co_await acquire_as(false); }
    boost::asio::awaitable<void> acquire() { co_await acquire_as(true); }

    void release_shared() {
        std::unique_lock l(mu_);
        // While readers hold the lock the head of the queue can only be a writer, which needs
        // readers_ at 0, so earlier releases have nobody to wake. Each call must match a granted
        // shared acquire, since the unsigned count would wrap below 0.
        if (--readers_ == 0) wake(l);
    }

    void release() {
        std::unique_lock l(mu_);
        writer_ = false;
        wake(l);
    }

private:
    struct Waiter {
        bool exclusive;
        boost::asio::any_io_executor ex;
        boost::asio::any_completion_handler<void()> handler;
    };

    // The caller must hold mu_, so that the answer still stands when it acts on it.
    bool free_for(bool exclusive) const {
        if (writer_ || !waiters_.empty()) return false;
        return !exclusive || readers_ == 0;
    }

    boost::asio::awaitable<void> acquire_as(bool exclusive) {
        auto ex = co_await boost::asio::this_coro::executor;
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this, ex, exclusive](auto handler) {
                // Testing and queuing share one hold of mu_. A release between the two would find
                // no waiter to wake, and this one would stay suspended.
                std::unique_lock l(mu_);
                if (free_for(exclusive)) {
                    if (exclusive) writer_ = true;
                    else ++readers_;
                    l.unlock();
                    // Even an immediate grant resumes through post, so the handler does not run
                    // inside its own initiation.
                    boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
                    return;
                }
                waiters_.push_back({exclusive, ex, boost::asio::any_completion_handler<void()>(std::move(handler))});
            },
            boost::asio::use_awaitable);
    }

    // Hands the lock to the head of the queue: one writer, or every reader
    // up to the next writer.
    void wake(std::unique_lock<std::mutex>& l) {
        // With R R W R queued after a writer's release, the first two readers are granted,
        // readers_ becomes 2 and the loop stops at W; the last R stays behind it.
        std::vector<Waiter> ready;
        while (!waiters_.empty() && !writer_) {
            Waiter& w = waiters_.front();
            if (w.exclusive) {
                if (readers_ != 0) break;
                // The hold is booked for the waiter before it resumes, so no other caller can take
                // the lock in between.
                writer_ = true;
            } else {
                ++readers_;
            }
            ready.push_back(std::move(w));
            waiters_.pop_front();
        }
        // The granted waiters are in a local list by now, so posting needs no mutex.
        l.unlock();
        for (auto& w : ready) boost::asio::post(w.ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
    }

    std::mutex mu_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> waiters_;
};

template <class T>
class AsyncRwLock {
public:
    class ReadGuard {
    public:
        // The source is left empty, so one hold is released once.
        ReadGuard(ReadGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&& o) noexcept {
            if (this != &o) {
                reset();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~ReadGuard() { reset(); }
        // Needs a guard that still holds the lock: after reset or a move m_ is null.
        const T& operator*() const { return m_->value_; }
        const T* operator->() const { return &m_->value_; }
        void reset() {
            // m_ is cleared first, so a second reset, or the destructor after it, does nothing.
            if (m_) std::exchange(m_, nullptr)->core_.release_shared();
        }

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(AsyncRwLock* m) : m_(m) {}
        AsyncRwLock* m_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&& o) noexcept {
            if (this != &o) {
                reset();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~WriteGuard() { reset(); }
        T& operator*() const { return m_->value_; }
        T* operator->() const { return &m_->value_; }
        void reset() {
            if (m_) std::exchange(m_, nullptr)->core_.release();
        }

    private:
        friend class AsyncRwLock;
        explicit WriteGuard(AsyncRwLock* m) : m_(m) {}
        AsyncRwLock* m_;
    };

    AsyncRwLock() = default;
    explicit AsyncRwLock(T value) : value_(std::move(value)) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    boost::asio::awaitable<ReadGuard> lock_shared() {
        co_await core_.acquire_shared();
        co_return ReadGuard(this);
    }

    boost::asio::awaitable<WriteGuard> lock() {
        co_await core_.acquire();
        co_return WriteGuard(this);
    }

    std::optional<ReadGuard> try_lock_shared() {
        if (!core_.try_acquire_shared()) return std::nullopt;
        return ReadGuard(this);
    }

    std::optional<WriteGuard> try_lock() {
        if (!core_.try_acquire()) return std::nullopt;
        return WriteGuard(this);
    }

private:
    AsyncRwLockCore core_;
    T value_{};
};

}  // namespace vantorel::util
