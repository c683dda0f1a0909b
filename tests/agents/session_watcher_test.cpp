// The tools' session files: folders, first-line ids, the watcher's give-up
// paths and the incremental transcript reader.
#include "agents/runs.hpp"
#include "agents/session_watcher.hpp"
#include "db/sqlite.hpp"
#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <spawn.h>
#include <sys/wait.h>

namespace vantorel::agents::testing {
namespace {

namespace sw = session_watcher;
namespace fs = std::filesystem;

// Creates the file when it is missing, but not its folder. The stream closes on return, so a
// reader sees the whole text after the call.
void append(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::app | std::ios::binary);
    out << text;
}

// opencode 1.19.5's session table, as far as the watcher reads it.
constexpr const char* kOpencodeSessions =
    "CREATE TABLE `session` (`id` text PRIMARY KEY, `project_id` text NOT NULL, `parent_id` text, "
    "`slug` text NOT NULL, `directory` text NOT NULL, `title` text NOT NULL, `version` text NOT NULL, "
    "`time_created` integer NOT NULL, `time_updated` integer NOT NULL)";

// The values follow the column order of kOpencodeSessions, and created fills both time columns.
// Without a parent the column is null and the session is one of its own; with one it is a
// subagent's session, which the watcher must pass over.
void add_opencode_session(vantorel::db::Connection& conn, const std::string& id, const std::string& directory,
                          int64_t created, const std::optional<std::string>& parent = std::nullopt) {
    auto added = conn.execute(
        "INSERT INTO session VALUES (?, 'd1cac8141e1751fce71417c2f1653a4e8437a719', ?, 'curious-sailor', ?, "
        "'Write a file', '1.19.5', ?, ?)",
        {id, parent ? Json(*parent) : Json(nullptr), directory, created, created});
    ASSERT_TRUE(added) << added.error();
}

// An opencode database in WAL mode, as the tool keeps it.
vantorel::db::Connection opencode_db(const fs::path& file) {
    // SQLite creates a missing database file but not the folders above it.
    fs::create_directories(file.parent_path());
    auto conn = vantorel::db::Connection::open(file.string());
    EXPECT_TRUE(conn) << conn.error();
    EXPECT_TRUE(conn->exec_script("PRAGMA journal_mode = WAL"));
    EXPECT_TRUE(conn->exec_script(kOpencodeSessions));
    // As long as the caller keeps this connection open, committed rows may still sit in the "-wal"
    // file beside the database. Closing the last connection folds them in and removes that file,
    // which the tests use to show both states.
    return std::move(*conn);
}

// As claude 2.1.349 names them: "/work/p/my proj é🎉_x.y" became
// "-work-p-my-proj-----x-y", and a name past 200 characters was cut there
// and given "-" and a hash of claude's own.
TEST(SessionWatcher, ClaudeFolderIsTheWorktreeWithDashes) {
    FakeLogin::get();
    auto dir = sw::session_dir_for_cli("claude", "/Users/ana/my proj");
    ASSERT_TRUE(dir);
    const fs::path projects = *util::home_dir() / ".claude" / "projects";
    EXPECT_EQ(*dir, projects / "-Users-ana-my-proj");
    // The name is counted in UTF-16 units: after "proj" come the space, é, two units for the emoji
    // and the underscore, which makes five dashes.
    EXPECT_EQ(sw::claude_project_name("/work/p/my proj \u00e9\U0001F389_x.y"), "-work-p-my-proj-----x-y");
    // The accented letter is two bytes but one unit, so it gives one dash; the other is the slash
    // before it.
    EXPECT_EQ(sw::claude_project_name("a-b.c_d~e/\xc3\xa9"), "a-b-c-d-e--");
    // A name of exactly the cap is not cut, and its folder is answered without having to exist.
    const std::string exact(sw::kClaudeNameCap, 'a');
    EXPECT_EQ(sw::session_dir_for_cli("claude", exact), projects / exact);
    // 231 characters, so the name is cut to "-" and 199 letters. The hash behind it is not
    // computed here, so the folder can only be found by looking for one that exists.
    const std::string longer = "/" + std::string(230, 'a');
    EXPECT_FALSE(sw::session_dir_for_cli("claude", longer)) << "its folder is not there yet";
    const std::string cut = "-" + std::string(sw::kClaudeNameCap - 1, 'a');
    // It shares the first 200 characters, but the next one is not the dash before a hash, so it
    // must not be taken for the folder of longer.
    fs::create_directories(projects / (cut + "a"));  // another worktree's, one character longer
    fs::create_directories(projects / (cut + "-aznhtn"));
    EXPECT_EQ(sw::session_dir_for_cli("claude", longer), projects / (cut + "-aznhtn"));
    EXPECT_FALSE(sw::session_dir_for_cli("cursor", "/w"));
    std::tm tm{};
    tm.tm_year = 126, tm.tm_mon = 0, tm.tm_mday = 5, tm.tm_hour = 12;
    // The day folder has two digits: 5 January gives "05".
    EXPECT_EQ(sw::session_dir_for_cli("codex", "/w", {}, std::mktime(&tm))->filename(), "05");
}

TEST(SessionWatcher, SessionIdComesFromTheFirstLinesThatNameIt) {
    vantorel::testing::TempDir d;
    std::string lines_without_id;
    // As many lines as are looked at, none with an id; the line that follows them in the table
    // comes one too late.
    for (std::size_t i = 0; i < sw::kFirstLines; ++i) lines_without_id += "{\"type\":\"attachment\"}\n";
    struct Case {
        const char* cli;
        std::string text;
        std::optional<std::string> id;
    };
    // For claude either spelling of the key will do, on the first line or a later one within the
    // limit, but a blank first line ends the search. For codex only the first line counts, and the
    // id in the payload wins over the one beside it. A last line without a line feed counts when
    // it is complete JSON. A number is not an id, and cursor has no files to read.
    const std::vector<Case> cases = {
        {"claude", "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"c1\"}\r\n{}\n", "c1"},
        {"codex", "{\"type\":\"session_meta\",\"id\":\"x9\"}", "x9"},
        {"codex", "{\"type\":\"session_meta\",\"payload\":{\"id\":\"x9\"}}\n", "x9"},
        {"codex", "{\"type\":\"session_meta\",\"id\":\"top\",\"payload\":{\"id\":\"x9\"}}\n", "x9"},
        {"codex", "{\"type\":\"event_msg\"}\n{\"type\":\"session_meta\",\"id\":\"x9\"}\n", std::nullopt},
        {"claude", "{\"type\":\"api-request-route\",\"provider\":\"firstParty\",\"sessionId\":\"c2\"}\n", "c2"},
        // claude in a terminal begins so.
        {"claude", "{\"type\":\"mode\",\"mode\":\"normal\",\"sessionId\":\"c4\"}\n", "c4"},
        {"claude", "{\"type\":\"summary\"}\n{\"type\":\"queue-operation\",\"sessionId\":\"c3\"}\n", "c3"},
        {"claude", "{\"type\":\"summary\"}\n{\"type\":\"queue-op", std::nullopt},
        {"claude", "\n{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"c1\"}\n", std::nullopt},
        {"claude", "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":5}\n", std::nullopt},
        {"claude", lines_without_id + "{\"sessionId\":\"late\"}\n", std::nullopt},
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

// The session files claude 2.1.349 and codex 0.177.3 wrote for a run that
// wrote one file, found by the ids the tools gave and read for what they did.
TEST(SessionWatcher, TheReleasedToolsSessionFilesAreFoundAndRead) {
    FakeLogin::get();
    const std::string worktree = "/home/ana/proj";
    // The home is shared by the tests of this process, so a file may be there from an earlier
    // repeat; it is overwritten rather than making the copy fail.
    const auto plant = [](const fs::path& dir, const std::string& name, const std::string& fixture) {
        fs::create_directories(dir);
        fs::copy_file(fixture_path("real/" + fixture), dir / name, fs::copy_options::overwrite_existing);
    };
    const std::string claude_id = "83b06d0e-60e3-40e2-b33d-4576145f7327";
    const std::string codex_id = "01a284cb-754a-79a1-887a-0fe3e33cb52a";
    // claude's file is named by the session id alone. codex's lies in the folder of today's date,
    // with the id behind a time stamp.
    plant(*sw::session_dir_for_cli("claude", worktree), claude_id + ".jsonl", "claude-session.jsonl");
    plant(*sw::session_dir_for_cli("codex", worktree), "rollout-2026-12-17T16-17-36-" + codex_id + ".jsonl",
          "codex-rollout.jsonl");
    struct Want {
        const char* cli;
        std::string id;
        const char* type;
        const char* content;
        const char* tool;
        const char* path;
        std::optional<std::string> diff;
    };
    // Both runs created one file, so "old" is empty in both diffs. The two formats must come out
    // alike: one file_change with the tool's name, the path and the diff.
    for (const Want& w : {Want{"claude", claude_id, "file_change", "Write", "Write", "hello.txt",
                               R"({"new":"hello from the model","old":""})"},
                          Want{"codex", codex_id, "file_change", "apply_patch", "apply_patch", "notes.txt",
                               R"({"new":"written by the model","old":""})"}}) {
        SCOPED_TRACE(w.cli);
        auto read = sw::read_transcript_actions(w.cli, worktree, w.id, 0);
        ASSERT_TRUE(read) << read.error();
        ASSERT_EQ(read->actions.size(), 1u);
        const auto& a = read->actions[0];
        EXPECT_EQ(a.eventType, w.type);
        EXPECT_EQ(a.content, w.content);
        EXPECT_EQ(a.toolName, std::optional<std::string>(w.tool));
        EXPECT_EQ(a.filePath, std::optional<std::string>(w.path));
        EXPECT_EQ(a.diff, w.diff);
        // Reading on from the returned offset gives nothing, so a caller that keeps the offset
        // does not report an action twice.
        auto again = sw::read_transcript_actions(w.cli, worktree, w.id, read->offset);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->actions.empty());
    }
}

// A claude transcript's edits carry the lines they took out and put in, as
// the live events of a headless run do.
TEST(SessionWatcher, ClaudeTranscriptEditsCarryTheirDiff) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> diff;
    };
    // The diff is JSON text with its keys in the order new, old. A carriage return before a line
    // feed is dropped, and so is the last line feed: "x\r\ny\n" becomes "x\ny". An empty new file
    // and a notebook edit are still file changes, but without a diff.
    const std::vector<Case> cases = {
        {"Edit", R"({"file_path":"a.txt","old_string":"one\ntwo","new_string":"one\n2"})",
         R"({"new":"one\n2","old":"one\ntwo"})"},
        {"Edit", R"({"file_path":"a.txt","old_string":"gone","new_string":""})", R"({"new":"","old":"gone"})"},
        {"Write", R"({"file_path":"b.txt","content":"x\r\ny\n"})", R"({"new":"x\ny","old":""})"},
        {"Write", R"({"file_path":"empty.txt","content":""})", std::nullopt},
        {"NotebookEdit", R"x({"notebook_path":"n.ipynb","new_source":"print(1)"})x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Doubled braces stand for single ones in the format string. The input goes in as raw
        // JSON, so it is parsed along with the line around it.
        const auto line = util::Json::parse(
            fmt::format(R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","name":"{}","input":{}}}]}}}})",
                        c.name, c.input));
        const auto actions = sw::parse_claude_transcript_line(line);
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0].eventType, "file_change");
        EXPECT_EQ(actions[0].diff, c.diff);
    }
    // A long new file shows its first 20 lines.
    std::string content;
    for (int i = 0; i < 30; ++i) content += fmt::format("line {}\n", i);
    // The extra pair of braces around the block makes "content" an array of one object rather than
    // the object itself.
    util::Json write = {{"type", "assistant"},
                        {"message", {{"content", {{{"type", "tool_use"}, {"name", "Write"},
                                                   {"input", {{"file_path", "long.txt"}, {"content", content}}}}}}}}};
    const auto actions = sw::parse_claude_transcript_line(write);
    ASSERT_EQ(actions.size(), 1u);
    ASSERT_TRUE(actions[0].diff);
    const auto diff = util::Json::parse(*actions[0].diff);
    EXPECT_EQ(diff["new"].get<std::string>().find("line 19"), diff["new"].get<std::string>().rfind("line"));
}

// Calls as codex records them in its rollout.
TEST(SessionWatcher, CodexRolloutCallsAreToolCallsAndFileChanges) {
    struct Case {
        const char* name;
        std::string line;
        std::vector<std::pair<std::string, std::string>> actions;  // type, content
        std::optional<std::string> path;
    };
    // "bash -lc" is stripped and its script shown, while plain words are joined with spaces, so
    // git and status give "git status". function_call carries its arguments as a JSON string,
    // local_shell_call as an object. One patch gives an action for each file it names, here a.c
    // and b.c. A tool without a command is still a tool call, with empty content; messages and
    // token counts give nothing.
    const std::vector<Case> cases = {
        {"shell words", R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"npm test\"]}"}})",
         {{"tool_call", "npm test"}}, std::nullopt},
        {"exec text", R"({"type":"response_item","payload":{"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"ls -la\"}"}})",
         {{"tool_call", "ls -la"}}, std::nullopt},
        {"local shell", R"({"type":"response_item","payload":{"type":"local_shell_call","action":{"command":["git","status"]}}})",
         {{"tool_call", "git status"}}, std::nullopt},
        {"patch of two files", R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","input":"*** Begin Patch\n*** Update File: a.c\n@@\n-x\n+y\n*** Delete File: b.c\n*** End Patch\n"}})",
         {{"file_change", "apply_patch"}, {"file_change", "apply_patch"}}, "a.c"},
        {"another tool", R"({"type":"response_item","payload":{"type":"function_call","name":"view_image","arguments":"{}"}})",
         {{"tool_call", ""}}, std::nullopt},
        {"a message", R"({"type":"response_item","payload":{"type":"message","role":"assistant"}})", {}, std::nullopt},
        {"an event", R"({"type":"event_msg","payload":{"type":"token_count"}})", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto actions = sw::parse_codex_transcript_line(util::Json::parse(c.line));
        // The loop below indexes both lists, so a difference in length has to end the test here.
        ASSERT_EQ(actions.size(), c.actions.size());
        for (std::size_t i = 0; i < actions.size(); ++i) {
            EXPECT_EQ(actions[i].eventType, c.actions[i].first);
            EXPECT_EQ(actions[i].content, c.actions[i].second);
        }
        if (!actions.empty()) {
            // Only the first action's path is compared: for the patch of two files that is a.c.
            EXPECT_EQ(actions[0].filePath, c.path);
        }
    }
}

TEST(SessionWatcher, CodexTranscriptOfThePreviousDayIsFound) {
    FakeLogin::get();
    // The time is taken once and passed to every call, so a midnight during the test cannot move
    // the folders.
    const std::time_t now = std::time(nullptr);
    auto yesterday = sw::session_dir_for_cli("codex", "/w", {}, now - 24 * 3600);
    ASSERT_TRUE(yesterday);
    fs::create_directories(*yesterday);
    append(*yesterday / "rollout-1.jsonl", "{\"type\":\"session_meta\",\"id\":\"late-night\"}\n");
    // The same folder with the extension in capitals: such a file is not a transcript, although
    // its first line names an id.
    append(*yesterday / "rollout-1.JSONL", "{\"type\":\"session_meta\",\"id\":\"upper\"}\n");
    EXPECT_EQ(sw::find_transcript_file("codex", "/w", "late-night", {}, now), *yesterday / "rollout-1.jsonl");
    EXPECT_FALSE(sw::find_transcript_file("codex", "/w", "upper", {}, now));
    // Seen from three days later the file is four days old, which is further back than the search
    // goes.
    EXPECT_FALSE(sw::find_transcript_file("codex", "/w", "late-night", {}, now + 3 * 24 * 3600));
}

TEST(SessionWatcher, ClaudeLineParsesEachToolUseBlock) {
    const std::string long_cmd(100, 'c');
    // The raw string is interrupted to put the 100-letter command in. The seven blocks give six
    // actions, as the text block is not a tool use.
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
    // The tool's name decides the type, so Write without a path is still a file change, and the
    // block without a name is a tool call of "unknown" even with a notebook path. Grep shows its
    // path before its pattern. The command of 100 letters is cut to 77 and three dots, 80 in all.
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
    // A message whose content is a string and not a list of blocks gives no actions and does not
    // throw.
    EXPECT_TRUE(sw::parse_claude_transcript_line(
                    util::Json::parse(R"({"type":"assistant","message":{"content":"text only"}})"))
                    .empty());
    auto codex = sw::parse_codex_transcript_line(
        util::Json::parse(R"({"type":"item.completed","item":{"type":"command_execution"}})"));
    ASSERT_EQ(codex.size(), 1u);
    // A command_execution without a command still counts as a call: empty content under the name
    // "Bash".
    EXPECT_EQ(codex[0].to_json()["content"], "");
    EXPECT_EQ(codex[0].to_json()["toolName"], "Bash");
}

TEST(SessionWatcher, TranscriptOffsetsLoseNothing) {
    vantorel::testing::TempDir d;
    const auto file = d / "t.jsonl";
    const std::string one = R"({"type":"item.completed","item":{"type":"command_execution","command":"ls"}})";
    const std::string two = R"({"type":"item.completed","item":{"type":"command_execution","command":"pwd"}})";
    // Four pieces: a complete call, a blank line, a line that is not JSON, and the first 20 bytes
    // of a second call.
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
    // The line has no line feed but is now complete JSON, so it is read and the offset reaches the
    // end of the file. The test before showed the same line left alone while it was cut short.
    ASSERT_EQ(second->actions.size(), 1u);
    EXPECT_EQ(second->actions[0].content, "pwd");
    EXPECT_EQ(second->offset, fs::file_size(file));

    // At the end, and beyond it after the file was replaced by a shorter one.
    auto at_end = sw::read_transcript_file(file, "codex", second->offset);
    EXPECT_TRUE(at_end->actions.empty());
    EXPECT_EQ(at_end->offset, second->offset);
    // The new file is shorter than the stored offset. Reading from beyond the end gives no actions
    // and no error, and the offset comes back unchanged instead of falling to 0, which would
    // report old lines again.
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
    // The byte 0xff does not occur in valid UTF-8.
    const std::string bad = "{\"type\":\"\xff\"}\n";
    const auto file = d.write_file("t.jsonl", ok + "\n" + bad + ok + "\n", 0600);
    auto first = sw::read_transcript_file(file, "codex", 0);
    ASSERT_TRUE(first);
    // The call after the bad line is not in this read, though it is already in the file. The
    // offset lies just behind the bad line, so the next read begins with that call and does not
    // meet the bad bytes again.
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
    // The middle line is one byte over the cap. Both calls around it must come back from one read,
    // with the offset at the end of the file.
    const auto file = d.write_file("t.jsonl", ls + "\n" + over + "\n" + ls + "\n", 0600);
    auto first = sw::read_transcript_file(file, "codex", 0);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->actions.size(), 2u);
    EXPECT_EQ(first->offset, fs::file_size(file));
    EXPECT_TRUE(log.contains("[transcript_reader] a line longer than 16777216 bytes was passed over"));

    // An unfinished one (zeros, no line feed) is passed over as far as it
    // goes; what the tool writes after it is read on.
    const uint64_t long_end = first->offset + 4 * sw::kMaxTranscriptLine;
    // Growing the file fills it with zeros, so four caps of 16777216 bytes, 64 MiB in all, are
    // added without the test writing them.
    fs::resize_file(file, long_end);
    auto second = sw::read_transcript_file(file, "codex", first->offset);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->actions.empty());
    // A short unfinished line is left for the next read, but one over the cap is given up and the
    // offset moves behind it. If it stayed, each later read would go through the same bytes again.
    EXPECT_EQ(second->offset, long_end);
    // The line feed ends the line of zeros. From the stored offset the reader sees only an empty
    // line and then the call.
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
    // Neither the worktree nor its session folder has to exist; the folder's name follows from the
    // path alone.
    const std::string worktree = (d / "wt").string();
    auto dir = sw::session_dir_for_cli("claude", worktree);
    ASSERT_TRUE(dir);
    for (auto kind : TempDir::kHostileKinds) {
        // The name matches the session "s" asked for below, so the lookup fails because of what
        // the file is and not because of its name.
        const auto file = d.plant(kind, *dir / "s.jsonl");
        EXPECT_FALSE(sw::extract_session_id(file, "claude")) << TempDir::hostile_name(kind);
        auto found = sw::read_transcript_actions("claude", worktree, "s", 0);
        // Ends the test before error() is asked of a result that holds a value.
        ASSERT_FALSE(found) << TempDir::hostile_name(kind);
        EXPECT_EQ(found.error(), "Transcript file not found");
        // Read from its start anyway, a FIFO or a device is refused at the
        // open (a long file's lines have a test of their own).
        if (kind != TempDir::Hostile::HugeSparse) {
            auto direct = sw::read_transcript_file(file, "claude", 0);
            ASSERT_FALSE(direct) << TempDir::hostile_name(kind);
            EXPECT_EQ(direct.error(), "Failed to open transcript: not a regular file") << TempDir::hostile_name(kind);
        }
        // The next kind is planted under the same name, so the path has to be free.
        fs::remove(file);
    }
}

TEST(SessionWatcher, TranscriptOfAnUnknownSessionIsNotFound) {
    FakeLogin::get();
    // A folder that was never made and a session that is not in it give the same message, for a
    // tool with files as for opencode with its database.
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
    // The file exists, empty, before the watch begins, as one of an earlier session would.
    append(old, "");
    sw::watch_for_session_id(client.handle(), "ws", "claude", worktree, {1500ms, 100ms, 50ms});
    // Gives the watcher time to note which files are already there. An append before that would
    // not test growth during the watch.
    std::this_thread::sleep_for(300ms);
    // A line that would give an id in a new file. The file was there at the start, so the watch
    // has to run out without an event.
    append(old, R"({"type":"system","subtype":"init","session_id":"old"})" "\n");
    EXPECT_TRUE(eventually([&] { return log.contains("[session_watcher] timeout waiting for session ID"); }, 30s));
    EXPECT_TRUE(client.events().named("session-id-captured").empty());
    // cursor has no session files, so its watch ends with a log line instead of waiting.
    sw::watch_for_session_id(client.handle(), "ws", "cursor", worktree);
    EXPECT_TRUE(eventually([&] { return log.contains("[session_watcher] unsupported CLI: cursor"); }, 30s));
}

// codex writes its session file once its first request is answered, which
// took 53 s in one run: the watch follows the run, not a fixed 30 s.
TEST(SessionWatcher, ASessionFileWrittenLateInALongRunWasNeverCaptured) {
    FakeLogin::get();
    vantorel::testing::LogCapture log;
    vantorel::testing::IpcClient client;
    const std::string worktree = "/late/worktree";
    const auto dir = *sw::session_dir_for_cli("claude", worktree);
    // The run: a child that lives a while, then ends.
    pid_t run = 0;
    const char* argv[] = {"sleep", "3", nullptr};
    // A real child process, so that its pid can be asked after. The list of arguments has to end
    // with a null pointer.
    ASSERT_EQ(::posix_spawnp(&run, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    const auto t0 = std::chrono::steady_clock::now();
    // The deadline of 300 ms would end a watch without a run; with one, the watch goes on while
    // the run lives, up to the cap of 20 s.
    sw::watch_for_session_id(client.handle(), "ws", "claude", worktree, {300ms, 50ms, 20ms, 20s}, run);
    std::this_thread::sleep_for(900ms);  // three times the deadline of a watch that knows no run
    append(dir / "late.jsonl", R"({"type":"api-request-route","sessionId":"late-id"})" "\n");
    EXPECT_TRUE(eventually([&] { return !client.events().named("session-id-captured").empty(); }, 10s));
    const auto captured = client.events().named("session-id-captured");
    // The watch ends with the first id it finds, so there is a single event.
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].payload["cli_session_id"], "late-id");

    // Once the run has ended the watch ends with it, long before its cap.
    sw::watch_for_session_id(client.handle(), "ws", "claude", worktree, {300ms, 50ms, 20ms, 20s}, run);
    int status = 0;
    // Blocks until the child ends, about 3 s after its start, and reaps it. Until it is reaped its
    // pid still answers as an existing process. The second watch finds no new file, as late.jsonl
    // was already there when it began.
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    EXPECT_TRUE(eventually([&] { return log.contains("[session_watcher] timeout waiting for session ID"); }, 10s));
    // Less than the cap of 20 s, so the watch cannot have ended by running into it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

// claude cuts a long folder name and adds a hash of its own: the folder is
// known only once claude has made it.
TEST(SessionWatcher, TheCutFolderOfALongWorktreeWasNeverWatched) {
    FakeLogin::get();
    vantorel::testing::IpcClient client;
    const std::string worktree = "/" + std::string(300, 'w');
    // 301 characters, over the cap, and no folder with a hash exists yet: the watch starts without
    // knowing where to look.
    ASSERT_FALSE(sw::session_dir_for_cli("claude", worktree));
    sw::watch_for_session_id(client.handle(), "ws", "claude", worktree, {10s, 50ms, 20ms});
    std::this_thread::sleep_for(300ms);
    // The cut name is "-" and 199 letters, 200 in all. The hash is made up, which shows that the
    // watcher matches the part before it and does not compute the rest.
    const fs::path made = *util::home_dir() / ".claude" / "projects" /
                          ("-" + std::string(sw::kClaudeNameCap - 1, 'w') + "-k2h1x9");
    fs::create_directories(made);
    append(made / "s1.jsonl", R"({"type":"mode","mode":"normal","sessionId":"long-one"})" "\n");
    EXPECT_TRUE(eventually([&] { return !client.events().named("session-id-captured").empty(); }, 10s));
    const auto captured = client.events().named("session-id-captured");
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].payload["cli_session_id"], "long-one");
    // With the folder there, the plain lookup finds it as well, so the transcript can be read
    // later.
    EXPECT_EQ(sw::session_dir_for_cli("claude", worktree), made);
}

// The ids are opencode 1.19.5's; a run asks for the session it began, not
// an older one of the same folder, another folder's or a subagent's.
TEST(SessionWatcher, OpencodeSessionIsTheNewestOfTheWorktreeSinceTheRunBegan) {
    vantorel::testing::TempDir d;
    const fs::path file = d.path() / "opencode.db";
    const std::string w = "/work/scratch/suite/tw.TQ4H";
    {
        // The connection lives in this block only. Its end closes the database, and the checks
        // after the block depend on that.
        auto conn = opencode_db(file);
        add_opencode_session(conn, "ses_old", w, 1000);
        add_opencode_session(conn, "ses_d7b34a1f8ffe5j6QnYEwFtjJnz", w, 2000);
        add_opencode_session(conn, "ses_elsewhere", "/work/scratch/suite/other", 3000);
        // The latest of this worktree so far, but with a parent; it would win in the first three
        // cases if subagents counted.
        add_opencode_session(conn, "ses_subagent", w, 4000, std::string("ses_d7b34a1f8ffe5j6QnYEwFtjJnz"));
        struct Case {
            std::string worktree;
            uint64_t since;
            std::optional<std::string> id;
        };
        // The start time is included: 2000 still finds the session created at 2000, and 2001 finds
        // none. The directory has to match exactly, so the folder above both worktrees has no
        // session.
        for (const Case& c : {Case{w, 0, "ses_d7b34a1f8ffe5j6QnYEwFtjJnz"}, Case{w, 2000, "ses_d7b34a1f8ffe5j6QnYEwFtjJnz"},
                              Case{w, 1500, "ses_d7b34a1f8ffe5j6QnYEwFtjJnz"}, Case{w, 2001, std::nullopt},
                              Case{"/work/scratch/suite/other", 0, "ses_elsewhere"},
                              Case{"/work/scratch/suite", 0, std::nullopt}}) {
            SCOPED_TRACE(c.worktree + " " + std::to_string(c.since));
            EXPECT_EQ(sw::newest_opencode_session(file, c.worktree, c.since), c.id);
        }
        // Read while opencode holds the file open: rows still in its log count.
        add_opencode_session(conn, "ses_newest", w, 5000);
        // Shows that the log is still there, so the next read has to take it into account and not
        // just the main file.
        EXPECT_TRUE(fs::exists(d.path() / "opencode.db-wal"));
        EXPECT_EQ(sw::newest_opencode_session(file, w, 0), "ses_newest");
    }
    // opencode gone: its log folded in and removed. Reading makes no file
    // beside the database and leaves its bytes as they were.
    ASSERT_FALSE(fs::exists(d.path() / "opencode.db-wal"));
    // The bytes are taken before the read, to compare them with those after it.
    const std::string before = d.read_file("opencode.db");
    EXPECT_EQ(sw::newest_opencode_session(file, w, 0), "ses_newest");
    // The database is the only entry, so the read left neither a log nor a shared-memory file
    // behind.
    EXPECT_EQ(entries_under(d.path().string()), std::vector<std::string>{file.string()});
    EXPECT_EQ(d.read_file("opencode.db"), before);
    // No database, or one without sessions: nothing, and nothing made.
    EXPECT_FALSE(sw::newest_opencode_session(d.path() / "none.db", w, 0));
    EXPECT_FALSE(fs::exists(d.path() / "none.db"));
    // SQLite takes a file of zero bytes for a database without tables, so the session table is
    // missing here and the answer is none, not an error.
    d.write_file("empty.db", "", 0600);
    EXPECT_FALSE(sw::newest_opencode_session(d.path() / "empty.db", w, 0));
}

// An opencode terminal run began a session in its database and the
// watcher, having no opencode case, never named it.
TEST(SessionWatcher, AnOpencodeRunsSessionWasNeverCaptured) {
    FakeLogin::get();
    vantorel::testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const fs::path file = data.path() / "opencode" / "opencode.db";
    // The variable is set in the application's own environment, and a call without a run's
    // variables follows it.
    EXPECT_EQ(sw::opencode_database(), file);
    vantorel::testing::IpcClient client;
    const std::string worktree = "/opencode/worktree";
    auto conn = opencode_db(file);
    // A minute before the run, so it lies before the start of the watch. The connection stays open
    // to the end of the test, as it would while the tool is running.
    add_opencode_session(conn, "ses_before_the_run", worktree, static_cast<int64_t>(spawn::now_ms()) - 60000);
    pid_t run = 0;
    const char* argv[] = {"sleep", "5", nullptr};
    // The sleep stands in for the opencode run. It lives longer than the 300 ms deadline, so the
    // watch is still going when the new session is added.
    ASSERT_EQ(::posix_spawnp(&run, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    sw::watch_for_session_id(client.handle(), "ws", "opencode", worktree, {300ms, 50ms, 20ms, 20s}, run);
    std::this_thread::sleep_for(600ms);  // past the deadline of a watch that knows no run
    EXPECT_TRUE(client.events().named("session-id-captured").empty()) << "an older session was taken";
    // Created now, after the watch began, in the same worktree: the row the watch is waiting for.
    add_opencode_session(conn, "ses_d7b34a1f8ffe5j6QnYEwFtjJnz", worktree, static_cast<int64_t>(spawn::now_ms()));
    EXPECT_TRUE(eventually([&] { return !client.events().named("session-id-captured").empty(); }, 10s));
    const auto captured = client.events().named("session-id-captured");
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].payload["workstream_id"], "ws");
    EXPECT_EQ(captured[0].payload["cli_session_id"], "ses_d7b34a1f8ffe5j6QnYEwFtjJnz");
    ::kill(run, SIGTERM);
    // Waiting for the child after the signal reaps it, so it does not stay behind as a zombie for
    // the tests that follow.
    int status = 0;
    ::waitpid(run, &status, 0);
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(sw::opencode_database(), fs::path(*util::home_dir()) / ".local" / "share" / "opencode" / "opencode.db");
}

TEST(SessionWatcher, StoppingAWaitingWatcherEmitsNothingAndReturnsAtOnce) {
    FakeLogin::get();
    vantorel::testing::LogCapture log;
    // Held by pointer so that the test can destroy the application while the watcher still has a
    // handle to it.
    auto client = std::make_unique<vantorel::testing::IpcClient>();
    sw::watch_for_session_id(client->handle(), "ws", "claude", "/stopped/tree");
    // Lets the watcher get as far as its wait, so that the stop has something to interrupt.
    std::this_thread::sleep_for(200ms);
    client.reset();  // the application goes first
    const auto t0 = std::chrono::steady_clock::now();
    // Returns only when the watcher has ended, which is why its log line can be checked below
    // without waiting. The application is already gone, so the watcher must end without sending an
    // event to it.
    sw::stop_watchers();
    // The margin is wide for a slow machine and still well below the 30 s that the watcher would
    // otherwise wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "waited for the watcher's 30 s";
    EXPECT_TRUE(log.contains("[session_watcher] timeout waiting for session ID"));
}

}  // namespace
}  // namespace vantorel::agents::testing
