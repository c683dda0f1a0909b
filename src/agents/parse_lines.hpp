#pragma once
// What every tool's line table is written with: look-ups of keys in a line's
// document, the event builders, and the lists of the keys a table reads.
#include "agents/parse.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vantorel::agents::spawn::lines {

// Sorted keys: compact texts of tool inputs come out in key order, and the
// first entry of an object is its smallest key.
using J = nlohmann::json;
using Path = std::initializer_list<std::string_view>;

// Of any document type: the transcript reader's lines keep their key order.
template <class Doc = J>
const Doc* at(const Doc& v, Path path) {
    const Doc* cur = &v;
    for (std::string_view key : path) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

template <class Doc = J>
const std::string* text_at(const Doc& v, Path path) {
    const Doc* found = at(v, path);
    return found && found->is_string() ? found->template get_ptr<const std::string*>() : nullptr;
}

inline const std::string* non_empty_at(const J& v, Path path) {
    const std::string* s = text_at(v, path);
    return s && !s->empty() ? s : nullptr;
}

// The first of the keys that holds a string, an empty one included.
inline const std::string* first_text(const J& v, std::initializer_list<Path> paths) {
    for (Path p : paths)
        if (const std::string* s = text_at(v, p)) return s;
    return nullptr;
}

template <class Doc = J>
bool text_is(const Doc& v, Path path, std::string_view want) {
    const std::string* s = text_at(v, path);
    return s && *s == want;
}

inline std::optional<double> number_at(const J& v, Path path) {
    const J* found = at(v, path);
    if (!found || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

// The line's document is parse_event_type's own, made for this one reading:
// a text that becomes an event's is moved out of it, not copied.
inline std::string take(const std::string* s) { return std::move(*const_cast<std::string*>(s)); }

inline ParsedEvent event(SessionEventType type, std::string content) {
    ParsedEvent e;
    e.eventType = type;
    e.content = std::move(content);
    return e;
}

inline ParsedEvent status(std::string content) { return event(SessionEventType::Status, std::move(content)); }

// Longer than `limit` bytes: the first limit-3 (at a character boundary) and "...".
inline std::string shorten(std::string_view s, std::size_t limit = 80) {
    if (s.size() <= limit) return std::string(s);
    std::string out(util::truncate_utf8(s, limit - 3));
    out += "...";
    return out;
}

inline std::string compact_object(const J* v) {
    return v && v->is_object() && !v->empty() ? v->dump() : std::string();
}

inline std::string block_tool_name(const J& block) {
    const std::string* name = text_at(block, {"name"});
    return name ? *name : "unknown";
}

// The diff's compact JSON text, "new" first, as dump() writes that object.
std::string diff_text(std::string_view new_s, std::string_view old_s);
// The first `count` lines of `content`, each without its line feed and a
// carriage return before it, joined with "\n".
std::string first_lines(std::string_view content, std::size_t count = 20);

// The diff of an Edit or Write call's input (old and new text, or a new
// file's content), as the live events and the transcripts both show it.
template <class Doc = J>
std::optional<std::string> edit_diff(const Doc& input) {
    const std::string* old_s = text_at(input, {"old_string"});
    const std::string* new_s = text_at(input, {"new_string"});
    if ((old_s && !old_s->empty()) || (new_s && !new_s->empty())) return diff_text(new_s ? *new_s : "", old_s ? *old_s : "");
    const std::string* content = text_at(input, {"content"});
    if (content && !content->empty()) return diff_text(first_lines(*content), "");
    return std::nullopt;
}

// `text` without terminal escape sequences (colours, cursor moves, titles)
// and other control characters but the tab: a tool's words as they read.
std::string strip_escapes(std::string_view text);

// An error in the tool's own words.
inline ParsedEvent error_event(std::string_view words) { return event(SessionEventType::Error, strip_escapes(words)); }

// What finishing a tracker opened on `name` with the input's compact text
// gives, read from the document itself instead of from that text again.
ParsedEvent classify_tool_block(const std::string& name, const J* input);

// What a tool's tables read of a line: a key not listed here is never
// looked at, so its value is checked by the parse but not kept. Most of a
// line (ids, indexes, tool results, usage counts) is passed over that way.
struct Keep;
struct Field {
    std::string_view key;
    const Keep* keep;
};
struct Keep {
    bool all = false;                  // the whole value, as it came
    std::span<const Field> fields{};   // an object's listed keys
    const Keep* any_key = nullptr;     // an object's every key, kept so
    const Keep* items = nullptr;       // an array's elements, kept so
    // Bit n set: a listed key is n bytes long (n < 64; longer ones always
    // set bit 0). Most keys of a line are not listed: their length alone
    // tells so, without a comparison.
    std::uint64_t lengths = ~std::uint64_t{0};

    constexpr bool may_list(std::size_t size) const { return size >= 64 ? (lengths & 1) : (lengths >> size & 1); }
};

// A Keep of an object's listed keys.
constexpr Keep listing(std::span<const Field> fields) {
    std::uint64_t lengths = 0;
    for (const Field& f : fields) lengths |= f.key.size() >= 64 ? 1 : std::uint64_t{1} << f.key.size();
    return Keep{.fields = fields, .lengths = lengths};
}

inline constexpr Keep kLeaf{};
inline constexpr Keep kAll{.all = true};

inline constexpr Field kPathFields[] = {{"path", &kLeaf}, {"file_path", &kLeaf}};
inline constexpr Keep kPaths = listing(kPathFields);

// One tool's table: the keys it reads of a line, and its reading of a line
// whose `type` is a string.
struct Table {
    const Keep& keep;
    std::optional<ParsedEvent> (*parse)(const std::string& type, const J& line, ToolCallTracker& tracker);
};

const Table& claude_table();
const Table& codex_table();
const Table& cursor_table();
const Table& opencode_table();

}  // namespace vantorel::agents::spawn::lines
