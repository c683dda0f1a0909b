#pragma once
// The last bytes a terminal session printed, so that a page loaded again
// shows them before what comes next. What is kept and what goes on to the
// page pass under one lock: a replay taken under it holds every byte that
// went on before it and none that goes on after.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vantorel::pty {

inline constexpr std::size_t kRecentBytes = 1u << 20;

class RecentOutput {
public:
    explicit RecentOutput(std::size_t capacity = kRecentBytes) : capacity_(capacity) {}

    // Keeps the chunk, then hands it to `forward`, both under the lock.
    template <class Forward>
    void keep(std::string_view chunk, Forward&& forward) {
        std::lock_guard l(mu_);
        append(chunk);
        forward(chunk);
    }
    // Calls `use` with what is kept, oldest first, under the same lock.
    // Once older bytes were dropped, it starts after the first line feed
    // kept, so no half line or half escape sequence comes first.
    template <class Use>
    auto with_kept(Use&& use) {
        std::lock_guard l(mu_);
        return use(std::string_view(contents()));
    }
    // Bytes printed in all, kept or not.
    std::uint64_t total() const {
        std::lock_guard l(mu_);
        return total_;
    }

private:
    void append(std::string_view chunk);
    std::string contents() const;

    mutable std::mutex mu_;
    const std::size_t capacity_;
    // Taken at the first byte; its pages are touched only as output comes.
    std::unique_ptr<char[]> ring_;
    std::size_t start_ = 0;
    std::size_t size_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace vantorel::pty
