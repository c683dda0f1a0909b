#pragma once
// A thin owner of one inotify instance: watch folders, wait for events with
// a time limit, and a wake descriptor so another thread can end a wait.
#include "sys/fd.hpp"
#include "util/expected.hpp"

#include <chrono>
#include <cstdint>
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

    enum class Wait { Events, Timeout, Woken, Failed };
    // Waits at most `limit` for events, or until `wake_fd` (when >= 0)
    // becomes readable; appends the events read to `out`.
    Wait wait(std::chrono::milliseconds limit, std::vector<FsEvent>& out, int wake_fd = -1);

private:
    explicit Inotify(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
    std::vector<std::pair<int, std::string>> watches_;
};

}  // namespace vantorel::sys
