#include "agents/parse.hpp"

#include "agents/messages.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <clocale>
#include <cwctype>
#include <initializer_list>
#include <locale.h>
#include <span>
#include <utility>

namespace vantorel::agents::spawn {

namespace {

// Sorted keys: compact texts of tool inputs come out in key order, and the
// first entry of an object is its smallest key.
using J = nlohmann::json;
using Path = std::initializer_list<std::string_view>;

const J* at(const J& v, Path path) {
    const J* cur = &v;
    for (std::string_view key : path) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

const std::string* text_at(const J& v, Path path) {
    const J* found = at(v, path);
    return found && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

const std::string* non_empty_at(const J& v, Path path) {
    const std::string* s = text_at(v, path);
    return s && !s->empty() ? s : nullptr;
}

// The first of the keys that holds a string, an empty one included.
const std::string* first_text(const J& v, std::initializer_list<Path> paths) {
    for (Path p : paths)
        if (const std::string* s = text_at(v, p)) return s;
    return nullptr;
}

bool text_is(const J& v, Path path, std::string_view want) {
    const std::string* s = text_at(v, path);
    return s && *s == want;
}

std::optional<double> number_at(const J& v, Path path) {
    const J* found = at(v, path);
    if (!found || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

// The line's document is parse_event_type's own, made for this one reading:
// a text that becomes an event's is moved out of it, not copied.
std::string take(const std::string* s) { return std::move(*const_cast<std::string*>(s)); }

ParsedEvent event(SessionEventType type, std::string content) {
    ParsedEvent e;
    e.eventType = type;
    e.content = std::move(content);
    return e;
}

ParsedEvent status(std::string content) { return event(SessionEventType::Status, std::move(content)); }

// Longer than `limit` bytes: the first limit-3 (at a character boundary) and "...".
std::string shorten(std::string_view s, std::size_t limit = 80) {
    if (s.size() <= limit) return std::string(s);
    std::string out(util::truncate_utf8(s, limit - 3));
    out += "...";
    return out;
}

std::string compact_object(const J* v) {
    return v && v->is_object() && !v->empty() ? v->dump() : std::string();
}

// The first 20 lines of `content`, each without its line feed and a carriage
// return before it, joined with "\n".
std::string first_lines(std::string_view content, std::size_t count = 20) {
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

// The diff's compact JSON text, "new" first, as dump() writes that object.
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

std::optional<std::string> edit_diff(const J& input) {
    const std::string* old_s = text_at(input, {"old_string"});
    const std::string* new_s = text_at(input, {"new_string"});
    if ((old_s && !old_s->empty()) || (new_s && !new_s->empty())) return diff_text(new_s ? *new_s : "", old_s ? *old_s : "");
    if (const std::string* content = non_empty_at(input, {"content"})) return diff_text(first_lines(*content), "");
    return std::nullopt;
}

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
        if (const std::string* command = non_empty_at(in, {"command"})) return DetailFinish{std::move(tool), shorten(*command)};
    }
    return NameOnlyFinish{std::move(tool)};
}

// What finishing a tracker opened on `name` with the input's compact text
// gives, read from the document itself instead of from that text again.
ParsedEvent classify_tool_block(const std::string& name, const J* input) {
    if (name == "AskUserQuestion") return tool_finish_to_event(DetailFinish{name, compact_object(input)});
    const bool keys = input && input->is_object() && !input->empty();
    return tool_finish_to_event(classify(name, keys ? *input : kNone));
}

std::string block_tool_name(const J& block) {
    const std::string* name = text_at(block, {"name"});
    return name ? *name : "unknown";
}

std::optional<ParsedEvent> claude_assistant(const J& content) {
    for (const J& block : content) {
        const std::string* type = text_at(block, {"type"});
        if (!type) continue;
        if (*type == "text") {
            if (const std::string* t = non_empty_at(block, {"text"})) return event(SessionEventType::Output, take(t));
        } else if (*type == "thinking") {
            if (const std::string* t = non_empty_at(block, {"thinking"})) return event(SessionEventType::Thinking, take(t));
        } else if (*type == "tool_use") {
            return classify_tool_block(block_tool_name(block), at(block, {"input"}));
        }
    }
    return std::nullopt;
}

std::optional<ParsedEvent> parse_claude(const std::string& type, const J& v, ToolCallTracker& tracker) {
    if (type == "system") {
        if (text_is(v, {"subtype"}, "init")) return status(msg::kSessionInitialized);
    } else if (type == "result") {
        if (auto cost = number_at(v, {"cost_usd"})) return status(fmt::format(msg::kClaudeCost, *cost));
    } else if (type == "assistant") {
        const J* content = at(v, {"message", "content"});
        if (content && content->is_array()) return claude_assistant(*content);
    } else if (type == "content_block_start") {
        if (text_is(v, {"content_block", "type"}, "tool_use")) {
            const J& block = v["content_block"];
            tracker.start_tool(block_tool_name(block));
            const std::string input = compact_object(at(block, {"input"}));
            if (!input.empty()) tracker.append_input(input);
        }
    } else if (type == "content_block_delta") {
        const std::string* delta = text_at(v, {"delta", "type"});
        if (!delta) return std::nullopt;
        if (*delta == "text_delta") {
            if (const std::string* t = non_empty_at(v, {"delta", "text"})) return event(SessionEventType::Output, take(t));
        } else if (*delta == "thinking_delta") {
            if (const std::string* t = non_empty_at(v, {"delta", "thinking"}))
                return event(SessionEventType::Thinking, take(t));
        } else if (*delta == "input_json_delta") {
            const std::string* piece = text_at(v, {"delta", "partial_json"});
            tracker.append_input(piece ? *piece : std::string_view());
        }
    } else if (type == "content_block_stop") {
        ToolFinish finish = tracker.finish_block();
        if (!std::holds_alternative<std::monostate>(finish)) return tool_finish_to_event(finish);
    }
    return std::nullopt;
}

std::string codex_command(const J& item) {
    const std::string* raw = text_at(item, {"command"});
    std::string_view cmd = raw ? std::string_view(*raw) : std::string_view();
    // The shell wrapper codex puts around a command: bash -lc '<command>'.
    if (auto pos = cmd.find("-lc '"); pos != std::string_view::npos) {
        cmd.remove_prefix(pos + 5);
        if (!cmd.empty() && cmd.back() == '\'') cmd.remove_suffix(1);
    }
    return shorten(cmd);
}

std::optional<ParsedEvent> parse_codex(const std::string& type, const J& v) {
    if (type != "item.completed") return std::nullopt;
    const std::string* item_type = text_at(v, {"item", "type"});
    if (!item_type) return std::nullopt;
    const J& item = v["item"];
    if (*item_type == "message" || *item_type == "agent_message") {
        const std::string* t = first_text(item, {{"text"}, {"content"}});
        if (t && !t->empty()) return event(SessionEventType::Output, take(t));
    } else if (*item_type == "reasoning") {
        if (const std::string* t = non_empty_at(item, {"text"})) return event(SessionEventType::Thinking, take(t));
    } else if (*item_type == "command_execution") {
        ParsedEvent e = event(SessionEventType::ToolCall, codex_command(item));
        e.toolName = "Bash";
        return e;
    }
    return std::nullopt;
}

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
        if (b0 >= 'a' && b0 <= 'z') out[0] = static_cast<char>(b0 - 32);
        return out;
    }
    // One character: its UTF-8 length from the lead byte (the text is valid).
    const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    const std::string_view first = s.substr(0, len), rest = s.substr(len);
    if (first == "\xC3\x9F") return "SS" + std::string(rest);  // sharp s has no single upper case
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (!utf8) return std::string(s);
    char32_t c = b0 & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    std::string out;
    append_utf8(out, static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), utf8)));
    return out + std::string(rest);
}

std::optional<ParsedEvent> cursor_tool_call(const J& calls) {
    const auto first = calls.begin();  // the smallest key
    std::string_view key = first.key();
    if (key.ends_with("ToolCall")) key.remove_suffix(8);
    std::string name = capitalize(key);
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

std::optional<ParsedEvent> parse_cursor(const std::string& type, const J& v) {
    if (type == "system") {
        if (text_is(v, {"subtype"}, "init")) return status(msg::kSessionInitialized);
    } else if (type == "result") {
        const J* ms = at(v, {"duration_ms"});
        if (ms && (ms->is_number_unsigned() || (ms->is_number_integer() && ms->get<int64_t>() >= 0)))
            return status(fmt::format(msg::kCursorCompleted, static_cast<double>(ms->get<uint64_t>()) / 1000.0));
    } else if (type == "assistant") {
        const J* content = at(v, {"message", "content"});
        if (!content || !content->is_array()) return std::nullopt;
        for (const J& block : *content) {
            const std::string* bt = text_at(block, {"type"});
            if (!bt) continue;
            if (*bt == "tool_use") return classify_tool_block(block_tool_name(block), at(block, {"input"}));
            if (*bt == "text")
                if (const std::string* t = non_empty_at(block, {"text"})) return event(SessionEventType::Output, take(t));
        }
    } else if (type == "tool_call") {
        const J* calls = at(v, {"tool_call"});
        if (text_is(v, {"subtype"}, "completed") && calls && calls->is_object() && !calls->empty())
            return cursor_tool_call(*calls);
    }
    return std::nullopt;
}

std::optional<ParsedEvent> parse_opencode(const std::string& type, const J& v) {
    if (type == "text" || type == "reasoning") {
        const std::string* t = first_text(v, {{"part", "text"}, {"text"}, {"content"}});
        if (!t || t->empty()) return std::nullopt;
        return event(type == "text" ? SessionEventType::Output : SessionEventType::Thinking, take(t));
    }
    if (type == "tool_use") {
        const std::string* name = first_text(v, {{"part", "name"}, {"name"}});
        const std::string* path = first_text(v, {{"part", "input", "path"}, {"part", "input", "file_path"}});
        ParsedEvent e = event(SessionEventType::ToolCall, path ? *path : std::string());
        e.toolName = name ? *name : "unknown";
        if (path) e.filePath = *path;
        return e;
    }
    if (type == "error") {
        const std::string* m = first_text(v, {{"message"}, {"part", "message"}, {"error", "data", "message"},
                                              {"error", "message"}, {"error"}, {"content"}});
        return event(SessionEventType::Error, m ? take(m) : std::string(msg::kUnknownError));
    }
    if (type == "step_finish") {
        if (auto cost = number_at(v, {"part", "usage", "cost"})) return status(fmt::format(msg::kOpencodeStep, *cost));
    }
    return std::nullopt;
}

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
};

constexpr Keep kLeaf{};
constexpr Keep kAll{.all = true};

constexpr Field kClaudeBlock[] = {{"type", &kLeaf}, {"text", &kLeaf}, {"thinking", &kLeaf}, {"name", &kLeaf}, {"input", &kAll}};
constexpr Keep kClaudeBlockKeep{.fields = kClaudeBlock};
constexpr Field kCursorBlock[] = {{"type", &kLeaf}, {"name", &kLeaf}, {"input", &kAll}, {"text", &kLeaf}};
constexpr Keep kCursorBlockKeep{.fields = kCursorBlock};
constexpr Keep kClaudeContent{.items = &kClaudeBlockKeep};
constexpr Keep kCursorContent{.items = &kCursorBlockKeep};
constexpr Field kClaudeMessageFields[] = {{"content", &kClaudeContent}};
constexpr Field kCursorMessageFields[] = {{"content", &kCursorContent}};
constexpr Keep kClaudeMessageKeep{.fields = kClaudeMessageFields};
constexpr Keep kCursorMessageKeep{.fields = kCursorMessageFields};
constexpr Field kContentBlock[] = {{"type", &kLeaf}, {"name", &kLeaf}, {"input", &kAll}};
constexpr Keep kContentBlockKeep{.fields = kContentBlock};
constexpr Field kDelta[] = {{"type", &kLeaf}, {"text", &kLeaf}, {"thinking", &kLeaf}, {"partial_json", &kLeaf}};
constexpr Keep kDeltaKeep{.fields = kDelta};
constexpr Field kClaude[] = {{"type", &kLeaf},    {"subtype", &kLeaf},
                             {"cost_usd", &kLeaf}, {"message", &kClaudeMessageKeep},
                             {"content_block", &kContentBlockKeep}, {"delta", &kDeltaKeep}};

constexpr Field kCodexItem[] = {{"type", &kLeaf}, {"text", &kLeaf}, {"content", &kLeaf}, {"command", &kLeaf}};
constexpr Keep kCodexItemKeep{.fields = kCodexItem};
constexpr Field kCodex[] = {{"type", &kLeaf}, {"item", &kCodexItemKeep}};

constexpr Field kPathFields[] = {{"path", &kLeaf}, {"file_path", &kLeaf}};
constexpr Keep kPaths{.fields = kPathFields};
constexpr Field kCursorCallFields[] = {{"args", &kPaths}};
constexpr Keep kCursorCall{.fields = kCursorCallFields};
constexpr Keep kCursorCalls{.any_key = &kCursorCall};
constexpr Field kCursor[] = {{"type", &kLeaf},          {"subtype", &kLeaf},
                             {"duration_ms", &kLeaf},   {"message", &kCursorMessageKeep},
                             {"tool_call", &kCursorCalls}};

constexpr Field kUsageFields[] = {{"cost", &kLeaf}};
constexpr Keep kUsage{.fields = kUsageFields};
constexpr Field kPartFields[] = {{"text", &kLeaf},    {"name", &kLeaf},     {"input", &kPaths},
                                 {"message", &kLeaf}, {"usage", &kUsage}};
constexpr Keep kPart{.fields = kPartFields};
constexpr Field kDataFields[] = {{"message", &kLeaf}};
constexpr Keep kData{.fields = kDataFields};
constexpr Field kErrorFields[] = {{"data", &kData}, {"message", &kLeaf}};
constexpr Keep kError{.fields = kErrorFields};
constexpr Field kOpencode[] = {{"type", &kLeaf},    {"part", &kPart},       {"text", &kLeaf}, {"content", &kLeaf},
                               {"name", &kLeaf},    {"message", &kLeaf},    {"error", &kError}};

// The keys classify() reads of a tool call's input.
constexpr Field kToolInputFields[] = {{"file_path", &kLeaf},  {"notebook_path", &kLeaf}, {"pattern", &kLeaf},
                                      {"command", &kLeaf},    {"old_string", &kLeaf},    {"new_string", &kLeaf},
                                      {"content", &kLeaf}};
constexpr Keep kToolInput{.fields = kToolInputFields};

constexpr Keep kClaudeLine{.fields = kClaude};
constexpr Keep kCodexLine{.fields = kCodex};
constexpr Keep kCursorLine{.fields = kCursor};
constexpr Keep kOpencodeLine{.fields = kOpencode};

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
    bool key(std::string& k) {
        Frame& top = stack_[depth_ - 1];
        next_ = nullptr;
        if (!top.value) return true;
        const Keep* keep = top.keep->all ? top.keep : top.keep->any_key;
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
        top.value->emplace_back();
        return {&top.value->back(), items};
    }

    template <class V>
    bool put(V&& v) {
        if (J* to = slot().first) *to = J(std::forward<V>(v));
        return true;
    }

    bool open(J::value_t type) {
        if (depth_ == kMaxDepth) {
            too_deep_ = true;
            return false;
        }
        auto [to, keep] = slot();
        if (to) *to = J(type);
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
    const Keep* next_keep_ = nullptr;
    bool too_deep_ = false;
    std::size_t depth_ = 0;
    Frame stack_[kMaxDepth];
};

const Keep& keep_of(std::string_view tool) {
    if (tool == "claude") return kClaudeLine;
    if (tool == "codex") return kCodexLine;
    if (tool == "cursor") return kCursorLine;
    if (tool == "opencode") return kOpencodeLine;
    return kLeaf;  // the line itself is the event
}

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

void ToolCallTracker::start_tool(std::string name) {
    current_ = std::move(name);
    input_.clear();
}

void ToolCallTracker::append_input(std::string_view text) { input_.append(text); }

ToolFinish ToolCallTracker::finish_block() {
    if (!current_) return std::monostate{};
    std::string tool = std::move(*current_);
    current_.reset();
    const std::string input = std::exchange(input_, {});
    if (tool == "AskUserQuestion") return DetailFinish{std::move(tool), input};
    // Input that is not JSON, or nests too deep, leaves every key absent.
    J in;
    SparseReader reader(in, kToolInput);
    const bool read = J::sax_parse(input, &reader);
    return classify(std::move(tool), read ? in : kNone);
}

ParsedEvent tool_finish_to_event(const ToolFinish& finish) {
    if (const auto* f = std::get_if<FileChangeFinish>(&finish)) {
        ParsedEvent e = event(SessionEventType::FileChange, f->tool);
        e.filePath = f->file_path;
        e.diff = f->diff;
        return e;
    }
    ParsedEvent e = event(SessionEventType::ToolCall, "");
    if (const auto* d = std::get_if<DetailFinish>(&finish)) {
        e.content = d->detail;
        e.toolName = d->tool;
    } else if (const auto* n = std::get_if<NameOnlyFinish>(&finish)) {
        e.toolName = n->tool;
    }
    return e;
}

std::optional<ParsedEvent> parse_event_type(std::string_view line, std::string_view tool, ToolCallTracker& tracker) {
    J v;
    SparseReader reader(v, keep_of(tool));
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
        if (looks_like_error(line)) return event(SessionEventType::Error, std::string(line));
        if (starts_as_document(line) && !util::nesting_within(line)) return dropped();
        return std::nullopt;
    }
    const bool known = tool == "claude" || tool == "codex" || tool == "cursor" || tool == "opencode";
    if (!known) return event(SessionEventType::Output, std::string(line));
    const std::string* type = text_at(v, {"type"});
    if (!type) return std::nullopt;
    if (tool == "claude") return parse_claude(*type, v, tracker);
    if (tool == "codex") return parse_codex(*type, v);
    if (tool == "cursor") return parse_cursor(*type, v);
    return parse_opencode(*type, v);
}

std::optional<std::string> LineBuffer::take_rest() {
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
