/*
 * Keeps the newest bytes of a session in a ring: append overwrites the oldest, and contents copies
 * them out in order. Neither locks; keep and with_kept call them with the mutex held.
 */
#include "pty/recent_output.hpp"

#include <algorithm>
#include <cstring>

namespace vantorel::pty {

void RecentOutput::append(std::string_view chunk) {
    total_ += chunk.size();
    if (capacity_ == 0 || chunk.empty()) return;
    if (!ring_) ring_ = std::make_unique_for_overwrite<char[]>(capacity_);
    if (chunk.size() >= capacity_) {
        std::memcpy(ring_.get(), chunk.data() + chunk.size() - capacity_, capacity_);
        start_ = 0;
        size_ = capacity_;
        return;
    }
    // With capacity 8, start 0 and size 6, a 4-byte chunk puts 2 bytes at 6 and 2 at 0; grown is
    // 10, so start becomes 2 and size 8.
    std::size_t at = (start_ + size_) % capacity_;
    const std::size_t first = std::min(chunk.size(), capacity_ - at);
    std::memcpy(ring_.get() + at, chunk.data(), first);
    std::memcpy(ring_.get(), chunk.data() + first, chunk.size() - first);
    const std::size_t grown = size_ + chunk.size();
    if (grown > capacity_) {
        start_ = (start_ + grown - capacity_) % capacity_;
        size_ = capacity_;
    } else {
        size_ = grown;
    }
}

std::string RecentOutput::contents() const {
    std::string out;
    out.reserve(size_);
    const std::size_t first = std::min(size_, capacity_ - start_);
    if (size_ > 0) {
        out.append(ring_.get() + start_, first);
        out.append(ring_.get(), size_ - first);
    }
    // If no line feed was kept, everything stays, even a partial line.
    if (total_ > size_) {
        const auto feed = out.find('\n');
        if (feed != std::string::npos) out.erase(0, feed + 1);
    }
    return out;
}

}  // namespace vantorel::pty
