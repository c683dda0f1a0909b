#pragma once
// Diagnostics: one line on standard error per call, written with a single
// write so lines from different threads never interleave. Callers pass the
// bracketed prefix ("[vantorel] ", "[hooks] ", ...) as part of the text and
// never log IPC payloads, environment maps, keys or tokens.
#include <fmt/format.h>

#include <string_view>

namespace vantorel::util {

void log_line(std::string_view line);

template <class... Args>
void log(fmt::format_string<Args...> f, Args&&... args) {
    log_line(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture what would have gone to standard error.
using LogSink = void (*)(std::string_view line);
void set_log_sink(LogSink sink);

}  // namespace vantorel::util
