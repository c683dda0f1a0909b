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

Inotify::Wait Inotify::wait(std::chrono::milliseconds limit, std::vector<FsEvent>& out, int wake_fd) {
    std::array<pollfd, 2> fds{{{fd_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}}};
    const int ready = poll_until(fds.data(), wake_fd >= 0 ? 2 : 1, deadline_after(limit));
    if (ready < 0) return Wait::Failed;
    if (wake_fd >= 0 && fds[1].revents != 0) return Wait::Woken;
    if (ready == 0) return Wait::Timeout;
    alignas(inotify_event) char buf[16384];
    bool any = false;
    for (;;) {
        const ssize_t n = retry_eintr([&] { return ::read(fd_.get(), buf, sizeof buf); });
        if (n <= 0) break;
        for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event ev;
            std::memcpy(&ev, buf + pos, sizeof ev);
            const char* name = buf + pos + sizeof(inotify_event);
            pos += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            if (ev.len == 0) continue;
            std::string folder;
            for (const auto& [wd, path] : watches_)
                if (wd == ev.wd) folder = path;
            if (folder.empty()) continue;
            FsEvent e;
            e.path = folder + "/" + std::string(name, ::strnlen(name, ev.len));
            e.created = (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
            e.modified = (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0;
            out.push_back(std::move(e));
            any = true;
        }
    }
    return any ? Wait::Events : Wait::Timeout;
}

}  // namespace vantorel::sys
