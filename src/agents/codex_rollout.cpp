/*
 * Finds codex's session file for a thread and turns the file changes recorded in it into per-file
 * diffs that can be claimed by path. `find_rollout` locates the file; a `RolloutReader` then
 * continues from its offset on each `read_more`, splits the bytes into lines and queues what
 * `recorded_change` makes of them. `take` hands out each queued change once, oldest match first.
 * The offset, the unfinished line and the queue persist between calls, so no byte is read twice
 * after a successful read. Lines that are malformed or of no interest are skipped without an
 * error.
 */
#include "agents/codex_rollout.hpp"

#include "agents/parse_lines.hpp"
#include "util/io.hpp"
#include "util/json.hpp"
#include "util/outside_file.hpp"
#include "util/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace vantorel::agents::spawn {

namespace {

using lines::J;
using lines::text_at;

// The head of a recorded text, cut at a character boundary.
std::string_view head(std::string_view text) {
    return text.size() <= kRecordedHead ? text : util::truncate_utf8(text, kRecordedHead);
}

// An update's hunks as the lines they remove and add, at most `count` of
// each; nothing when the text holds no hunk.
std::optional<std::string> unified_diff(std::string_view text, std::size_t count = 20) {
    std::string removed, added;
    std::size_t n_removed = 0, n_added = 0;
    bool in_hunk = false, changed = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("@@")) {
            in_hunk = true;
            continue;
        }
        // File headers come before the first hunk; inside one, "---" is a removed line.
        if (!in_hunk || line.empty()) continue;
        // `changed` is set before the limit is tested and does not depend on the text, so removing
        // one blank line still counts as a change. The old value of `n` decides the separator:
        // "-a", "-b", "+c" give removed "a\nb" and added "c".
        const auto put = [&](std::string& side, std::size_t& n) {
            changed = true;
            if (n == count) return;
            if (n++) side += '\n';
            side += line.substr(1);
        };
        if (line.front() == '-') put(removed, n_removed);
        else if (line.front() == '+') put(added, n_added);
    }
    // Context lines alone leave this false, so a hunk without a removed or added line gives no
    // diff.
    if (!changed) return std::nullopt;
    return lines::diff_text(added, removed);
}

// The id becomes part of a file name to match, so only 1 to 64 lowercase hex digits and dashes
// pass; an uppercase id finds nothing.
bool is_thread_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

// The entries of `dir` whose names are all digits, newest (largest) first.
std::vector<fs::path> numbered(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that is missing or cannot be opened counts as empty, which lets the search go on
    // elsewhere.
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            out.push_back(it->path());
    }
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
        const std::string x = a.filename().string(), y = b.filename().string();
        // The longer name wins before the text is compared, so "10" sorts ahead of "9", as numbers
        // would.
        return x.size() != y.size() ? x.size() > y.size() : x > y;
    });
    return out;
}

}  // namespace

std::optional<std::string> recorded_diff(const J& entry) {
    const std::string* kind = text_at(entry, {"type"});
    if (!kind) return std::nullopt;
    // An update carries its own diff text, while an add or delete carries the whole content, which
    // goes on the new or the old side.
    if (*kind == "update") {
        const std::string* diff = text_at(entry, {"unified_diff"});
        return diff ? unified_diff(head(*diff)) : std::nullopt;
    }
    const std::string* content = text_at(entry, {"content"});
    if (!content) return std::nullopt;
    if (*kind == "add") return lines::diff_text(lines::first_lines(head(*content)), "");
    if (*kind == "delete") return lines::diff_text("", lines::first_lines(head(*content)));
    return std::nullopt;
}

std::optional<RecordedChange> recorded_change(const J& line) {
    if (!lines::text_is(line, {"type"}, "event_msg") || !lines::text_is(line, {"payload", "type"}, "item_completed") ||
        !lines::text_is(line, {"payload", "item", "type"}, "FileChange"))
        return std::nullopt;
    const J* changes = lines::at(line, {"payload", "item", "changes"});
    if (!changes || !changes->is_object()) return std::nullopt;
    RecordedChange out;
    for (auto it = changes->begin(); it != changes->end(); ++it) {
        const std::string* moved = lines::non_empty_at(it.value(), {"move_path"});
        // The object's key is the path. An entry without a readable diff is kept all the same,
        // because `take` matches on paths and would otherwise miss the whole change.
        out.push_back({it.key(), recorded_diff(it.value()), moved ? std::optional<std::string>(*moved) : std::nullopt});
    }
    return out;
}

std::optional<fs::path> find_rollout(const fs::path& codex_home, std::string_view thread_id) {
    if (!is_thread_id(thread_id)) return std::nullopt;
    const std::string suffix = "-" + std::string(thread_id) + ".jsonl";
    std::size_t looked = 0;
    for (const auto& year : numbered(codex_home / "sessions"))
        for (const auto& month : numbered(year))
            for (const auto& day : numbered(month)) {
                // The count runs across months and years and includes folders that cannot be
                // opened: 62 are looked at, and reaching the 63rd ends the search.
                if (looked++ == kDayFolders) return std::nullopt;
                std::error_code ec;
                fs::directory_iterator it(day, ec);
                if (ec) continue;
                for (; it != fs::directory_iterator(); it.increment(ec)) {
                    if (ec) break;
                    const std::string name = it->path().filename().string();
                    if (name.starts_with("rollout-") && name.ends_with(suffix)) return it->path();
                }
            }
    return std::nullopt;
}

std::optional<std::size_t> RolloutReader::read_more() {
    auto file = util::OutsideFile::open(file_);
    if (!file) return std::nullopt;
    // A file now shorter than the offset gives an empty piece and a result of 0, where a plain
    // subtraction would wrap around.
    std::string piece(std::min<uint64_t>(kReadCap, file->size() > offset_ ? file->size() - offset_ : 0), '\0');
    std::size_t got = 0;
    while (got < piece.size()) {
        const ssize_t n = util::retry_eintr(
            [&] { return ::pread(file->fd(), piece.data() + got, piece.size() - got, static_cast<off_t>(offset_ + got)); });
        // Neither the offset nor the pending text has changed yet, so the next call reads the same
        // bytes again.
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    piece.resize(got);
    // Moves past the unfinished last line too; its bytes live on in `pending_` and are not read
    // again.
    offset_ += got;
    std::size_t start = 0;
    for (auto nl = piece.find('\n'); nl != std::string::npos; nl = piece.find('\n', start)) {
        // This newline ends an overlong line whose start was already dropped, so its remainder is
        // skipped and normal reading resumes after it.
        if (discarding_) discarding_ = false;
        else if (pending_.empty()) line(std::string_view(piece).substr(start, nl - start));
        else {
            // The line began in an earlier piece: its end is joined to the kept start before it is
            // parsed.
            pending_.append(piece, start, nl - start);
            if (pending_.size() <= kMaxLine) line(pending_);
            pending_.clear();
        }
        start = nl + 1;
    }
    if (!discarding_) pending_.append(piece, start, std::string::npos);
    // Bounds the memory an unfinished line can hold. With 5 MiB pending and no newline yet, the
    // text is dropped and the rest of that line is skipped as it arrives.
    if (pending_.size() > kMaxLine) {
        pending_.clear();
        discarding_ = true;
    }
    return got;
}

void RolloutReader::line(std::string_view text) {
    // Most of a session file is the conversation: only the items that
    // record a change, and the starts of turns, are parsed.
    const bool change_line = text.find("\"FileChange\"") != std::string_view::npos;
    // The size is tested here as well, because a line lying whole within one piece skips the
    // pending check and can approach 8 MiB. The text searches are only a cheap filter; the parsed
    // fields decide below.
    if (text.size() > kMaxLine || (!change_line && text.find("\"task_started\"") == std::string_view::npos) ||
        !util::is_valid_utf8(text))
        return;
    const J j = util::parse_outside<J>(text);
    if (j.is_discarded()) return;
    // A run is one turn: what earlier turns recorded is not its own.
    if (lines::text_is(j, {"type"}, "event_msg") && lines::text_is(j, {"payload", "type"}, "task_started")) {
        queued_.clear();
        return;
    }
    if (auto change = recorded_change(j)) {
        // When 256 changes are waiting, the oldest gives way to the new one.
        if (queued_.size() == kMaxQueued) queued_.erase(queued_.begin());
        queued_.push_back(std::move(*change));
    }
}

// The record may name more files than were asked for: with {a, b} queued before {a}, asking for a
// takes the first.
std::optional<RecordedChange> RolloutReader::take(const std::vector<std::string>& paths) {
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
        const bool all = std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
            return std::any_of(it->begin(), it->end(), [&](const RecordedFile& f) { return f.path == p; });
        });
        // `all_of` is true for an empty list, so without the second test a request naming no files
        // would take the oldest record.
        if (!all || paths.empty()) continue;
        // Moved out before the erase, which destroys the element and invalidates the iterator.
        RecordedChange found = std::move(*it);
        queued_.erase(it);
        return found;
    }
    return std::nullopt;
}

}  // namespace vantorel::agents::spawn
