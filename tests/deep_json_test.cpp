// Every reader of text from outside the program, handed one document nested
// 100,000 deep (a 200 KB line, well under every size cap). Copying or
// writing such a document recursed once per level and ended the program;
// each reader now treats it as unusable and goes on.
#include "agents/parse.hpp"
#include "agents/session_watcher.hpp"
#include "bridge/protocol.hpp"
#include "files/editor_settings.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/minisign_keys.hpp"
#include "fixtures/temp_dir.hpp"
#include "hooks/listener.hpp"
#include "plugins/store.hpp"
#include "plugins/updater.hpp"
#include "processes/detect.hpp"
#include "provider_api/provider_api.hpp"
#include "providers/detection.hpp"
#include "providers/validation.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/strict_json.hpp"
#include "workstreams/naming.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vantorel {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Far beyond the 512 levels that the last test here expects to be read, so a reader that accepts
// this text has no working depth limit.
constexpr std::size_t kDepth = 100000;

// 100,000 nested arrays around a number: 200 KB.
std::string deep() {
    // The brackets balance, so the text is well-formed JSON and a refusal cannot be put down to
    // broken syntax. It is built by appending, so making it needs no recursion.
    std::string out(kDepth, '[');
    out.push_back('1');
    out.append(kDepth, ']');
    return out;
}

// Turns the optional into plain text so that a row can compare one string. The prefix keeps an
// event with empty content apart from no event at all.
std::string event_text(const std::optional<agents::spawn::ParsedEvent>& e) {
    return e ? "event: " + e->content : "no event";
}

// Looks for the marker anywhere in a line, so other words around it in the log do not matter. Only
// the lines held by the given capture count.
bool logged_too_deep(const LogCapture& log) {
    for (const auto& line : log.lines())
        if (line.find(util::kTooDeep) != std::string::npos) return true;
    return false;
}

// A reader run over the deep document; the answer says what came of it.
struct Row {
    const char* reader;
    // Gets a folder made for this row alone; readers that take their text directly leave it
    // unused. Errors come back as text like any other answer, so one comparison covers success and
    // refusal.
    std::function<std::string(const TempDir& dir)> read;
    // Compared whole, after the path of the row's folder has been cut out of what the reader said.
    std::string answer;
};

// Joins two facts in one answer: whether the line gave an event, and whether the refusal was
// logged. A line dropped silently would end in "not logged" and fail its row.
std::string agent_line(const char* tool, const std::string& line) {
    // The capture has to exist before the parse, or the line written during it would be missed.
    // The tracker is new for each call, so no tool state passes from one row to the next.
    LogCapture log;
    agents::spawn::ToolCallTracker tracker;
    const auto e = agents::spawn::parse_event_type(line, tool, tracker);
    return event_text(e) + (logged_too_deep(log) ? ", logged" : ", not logged");
}

TEST(DeepJson, EveryReaderOfOutsideTextRefusesAHundredThousandLevels) {
    // Declared before the rows because their lambdas hold it by reference and run only in the loop
    // at the end.
    const std::string d = deep();
    // Two runs of 100,000 brackets and one digit make 200,001 bytes.
    ASSERT_EQ(d.size(), 2 * kDepth + 1);
    // Most rows put the deep value under "x", beside the fields their reader looks for. The
    // message is otherwise well formed, so an answer that lacks those fields is owed to the depth
    // and not to a gap in the text.
    const std::vector<Row> rows = {
        {"claude output", [&](const TempDir&) {
             // The closing run mirrors the opening: the input object, the tool_use object, the
             // content array, the message and the outer object. A wrong count would make the line
             // plain bad JSON and the row would no longer test depth.
             return agent_line("claude", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"x":)" + d + "}}]}}");
         }, "no event, logged"},
        {"Cursor agent output", [&](const TempDir&) {
             return agent_line("cursor", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"x":)" + d + "}}]}}");
         }, "no event, logged"},
        {"codex output", [&](const TempDir&) {
             // The deep value sits in the item next to the command, so the two closing braces end
             // the item and the outer object.
             return agent_line("codex", R"({"type":"item.completed","item":{"type":"command_execution","command":"ls","x":)" + d + "}}");
         }, "no event, logged"},
        {"opencode output", [&](const TempDir&) {
             return agent_line("opencode", R"({"type":"text","part":{"text":"hi","x":)" + d + "}}");
         }, "no event, logged"},
        {"output of another tool", [&](const TempDir&) { return agent_line("gemini", d); }, "no event, logged"},
        {"claude tool input in pieces", [&](const TempDir&) {
             agents::spawn::ToolCallTracker tracker;
             // The order matters: a block is started, fed and then finished. The two pieces make
             // one object only when joined; neither is JSON by itself.
             tracker.start_tool("Read");
             tracker.append_input(R"({"file_path":"a.txt","x":)");
             tracker.append_input(d + "}");
             // The tool event still comes out, but its content is "unknown" instead of a.txt,
             // because the input that held the path could not be used.
             return event_text(agents::spawn::tool_finish_to_event(tracker.finish_block()));
         }, "event: unknown"},
        {"hook socket line", [&](const TempDir&) {
             // The error must be the depth text itself, with nothing around it.
             auto e = hooks::HookEvent::parse(R"({"cli":"claude","event_type":"stop","session_id":"s","payload":)" + d + "}");
             return e ? std::string("read") : e.error();
         }, util::kTooDeep},
        {"session file's first line", [&](const TempDir& dir) {
             // The id stands before the deep value and is still not returned: one unusable value
             // spoils the whole line, however early the wanted field comes.
             auto file = dir.write_file("s.jsonl", R"({"type":"system","subtype":"init","session_id":"s1","x":)" + d + "}\n");
             return agents::session_watcher::extract_session_id(file, "claude").value_or("no id");
         }, "no id"},
        {"transcript", [&](const TempDir& dir) {
             LogCapture log;
             const std::string good = R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"b.txt"}}]}})";
             // The unusable line comes first and a good one after it, so the row shows that the
             // reader passes over the first and goes on to the second.
             auto file = dir.write_file("t.jsonl", R"({"type":"assistant","x":)" + d + "}\n" + good + "\n");
             auto r = agents::session_watcher::read_transcript_file(file, "claude", 0);
             if (!r) return r.error();
             std::string out = std::to_string(r->actions.size()) + " action";
             if (!r->actions.empty()) out += " " + r->actions[0].content;
             // The offset must equal the file's size, which shows that the refused line was
             // counted as read along with the good one.
             if (r->offset != std::filesystem::file_size(file)) out += ", not read to the end";
             return out + (logged_too_deep(log) ? ", logged" : ", not logged");
         }, "1 action b.txt, logged"},
        {"claude login file", [&](const TempDir& dir) {
             // The account comes before the deep value, so a reader that took what it could from
             // the front would answer "detected".
             dir.write_file(".claude.json", R"({"oauthAccount":{"emailAddress":"a@b"},"x":)" + d + "}");
             return providers::detect_claude_login(providers::HomeEnv{dir.path(), std::nullopt}).detected ? "detected"
                                                                                                          : "not detected";
         }, "not detected"},
        {"opencode login file", [&](const TempDir&) {
             return providers::read_opencode_auth(R"({"token":"t","x":)" + d + "}") ? "login" : "no login";
         }, "no login"},
        {"stored credential check", [&](const TempDir& dir) {
             dir.write_file("cfg/.claude.json", R"({"oauthAccount":{},"x":)" + d + "}");
             // The account key is in the file, yet the message is the one for an account that was
             // not found; the depth itself is not mentioned to the caller.
             return providers::validate_detected_anthropic(providers::HomeEnv{}, (dir / "cfg").string()).message;
         }, "Claude Code OAuth account not found in config"},
        {"provider reply", [&](const TempDir&) {
             auto r = provider_api::read_bedrock_list(R"({"modelSummaries":[{"modelId":"m","x":)" + d + "}]}");
             return r ? std::string("read") : r.error();
         }, "Failed to parse Bedrock response: the reply is not JSON"},
        {"sign-in token payload", [&](const TempDir&) {
             // A token is three parts joined by dots, and the e-mail is in the middle one. The
             // first part, "e30", is base64url for an empty object, so only the payload is deep.
             const std::string jwt = "e30." + util::base64url_encode(R"({"email":"a@b","x":)" + d + "}") + ".sig";
             return provider_api::extract_email_from_jwt(jwt).value_or("no e-mail");
         }, "no e-mail"},
        {"key-value store file", [&](const TempDir& dir) {
             // The expected error starts its path at "/stores" because the loop below removes the
             // temporary folder in front of it.
             dir.write_file("stores/s.json", R"({"k":)" + d + "}");
             plugins::store::Stores stores(dir / "stores");
             auto r = stores.load("s.json", std::nullopt, false);
             return r ? std::string("loaded") : r.error();
         }, "Store file /stores/s.json holds no JSON object: not a JSON object"},
        {"page post", [&](const TempDir&) {
             // The answer is one fixed text for an invalid message, so the page is not told that
             // depth was the reason.
             auto r = bridge::parse_message(R"({"cmd":"plugin:store|set","args":{"value":)" + d + "}}");
             return r ? std::string("read") : r.error();
         }, std::string(bridge::kInvalidMessage)},
        {"editor settings file", [&](const TempDir&) {
             auto r = files::parse_vscode_settings(R"({"editor.tabSize":2,"x":)" + d + "}");
             return r ? std::string("read") : r.error();
         }, util::kTooDeep},
        {"project's package.json", [&](const TempDir& dir) {
             dir.write_file("p/package.json", R"({"scripts":{"dev":"vite"},"x":)" + d + "}");
             return processes::detect::detect_dev_server((dir / "p").string()) ? "detected" : "nothing detected";
         }, "nothing detected"},
        {"naming reply", [&](const TempDir&) {
             return workstreams::reply_text(R"({"content":[{"text":"fix-login"}],"x":)" + d + "}").value_or("unreadable");
         }, "unreadable"},
        {"update manifest", [&](const TempDir&) {
             testing::MinisignKey key;
             const std::string manifest = R"({"version":"9.9.9","x":)" + d + "}";
             const std::string url = "https://releases.example/latest.json";
             plugins::updater::Updater u({{url}, key.public_base64()}, "0.1.9",
                                         [&](const std::string& asked, size_t) -> util::Expected<plugins::updater::Fetched> {
                                             // The fetcher stands between the updater and the
                                             // network: the manifest's own address gets the
                                             // manifest, and each other address gets its
                                             // signature.
                                             if (asked == url) return plugins::updater::Fetched{200, manifest};
                                             // Signed with the key whose public half the updater
                                             // was given, so the signature matches the manifest
                                             // and the row ends in the error about reading it.
                                             return plugins::updater::Fetched{200, key.sign(manifest, "manifest")};
                                         });
             auto r = u.check();
             return r ? std::string("checked") : r.error();
         }, "The update manifest cannot be read: not a JSON object"},
        {"strict reader", [&](const TempDir&) { return util::strict_json::parse(d) ? "read" : "refused"; }, "refused"},
    };
    for (const auto& row : rows) {
        // Made inside the loop, so files written by one row are gone before the next row runs.
        TempDir dir;
        std::string answer = row.read(dir);
        // A path inside the answer is the row's own folder.
        const std::string folder = dir.str();
        // Only the first occurrence is cut. An answer naming "<folder>/stores/s.json" becomes
        // "/stores/s.json", which a row can state without knowing the random folder name.
        if (auto at = answer.find(folder); at != std::string::npos) answer.erase(at, folder.size());
        EXPECT_EQ(answer, row.answer) << row.reader;
    }
}

// The limit refuses depth, not size or shape: at exactly 512 levels the
// same kinds of line are still read.
TEST(DeepJson, FiveHundredTwelveLevelsAreStillRead) {
    // Same shape as the deep document, with the number of levels as a parameter so each line can
    // be filled up to exactly the limit.
    auto nested = [](std::size_t n) {
        std::string out(n, '[');
        out.push_back('1');
        out.append(n, ']');
        return out;
    };
    // Five levels around the input's "x", then 507 arrays.
    const std::string line = R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"a.txt","x":)" +
                             nested(util::kMaxNesting - 5) + "}}]}}";
    agents::spawn::ToolCallTracker tracker;
    auto e = agents::spawn::parse_event_type(line, "claude", tracker);
    ASSERT_TRUE(e);
    // The path is read from the same input object that holds the arrays, so getting a.txt back
    // shows that the whole input was accepted.
    EXPECT_EQ(e->content, "a.txt");
    // Here only the outer object surrounds the payload: 1 level plus 511 arrays makes 512.
    const std::string hook_line =
        R"({"cli":"claude","event_type":"stop","session_id":"s","payload":)" + nested(util::kMaxNesting - 1) + "}";
    auto hook = hooks::HookEvent::parse(hook_line);
    ASSERT_TRUE(hook) << hook.error();
    // Writing is checked as well as reading. The comparison is byte for byte, so the payload must
    // come through whole and the keys must keep the order of the line.
    EXPECT_EQ(util::dump(hook->to_json()), hook_line);
}

}  // namespace
}  // namespace vantorel
