/*
 * Turns one non-blocking inotify descriptor into waits with a time limit. Both wait and wait_raw
 * go through read_ready, which polls the descriptor beside an optional wake descriptor, drains the
 * queue and hands each event to a callback. wait finds an event's folder in watches_, which watch
 * alone fills, so a descriptor known only from add is dropped there and its events reach the
 * caller through wait_raw.
 */
#include "sys/inotify.hpp"

#include "sys/io.hpp"

#include <sys/inotify.h>

#include <array>
#include <cstring>

namespace vantorel::sys {

util::Expected<Inotify> Inotify::create() {
    Fd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!fd) return util::err(util::os_error_text(errno));
    return Inotify(std::move(fd));
}

util::Expected<void> Inotify::watch(const std::string& folder) {
    const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(),
                                       IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
    if (wd < 0) return util::err(util::os_error_text(errno));
    watches_.emplace_back(wd, folder);
    return {};
}

int Inotify::add(const std::string& folder, std::uint32_t mask) {
    const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), mask);
    return wd < 0 ? -errno : wd;
}

void Inotify::remove(int wd) { ::inotify_rm_watch(fd_.get(), wd); }

Inotify::Wait Inotify::read_ready(std::chrono::milliseconds limit, int wake_fd,
                                  const std::function<void(const Raw&)>& on) {
    std::array<pollfd, 2> fds{{{fd_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    const int ready = poll_until(fds.data(), wake_fd >= 0 ? 2 : 1, deadline_after(limit));
    if (ready < 0) return Wait::Failed;
    // A wake goes first: events already pending stay in the kernel's queue for the next call.
    if (wake_fd >= 0 && fds[1].revents != 0) return Wait::Woken;
    if (ready == 0) return Wait::Timeout;
    alignas(inotify_event) char buf[16384];
    bool any = false;
    Raw raw;
    for (;;) {
        const ssize_t n = retry_eintr([&] { return ::read(fd_.get(), buf, sizeof buf); });
        // The descriptor is non-blocking, so an empty queue ends the loop with EAGAIN instead of
        // hanging.
        if (n <= 0) break;
        for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event ev;
            std::memcpy(&ev, buf + pos, sizeof ev);
            const char* name = buf + pos + sizeof(inotify_event);
            pos += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            raw.wd = ev.wd;
            raw.mask = ev.mask;
            // ev.len counts the padding NULs too: a.txt arrives with len 16, so pos moves 16 + 16
            // = 32 bytes while strnlen keeps 5 characters.
            raw.name.assign(name, ev.len == 0 ? 0 : ::strnlen(name, ev.len));
            on(raw);
            any = true;
        }
    }
    return any ? Wait::Events : Wait::Timeout;
}

Inotify::Wait Inotify::wait(std::chrono::milliseconds limit, std::vector<FsEvent>& out, int wake_fd) {
    bool any = false;
    const Wait w = read_ready(limit, wake_fd, [&](const Raw& ev) {
        if (ev.name.empty()) return;
        std::string folder;
        // Watching a folder twice gives the same descriptor; the scan runs on, so the later entry
        // wins.
        for (const auto& [wd, path] : watches_)
            if (wd == ev.wd) folder = path;
        if (folder.empty()) return;
        FsEvent e;
        e.path = folder + "/" + ev.name;
        e.created = (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
        e.modified = (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0;
        out.push_back(std::move(e));
        any = true;
    });
    // When the callback dropped every event, the caller gets Timeout, possibly before the limit
    // has passed.
    return w == Wait::Events && !any ? Wait::Timeout : w;
}

Inotify::Wait Inotify::wait_raw(std::chrono::milliseconds limit, std::vector<Raw>& out, int wake_fd) {
    return read_ready(limit, wake_fd, [&](const Raw& ev) { out.push_back(ev); });
}

}  // namespace vantorel::sys
