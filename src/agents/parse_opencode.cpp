// opencode's JSON event output: text, reasoning, tool uses, errors and
// the cost of each step.
#include "agents/parse_lines.hpp"

#include "agents/messages.hpp"

#include <fmt/format.h>

namespace vantorel::agents::spawn::lines {

namespace {

// A tool use as opencode writes it today: the tool at `part`.`tool`, its
// input at `part`.`state`.`input`; a write or an edit is a file change.
ParsedEvent opencode_tool(const std::string& name, const J& input) {
    // Takes the path from the first of these keys that holds a text.
    const std::string* path = first_text(input, {{"filePath"}, {"path"}, {"file_path"}});
    // A write or an edit without a path is no file change: it falls through and is reported as a
    // plain tool call.
    if (path && (name == "write" || name == "edit")) {
        ParsedEvent e = event(SessionEventType::FileChange, name);
        e.filePath = *path;
        const std::string* old_s = text_at(input, {"oldString"});
        const std::string* new_s = text_at(input, {"newString"});
        // One non-empty side is enough, so a pure insertion or a pure deletion still gets a diff.
        // An old text "a" with no new one gives diff_text("", "a"): the new text goes first. With
        // both sides empty, a write's `content` is set against nothing.
        if ((old_s && !old_s->empty()) || (new_s && !new_s->empty()))
            e.diff = diff_text(new_s ? *new_s : "", old_s ? *old_s : "");
        else if (const std::string* content = non_empty_at(input, {"content"}))
            e.diff = diff_text(first_lines(*content), "");
        return e;
    }
    std::string content;
    // A path goes in whole, a command shortened, a pattern whole. With none of them the content
    // stays empty and only toolName tells the uses apart.
    if (path) content = *path;
    else if (const std::string* command = non_empty_at(input, {"command"})) content = shorten(*command);
    else if (const std::string* pattern = text_at(input, {"pattern"})) content = *pattern;
    ParsedEvent e = event(SessionEventType::ToolCall, std::move(content));
    e.toolName = name;
    if (path) e.filePath = *path;
    return e;
}

// Each path looked up here or in opencode_tool is also listed in the Keep tables below, so a new
// one belongs in both places.
std::optional<ParsedEvent> parse_opencode(const std::string& type, const J& v, ToolCallTracker& tracker) {
    if (type == "text" || type == "reasoning") {
        const std::string* t = first_text(v, {{"part", "text"}, {"text"}, {"content"}});
        if (!t || t->empty()) return std::nullopt;
        return event(type == "text" ? SessionEventType::Output : SessionEventType::Thinking, take(t));
    }
    if (type == "tool_use") {
        const std::string* name = first_text(v, {{"part", "tool"}, {"part", "name"}, {"name"}});
        if (const J* input = at(v, {"part", "state", "input"}); input && input->is_object())
            return opencode_tool(name ? *name : "unknown", *input);
        // Without an input object under `state`, the path is sought in `part`.`input`. This shape
        // gives a tool call even for a write, as only its path is read.
        const std::string* path = first_text(v, {{"part", "input", "path"}, {"part", "input", "file_path"}});
        ParsedEvent e = event(SessionEventType::ToolCall, path ? *path : std::string());
        e.toolName = name ? *name : "unknown";
        if (path) e.filePath = *path;
        return e;
    }
    if (type == "error") {
        // `error` may be an object or a text: {"error":{"data":{"message":"x"}}} yields x through
        // the third path, {"error":"x"} through the fifth.
        const std::string* m = first_text(v, {{"message"}, {"part", "message"}, {"error", "data", "message"},
                                              {"error", "message"}, {"error"}, {"content"}});
        return m ? error_event(*m) : event(SessionEventType::Error, msg::kUnknownError);
    }
    // The tracker is asked only when a session id is there, so a step without one does not use up
    // the first. Later steps drop to the end and give no event.
    if (type == "step_start") {
        // Every step names the session; the first one opens it.
        if (text_at(v, {"sessionID"}) && tracker.first_session_line()) return status(msg::kSessionInitialized);
    }
    if (type == "step_finish") {
        // A cost of zero is still reported; only a missing number gives no event.
        auto cost = number_at(v, {"part", "cost"});
        if (!cost) cost = number_at(v, {"part", "usage", "cost"});
        if (cost) return status(fmt::format(msg::kOpencodeStep, *cost));
    }
    return std::nullopt;
}

// The tables run from the innermost outwards, as each takes the address of those it refers to.
constexpr Field kUsageFields[] = {{"cost", &kLeaf}};
constexpr Keep kUsage = listing(kUsageFields);
constexpr Field kInputFields[] = {{"filePath", &kLeaf},  {"path", &kLeaf},      {"file_path", &kLeaf},
                                  {"oldString", &kLeaf}, {"newString", &kLeaf}, {"content", &kLeaf},
                                  {"command", &kLeaf},   {"pattern", &kLeaf}};
constexpr Keep kInput = listing(kInputFields);
constexpr Field kStateFields[] = {{"input", &kInput}};
constexpr Keep kState = listing(kStateFields);
constexpr Field kPartFields[] = {{"text", &kLeaf},    {"name", &kLeaf},   {"input", &kPaths}, {"message", &kLeaf},
                                 {"usage", &kUsage},  {"tool", &kLeaf},   {"state", &kState}, {"cost", &kLeaf}};
constexpr Keep kPart = listing(kPartFields);
constexpr Field kDataFields[] = {{"message", &kLeaf}};
constexpr Keep kData = listing(kDataFields);
constexpr Field kErrorFields[] = {{"data", &kData}, {"message", &kLeaf}};
constexpr Keep kError = listing(kErrorFields);
constexpr Field kOpencode[] = {{"type", &kLeaf},    {"part", &kPart},       {"text", &kLeaf}, {"content", &kLeaf},
                               {"name", &kLeaf},    {"message", &kLeaf},    {"error", &kError},  {"sessionID", &kLeaf}};

constexpr Keep kOpencodeLine = listing(kOpencode);

}  // namespace

const Table& opencode_table() {
    static const Table table{kOpencodeLine, &parse_opencode};
    return table;
}

}  // namespace vantorel::agents::spawn::lines
