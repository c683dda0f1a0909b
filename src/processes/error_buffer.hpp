#pragma once
// A project's bounded, de-duplicating buffer of dev-server error and warning
// lines, the line classification and the text normalisation it folds by.
// The buffer takes no lock: its owner (the dev-server table) guards it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::processes::error_buffer {

enum class ErrorSeverity { Error, Warning };

// "error" / "warning".
const char* severity_name(ErrorSeverity s);
// The exact lower-case names; anything else is none.
std::optional<ErrorSeverity> parse_severity(std::string_view text);

using Clock = std::chrono::system_clock;

struct ErrorEntry {
    std::string message;  // at most kMaxMessage bytes, colour sequences kept
    Clock::time_point first_seen;
    Clock::time_point last_seen;
    uint32_t count = 1;
    ErrorSeverity severity = ErrorSeverity::Error;
};

inline constexpr std::size_t kMaxMessage = 200;
inline constexpr std::size_t kDefaultEntries = 50;
inline constexpr uint64_t kDefaultSummaryMinutes = 5;

// The pattern lists, exactly; compiled once on first use.
inline constexpr const char* ERROR_PATTERNS[] = {
    R"((?i)error\b)", R"((?i)\bpanic(ked)?\b)", R"((?i)\bfatal\b)", R"((?i)\bunhandled\b)",
    R"(at .+:\d+:\d+)", R"(^\s+at\s+)",
};
inline constexpr const char* WARNING_PATTERNS[] = {R"((?i)\bwarn(ing)?\b)", R"((?i)\bdeprecated\b)"};
inline constexpr const char* NORMALIZE_PATTERNS[] = {R"(\d{2}:\d{2}:\d{2}(\.\d+)?)", R"(0x[0-9a-fA-F]+)"};
inline constexpr const char* ANSI_RE = R"(\x1b\[[0-9;]*m)";

// The text without its colour and style sequences (other escapes stay).
std::string strip_ansi(std::string_view text);
// Error patterns first, then warning patterns; none when neither matches.
std::optional<ErrorSeverity> classify_severity(std::string_view line);
// Colour sequences, clock times and 0x numbers removed; nothing else changes.
std::string normalize_for_dedup(std::string_view text);
// A line cut to kMaxMessage bytes: 197 and "..." when longer, never
// splitting a character.
std::string shorten_message(std::string_view line);

class ErrorBuffer {
public:
    explicit ErrorBuffer(std::size_t max_entries = kDefaultEntries);

    // Folds a repeat of the newest entry into it, else appends (evicting the
    // oldest when full).
    void push(ErrorSeverity severity, std::string_view line);
    void push_at(ErrorSeverity severity, std::string_view line, Clock::time_point now);

    // Oldest first; `minutes` keeps the entries last seen that recently.
    std::vector<const ErrorEntry*> get_entries(std::optional<ErrorSeverity> severity,
                                               std::optional<uint64_t> minutes) const;
    std::vector<const ErrorEntry*> get_entries_at(std::optional<ErrorSeverity> severity,
                                                  std::optional<uint64_t> minutes, Clock::time_point now) const;
    // "{} errors, {} warnings in last {} min" over the entries of the last
    // `minutes` (5 when not given); entries are counted, not repeats.
    std::string summary(std::optional<uint64_t> minutes) const;
    std::string summary_at(std::optional<uint64_t> minutes, Clock::time_point now) const;

    // The newest entry's repeat count, 1 when empty.
    uint32_t newest_count() const { return entries_.empty() ? 1 : entries_.back().count; }
    const std::deque<ErrorEntry>& entries() const { return entries_; }
    std::size_t max_entries() const { return max_entries_; }

private:
    std::deque<ErrorEntry> entries_;
    // Kept beside each entry so a push normalises only the new line.
    std::deque<std::string> normalized_;
    std::size_t max_entries_;
};

// RFC 3339 in UTC with the offset written +00:00.
std::string rfc3339(Clock::time_point t);

}  // namespace vantorel::processes::error_buffer
