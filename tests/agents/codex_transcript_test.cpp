// codex's terminal-mode session file read as a transcript: a patch's file
// changes carry the diff of codex's own account of them, read on from any
// point where a read ended.
#include "agents/codex_transcript.hpp"

#include "agents/recordings.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vantorel::agents::session_watcher {
namespace {

namespace fs = std::filesystem;
using vantorel::testing::TempDir;

void write(const fs::path& p, std::string_view text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream out(p, std::ios::binary | mode);
    out << text;
}

struct Seen {
    std::string type;
    std::optional<std::string> path;
    std::optional<std::string> diff;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const std::vector<TranscriptAction>& actions) {
    std::vector<Seen> out;
    for (const auto& a : actions) out.push_back({a.eventType, a.filePath, a.diff});
    return out;
}

const std::string kPatched = R"({"new":"edited by the model","old":"written by the model"})";

// An interactive codex 0.177.3 in a terminal: one turn patched notes.txt,
// the next tried a patch whose lines the file does not hold (codex kept no
// account of that one, only the call's failure).
TEST(CodexTranscript, ATerminalSessionsPatchShowsItsRemovedAndAddedLines) {
    TempDir d;
    const auto file = d / "rollout.jsonl";
    const std::string text = agents::testing::fixture_text("real/codex-terminal-edit-rollout.jsonl");
    write(file, text);
    auto read = read_transcript_file(file, "codex", 0);
    ASSERT_TRUE(read) << read.error();
    const std::vector<Seen> want = {{"file_change", "notes.txt", kPatched}, {"file_change", "notes.txt", std::nullopt}};
    EXPECT_EQ(seen(read->actions), want);
    EXPECT_EQ(read->offset, text.size());
    ASSERT_EQ(read->actions.size(), 2u);
    EXPECT_EQ(read->actions[0].to_json()["diff"], kPatched);
    // Without a diff the action reads as it always has.
    EXPECT_EQ(util::dump(read->actions[1].to_json()).find("diff"), std::string::npos);

    // A read that ends anywhere (between lines or inside one, between the
    // call and codex's account of it) and the next one give the same
    // actions, once each.
    std::vector<std::size_t> cuts;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        cuts.push_back(at + 1);
        cuts.push_back(at + 40);
    }
    for (const std::size_t cut : cuts) {
        if (cut >= text.size()) continue;
        SCOPED_TRACE(cut);
        write(file, text.substr(0, cut));
        auto first = read_transcript_file(file, "codex", 0);
        ASSERT_TRUE(first) << first.error();
        write(file, text.substr(cut), std::ios::app);
        auto second = read_transcript_file(file, "codex", first->offset);
        ASSERT_TRUE(second) << second.error();
        auto both = seen(first->actions);
        for (auto& s : seen(second->actions)) both.push_back(s);
        EXPECT_EQ(both, want);
        EXPECT_EQ(second->offset, text.size());
    }
}

std::string call(const std::string& id, const std::string& patch) {
    util::Json j = {{"type", "response_item"},
                    {"payload", {{"type", "custom_tool_call"}, {"call_id", id}, {"name", "apply_patch"}, {"input", patch}}}};
    return util::dump(j) + "\n";
}

std::string account(const std::string& id, const std::string& path, const std::string& diff) {
    util::Json j = {{"type", "event_msg"},
                    {"payload",
                     {{"type", "item_completed"},
                      {"item",
                       {{"type", "FileChange"},
                        {"id", id},
                        {"changes", {{path, {{"type", "update"}, {"unified_diff", diff}}}}}}}}}};
    return util::dump(j) + "\n";
}

std::string output(const std::string& id) {
    return util::dump(util::Json{{"type", "response_item"},
                                 {"payload", {{"type", "custom_tool_call_output"}, {"call_id", id}, {"output", "ok"}}}}) +
           "\n";
}

const std::string kUpdate = "*** Begin Patch\n*** Update File: a.txt\n@@\n-old\n+new\n*** End Patch\n";
const std::string kHunk = "@@ -1 +1 @@\n-old\n+new\n";
const std::string kAOld = R"({"new":"new","old":"old"})";

TEST(CodexTranscript, APatchWaitsForItsAccountOrItsEnd) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Seen> actions;
        std::size_t unread;  // bytes at the end left for the next read
    };
    const std::string shell = util::dump(util::Json{
                                  {"type", "response_item"},
                                  {"payload",
                                   {{"type", "function_call"},
                                    {"call_id", "s1"},
                                    {"name", "exec_command"},
                                    {"arguments", R"({"cmd":"apply_patch <<'EOF'\n...EOF"})"}}}}) +
                              "\n";
    const std::string started = R"({"type":"event_msg","payload":{"type":"task_started"}})" "\n";
    const std::vector<Case> cases = {
        {"its account, then its result", call("c1", kUpdate) + account("c1", "/w/a.txt", kHunk) + output("c1"),
         {{"file_change", "a.txt", kAOld}}, 0},
        {"the call alone waits", call("c1", kUpdate), {}, call("c1", kUpdate).size()},
        {"what follows a waiting call waits with it", call("c1", kUpdate) + shell,
         {}, call("c1", kUpdate).size() + shell.size()},
        {"its result without an account", call("c1", kUpdate) + output("c1"), {{"file_change", "a.txt", std::nullopt}}, 0},
        {"a new turn ends the wait", call("c1", kUpdate) + started, {{"file_change", "a.txt", std::nullopt}}, 0},
        {"another call's account is a change of its own",
         call("c1", kUpdate) + account("c9", "/w/b.txt", kHunk) + output("c1"),
         {{"file_change", "a.txt", std::nullopt}, {"file_change", "/w/b.txt", kAOld}}, 0},
        {"a patch given to the shell", shell + account("s1", "/w/a.txt", kHunk),
         {{"tool_call", std::nullopt, std::nullopt}, {"file_change", "/w/a.txt", kAOld}}, 0},
        {"a file named like another's end is not it", call("c1", kUpdate) + account("c1", "/w/xa.txt", kHunk),
         {{"file_change", "a.txt", std::nullopt}}, 0},
    };
    TempDir d;
    const auto file = d / "rollout.jsonl";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(file, c.text);
        auto read = read_transcript_file(file, "codex", 0);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(seen(read->actions), c.actions);
        EXPECT_EQ(read->offset, c.text.size() - c.unread);
    }
}

// A call codex never finished (killed while patching) is let go once the
// file has grown well past it, so its tail is not read again on every look.
TEST(CodexTranscript, ACallNeverFinishedWasReadAgainForever) {
    TempDir d;
    const auto file = d / "rollout.jsonl";
    std::string text = call("c1", kUpdate);
    const std::string filler =
        R"({"type":"event_msg","payload":{"type":"token_count","pad":")" + std::string(1 << 20, 'x') + "\"}}\n";
    while (text.size() <= CodexTranscript::kMaxWait + call("c1", kUpdate).size()) text += filler;
    write(file, text);
    auto read = read_transcript_file(file, "codex", 0);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(seen(read->actions), (std::vector<Seen>{{"file_change", "a.txt", std::nullopt}}));
    EXPECT_EQ(read->offset, text.size());
}

}  // namespace
}  // namespace vantorel::agents::session_watcher
