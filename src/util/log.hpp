#pragma once
// Diagnostics: one line on standard error per call, written with a single
// write so lines from different threads never interleave. Callers pass the
// bracketed prefix ("[vantorel] ", "[hooks] ", ...) as part of the text and
// never log IPC payloads, environment maps, keys or tokens.
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vantorel::util {

void log_line(std::string_view line);

// `text` with its control characters (C0, DEL and C1) written as escapes
// ("\n", "\r", "\t", "\x1b", "\u0085"), so a logged value cannot start a line
// of its own or steer a terminal.
std::string escape_controls(std::string_view text);

namespace detail {

template <class T>
decltype(auto) loggable(T&& value) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_convertible_v<const D&, std::string_view>) {
        return escape_controls(std::string_view(value));
    } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
        return escape_controls(value.native());
    } else {
        return std::forward<T>(value);
    }
}

template <class... T>
std::string format_logged(fmt::string_view f, T&&... values) {
    return fmt::vformat(f, fmt::make_format_args(values...));
}

}  // namespace detail

// Every value is escaped before it is put into the line; the template's own
// text is ours and left as it is.
template <class... Args>
void log(fmt::format_string<Args...> f, Args&&... args) {
    log_line(detail::format_logged(fmt::string_view(f), detail::loggable(std::forward<Args>(args))...));
}

// Tests capture what would have gone to standard error.
using LogSink = void (*)(std::string_view line);
void set_log_sink(LogSink sink);

}  // namespace vantorel::util
