#include "util/memory.hpp"

#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace vantorel::util {

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for the frees of a burst's end to be done, short enough that
// the peak is gone before anyone looks.
constexpr std::chrono::milliseconds kTrimDelay{1000};
// Two arenas beside the main one: the reader threads of many terminals
// share them instead of keeping one peak each.
constexpr int kArenas = 2;
// Blocks from this size on are mapped for themselves and unmapped when
// freed: a terminal's output batch above it never stays in a heap.
constexpr std::size_t kLargeBlock = 1024 * 1024;

class Trimmer {
public:
    static Trimmer& instance() {
        static Trimmer* t = new Trimmer();  // never destroyed: its thread runs until exit
        return *t;
    }

    void request() {
        {
            std::lock_guard l(mu_);
            if (due_) return;
            due_ = Clock::now() + kTrimDelay;
        }
        cv_.notify_one();
    }

private:
    Trimmer() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        std::unique_lock l(mu_);
        for (;;) {
            cv_.wait(l, [&] { return due_.has_value(); });
            if (cv_.wait_until(l, *due_, [] { return false; })) continue;
            due_.reset();
            l.unlock();
            trim_heap();
            l.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Clock::time_point> due_;
};

}  // namespace

void limit_heap_arenas() {
    ::mallopt(M_ARENA_MAX, kArenas + 1);
    // Fixed, so glibc never raises them: once a large block freed raised
    // them, blocks of that size came from an arena's heap, and the free
    // space at its top stayed mapped up to twice that size (malloc_trim
    // never cuts the top of an arena other than the main one), growing with
    // the largest batch a burst ever made.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kLargeBlock));
    // Started now, from the main thread: a thread started later by one
    // that gave up its priority (a terminal's reader) would inherit that.
    try {
        (void)Trimmer::instance();
    } catch (...) {
    }
}

void trim_heap() { ::malloc_trim(0); }

void trim_heap_soon() {
    try {
        Trimmer::instance().request();
    } catch (...) {
        // No thread to trim with: the memory stays mapped, nothing else changes.
    }
}

}  // namespace vantorel::util
