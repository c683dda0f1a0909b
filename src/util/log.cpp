/*
 * Sends diagnostic lines to standard error or to an installed sink, and turns control characters
 * into visible escapes. The sink pointer is atomic and is loaded once per line, so a swap from
 * another thread cannot change it between the test and the call.
 */
#include "util/log.hpp"

#include "util/io.hpp"

#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <string>
#include <unistd.h>

namespace vantorel::util {
namespace {
std::atomic<LogSink> g_sink{nullptr};
}  // namespace

void set_log_sink(LogSink sink) { g_sink.store(sink); }

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C1 controls arrive as U+0080..U+009F, two bytes in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{:04x}", next);
                ++i;
                continue;
            }
        }
        if (c >= 0x20 && c != 0x7F) {
            // Other bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 characters
            // whole.
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += fmt::format("\\x{:02x}", c); break;
        }
    }
    return out;
}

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
