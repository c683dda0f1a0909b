/*
 * Sorts dev-server output lines into errors and warnings and keeps the recent ones in a bounded
 * list. classify_severity gives the severity that push expects; push then shortens the line,
 * reduces it to a comparison form, and either folds it into the newest entry or appends it.
 * Entries and their comparison forms sit in two parallel deques that must grow and shrink
 * together. Queries and summaries scan the entries without changing them. The variants ending in
 * _at take the current time as an argument, and the plain ones pass the clock's.
 */
#include "processes/error_buffer.hpp"

#include "processes/messages.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <ctime>
#include <limits>
#include <memory>

namespace vantorel::processes::error_buffer {

namespace {

// Function-local statics: built once, race-free, by the first caller.
template <std::size_t N>
std::vector<std::unique_ptr<RE2>> compile(const char* const (&patterns)[N]) {
    // RE2 objects cannot be copied, so the vector holds pointers to them.
    std::vector<std::unique_ptr<RE2>> out;
    for (const char* p : patterns) out.push_back(std::make_unique<RE2>(p));
    return out;
}

// One pass per list: a set tells whether any of its patterns matches.
template <std::size_t N>
std::unique_ptr<RE2::Set> compile_set(const char* const (&patterns)[N]) {
    auto set = std::make_unique<RE2::Set>(RE2::Options(), RE2::UNANCHORED);
    for (const char* p : patterns) set->Add(p, nullptr);
    // A set must be compiled after the last Add and before the first Match.
    set->Compile();
    return set;
}

const RE2::Set& error_set() {
    static const auto set = compile_set(ERROR_PATTERNS);
    return *set;
}
const RE2::Set& warning_set() {
    static const auto set = compile_set(WARNING_PATTERNS);
    return *set;
}
const std::vector<std::unique_ptr<RE2>>& normalize_res() {
    static const auto res = compile(NORMALIZE_PATTERNS);
    return res;
}
const RE2& ansi_re() {
    static const RE2 re(ANSI_RE);
    return re;
}

// The null argument asks only whether something matches, not which patterns did.
bool any_match(const RE2::Set& set, std::string_view text) { return set.Match(text, nullptr); }

// Removes every match; the common case, no match, copies nothing twice.
void remove_all(std::string& text, const RE2& re) {
    // This shortcut is valid because every normalisation pattern needs a digit to match. A new
    // pattern that can match text with neither a digit nor an escape would be skipped here, so
    // extend the character list along with it.
    if (text.find_first_of("0123456789\x1b") == std::string::npos) return;
    RE2::GlobalReplace(&text, re, "");
}

}  // namespace

const char* severity_name(ErrorSeverity s) { return s == ErrorSeverity::Error ? "error" : "warning"; }

std::optional<ErrorSeverity> parse_severity(std::string_view text) {
    if (text == "error") return ErrorSeverity::Error;
    if (text == "warning") return ErrorSeverity::Warning;
    return std::nullopt;
}

std::string strip_ansi(std::string_view text) {
    std::string out(text);
    if (out.find('\x1b') != std::string::npos) RE2::GlobalReplace(&out, ansi_re(), "");
    return out;
}

std::optional<ErrorSeverity> classify_severity(std::string_view line) {
    // Most lines hold no colour: they are matched where they lie, uncopied.
    std::string stripped;
    if (line.find('\x1b') != std::string_view::npos) {
        // Colour codes can hide a word boundary: in "\x1b[31mfatal" the "m" touches the "f", so
        // \bfatal fails until the code is removed. The stripped string is declared outside this
        // block because line keeps pointing into it.
        stripped = strip_ansi(line);
        line = stripped;
    }
    // Errors are tested first, so "warning: fatal problem" counts as an error.
    if (any_match(error_set(), line)) return ErrorSeverity::Error;
    if (any_match(warning_set(), line)) return ErrorSeverity::Warning;
    return std::nullopt;
}

std::string normalize_for_dedup(std::string_view text) {
    std::string out = strip_ansi(text);
    // "10:00:01 failed at 0x1f" and "10:00:02 failed at 0x2a" both become " failed at ", which
    // lets push fold them. The result serves comparison only; the stored message keeps its times
    // and addresses.
    for (const auto& re : normalize_res()) remove_all(out, *re);
    return out;
}

std::string shorten_message(std::string_view line) {
    if (line.size() <= kMaxMessage) return std::string(line);
    // Three bytes are reserved for the dots, so the result stays within kMaxMessage: 250 ASCII
    // bytes become 197 plus the dots.
    return fmt::format("{}...", util::truncate_utf8(line, kMaxMessage - 3));
}

ErrorBuffer::ErrorBuffer(std::size_t max_entries) : max_entries_(max_entries) {}

void ErrorBuffer::push(ErrorSeverity severity, std::string_view line) { push_at(severity, line, Clock::now()); }

void ErrorBuffer::push_at(ErrorSeverity severity, std::string_view line, Clock::time_point now) {
    std::string message = shorten_message(line);
    // Computed from the shortened message, so two 300-byte lines that differ only after byte 197
    // count as repeats.
    std::string normalized = normalize_for_dedup(message);
    // Only the newest entry is compared, so A, B, A makes three entries while A, A, B makes two. A
    // fold keeps the first message and first_seen. The empty test must come first, since back() on
    // an empty deque is undefined.
    if (!entries_.empty() && entries_.back().severity == severity && normalized_.back() == normalized) {
        entries_.back().count += 1;
        entries_.back().last_seen = now;
        return;
    }
    // Room is made before appending, and both deques drop their front together so that indexes
    // keep matching. The empty test ends the loop for a capacity of 0, which therefore still holds
    // the newest entry.
    while (!entries_.empty() && entries_.size() >= max_entries_) {
        entries_.pop_front();
        normalized_.pop_front();
    }
    entries_.push_back(ErrorEntry{std::move(message), now, now, 1, severity});
    normalized_.push_back(std::move(normalized));
}

std::vector<const ErrorEntry*> ErrorBuffer::get_entries(std::optional<ErrorSeverity> severity,
                                                        std::optional<uint64_t> minutes) const {
    return get_entries_at(severity, minutes, Clock::now());
}

std::vector<const ErrorEntry*> ErrorBuffer::get_entries_at(std::optional<ErrorSeverity> severity,
                                                           std::optional<uint64_t> minutes,
                                                           Clock::time_point now) const {
    std::optional<Clock::time_point> cutoff;
    if (minutes) {
        // A span the clock cannot subtract means no cut-off at all.
        const auto ticks = [](Clock::time_point t) {
            return static_cast<long double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
        };
        // Minutes between the clock's earliest time and now, in floating point so that the
        // subtraction cannot overflow. For a nanosecond clock at the epoch this is about 153.7
        // million.
        const long double room_minutes = (ticks(now) - ticks(Clock::time_point::min())) / 60e9L;
        // Must be tested before converting to a duration, as a huge count would overflow there.
        // The spare minute absorbs rounding in the floating-point values.
        if (static_cast<long double>(*minutes) < room_minutes - 1)
            cutoff = now - std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(*minutes));
    }
    std::vector<const ErrorEntry*> out;
    for (const auto& e : entries_) {
        if (severity && e.severity != *severity) continue;
        // Uses last_seen, so an old entry that was repeated recently stays in. An entry exactly at
        // the cut-off is kept.
        if (cutoff && e.last_seen < *cutoff) continue;
        // The pointers lead into the buffer: they hold until the entry is evicted or the buffer is
        // destroyed, and a later fold can change what they show.
        out.push_back(&e);
    }
    return out;
}

std::string ErrorBuffer::summary(std::optional<uint64_t> minutes) const { return summary_at(minutes, Clock::now()); }

std::string ErrorBuffer::summary_at(std::optional<uint64_t> minutes, Clock::time_point now) const {
    const uint64_t w = minutes.value_or(kDefaultSummaryMinutes);
    std::size_t errors = 0, warnings = 0;
    for (const ErrorEntry* e : get_entries_at(std::nullopt, w, now))
        (e->severity == ErrorSeverity::Error ? errors : warnings) += 1;
    // Prints the window as requested, even when it was too long to give a cut-off and all entries
    // were counted.
    return fmt::format(msg::kSummary, errors, warnings, w);
}

std::string rfc3339(Clock::time_point t) {
    using namespace std::chrono;
    // floor rounds down even before 1970, so the fraction is never negative: -0.25 s becomes
    // second -1 plus 750000000 ns.
    const auto secs = floor<seconds>(t);
    const auto nanos = duration_cast<nanoseconds>(t - secs).count();
    const std::time_t tt = Clock::to_time_t(secs);
    // gmtime_r fills this local struct, whereas gmtime would share one static result between
    // threads.
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    std::string frac;
    // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 250000000 ns gives ".250",
    // 250000 ns gives ".000250" and 1500 ns gives ".000001500".
    if (nanos % 1000000 == 0) {
        if (nanos != 0) frac = fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
        frac = fmt::format(".{:06}", nanos / 1000);
    } else {
        frac = fmt::format(".{:09}", nanos);
    }
    // tm counts years from 1900 and months from 0, hence the two additions.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace vantorel::processes::error_buffer
