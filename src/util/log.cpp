#include "util/log.hpp"

#include "util/io.hpp"

#include <atomic>
#include <cerrno>
#include <string>
#include <unistd.h>

namespace vantorel::util {
namespace {
std::atomic<LogSink> g_sink{nullptr};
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
    (void)write_all(STDERR_FILENO, buf);
}

}  // namespace vantorel::util
