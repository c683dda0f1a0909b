// The heap after a burst: what large texts made on some threads and freed
// on another (a terminal's output batches) held goes back to the system once
// the heap is trimmed, whatever the volume that went through.
#include "util/memory.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::util {
namespace {

// Anonymous memory this process has resident, in KiB.
long anonymous_kib() {
    std::ifstream in("/proc/self/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Anonymous:", 0) == 0) return std::atol(line.c_str() + 10);
    return -1;
}

// Four producers each build `texts` texts of 1 to 16 MiB by appending 8 KiB
// pieces, as a batch grows while the page is slow; one consumer frees them,
// at most 4 in flight.
void batch_burst(int texts) {
    constexpr std::size_t kPiece = 8 * 1024;
    constexpr std::size_t kInFlight = 4;
    constexpr int kProducers = 4;
    std::mutex mu;
    std::condition_variable changed;
    std::deque<std::string> queue;
    int done = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            const std::string piece(kPiece, static_cast<char>('a' + p));
            for (int i = 0; i < texts; ++i) {
                std::string text;
                const std::size_t size = std::size_t{1} << (20 + (i + p) % 5);
                while (text.size() < size) text += piece;
                std::unique_lock l(mu);
                changed.wait(l, [&] { return queue.size() < kInFlight; });
                queue.push_back(std::move(text));
                changed.notify_all();
            }
            std::lock_guard l(mu);
            ++done;
            changed.notify_all();
        });
    std::thread consumer([&] {
        for (;;) {
            std::string freed;
            std::unique_lock l(mu);
            changed.wait(l, [&] { return !queue.empty() || done == kProducers; });
            if (queue.empty()) return;
            freed = std::move(queue.front());
            queue.pop_front();
            changed.notify_all();
        }
    });
    for (auto& t : producers) t.join();
    consumer.join();
}

TEST(HeapAfterABurst, TheArenasKeptWhatABurstOfBatchesFreed) {
    limit_heap_arenas();
    const long idle = anonymous_kib();
    ASSERT_GT(idle, 0);
    batch_burst(16);  // about 400 MB through the heap
    trim_heap();
    const long after_small = anonymous_kib();
    batch_burst(64);  // about 1.6 GB
    trim_heap();
    const long after_large = anonymous_kib();
    // What stays is the allocator's own small change, not the burst's peak
    // (up to 64 MiB in flight), and it does not grow with the volume.
    EXPECT_LT(after_small - idle, 12 * 1024) << "KiB kept after 400 MB";
    EXPECT_LT(after_large - idle, 12 * 1024) << "KiB kept after 1.6 GB";
}

}  // namespace
}  // namespace vantorel::util
