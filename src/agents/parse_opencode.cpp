// opencode's JSON event output: text, reasoning, tool uses, errors and
// the cost of each step.
#include "agents/parse_lines.hpp"

#include "agents/messages.hpp"

#include <fmt/format.h>

namespace vantorel::agents::spawn::lines {

namespace {

std::optional<ParsedEvent> parse_opencode(const std::string& type, const J& v, ToolCallTracker&) {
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


constexpr Keep kOpencodeLine{.fields = kOpencode};

}  // namespace

const Table& opencode_table() {
    static const Table table{kOpencodeLine, &parse_opencode};
    return table;
}

}  // namespace vantorel::agents::spawn::lines
