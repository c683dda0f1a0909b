/*
 * Wraps a value so that it is reached through a guard that holds the lock, in a form that blocks
 * threads and a form that suspends coroutines. The coroutine form is split in two: an untyped core
 * keeps the locked flag and the queue of waiters, and a typed wrapper owns the value. The core's
 * std::mutex covers that bookkeeping alone and is not held while the value is in use. Guards point
 * back into their mutex, so the mutex has to outlive them and any waiting coroutine.
 */
#pragma once
// The two kinds of lock the shared objects use.
//  - PoisonMutex: a blocking lock that counts as broken once a holder failed
//    (threw) while holding it.
//  - AsyncMutex: waiters suspend their coroutine instead of blocking a
//    thread; try_lock never waits, for the exit clean-up and reader threads.
#include "util/expected.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace vantorel::util {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
public:
    class Guard {
    public:
        // The source is left with a null pointer, so one guard alone unlocks. The exception count
        // travels along, as it belongs to the moment of locking.
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), exc_(o.exc_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!m_) return;
            // Compared with the count at locking, not with zero: a guard taken while an exception
            // already unwinds sees 1 and 1 and leaves the lock whole, while 0 then 1 breaks it.
            // The flag is set before the unlock, so the next holder sees it.
            if (std::uncaught_exceptions() > exc_) m_->poisoned_ = true;
            m_->mu_.unlock();
        }
        T& operator*() const { return m_->value_; }
        T* operator->() const { return &m_->value_; }

    private:
        friend class PoisonMutex;
        // Takes over a mutex that is already locked; it does not lock by itself.
        explicit Guard(PoisonMutex* m) : m_(m), exc_(std::uncaught_exceptions()) {}
        PoisonMutex* m_;
        int exc_;
    };

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : value_(std::move(value)) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    // Waits for the lock. A broken lock is released again and reported.
    Expected<Guard> lock() {
        mu_.lock();
        if (poisoned_) {
            // No guard exists yet on this path, so nothing else would unlock.
            mu_.unlock();
            return err(kPoisonedLock);
        }
        return Guard(this);
    }

    // nullopt when another holder has it right now.
    std::optional<Expected<Guard>> try_lock() {
        if (!mu_.try_lock()) return std::nullopt;
        if (poisoned_) {
            mu_.unlock();
            return Expected<Guard>(err(kPoisonedLock));
        }
        return Expected<Guard>(Guard(this));
    }

    // Blocks while a guard is out. The thread holding that guard must not call this, since
    // std::mutex is not recursive.
    bool is_poisoned() {
        std::lock_guard l(mu_);
        return poisoned_;
    }

private:
    std::mutex mu_;
    // Read and written under mu_, and never cleared once set.
    bool poisoned_ = false;
    T value_{};
};

class AsyncMutexCore {
public:
    AsyncMutexCore() = default;
    AsyncMutexCore(const AsyncMutexCore&) = delete;
    AsyncMutexCore& operator=(const AsyncMutexCore&) = delete;

    bool try_acquire() {
        std::lock_guard l(mu_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    boost::asio::awaitable<void> acquire() {
        auto ex = co_await boost::asio::this_coro::executor;
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this, ex](auto handler) {
                std::unique_lock l(mu_);
                if (!locked_) {
                    locked_ = true;
                    l.unlock();
                    // Posted rather than called, so the coroutine resumes through its executor and
                    // not from inside this initiation.
                    boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
                    return;
                }
                // The flag check and the queueing happen under one hold of mu_, so a release
                // cannot slip between them and leave this waiter asleep.
                waiters_.push_back({ex, boost::asio::any_completion_handler<void()>(std::move(handler))});
            },
            boost::asio::use_awaitable);
    }

    // Hands the lock straight to the first waiter, if any.
    void release() {
        std::unique_lock l(mu_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // locked_ stays true through the handover, so a try_acquire made before the waiter resumes
        // fails and cannot overtake it.
        Waiter w = std::move(waiters_.front());
        waiters_.pop_front();
        l.unlock();
        boost::asio::post(w.ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
    }

private:
    struct Waiter {
        boost::asio::any_io_executor ex;
        boost::asio::any_completion_handler<void()> handler;
    };
    std::mutex mu_;
    bool locked_ = false;
    std::deque<Waiter> waiters_;
};

template <class T>
class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                // The lock held so far is released before the other guard's is taken over.
                reset();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { reset(); }
        T& operator*() const { return m_->value_; }
        T* operator->() const { return &m_->value_; }
        void reset() {
            // The pointer is cleared before the release, so a later reset or the destructor does
            // nothing.
            if (m_) std::exchange(m_, nullptr)->core_.release();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_;
    };

    AsyncMutex() = default;
    explicit AsyncMutex(T value) : value_(std::move(value)) {}

    boost::asio::awaitable<Guard> lock() {
        co_await core_.acquire();
        co_return Guard(this);
    }

    std::optional<Guard> try_lock() {
        if (!core_.try_acquire()) return std::nullopt;
        return Guard(this);
    }

private:
    AsyncMutexCore core_;
    T value_{};
};

}  // namespace vantorel::util
