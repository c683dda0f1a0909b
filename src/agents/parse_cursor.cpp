// The Cursor agent's "stream-json" output: its messages and its finished
// tool calls, named by their key.
#include "agents/parse_lines.hpp"

#include "agents/messages.hpp"

#include <fmt/format.h>

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>

namespace vantorel::agents::spawn::lines {

namespace {

// Writes one code point as one to four bytes. For 0xE9 the lead byte is 0xC0 | 3 = 0xC3 and the
// next one 0x80 | 0x29 = 0xA9. The value is not checked, so the caller must pass a valid code
// point.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Unicode upper case of the first character; the rest unchanged.
std::string capitalize(std::string_view s) {
    if (s.empty()) return {};
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        std::string out(s);
        // ASCII needs no locale: lower case letters lie 32 above their upper case, so 'e' (101)
        // becomes 'E' (69).
        if (b0 >= 'a' && b0 <= 'z') out[0] = static_cast<char>(b0 - 32);
        return out;
    }
    // One character: its UTF-8 length from the lead byte (the text is valid).
    const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    // This relies on the first character being complete, since substr(len) throws when len is past
    // the end.
    const std::string_view first = s.substr(0, len), rest = s.substr(len);
    if (first == "\xC3\x9F") return "SS" + std::string(rest);  // sharp s has no single upper case
    // Created once and kept for the life of the process. Passing it explicitly makes the result
    // independent of the locale the program has set.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    // Without this locale a name starting with a non-ASCII character is returned unchanged.
    if (!utf8) return std::string(s);
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // For C3 A9 that gives 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
    char32_t c = b0 & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    std::string out;
    // The upper case may take a different number of bytes, so the character is encoded anew
    // instead of being overwritten in place.
    append_utf8(out, static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), utf8)));
    return out + std::string(rest);
}

// Needs a non-empty object, because the first entry is read without a test. The key names the
// tool: "editToolCall" becomes "Edit" and gives a file change, "readToolCall" becomes "Read" and
// gives a tool call with the path as its content.
std::optional<ParsedEvent> cursor_tool_call(const J& calls) {
    const auto first = calls.begin();  // the smallest key
    std::string_view key = first.key();
    if (key.ends_with("ToolCall")) key.remove_suffix(8);
    std::string name = capitalize(key);
    // "path" is tried before "file_path". With neither, a file change has no filePath and a tool
    // call has empty content.
    const std::string* path = first_text(first.value(), {{"args", "path"}, {"args", "file_path"}});
    if (name == "Edit" || name == "Write" || name == "Create" || name == "Overwrite") {
        ParsedEvent e = event(SessionEventType::FileChange, name);
        if (path) e.filePath = *path;
        return e;
    }
    ParsedEvent e = event(SessionEventType::ToolCall, path ? *path : std::string());
    e.toolName = std::move(name);
    return e;
}

std::optional<ParsedEvent> parse_cursor(const std::string& type, const J& v, ToolCallTracker&) {
    if (type == "system") {
        if (text_is(v, {"subtype"}, "init")) return status(msg::kSessionInitialized);
    } else if (type == "result") {
        const J* ms = at(v, {"duration_ms"});
        // Negative and fractional durations give no event. The sign is tested before the unsigned
        // read, which would turn a negative number into a huge one. 1500 ms is passed on as 1.5.
        if (ms && (ms->is_number_unsigned() || (ms->is_number_integer() && ms->get<int64_t>() >= 0)))
            return status(fmt::format(msg::kCursorCompleted, static_cast<double>(ms->get<uint64_t>()) / 1000.0));
    } else if (type == "assistant") {
        const J* content = at(v, {"message", "content"});
        if (!content || !content->is_array()) return std::nullopt;
        // The first tool call or non-empty text ends the scan, so later blocks of the message give
        // no event.
        for (const J& block : *content) {
            const std::string* bt = text_at(block, {"type"});
            if (!bt) continue;
            if (*bt == "tool_use") return classify_tool_block(block_tool_name(block), at(block, {"input"}));
            if (*bt == "text")
                if (const std::string* t = non_empty_at(block, {"text"})) return event(SessionEventType::Output, take(t));
        }
    } else if (type == "tool_call") {
        const J* calls = at(v, {"tool_call"});
        // Only the completed line of a call gives an event, other subtypes give none. The
        // emptiness test is what cursor_tool_call() depends on.
        if (text_is(v, {"subtype"}, "completed") && calls && calls->is_object() && !calls->empty())
            return cursor_tool_call(*calls);
    }
    return std::nullopt;
}

constexpr Field kCursorBlock[] = {{"type", &kLeaf}, {"name", &kLeaf}, {"input", &kAll}, {"text", &kLeaf}};
constexpr Keep kCursorBlockKeep = listing(kCursorBlock);
constexpr Keep kCursorContent{.items = &kCursorBlockKeep};
constexpr Field kCursorMessageFields[] = {{"content", &kCursorContent}};
constexpr Keep kCursorMessageKeep = listing(kCursorMessageFields);
// Of a call's arguments just the two path keys are kept, so cursor_tool_call() cannot read others
// unless they are listed.
constexpr Field kCursorCallFields[] = {{"args", &kPaths}};
constexpr Keep kCursorCall = listing(kCursorCallFields);
// The key is the tool's name and not known beforehand, so every key is kept, each value cut down
// to its paths.
constexpr Keep kCursorCalls{.any_key = &kCursorCall};
constexpr Field kCursor[] = {{"type", &kLeaf},          {"subtype", &kLeaf},
                             {"duration_ms", &kLeaf},   {"message", &kCursorMessageKeep},
                             {"tool_call", &kCursorCalls}};

// The inner lists are defined before the outer ones because each level points at the one below it.
constexpr Keep kCursorLine = listing(kCursor);

}  // namespace

const Table& cursor_table() {
    static const Table table{kCursorLine, &parse_cursor};
    return table;
}

}  // namespace vantorel::agents::spawn::lines
