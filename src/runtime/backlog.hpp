#pragma once
// Back-pressure between one producer of events (a terminal's reader) and the
// page: the bytes of its events that are queued or in the page and not yet
// handled there. Above the high-water mark the producer pauses; it resumes
// once the page has brought the backlog below the low-water mark.
//
// The producer names its backlog for the events it emits with a Scope on its
// own thread; the event sink charges each queued event to the thread's
// current backlog and settles the charge when the page has handled it (or
// the event is dropped). Events nobody listens to are never charged.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace vantorel::runtime {

class Backlog {
public:
    // In bytes of event text. The page settles a whole batch at once, so the
    // marks leave room for a few batches: with 1 MiB the terminal sat idle
    // between batches and streamed at half of what xterm.js can take.
    static constexpr std::size_t kHighWater = 4u << 20;
    static constexpr std::size_t kLowWater = 2u << 20;

    // `on_drained` runs (on the thread that settles, outside the lock) each
    // time a paused backlog falls below the low-water mark.
    explicit Backlog(std::function<void()> on_drained = {}, std::size_t high = kHighWater,
                     std::size_t low = kLowWater);

    // Marks of a consumer that settles in smaller steps than a batch (the
    // page's terminal stream, acknowledged write by write).
    void set_marks(std::size_t high, std::size_t low);

    void add(std::size_t bytes);
    void settle(std::size_t bytes);
    // True from reaching the high-water mark until falling below the low one.
    bool paused() const;
    std::size_t pending() const;

    // The thread's current backlog, while a Scope names one.
    static std::shared_ptr<Backlog> current();

    class Scope {
    public:
        explicit Scope(std::shared_ptr<Backlog> backlog);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<Backlog> previous_;
    };

private:
    std::size_t high_;
    std::size_t low_;
    std::function<void()> on_drained_;
    mutable std::mutex mu_;
    std::size_t pending_ = 0;
    bool paused_ = false;
};

// One event's share of a backlog; settled once, by whoever ends the event.
class Charge {
public:
    Charge() = default;
    Charge(std::shared_ptr<Backlog> backlog, std::size_t bytes);
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    // Dropping a charge settles it: an event that never reaches the page
    // must not hold its producer back.
    ~Charge();

    void settle();
    explicit operator bool() const { return static_cast<bool>(backlog_); }

private:
    std::shared_ptr<Backlog> backlog_;
    std::size_t bytes_ = 0;
};

}  // namespace vantorel::runtime
