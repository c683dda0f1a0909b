#include "agents/parse.hpp"

#include "agents/recordings.hpp"
#include "agents/spawn.hpp"
#include "fixtures/log_capture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantorel::agents::spawn {
namespace {

using namespace agents::testing;

std::optional<ParsedEvent> parse(std::string_view line, std::string_view tool_name) {
    ToolCallTracker t;
    return parse_event_type(line, tool_name, t);
}

std::string lines_of(int n, std::string_view end = "\n") {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + std::string(end);
    return s;
}

// A claude assistant message with one tool_use block.
std::string claude_tool(const std::string& name, const nlohmann::json& input) {
    nlohmann::json block = {{"type", "tool_use"}, {"name", name}, {"input", input}};
    return nlohmann::json{{"type", "assistant"}, {"message", {{"content", {block}}}}}.dump();
}

struct LineCase {
    const char* name;
    std::string tool;
    std::string line;
    std::optional<ParsedEvent> want;
};

TEST(ParseEventType, OneLineOfEachTool) {
    const std::string hundred(100, 'a');
    const std::string cut = std::string(77, 'a') + "...";
    // 76 ASCII bytes then a two-byte character across the 77-byte cut.
    const std::string accented = std::string(76, 'a') + "\u00e9" + std::string(20, 'b');
    const std::string cut_accented = std::string(76, 'a') + "...";
    nlohmann::json write25 = {{"file_path", "w.txt"}, {"content", lines_of(25)}};
    nlohmann::json first20 = {{"new", lines_of(20).substr(0, lines_of(20).size() - 1)}, {"old", ""}};
    nlohmann::json crlf = {{"file_path", "w.txt"}, {"content", "a\r\nb\r\n"}};

    const std::vector<LineCase> cases = {
        // claude
        {"init", "claude", R"({"type":"system","subtype":"init"})", status("Session initialized")},
        {"other system", "claude", R"({"type":"system","subtype":"compact"})", std::nullopt},
        {"cost", "claude", R"({"type":"result","cost_usd":0.5})", status("result:Cost: $0.5000")},
        {"cost elsewhere", "claude", R"({"type":"result","total_cost_usd":0.5})", std::nullopt},
        {"empty text then Bash", "claude",
         R"({"type":"assistant","message":{"content":[{"type":"text","text":""},{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})",
         tool("Bash", "ls")},
        {"first block counts", "claude",
         R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"x"}]}})",
         thinking("t")},
        {"tool_use without name", "claude", R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})",
         tool("unknown", "")},
        {"no block yields", "claude", R"({"type":"assistant","message":{"content":[{"type":"image"}]}})", std::nullopt},
        {"text delta", "claude", R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"hi"}})", out("hi")},
        {"thinking delta", "claude",
         R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}})", thinking("hm")},
        {"empty text delta", "claude", R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})",
         std::nullopt},
        {"stop without tool", "claude", R"({"type":"content_block_stop","index":0})", std::nullopt},
        {"message_stop", "claude", R"({"type":"message_stop"})", std::nullopt},
        {"no type", "claude", R"({"subtype":"init"})", std::nullopt},
        {"not an object", "claude", R"([1,2])", std::nullopt},
        {"Write of 25 lines", "claude", claude_tool("Write", write25), change("Write", "w.txt", first20.dump().c_str())},
        {"Write with CRLF", "claude", claude_tool("Write", crlf), change("Write", "w.txt", R"({"new":"a\nb","old":""})")},
        {"Edit with only new", "claude", claude_tool("Edit", {{"file_path", "e"}, {"new_string", "n"}}),
         change("Edit", "e", R"({"new":"n","old":""})")},
        {"NotebookEdit path", "claude", claude_tool("NotebookEdit", {{"notebook_path", "n.ipynb"}}),
         change("NotebookEdit", "n.ipynb")},
        {"Edit without path", "claude", claude_tool("Edit", {{"x", 1}}), change("Edit", "unknown")},
        {"Read without path", "claude", claude_tool("Read", {{"x", 1}}), tool("Read", "unknown")},
        {"Glob without pattern", "claude", claude_tool("Glob", {{"x", 1}}), tool("Glob", "*")},
        {"Grep without pattern", "claude", claude_tool("Grep", {{"x", 1}}), tool("Grep", "")},
        {"Grep", "claude", claude_tool("Grep", {{"pattern", "TODO"}}), tool("Grep", "TODO")},
        {"Bash empty", "claude", claude_tool("Bash", {{"command", ""}}), tool("Bash", "")},
        {"Bash long", "claude", claude_tool("Bash", {{"command", hundred}}), tool("Bash", cut)},
        {"Bash cut at a character", "claude", claude_tool("Bash", {{"command", accented}}), tool("Bash", cut_accented)},
        {"other tool", "claude", claude_tool("WebFetch", {{"url", "u"}}), tool("WebFetch", "")},
        {"AskUserQuestion", "claude", claude_tool("AskUserQuestion", {{"q", "?"}, {"a", 1}}),
         tool("AskUserQuestion", R"({"a":1,"q":"?"})")},
        // codex
        {"codex -lc", "codex",
         R"({"type":"item.completed","item":{"type":"command_execution","command":"bash -lc 'npm test'"}})",
         tool("Bash", "npm test")},
        {"codex plain command", "codex",
         R"({"type":"item.completed","item":{"type":"command_execution","command":"make all'"}})",
         tool("Bash", "make all'")},
        {"codex no command", "codex", R"({"type":"item.completed","item":{"type":"command_execution"}})",
         tool("Bash", "")},
        {"codex long command", "codex",
         R"({"type":"item.completed","item":{"type":"command_execution","command":")" + hundred + "\"}}",
         tool("Bash", cut)},
        {"codex started", "codex", R"({"type":"item.started","item":{"type":"command_execution","command":"ls"}})",
         std::nullopt},
        {"codex empty text stops", "codex",
         R"({"type":"item.completed","item":{"type":"message","text":"","content":"x"}})", std::nullopt},
        {"codex content", "codex", R"({"type":"item.completed","item":{"type":"agent_message","content":"x"}})",
         out("x")},
        {"codex reasoning", "codex", R"({"type":"item.completed","item":{"type":"reasoning","text":"r"}})",
         thinking("r")},
        {"codex other item", "codex", R"({"type":"item.completed","item":{"type":"file_change"}})", std::nullopt},
        // cursor
        {"cursor edit", "cursor",
         R"({"type":"tool_call","subtype":"completed","tool_call":{"editToolCall":{"args":{"path":"a.c"}}}})",
         change("Edit", "a.c")},
        {"cursor read", "cursor",
         R"({"type":"tool_call","subtype":"completed","tool_call":{"readToolCall":{"args":{"path":"a.c"}}}})",
         tool("Read", "a.c")},
        {"cursor file_path", "cursor",
         R"({"type":"tool_call","subtype":"completed","tool_call":{"writeToolCall":{"args":{"file_path":"w"}}}})",
         change("Write", "w")},
        {"cursor smallest key first", "cursor",
         R"({"type":"tool_call","subtype":"completed","tool_call":{"shellToolCall":{},"grepToolCall":{}}})",
         tool("Grep", "")},
        {"cursor key upper-cased", "cursor",
         "{\"type\":\"tool_call\",\"subtype\":\"completed\",\"tool_call\":{\"\u00e9ditToolCall\":{}}}",
         tool("\u00c9dit", "")},
        {"cursor started", "cursor",
         R"({"type":"tool_call","subtype":"started","tool_call":{"editToolCall":{"args":{"path":"a.c"}}}})",
         std::nullopt},
        {"cursor no call", "cursor", R"({"type":"tool_call","subtype":"completed","tool_call":{}})", std::nullopt},
        {"cursor result", "cursor", R"({"type":"result","duration_ms":1234})", status("result:Completed in 1.2s")},
        {"cursor fractional", "cursor", R"({"type":"result","duration_ms":12.5})", std::nullopt},
        {"cursor negative", "cursor", R"({"type":"result","duration_ms":-5})", std::nullopt},
        {"cursor thinking passed over", "cursor",
         R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"t"}]}})", std::nullopt},
        {"cursor tool_use", "cursor",
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"r"}}]}})",
         tool("Read", "r")},
        // opencode
        {"opencode text", "opencode", R"({"type":"text","part":{"text":"t"}})", out("t")},
        {"opencode top text", "opencode", R"({"type":"text","text":"t2"})", out("t2")},
        {"opencode empty text", "opencode", R"({"type":"text","part":{"text":""},"text":"x"})", std::nullopt},
        {"opencode no name", "opencode", R"({"type":"tool_use","part":{}})", tool("unknown", "")},
        {"opencode name at top", "opencode", R"({"type":"tool_use","name":"read","part":{"input":{"path":"p"}}})",
         tool("read", "p", "p")},
        {"opencode unknown error", "opencode", R"({"type":"error"})", error("Unknown error")},
        {"opencode nested error", "opencode", R"({"type":"error","error":{"data":{"message":"deep"}}})", error("deep")},
        {"opencode empty message used", "opencode", R"({"type":"error","message":"","content":"c"})", error("")},
        {"opencode error text", "opencode", R"({"type":"error","error":"plain"})", error("plain")},
        {"opencode step cost", "opencode", R"({"type":"step_finish","part":{"usage":{"cost":2}}})",
         status("result:step completed ($2.0000)")},
        {"opencode step without cost", "opencode", R"({"type":"step_finish","part":{}})", std::nullopt},
        {"opencode step_start", "opencode", R"({"type":"step_start"})", std::nullopt},
        // any tool
        {"not JSON, error first", "codex", "ERROR: boom", error("ERROR: boom")},
        {"not JSON, error: inside", "cursor", "fatal ErRoR: x", error("fatal ErRoR: x")},
        {"not JSON, Errors", "opencode", "Errors happen", error("Errors happen")},
        {"not JSON, no error", "claude", "warning: careful", std::nullopt},
        {"other tool, JSON", "gemini", R"({"type":"x"})", out(R"({"type":"x"})")},
        {"other tool, JSON string", "gemini", R"("s")", out(R"("s")")},
        {"other tool, not JSON", "gemini", "plain", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.line, c.tool), c.want) << c.line;
    }
}

// The depth limit belongs to what is read as JSON: a plain line is read by
// the error rule whatever brackets it holds.
TEST(ParseEventType, AnErrorLineWithManyBracketsWasDroppedAsTooDeep) {
    const std::string brackets(600, '[');
    struct DepthCase {
        const char* name;
        std::string line;
        std::optional<ParsedEvent> want;
        bool logged;
    };
    const std::vector<DepthCase> cases = {
        {"error first", "Error " + brackets, error("Error " + brackets), false},
        {"error: inside", "build failed error: " + std::string(600, '{'), error("build failed error: " + std::string(600, '{')),
         false},
        {"plain, no error", "warning " + brackets, std::nullopt, false},
        {"a document past the limit", brackets + "\"error: x\"", std::nullopt, true},
        {"broke off before its depth, error: after", R"({"type":"x" error: )" + brackets,
         error(R"({"type":"x" error: )" + brackets), false},
        {"a document that broke off, no error", R"({"type":"x" )" + brackets, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vantorel::testing::LogCapture log;
        EXPECT_EQ(parse(c.line, "claude"), c.want);
        bool too_deep = false;
        for (const auto& l : log.lines()) too_deep = too_deep || l.find("nests deeper than 512 levels") != std::string::npos;
        EXPECT_EQ(too_deep, c.logged);
    }
}

TEST(ParseEventType, ClaudeToolCallStreamedInPieces) {
    ToolCallTracker t;
    const std::vector<std::string> lines = {
        R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"Edit","input":{}}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"file_path\":\"a.txt\",\"old_"}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"string\":\"x\",\"new_string\":\"y\"}"}})",
    };
    for (const auto& l : lines) EXPECT_EQ(parse_event_type(l, "claude", t), std::nullopt);
    EXPECT_EQ(t.current_tool(), std::optional<std::string>("Edit"));
    EXPECT_EQ(parse_event_type(R"({"type":"content_block_stop"})", "claude", t),
              change("Edit", "a.txt", R"({"new":"y","old":"x"})"));
    EXPECT_EQ(t.current_tool(), std::nullopt);
    EXPECT_EQ(t.input(), "");
    EXPECT_EQ(parse_event_type(R"({"type":"content_block_stop"})", "claude", t), std::nullopt);
}

TEST(ToolCallTracker, StartReplacesAndInputArrivesAsIs) {
    ToolCallTracker t;
    t.append_input("orphan");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(t.finish_block()));
    EXPECT_EQ(t.input(), "orphan");  // no tool open: left as it was
    t.start_tool("Read");
    t.append_input(R"({"file_path":"lost"})");
    t.start_tool("AskUserQuestion");  // replaces the first, whose input is lost
    t.append_input("{not json");
    EXPECT_EQ(tool_finish_to_event(t.finish_block()), tool("AskUserQuestion", "{not json"));
    t.start_tool("Write");
    t.append_input("{broken");
    EXPECT_EQ(tool_finish_to_event(t.finish_block()), change("Write", "unknown"));
    // A content block with an input object starts with its compact text.
    ToolCallTracker s;
    EXPECT_EQ(parse_event_type(
                  R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"Bash","input":{"command":"ls"}}})",
                  "claude", s),
              std::nullopt);
    EXPECT_EQ(s.input(), R"({"command":"ls"})");
}

// Lines as the reader hands them over, for any cut of the output into chunks.
std::vector<std::string> fed(const std::vector<std::string>& chunks, bool rest = true) {
    LineBuffer b;
    std::vector<std::string> lines;
    for (const auto& c : chunks) b.feed(c, [&](std::string_view l) { lines.emplace_back(l); });
    if (rest)
        if (auto r = b.take_rest()) lines.push_back(*r);
    return lines;
}

TEST(LineBuffer, ChunksBecomeLines) {
    using L = std::vector<std::string>;
    EXPECT_EQ(fed({"a\nb", "c\n"}), (L{"a", "bc"})) << "a line split between reads";
    EXPECT_EQ(fed({"caf\xC3", "\xA9\n"}), (L{"caf\u00e9"})) << "a character split between reads";
    EXPECT_EQ(fed({"\xF0\x9F", "\x8E", "\x89!\n"}), (L{"\U0001F389!"}));
    EXPECT_EQ(fed({"one\r\ntwo\r\n"}), (L{"one", "two"}));
    EXPECT_EQ(fed({"\n  \n\t\n\u00a0\nx\n"}), (L{"x"})) << "blank lines give nothing";
    EXPECT_EQ(fed({"bad \xFF byte\n"}), (L{"bad \uFFFD byte"}));
    EXPECT_EQ(fed({"first\n", "last"}), (L{"first", "last"})) << "the unfinished line comes last";
    EXPECT_EQ(fed({"first\n", "  \r"}), (L{"first"}));
    EXPECT_EQ(fed({"x\nunfinished"}, false), (L{"x"}));
}

TEST(LineBuffer, ALineWithoutEndIsDroppedPastTheLimit) {
    LineBuffer b;
    std::vector<std::string> lines;
    const std::string block(1 << 20, 'z');
    for (std::size_t n = 0; n <= LineBuffer::kMaxLine; n += block.size())
        b.feed(block, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_LE(b.size(), LineBuffer::kMaxLine);
    b.feed("tail of it\nnext\n", [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(lines, std::vector<std::string>{"next"});
}

// Each recording, cut into chunks of every size here, gives its events.
TEST(ParseEventType, RecordedOutputOfEachToolInAnyChunks) {
    for (const auto& rec : recordings()) {
        const std::string bytes = recorded_bytes(rec.fixture);
        ASSERT_FALSE(bytes.empty()) << rec.fixture;
        for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, bytes.size()}) {
            SCOPED_TRACE(rec.tool + " in chunks of " + std::to_string(size));
            std::vector<std::string> chunks;
            for (std::size_t i = 0; i < bytes.size(); i += size) chunks.push_back(bytes.substr(i, size));
            ToolCallTracker t;
            std::vector<ParsedEvent> got;
            for (const auto& line : fed(chunks))
                if (auto e = parse_event_type(line, rec.tool, t)) got.push_back(*e);
            EXPECT_EQ(got, rec.events);
        }
    }
}

}  // namespace
}  // namespace vantorel::agents::spawn

namespace vantorel::agents::spawn {
namespace {

std::string read_fixture(const std::string& rel) {
    std::ifstream in(agents::testing::fixture_path(rel), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The event texts a whole session of each tool gives, every byte of them
// (the id and clock set aside), in chunks of the reader's size and of a few
// bytes. The sessions hold what the tools write and what goes wrong: escapes,
// wide characters, bad bytes, numbers of every form, duplicate keys, inputs
// that are not JSON, lines that are not JSON, too deep, or blank.
TEST(ParseEventType, ASessionOfEachToolGivesTheseEventTextsExactly) {
    for (const char* tool : {"claude", "codex", "cursor", "opencode"}) {
        const std::string bytes = read_fixture(std::string("sessions/") + tool + ".jsonl");
        const std::string want = read_fixture(std::string("sessions/") + tool + ".events");
        ASSERT_FALSE(bytes.empty()) << tool;
        for (std::size_t size : {std::size_t{8192}, std::size_t{3}}) {
            SCOPED_TRACE(std::string(tool) + " in chunks of " + std::to_string(size));
            LineBuffer buffer;
            ToolCallTracker tracker;
            std::string got;
            const auto on_line = [&](std::string_view line) {
                if (auto parsed = parse_event_type(line, tool, tracker)) {
                    auto e = make_event("golden", std::move(*parsed));
                    e.id = "id";
                    e.timestamp = 0;
                    got += e.to_json_text() + "\n";
                }
            };
            for (std::size_t i = 0; i < bytes.size(); i += size) buffer.feed(std::string_view(bytes).substr(i, size), on_line);
            if (auto rest = buffer.take_rest()) on_line(*rest);
            EXPECT_EQ(got, want);
        }
    }
}

}  // namespace
}  // namespace vantorel::agents::spawn
