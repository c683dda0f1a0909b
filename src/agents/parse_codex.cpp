// codex's JSON event output: only completed items give events.
#include "agents/parse_lines.hpp"

namespace vantorel::agents::spawn::lines {

namespace {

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

std::optional<ParsedEvent> parse_codex(const std::string& type, const J& v, ToolCallTracker&) {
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

constexpr Field kCodexItem[] = {{"type", &kLeaf}, {"text", &kLeaf}, {"content", &kLeaf}, {"command", &kLeaf}};
constexpr Keep kCodexItemKeep{.fields = kCodexItem};
constexpr Field kCodex[] = {{"type", &kLeaf}, {"item", &kCodexItemKeep}};

constexpr Keep kCodexLine{.fields = kCodex};

}  // namespace

const Table& codex_table() {
    static const Table table{kCodexLine, &parse_codex};
    return table;
}

}  // namespace vantorel::agents::spawn::lines
