/*
 * Counts a producer's outstanding bytes and switches between paused and running at two marks. A
 * Charge adds its bytes when made and gives them back once, when settled, overwritten or
 * destroyed; a Scope sets the thread-local backlog that current() returns.
 */
#include "runtime/backlog.hpp"

#include <utility>

namespace vantorel::runtime {

namespace {
thread_local std::shared_ptr<Backlog> t_current;
}

Backlog::Backlog(std::function<void()> on_drained, std::size_t high, std::size_t low)
    : high_(high), low_(low < high ? low : high), on_drained_(std::move(on_drained)) {}

void Backlog::set_marks(std::size_t high, std::size_t low) {
    std::lock_guard l(mu_);
    high_ = high;
    low_ = low < high ? low : high;
}

void Backlog::add(std::size_t bytes) {
    std::lock_guard l(mu_);
    pending_ += bytes;
    if (pending_ >= high_) paused_ = true;
}

void Backlog::settle(std::size_t bytes) {
    bool drained = false;
    {
        std::lock_guard l(mu_);
        // Clamped because pending_ is unsigned: settling 15 of 10 leaves 0 instead of wrapping.
        pending_ -= bytes < pending_ ? bytes : pending_;
        // With the default marks, a producer paused at 4 MiB is still paused at exactly 2 MiB and
        // resumes one byte below.
        if (paused_ && pending_ < low_) {
            paused_ = false;
            drained = true;
        }
    }
    if (drained && on_drained_) on_drained_();
}

bool Backlog::paused() const {
    std::lock_guard l(mu_);
    return paused_;
}

std::size_t Backlog::pending() const {
    std::lock_guard l(mu_);
    return pending_;
}

std::shared_ptr<Backlog> Backlog::current() { return t_current; }

// The outer backlog is kept so nested scopes restore it; a scope must end on the thread that began
// it.
Backlog::Scope::Scope(std::shared_ptr<Backlog> backlog) : previous_(std::exchange(t_current, std::move(backlog))) {}

Backlog::Scope::~Scope() { t_current = std::move(previous_); }

Charge::Charge(std::shared_ptr<Backlog> backlog, std::size_t bytes) : backlog_(std::move(backlog)), bytes_(bytes) {
    if (backlog_) backlog_->add(bytes_);
}

Charge::Charge(Charge&& other) noexcept
    : backlog_(std::move(other.backlog_)), bytes_(std::exchange(other.bytes_, 0)) {}

Charge& Charge::operator=(Charge&& other) noexcept {
    if (this != &other) {
        // The charge held so far is settled first, or its bytes would stay pending.
        settle();
        backlog_ = std::move(other.backlog_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

Charge::~Charge() { settle(); }

void Charge::settle() {
    if (auto backlog = std::exchange(backlog_, nullptr)) backlog->settle(std::exchange(bytes_, 0));
}

}  // namespace vantorel::runtime
