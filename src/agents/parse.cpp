/*
 * Turns the output lines of an agent tool into session events. parse_event_type reads a line as
 * JSON through SparseReader, which keeps only what the tool's table lists, then hands the document
 * and its "type" to that table's parse function. A line that is not JSON becomes an error event or
 * nothing, and for a tool without a table a JSON line is passed on as output. Tool input is sorted
 * by classify, whether it came whole (classify_tool_block) or in pieces gathered by
 * ToolCallTracker, whose calls must come as start, append, finish.
 */
#include "agents/parse.hpp"

#include "agents/messages.hpp"
#include "agents/parse_lines.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <utility>

namespace vantorel::agents::spawn {

namespace lines {

namespace {

// A null document that holds no keys, so missing and unreadable input share one path through
// classify and end in its fallbacks.
const J kNone;

// `in` is the call's input document; null when it had none or was not JSON.
ToolFinish classify(std::string tool, const J& in) {
    if (tool == "Edit" || tool == "Write" || tool == "NotebookEdit") {
        const std::string* path = first_text(in, {{"file_path"}, {"notebook_path"}});
        return FileChangeFinish{std::move(tool), path ? *path : "unknown", edit_diff(in)};
    }
    if (tool == "Read") {
        const std::string* path = text_at(in, {"file_path"});
        return DetailFinish{std::move(tool), path ? *path : "unknown"};
    }
    if (tool == "Glob") {
        const std::string* pattern = text_at(in, {"pattern"});
        return DetailFinish{std::move(tool), pattern ? *pattern : "*"};
    }
    if (tool == "Grep") {
        const std::string* pattern = text_at(in, {"pattern"});
        return DetailFinish{std::move(tool), pattern ? *pattern : ""};
    }
    if (tool == "Bash") {
        // A Bash call with a missing or empty command falls through and is reported by its name
        // alone.
        if (const std::string* command = non_empty_at(in, {"command"})) return DetailFinish{std::move(tool), shorten(*command)};
    }
    return NameOnlyFinish{std::move(tool)};
}


// Has to list each key that classify and edit_diff look up. One left out is skipped while reading,
// so in streamed input it would look absent and give a fallback such as "unknown".
constexpr Field kToolInputFields[] = {{"file_path", &kLeaf},  {"notebook_path", &kLeaf}, {"pattern", &kLeaf},
                                      {"command", &kLeaf},    {"old_string", &kLeaf},    {"new_string", &kLeaf},
                                      {"content", &kLeaf}};
constexpr Keep kToolInput = listing(kToolInputFields);

// Builds the document the library's own parser would, with the same lexer
// (so the same lines are JSON), but only what `keep` lists, and counts the
// nesting as it goes instead of scanning the line once more beforehand.
class SparseReader {
public:
    SparseReader(J& root, const Keep& keep) : root_(root), keep_(keep) {}

    bool too_deep() const { return too_deep_; }

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(J::number_integer_t v) { return put(v); }
    bool number_unsigned(J::number_unsigned_t v) { return put(v); }
    bool number_float(J::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(v); }
    bool binary(J::binary_t&) { return put(nullptr); }  // not in JSON text
    bool start_object(std::size_t) { return open(J::value_t::object); }
    bool start_array(std::size_t) { return open(J::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Sets where the next value goes. A listed field's own rule wins; otherwise the child inherits
    // a rule that keeps everything, or takes any_key. With none of these next_ stays null and the
    // value is passed over. may_list is asked first, by key length, to spare the comparisons.
    bool key(std::string& k) {
        Frame& top = stack_[depth_ - 1];
        next_ = nullptr;
        if (!top.value) return true;
        const Keep* keep = top.keep->all ? top.keep : top.keep->any_key;
        if (top.keep->may_list(k.size()))
            for (const Field& f : top.keep->fields)
                if (f.key == k) {
                    keep = f.keep;
                    break;
                }
        if (keep) {
            // A repeated key takes the later value, as the library's does.
            next_ = &(*top.value)[k];
            next_keep_ = keep;
        }
        return true;
    }
    // False stops the parse. too_deep_ stays unset, which lets the caller tell broken JSON from
    // the depth stop in open.
    template <class E>
    bool parse_error(std::size_t, const std::string&, const E&) {
        return false;
    }

private:
    struct Frame {
        J* value;  // null: passed over
        const Keep* keep;
    };

    // Where the value now starting goes, and what of it to keep.
    std::pair<J*, const Keep*> slot() {
        if (depth_ == 0) return {&root_, &keep_};
        Frame& top = stack_[depth_ - 1];
        if (!top.value) return {nullptr, nullptr};
        if (top.value->is_object()) return {next_, next_keep_};
        const Keep* items = top.keep->all ? top.keep : top.keep->items;
        if (!items) return {nullptr, nullptr};
        // Growing the array can move its elements, yet no pointer in use breaks: the previous
        // element's frame was closed before this one starts.
        top.value->emplace_back();
        return {&top.value->back(), items};
    }

    template <class V>
    bool put(V&& v) {
        if (J* to = slot().first) *to = J(std::forward<V>(v));
        return true;
    }

    bool open(J::value_t type) {
        // Checked before the push, so the highest frame index is kMaxDepth - 1 and stack_ cannot
        // overflow. Returning false ends the parse without a call to parse_error.
        if (depth_ == kMaxDepth) {
            too_deep_ = true;
            return false;
        }
        auto [to, keep] = slot();
        if (to) *to = J(type);
        // Passed-over containers get a frame as well, so the depth counts the real nesting and
        // each close matches an open.
        stack_[depth_++] = Frame{to, keep};
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    static constexpr std::size_t kMaxDepth = util::kMaxNesting;
    J& root_;
    const Keep& keep_;
    J* next_ = nullptr;
    // Has meaning only while next_ is set; for a key that is passed over it keeps an older value.
    const Keep* next_keep_ = nullptr;
    bool too_deep_ = false;
    std::size_t depth_ = 0;
    Frame stack_[kMaxDepth];
};

const Table* table_of(std::string_view tool) {
    if (tool == "claude") return &claude_table();
    if (tool == "codex") return &codex_table();
    if (tool == "cursor") return &cursor_table();
    if (tool == "opencode") return &opencode_table();
    return nullptr;  // the line itself is the event
}

// Only ASCII letters are lowered. "Error reading x" and "fatal ERROR: y" match, while "an error
// occurred" does not, since inside a line the colon is needed.
bool looks_like_error(std::string_view line) {
    std::string lower(line);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return lower.starts_with("error") || lower.find("error:") != std::string::npos;
}

bool starts_as_document(std::string_view line) {
    const auto first = line.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && (line[first] == '{' || line[first] == '[');
}

}  // namespace

// Returns up to count lines joined by line feeds, with a carriage return at a line's end removed:
// "a\r\nb\nc" with 2 gives "a\nb". A final line feed opens no further line, so "a\n" gives "a".
std::string first_lines(std::string_view content, std::size_t count) {
    std::string out;
    std::size_t pos = 0, taken = 0;
    while (pos < content.size() && taken < count) {
        auto nl = content.find('\n', pos);
        std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (taken++) out.push_back('\n');
        out.append(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

// The new text is the first argument, ahead of the old; swapping them would show the change in
// reverse.
std::string diff_text(std::string_view new_s, std::string_view old_s) {
    std::string out;
    out.reserve(16 + new_s.size() + old_s.size());
    out += "{\"new\":";
    util::append_json_string(out, new_s);
    out += ",\"old\":";
    util::append_json_string(out, old_s);
    out += '}';
    return out;
}

// Bytes from 0x80 up are kept, so UTF-8 text survives; control characters go, except the tab. For
// "\x1b[31merror:\x1b[0m bad" the result is "error: bad".
std::string strip_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i++]);
        if (c == 0x1b && i < text.size()) {
            const char kind = text[i++];
            if (kind == '[') {
                // Parameters and intermediates, then the final byte.
                while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
                if (i < text.size()) ++i;
            } else if (kind == ']') {
                // A title or link: up to the bell or the string terminator.
                while (i < text.size() && text[i] != '\a' && text[i] != 0x1b) ++i;
                // The bell is one byte, the terminator two (escape and backslash). Text that ends
                // in the escape leaves i one past the size, which the loop condition still stops
                // on.
                if (i < text.size()) i += text[i] == '\a' ? 1 : 2;
            }
            continue;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7f) continue;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

ParsedEvent classify_tool_block(const std::string& name, const J* input) {
    if (name == "AskUserQuestion") return tool_finish_to_event(DetailFinish{name, compact_object(input)});
    // Anything but an object with at least one key is treated as no input.
    const bool keys = input && input->is_object() && !input->empty();
    return tool_finish_to_event(classify(name, keys ? *input : kNone));
}

}  // namespace lines

using lines::J;

void ToolCallTracker::start_tool(std::string name) {
    current_ = std::move(name);
    input_.clear();
}

void ToolCallTracker::append_input(std::string_view text) { input_.append(text); }

ToolFinish ToolCallTracker::finish_block() {
    // Without an open tool the result is monostate, so a stray or second finish names no tool.
    // Text appended meanwhile is cleared by the next start_tool.
    if (!current_) return std::monostate{};
    std::string tool = std::move(*current_);
    // Moving the name out leaves the optional set, so it is reset by hand; otherwise the next
    // finish would still find a tool open.
    current_.reset();
    const std::string input = std::exchange(input_, {});
    if (tool == "AskUserQuestion") return DetailFinish{std::move(tool), input};
    // Input that is not JSON, or nests too deep, leaves every key absent.
    J in;
    lines::SparseReader reader(in, lines::kToolInput);
    const bool read = J::sax_parse(input, &reader);
    // A failed read may have filled part of the document, so kNone is used instead of a half-built
    // one.
    return lines::classify(std::move(tool), read ? in : lines::kNone);
}

ParsedEvent tool_finish_to_event(const ToolFinish& finish) {
    if (const auto* f = std::get_if<FileChangeFinish>(&finish)) {
        ParsedEvent e = lines::event(SessionEventType::FileChange, f->tool);
        e.filePath = f->file_path;
        e.diff = f->diff;
        return e;
    }
    // A monostate finish matches neither branch below and gives a tool call with empty content and
    // no name filled in.
    ParsedEvent e = lines::event(SessionEventType::ToolCall, "");
    if (const auto* d = std::get_if<DetailFinish>(&finish)) {
        e.content = d->detail;
        e.toolName = d->tool;
    } else if (const auto* n = std::get_if<NameOnlyFinish>(&finish)) {
        e.toolName = n->tool;
    }
    return e;
}

std::optional<ParsedEvent> parse_event_type(std::string_view line, std::string_view tool, ToolCallTracker& tracker) {
    const lines::Table* table = lines::table_of(tool);
    J v;
    lines::SparseReader reader(v, table ? table->keep : lines::kLeaf);
    if (!J::sax_parse(line, &reader)) {
        // The depth limit is the JSON document's: a line the parse read
        // past it is dropped, a plain line goes to the error rule whatever
        // brackets it holds, and a document that broke off is still told as
        // too deep when its depth lies past the point the parse gave up at.
        const auto dropped = [&] {
            util::log(msg::kLogLineTooDeep, tool, line.size(), util::kTooDeep);
            return std::nullopt;
        };
        if (reader.too_deep()) return dropped();
        // A tool's own error line is read without its colours: codex writes
        // "\x1b[1m\x1b[31merror:\x1b[0m unexpected argument …" to the terminal.
        if (std::string words = lines::strip_escapes(line); lines::looks_like_error(words))
            return lines::event(SessionEventType::Error, std::move(words));
        if (lines::starts_as_document(line) && !util::nesting_within(line)) return dropped();
        return std::nullopt;
    }
    if (!table) return lines::event(SessionEventType::Output, std::string(line));
    const std::string* type = lines::text_at(v, {"type"});
    // For a known tool, valid JSON without a text "type" gives no event.
    if (!type) return std::nullopt;
    return table->parse(*type, v, tracker);
}

std::optional<std::string> LineBuffer::take_rest() {
    // The fields are reset before the decision, so the buffer starts afresh even when the rest is
    // dropped.
    std::string rest = std::exchange(pending_, {});
    const bool dropped = std::exchange(discarding_, false);
    scanned_ = 0;
    if (dropped) return std::nullopt;
    std::string line = clean_line(rest);
    if (line.empty()) return std::nullopt;
    return line;
}

std::string LineBuffer::clean_line(std::string_view raw) {
    if (util::is_valid_utf8(raw)) return std::string(util::trim_unicode(raw));
    const std::string text = util::lossy_utf8(raw);
    return std::string(util::trim_unicode(text));
}

}  // namespace vantorel::agents::spawn
