// claude's "stream-json" output: whole messages and the streamed blocks
// of one, whose tool calls the run's tracker puts together.
#include "agents/parse_lines.hpp"

#include "agents/messages.hpp"

#include <fmt/format.h>

#include <variant>

namespace vantorel::agents::spawn::lines {

namespace {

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

constexpr Field kClaudeBlock[] = {{"type", &kLeaf}, {"text", &kLeaf}, {"thinking", &kLeaf}, {"name", &kLeaf}, {"input", &kAll}};
constexpr Keep kClaudeBlockKeep{.fields = kClaudeBlock};
constexpr Keep kClaudeContent{.items = &kClaudeBlockKeep};
constexpr Field kClaudeMessageFields[] = {{"content", &kClaudeContent}};
constexpr Keep kClaudeMessageKeep{.fields = kClaudeMessageFields};
constexpr Field kContentBlock[] = {{"type", &kLeaf}, {"name", &kLeaf}, {"input", &kAll}};
constexpr Keep kContentBlockKeep{.fields = kContentBlock};
constexpr Field kDelta[] = {{"type", &kLeaf}, {"text", &kLeaf}, {"thinking", &kLeaf}, {"partial_json", &kLeaf}};
constexpr Keep kDeltaKeep{.fields = kDelta};
constexpr Field kClaude[] = {{"type", &kLeaf},    {"subtype", &kLeaf},
                             {"cost_usd", &kLeaf}, {"message", &kClaudeMessageKeep},
                             {"content_block", &kContentBlockKeep}, {"delta", &kDeltaKeep}};

constexpr Keep kClaudeLine{.fields = kClaude};

}  // namespace

const Table& claude_table() {
    static const Table table{kClaudeLine, &parse_claude};
    return table;
}

}  // namespace vantorel::agents::spawn::lines
