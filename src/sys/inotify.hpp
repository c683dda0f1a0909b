#pragma once
// A thin owner of one inotify instance: watch folders, wait for events with
// a time limit, and a wake descriptor so another thread can end a wait.
#include "sys/fd.hpp"
#include "util/expected.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantorel::sys {

struct FsEvent {
    std::string path;  // the watched folder joined with the entry's name
    bool created = false;
    bool modified = false;  // written to, or closed after writing
};

class Inotify {
public:
    // The error is the system's description.
    static util::Expected<Inotify> create();

    // Watches the entries directly in `folder` for creation, writes, closes
    // after writing and moves into it.
    util::Expected<void> watch(const std::string& folder);

    // Watches `folder` for the events of `mask` (IN_* bits); answers the
    // watch descriptor, which the caller maps to its folder itself, or
    // -errno (-ENOSPC once the user's watches are used up).
    int add(const std::string& folder, std::uint32_t mask);
    void remove(int wd);

    enum class Wait { Events, Timeout, Woken, Failed };
    // Waits at most `limit` for events, or until `wake_fd` (when >= 0)
    // becomes readable; appends the events read to `out`.
    Wait wait(std::chrono::milliseconds limit, std::vector<FsEvent>& out, int wake_fd = -1);

    // One event as the kernel told it: wd -1 with IN_Q_OVERFLOW when
    // events were lost; `name` empty for an event of the folder itself.
    struct Raw {
        int wd = -1;
        std::uint32_t mask = 0;
        std::string name;
    };
    Wait wait_raw(std::chrono::milliseconds limit, std::vector<Raw>& out, int wake_fd = -1);

private:
    Wait read_ready(std::chrono::milliseconds limit, int wake_fd, const std::function<void(const Raw&)>& on);
    explicit Inotify(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
    std::vector<std::pair<int, std::string>> watches_;
};

}  // namespace vantorel::sys
