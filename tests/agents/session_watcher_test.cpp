// The tools' session files: folders, first-line ids, the watcher's give-up
// paths and the incremental transcript reader.
#include "agents/runs.hpp"
#include "agents/session_watcher.hpp"
#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vantorel::agents::testing {
namespace {

namespace sw = session_watcher;
namespace fs = std::filesystem;

void append(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::app | std::ios::binary);
    out << text;
}

TEST(SessionWatcher, ClaudeFolderIsThePercentEncodedWorktree) {
    FakeLogin::get();
    auto dir = sw::session_dir_for_cli("claude", "/Users/ana/my proj");
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, *util::home_dir() / ".claude" / "projects" / "%2FUsers%2Fana%2Fmy%20proj");
    EXPECT_EQ(sw::percent_encode("a-b.c_d~e/\xc3\xa9"), "a-b.c_d~e%2F%C3%A9");
    EXPECT_FALSE(sw::session_dir_for_cli("cursor", "/w"));
    std::tm tm{};
    tm.tm_year = 126, tm.tm_mon = 0, tm.tm_mday = 5, tm.tm_hour = 12;
    EXPECT_EQ(sw::session_dir_for_cli("codex", "/w", std::mktime(&tm))->filename(), "05");
}

TEST(SessionWatcher, SessionIdComesFromTheFirstLineOnly) {
    vantorel::testing::TempDir d;
    struct Case {
        const char* cli;
        std::string text;
        std::optional<std::string> id;
    };
    const std::vector<Case> cases = {
        {"claude", "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"c1\"}\r\n{}\n", "c1"},
        {"codex", "{\"type\":\"session_meta\",\"id\":\"x9\"}", "x9"},
        {"codex", "{\"type\":\"session_meta\",\"payload\":{\"id\":\"x9\"}}\n", std::nullopt},
        {"claude", "\n{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"c1\"}\n", std::nullopt},
        {"claude", "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":5}\n", std::nullopt},
        {"cursor", "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"c1\"}\n", std::nullopt},
        {"claude", "", std::nullopt},
        {"claude", "{\"type\":\"sys", std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto p = d.write_file("f" + std::to_string(i) + ".jsonl", cases[i].text, 0600);
        EXPECT_EQ(sw::extract_session_id(p, cases[i].cli), cases[i].id) << i;
    }
    // A huge first line is not read whole.
    auto big = d.write_file("big.jsonl", std::string(sw::kFirstLineCap + 10, 'x'), 0600);
    EXPECT_FALSE(sw::extract_session_id(big, "claude"));
}

TEST(SessionWatcher, CodexTranscriptOfThePreviousDayIsFound) {
    FakeLogin::get();
    const std::time_t now = std::time(nullptr);
    auto yesterday = sw::session_dir_for_cli("codex", "/w", now - 24 * 3600);
    ASSERT_TRUE(yesterday);
    fs::create_directories(*yesterday);
    append(*yesterday / "rollout-1.jsonl", "{\"type\":\"session_meta\",\"id\":\"late-night\"}\n");
    append(*yesterday / "rollout-1.JSONL", "{\"type\":\"session_meta\",\"id\":\"upper\"}\n");
    EXPECT_EQ(sw::find_transcript_file("codex", "/w", "late-night", now), *yesterday / "rollout-1.jsonl");
    EXPECT_FALSE(sw::find_transcript_file("codex", "/w", "upper", now));
    EXPECT_FALSE(sw::find_transcript_file("codex", "/w", "late-night", now + 3 * 24 * 3600));
}

TEST(SessionWatcher, ClaudeLineParsesEachToolUseBlock) {
    const std::string long_cmd(100, 'c');
    const auto line = util::Json::parse(R"({"type":"assistant","message":{"content":[
        {"type":"text","text":"hi"},
        {"type":"tool_use","name":"Edit","input":{"file_path":"/a.rs"}},
        {"type":"tool_use","name":"Write","input":{}},
        {"type":"tool_use","name":"Grep","input":{"path":"/src","pattern":"foo"}},
        {"type":"tool_use","name":"Grep","input":{"pattern":"foo"}},
        {"type":"tool_use","name":"Bash","input":{"command":")" + long_cmd + R"("}},
        {"type":"tool_use","input":{"notebook_path":"/n.ipynb"}}]}})");
    auto actions = sw::parse_claude_transcript_line(line);
    ASSERT_EQ(actions.size(), 6u);
    struct Want {
        const char* type;
        std::string content;
        const char* tool;
        const char* path;
    };
    const std::vector<Want> want = {{"file_change", "Edit", "Edit", "/a.rs"},
                                    {"file_change", "Write", "Write", nullptr},
                                    {"tool_call", "/src", "Grep", "/src"},
                                    {"tool_call", "foo", "Grep", nullptr},
                                    {"tool_call", long_cmd.substr(0, 77) + "...", "Bash", nullptr},
                                    {"tool_call", "/n.ipynb", "unknown", "/n.ipynb"}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(actions[i].eventType, want[i].type) << i;
        EXPECT_EQ(actions[i].content, want[i].content) << i;
        EXPECT_EQ(actions[i].toolName, std::optional<std::string>(want[i].tool)) << i;
        EXPECT_EQ(actions[i].filePath, want[i].path ? std::optional<std::string>(want[i].path) : std::nullopt) << i;
    }
    EXPECT_TRUE(sw::parse_claude_transcript_line(
                    util::Json::parse(R"({"type":"assistant","message":{"content":"text only"}})"))
                    .empty());
    auto codex = sw::parse_codex_transcript_line(
        util::Json::parse(R"({"type":"item.completed","item":{"type":"command_execution"}})"));
    ASSERT_EQ(codex.size(), 1u);
    EXPECT_EQ(codex[0].to_json()["content"], "");
    EXPECT_EQ(codex[0].to_json()["toolName"], "Bash");
}

TEST(SessionWatcher, TranscriptOffsetsLoseNothing) {
    vantorel::testing::TempDir d;
    const auto file = d / "t.jsonl";
    const std::string one = R"({"type":"item.completed","item":{"type":"command_execution","command":"ls"}})";
    const std::string two = R"({"type":"item.completed","item":{"type":"command_execution","command":"pwd"}})";
    append(file, one + "\n\nnot json\n" + two.substr(0, 20));

    auto first = sw::read_transcript_file(file, "codex", 0);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->actions.size(), 1u);
    EXPECT_EQ(first->actions[0].content, "ls");
    // The unfinished last line stays unread.
    EXPECT_EQ(first->offset, one.size() + 1 + 1 + 9);

    append(file, two.substr(20));  // completed, still without its line feed
    auto second = sw::read_transcript_file(file, "codex", first->offset);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->actions.size(), 1u);
    EXPECT_EQ(second->actions[0].content, "pwd");
    EXPECT_EQ(second->offset, fs::file_size(file));

    // At the end, and beyond it after the file was replaced by a shorter one.
    auto at_end = sw::read_transcript_file(file, "codex", second->offset);
    EXPECT_TRUE(at_end->actions.empty());
    EXPECT_EQ(at_end->offset, second->offset);
    fs::remove(file);
    append(file, one + "\n");
    auto beyond = sw::read_transcript_file(file, "codex", second->offset);
    EXPECT_TRUE(beyond->actions.empty());
    EXPECT_EQ(beyond->offset, second->offset);
}

TEST(SessionWatcher, BadUtf8LineEndsTheReadAndIsPassedOver) {
    vantorel::testing::LogCapture log;
    vantorel::testing::TempDir d;
    const std::string ok = R"({"type":"item.completed","item":{"type":"command_execution","command":"make"}})";
    const std::string bad = "{\"type\":\"\xff\"}\n";
    const auto file = d.write_file("t.jsonl", ok + "\n" + bad + ok + "\n", 0600);
    auto first = sw::read_transcript_file(file, "codex", 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->actions.size(), 1u);
    EXPECT_EQ(first->offset, ok.size() + 1 + bad.size());
    EXPECT_TRUE(log.contains("[transcript_reader] read error: stream did not contain valid UTF-8"));
    auto rest = sw::read_transcript_file(file, "codex", first->offset);
    EXPECT_EQ(rest->actions.size(), 1u);
    EXPECT_EQ(rest->offset, fs::file_size(file));
}

TEST(SessionWatcher, AnUnfinishedLastLineWasBufferedWithoutBound) {
    vantorel::testing::LogCapture log;
    vantorel::testing::TempDir d;
    const std::string ls = R"({"type":"item.completed","item":{"type":"command_execution","command":"ls"}})";
    const std::string pwd = R"({"type":"item.completed","item":{"type":"command_execution","command":"pwd"}})";
    // A finished line over the cap is passed over and the next one read.
    const std::string over(sw::kMaxTranscriptLine + 1, ' ');
    const auto file = d.write_file("t.jsonl", ls + "\n" + over + "\n" + ls + "\n", 0600);
    auto first = sw::read_transcript_file(file, "codex", 0);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->actions.size(), 2u);
    EXPECT_EQ(first->offset, fs::file_size(file));
    EXPECT_TRUE(log.contains("[transcript_reader] a line longer than 16777216 bytes was passed over"));

    // An unfinished one (zeros, no line feed) is passed over as far as it
    // goes; what the tool writes after it is read on.
    const uint64_t long_end = first->offset + 4 * sw::kMaxTranscriptLine;
    fs::resize_file(file, long_end);
    auto second = sw::read_transcript_file(file, "codex", first->offset);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->actions.empty());
    EXPECT_EQ(second->offset, long_end);
    append(file, "\n" + pwd + "\n");
    auto third = sw::read_transcript_file(file, "codex", second->offset);
    ASSERT_TRUE(third) << third.error();
    ASSERT_EQ(third->actions.size(), 1u);
    EXPECT_EQ(third->actions[0].content, "pwd");
}

TEST(SessionWatcher, AHostileSessionFileNeitherHoldsNorFillsTheReader) {
    FakeLogin::get();
    vantorel::testing::TempDir d;
    using vantorel::testing::TempDir;
    const std::string worktree = (d / "wt").string();
    auto dir = sw::session_dir_for_cli("claude", worktree);
    ASSERT_TRUE(dir);
    for (auto kind : TempDir::kHostileKinds) {
        const auto file = d.plant(kind, *dir / "s.jsonl");
        EXPECT_FALSE(sw::extract_session_id(file, "claude")) << TempDir::hostile_name(kind);
        auto found = sw::read_transcript_actions("claude", worktree, "s", 0);
        ASSERT_FALSE(found) << TempDir::hostile_name(kind);
        EXPECT_EQ(found.error(), "Transcript file not found");
        // Read from its start anyway, a FIFO or a device is refused at the
        // open (a long file's lines have a test of their own).
        if (kind != TempDir::Hostile::HugeSparse) {
            auto direct = sw::read_transcript_file(file, "claude", 0);
            ASSERT_FALSE(direct) << TempDir::hostile_name(kind);
            EXPECT_EQ(direct.error(), "Failed to open transcript: not a regular file") << TempDir::hostile_name(kind);
        }
        fs::remove(file);
    }
}

TEST(SessionWatcher, TranscriptOfAnUnknownSessionIsNotFound) {
    FakeLogin::get();
    EXPECT_EQ(sw::read_transcript_actions("claude", "/nowhere", "none", 0).error(), "Transcript file not found");
    EXPECT_EQ(sw::read_transcript_actions("opencode", "/nowhere", "none", 0).error(), "Transcript file not found");
}

TEST(SessionWatcher, FileThatOnlyGrowsNeverYieldsAnId) {
    FakeLogin::get();
    vantorel::testing::LogCapture log;
    vantorel::testing::IpcClient client;
    const std::string worktree = "/grown/worktree";
    auto dir = sw::session_dir_for_cli("claude", worktree);
    fs::create_directories(*dir);
    const auto old = *dir / "old.jsonl";
    append(old, "");
    sw::watch_for_session_id(client.handle(), "ws", "claude", worktree, {1500ms, 100ms, 50ms});
    std::this_thread::sleep_for(300ms);
    append(old, R"({"type":"system","subtype":"init","session_id":"old"})" "\n");
    EXPECT_TRUE(eventually([&] { return log.contains("[session_watcher] timeout waiting for session ID"); }, 30s));
    EXPECT_TRUE(client.events().named("session-id-captured").empty());
    sw::watch_for_session_id(client.handle(), "ws", "cursor", worktree);
    EXPECT_TRUE(eventually([&] { return log.contains("[session_watcher] unsupported CLI: cursor"); }, 30s));
}

TEST(SessionWatcher, StoppingAWaitingWatcherEmitsNothingAndReturnsAtOnce) {
    FakeLogin::get();
    vantorel::testing::LogCapture log;
    auto client = std::make_unique<vantorel::testing::IpcClient>();
    sw::watch_for_session_id(client->handle(), "ws", "claude", "/stopped/tree");
    std::this_thread::sleep_for(200ms);
    client.reset();  // the application goes first
    const auto t0 = std::chrono::steady_clock::now();
    sw::stop_watchers();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "waited for the watcher's 30 s";
    EXPECT_TRUE(log.contains("[session_watcher] timeout waiting for session ID"));
}

}  // namespace
}  // namespace vantorel::agents::testing
