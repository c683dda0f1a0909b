#include "util/log.hpp"

#include <atomic>
#include <cerrno>
#include <string>
#include <unistd.h>

namespace vantorel::util {
namespace {
std::atomic<LogSink> g_sink{nullptr};

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}
}  // namespace

void set_log_sink(LogSink sink) { g_sink.store(sink); }

void log_line(std::string_view line) {
    if (auto sink = g_sink.load()) {
        sink(line);
        return;
    }
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    write_all(STDERR_FILENO, buf.data(), buf.size());
}

}  // namespace vantorel::util
