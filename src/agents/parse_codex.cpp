// codex's JSON event output: completed items and the end of a turn give events.
#include "agents/parse_lines.hpp"

#include "agents/messages.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace vantorel::agents::spawn::lines {

namespace {

// A missing command becomes an empty string, and the result is at most 80 bytes. The view points
// into the item's own text until shorten() copies it.
std::string codex_command(const J& item) {
    const std::string* raw = text_at(item, {"command"});
    std::string_view cmd = raw ? std::string_view(*raw) : std::string_view();
    // The shell wrapper codex puts around a command: bash -lc '<command>'.
    if (auto pos = cmd.find("-lc '"); pos != std::string_view::npos) {
        // The marker is 5 bytes long. In bash -lc 'ls -la' it is found at 5, so 10 bytes go and
        // the closing quote is dropped after them, leaving ls -la.
        cmd.remove_prefix(pos + 5);
        // back() on an empty view is undefined, and the view is empty when the command ends right
        // after the opening quote.
        if (!cmd.empty() && cmd.back() == '\'') cmd.remove_suffix(1);
    }
    return shorten(cmd);
}

// A file_change item: the first path is the event's file; the content names
// the change ("add"), or every change when there are several ("update a.c,
// delete b.c").
std::optional<ParsedEvent> codex_file_change(const J& item) {
    const J* changes = at(item, {"changes"});
    if (!changes || !changes->is_array()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> named;  // kind, path
    // A change without a string path is skipped, and one without a kind is called "change". If no
    // path is left, the item gives no event.
    for (const J& c : *changes)
        if (const std::string* path = text_at(c, {"path"})) {
            const std::string* kind = text_at(c, {"kind"});
            named.emplace_back(kind ? *kind : "change", *path);
        }
    if (named.empty()) return std::nullopt;
    // With a single change the kind is enough, because the path travels in filePath.
    std::string content = named[0].first;
    if (named.size() > 1) {
        content.clear();
        // The content is empty only before the first change is added, so the separator goes
        // between entries and not in front.
        for (const auto& [kind, path] : named) content += fmt::format("{}{} {}", content.empty() ? "" : ", ", kind, path);
    }
    ParsedEvent e = event(SessionEventType::FileChange, std::move(content));
    e.filePath = named[0].second;
    return e;
}

// codex reports a request it retries as an error too ("Reconnecting... 2/5
// (…)"): that is a status, the turn goes on.
ParsedEvent codex_error(const std::string& words) {
    // The status text needs its escapes stripped here, while error_event() strips its own.
    if (words.starts_with("Reconnecting...")) return status(fmt::format(msg::kRetry, strip_escapes(words)));
    return error_event(words);
}

// The end of a turn: the tokens it took.
std::optional<ParsedEvent> codex_usage(const J& v) {
    // A turn without a usage object gives no event. With one, a count that is missing or not a
    // number is taken as 0, so an empty object still gives a status with three zeros.
    const J* usage = at(v, {"usage"});
    if (!usage || !usage->is_object()) return std::nullopt;
    const auto count = [&](std::string_view key) {
        const auto n = number_at(*usage, {key});
        return n ? static_cast<long long>(*n) : 0LL;
    };
    return status(fmt::format(msg::kCodexUsage, count("input_tokens"), count("cached_input_tokens"), count("output_tokens")));
}

// Each item is read from its completed line alone, so the tracker is not used. Errors and turn
// ends are handled first, and past them only "item.completed" goes on.
std::optional<ParsedEvent> parse_codex(const std::string& type, const J& v, ToolCallTracker&) {
    if (type == "thread.started") return status(msg::kSessionInitialized);
    if (type == "error") {
        const std::string* m = non_empty_at(v, {"message"});
        // A top-level error without words still gives an event with the fallback text, whereas an
        // error item without a message gives none.
        return codex_error(m ? *m : std::string(msg::kUnknownError));
    }
    if (type == "turn.failed") {
        const std::string* m = non_empty_at(v, {"error", "message"});
        return error_event(m ? *m : std::string(msg::kUnknownError));
    }
    if (type == "turn.completed") return codex_usage(v);
    if (type != "item.completed") return std::nullopt;
    const std::string* item_type = text_at(v, {"item", "type"});
    if (!item_type) return std::nullopt;
    // The look-up of the item's type has succeeded, so the key exists, which operator[] on a const
    // document requires.
    const J& item = v["item"];
    if (*item_type == "message" || *item_type == "agent_message") {
        // "text" is looked up before "content", so it wins when both are strings.
        const std::string* t = first_text(item, {{"text"}, {"content"}});
        if (t && !t->empty()) return event(SessionEventType::Output, take(t));
    } else if (*item_type == "reasoning") {
        if (const std::string* t = non_empty_at(item, {"text"})) return event(SessionEventType::Thinking, take(t));
    } else if (*item_type == "command_execution") {
        ParsedEvent e = event(SessionEventType::ToolCall, codex_command(item));
        // The tool name is fixed for each command, and the command itself is the event's content.
        e.toolName = "Bash";
        return e;
    } else if (*item_type == "file_change") {
        return codex_file_change(item);
    } else if (*item_type == "error") {
        if (const std::string* m = non_empty_at(item, {"message"})) return codex_error(*m);
    }
    return std::nullopt;
}

constexpr Field kCodexChange[] = {{"path", &kLeaf}, {"kind", &kLeaf}};
constexpr Keep kCodexChangeKeep = listing(kCodexChange);
constexpr Keep kCodexChanges{.items = &kCodexChangeKeep};
// Whatever parse_codex() and its helpers read of an item must be listed here, or it reads as
// missing. The lengths are only 4 and 7, so the mask is 16 + 128 = 144 and a key of 6 bytes is
// skipped uncompared.
constexpr Field kCodexItem[] = {{"type", &kLeaf},    {"text", &kLeaf},    {"content", &kLeaf},
                                {"command", &kLeaf}, {"message", &kLeaf}, {"changes", &kCodexChanges}};
constexpr Keep kCodexItemKeep = listing(kCodexItem);
constexpr Field kCodexFailure[] = {{"message", &kLeaf}};
constexpr Keep kCodexFailureKeep = listing(kCodexFailure);
constexpr Field kCodexUsage[] = {{"input_tokens", &kLeaf}, {"cached_input_tokens", &kLeaf}, {"output_tokens", &kLeaf}};
constexpr Keep kCodexUsageKeep = listing(kCodexUsage);
// The words of an "error" line sit in the top-level "message", those of "turn.failed" inside the
// "error" object, so both are listed.
constexpr Field kCodex[] = {{"type", &kLeaf},
                            {"item", &kCodexItemKeep},
                            {"message", &kLeaf},
                            {"error", &kCodexFailureKeep},
                            {"usage", &kCodexUsageKeep}};

// listing() keeps a span over the array and not a copy, so the array must have static storage.
constexpr Keep kCodexLine = listing(kCodex);

}  // namespace

const Table& codex_table() {
    // Built on the first call and shared by later ones, so the returned reference stays valid.
    static const Table table{kCodexLine, &parse_codex};
    return table;
}

}  // namespace vantorel::agents::spawn::lines
