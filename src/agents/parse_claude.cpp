// claude's "stream-json" output: whole messages and the streamed blocks
// of one, whose tool calls the run's tracker puts together.
#include "agents/parse_lines.hpp"

#include "agents/messages.hpp"

#include <fmt/format.h>

#include <variant>

namespace vantorel::agents::spawn::lines {

namespace {

// The first block that yields an event ends the scan, so a message gives one event at most and
// later blocks are dropped. With an empty "thinking" block followed by a "tool_use" block, the
// empty one is passed over and the tool call is returned.
std::optional<ParsedEvent> claude_assistant(const J& content) {
    for (const J& block : content) {
        const std::string* type = text_at(block, {"type"});
        if (!type) continue;
        if (*type == "text") {
            // take() moves the text out of the line's document and leaves the string there
            // moved-from, so nothing may read this block's text afterwards.
            if (const std::string* t = non_empty_at(block, {"text"})) return event(SessionEventType::Output, take(t));
        } else if (*type == "thinking") {
            if (const std::string* t = non_empty_at(block, {"thinking"})) return event(SessionEventType::Thinking, take(t));
        } else if (*type == "tool_use") {
            // A tool call here comes with its whole input, so it is classified directly and the
            // tracker is not touched.
            return classify_tool_block(block_tool_name(block), at(block, {"input"}));
        }
    }
    return std::nullopt;
}

// The model a line names; "<synthetic>" marks a message the tool made itself.
std::optional<std::string> model_of(const J& v, Path path) {
    // A missing, non-string or empty model counts as not named.
    const std::string* m = non_empty_at(v, path);
    if (!m || *m == "<synthetic>") return std::nullopt;
    return *m;
}

ParsedEvent with_model(ParsedEvent e, std::optional<std::string> model) {
    e.model = std::move(model);
    return e;
}

// A message the tool made for a failed request carries the reason at its
// top: its text is the tool's own words ("Invalid API key · Fix external
// API key", "Not logged in · Please run /login").
std::optional<ParsedEvent> claude_failure(const J& v) {
    // The presence of a string "error" decides that the message is a failure. The first non-empty
    // text block is then preferred, and the code itself is used only when there is none.
    const std::string* code = text_at(v, {"error"});
    if (!code) return std::nullopt;
    if (const J* content = at(v, {"message", "content"}); content && content->is_array())
        for (const J& block : *content)
            if (text_is(block, {"type"}, "text"))
                if (const std::string* t = non_empty_at(block, {"text"})) return error_event(*t);
    return error_event(*code);
}

// A retry of a request: its attempt and the tool's reason for it.
ParsedEvent claude_retry(const J& v) {
    const J* attempt = at(v, {"attempt"});
    const J* max = at(v, {"max_retries"});
    const std::string* reason = text_at(v, {"error"});
    // status() takes its text as it is, unlike error_event(), so the escape sequences have to be
    // stripped here.
    std::string why = reason ? strip_escapes(*reason) : std::string(msg::kUnknownError);
    if (auto code = number_at(v, {"error_status"})) why += fmt::format(msg::kClaudeRetryStatus, *code);
    // dump() writes an integer without decimals, so attempt 2 reads "2". A missing or non-numeric
    // count shows as "?" and the status is still given.
    const auto num = [](const J* n) { return n && n->is_number() ? n->dump() : std::string("?"); };
    return status(fmt::format(msg::kClaudeRetry, num(attempt), num(max), why));
}

// The end of a turn: its cost, or why it ended without finishing.
std::optional<ParsedEvent> claude_result(const J& v) {
    const std::string* subtype = text_at(v, {"subtype"});
    // Every subtype with this prefix is a failure and never reaches the cost below. The words come
    // from "result", then from the first non-empty string in "errors", then from the subtype
    // itself, so an error event always results.
    if (subtype && subtype->starts_with("error")) {
        if (const std::string* words = non_empty_at(v, {"result"})) return error_event(*words);
        if (const J* errors = at(v, {"errors"}); errors && errors->is_array())
            for (const J& e : *errors)
                if (e.is_string() && !e.get_ref<const std::string&>().empty()) return error_event(e.get_ref<const std::string&>());
        return error_event(*subtype);
    }
    auto cost = number_at(v, {"cost_usd"});
    // "cost_usd" wins when both are numbers. The tests ask whether a number is present, not
    // whether it is zero, so a cost of 0 still gives a status.
    if (!cost) cost = number_at(v, {"total_cost_usd"});
    if (cost) return status(fmt::format(msg::kClaudeCost, *cost));
    return std::nullopt;
}

// Whole messages give their event at once. A streamed tool call spans several lines: its start
// opens the tracker, its deltas add input and its stop yields the event, so those lines must reach
// the same tracker in order.
std::optional<ParsedEvent> parse_claude(const std::string& type, const J& v, ToolCallTracker& tracker) {
    if (type == "system") {
        if (text_is(v, {"subtype"}, "init")) return with_model(status(msg::kSessionInitialized), model_of(v, {"model"}));
        if (text_is(v, {"subtype"}, "api_retry")) return claude_retry(v);
    } else if (type == "result") {
        return claude_result(v);
    } else if (type == "assistant") {
        // This has to come before the content is read as an answer: a failed request's text would
        // otherwise be shown as normal output.
        if (auto failed = claude_failure(v)) return failed;
        const J* content = at(v, {"message", "content"});
        if (content && content->is_array())
            if (auto e = claude_assistant(*content)) return with_model(std::move(*e), model_of(v, {"message", "model"}));
    } else if (type == "content_block_start") {
        if (text_is(v, {"content_block", "type"}, "tool_use")) {
            // On a const document operator[] requires the key to exist. The text_is() test above
            // has already proved that it does.
            const J& block = v["content_block"];
            // start_tool() empties the input, so it must run before any input of this block is
            // appended.
            tracker.start_tool(block_tool_name(block));
            // An empty object gives an empty string here. Appending "{}" instead would put it in
            // front of the streamed pieces, and the joined text would no longer be one JSON
            // object.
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
            // A piece may end in the middle of a key or a value, so it is only collected here and
            // gives no event. A missing piece adds nothing.
            tracker.append_input(piece ? *piece : std::string_view());
        }
    } else if (type == "content_block_stop") {
        // Text and thinking blocks end with this line too. No tool is open then, the finish is
        // monostate, and tool_finish_to_event() does not accept that one.
        ToolFinish finish = tracker.finish_block();
        if (!std::holds_alternative<std::monostate>(finish)) return tool_finish_to_event(finish);
    }
    return std::nullopt;
}

// These lists must cover each key the functions above look up, since an unlisted key is not kept
// and would read as missing. "input" is kept whole because classify_tool_block() reads it.
constexpr Field kClaudeBlock[] = {{"type", &kLeaf}, {"text", &kLeaf}, {"thinking", &kLeaf}, {"name", &kLeaf}, {"input", &kAll}};
// The listed lengths are 4, 5 and 8, so the mask is 16 + 32 + 256 = 304, and a key of two bytes is
// ruled out without comparing.
constexpr Keep kClaudeBlockKeep = listing(kClaudeBlock);
constexpr Keep kClaudeContent{.items = &kClaudeBlockKeep};
constexpr Field kClaudeMessageFields[] = {{"content", &kClaudeContent}, {"model", &kLeaf}};
constexpr Keep kClaudeMessageKeep = listing(kClaudeMessageFields);
constexpr Field kContentBlock[] = {{"type", &kLeaf}, {"name", &kLeaf}, {"input", &kAll}};
constexpr Keep kContentBlockKeep = listing(kContentBlock);
constexpr Field kDelta[] = {{"type", &kLeaf}, {"text", &kLeaf}, {"thinking", &kLeaf}, {"partial_json", &kLeaf}};
constexpr Keep kDeltaKeep = listing(kDelta);
// "errors" is kept whole so that claude_result() can walk its elements.
constexpr Field kClaude[] = {{"type", &kLeaf},        {"subtype", &kLeaf},          {"cost_usd", &kLeaf},
                             {"total_cost_usd", &kLeaf}, {"message", &kClaudeMessageKeep},
                             {"content_block", &kContentBlockKeep}, {"delta", &kDeltaKeep},
                             {"model", &kLeaf},       {"error", &kLeaf},            {"attempt", &kLeaf},
                             {"max_retries", &kLeaf}, {"error_status", &kLeaf},     {"result", &kLeaf},
                             {"errors", &kAll}};

constexpr Keep kClaudeLine = listing(kClaude);

}  // namespace

const Table& claude_table() {
    // The table holds a reference to its Keep, which in turn points at the field arrays. All of
    // them are namespace constants and outlive it.
    static const Table table{kClaudeLine, &parse_claude};
    return table;
}

}  // namespace vantorel::agents::spawn::lines
