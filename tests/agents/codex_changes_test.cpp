#include "agents/codex_changes.hpp"

#include "agents/recordings.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vantorel::agents::spawn {
namespace {

namespace fs = std::filesystem;
using agents::testing::change;
using agents::testing::status;
using vantorel::testing::TempDir;

constexpr const char* kThread = "01a285dd-9169-7f81-8393-1c485422b5c0";
constexpr const char* kRecorded = "/home/ana/proj";

// A recorded file with the recorded worktree's path made `worktree`.
std::string recorded(const std::string& name, const std::string& worktree) {
    std::ifstream in(agents::testing::fixture_path("real/" + name), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    for (auto at = text.find(kRecorded); at != std::string::npos; at = text.find(kRecorded, at + worktree.size()))
        text.replace(at, std::string_view(kRecorded).size(), worktree);
    return text;
}

// A codex home as the tool leaves it: its session file in a day folder.
struct CodexHome {
    TempDir dir;
    fs::path worktree = dir / "proj";
    fs::path home = dir / ".codex";
    fs::path rollout = home / "sessions/2026/12/17" / (std::string("rollout-2026-12-17T21-17-00-") + kThread + ".jsonl");

    CodexHome() { fs::create_directories(worktree); }
    void record(const std::string& fixture) const {
        fs::create_directories(rollout.parent_path());
        std::ofstream(rollout, std::ios::binary | std::ios::app) << recorded(fixture, worktree.string());
    }
    std::string at(const char* name) const { return (worktree / name).string(); }
};

// The events a run's output gives once its changes are completed.
std::vector<ParsedEvent> run_of(CodexChanges& changes, const std::string& output) {
    LineBuffer buffer;
    ToolCallTracker tracker;
    std::vector<ParsedEvent> out;
    const auto on_line = [&](std::string_view line) {
        if (auto e = parse_event_type(line, "codex", tracker))
            for (auto& done : changes.complete(line, std::move(*e))) out.push_back(std::move(done));
    };
    buffer.feed(output, on_line);
    if (auto rest = buffer.take_rest()) on_line(*rest);
    return out;
}

std::vector<ParsedEvent> file_changes(const std::vector<ParsedEvent>& events) {
    std::vector<ParsedEvent> out;
    for (const auto& e : events)
        if (e.eventType == SessionEventType::FileChange) out.push_back(e);
    return out;
}

// codex's recorded run of one patch that updates a file, moves one, deletes
// one and adds one: each file is a change of its own, in the patch's order,
// with its own part of the patch, a move naming where the file went; the
// rest of the run is as parsed.
TEST(CodexChanges, EachFileOfARecordedPatchGetsItsOwnDiff) {
    CodexHome h;
    h.record("codex-edit-rollout.jsonl");
    CodexChanges changes(h.home, h.worktree.string());
    const auto events = run_of(changes, recorded("codex-edit.jsonl", h.worktree.string()));
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0], status("Session initialized"));
    const std::vector<ParsedEvent> want = {
        change("update", h.at("a.txt").c_str(), R"({"new":"beta, edited","old":"beta"})"),
        change("update, moved to sub/b2.txt", h.at("b.txt").c_str(), R"({"new":"two, moved","old":"two"})"),
        change("delete", h.at("c.txt").c_str(), R"({"new":"","old":"gone"})"),
        change("add", h.at("d.txt").c_str(), R"({"new":"added by the model","old":""})"),
    };
    EXPECT_EQ(file_changes(events), want);
    EXPECT_EQ(events.size(), 1 + want.size() + 2);  // the text and the tokens
}

// A continued thread's session file holds the earlier turn's change of the
// same file: the continued run's change gets its own turn's diff.
TEST(CodexChanges, AContinuedRunGetsItsOwnTurnsDiffNotTheEarlierOnes) {
    CodexHome h;
    h.record("codex-edit-rollout.jsonl");
    CodexChanges changes(h.home, h.worktree.string());
    const std::string output = recorded("codex-edit-continued.jsonl", h.worktree.string());
    const auto cut = output.find('\n') + 1;  // thread.started
    auto events = run_of(changes, output.substr(0, cut));
    h.record("codex-edit-continued-rollout.jsonl");
    for (auto& e : run_of(changes, output.substr(cut))) events.push_back(std::move(e));
    const std::vector<ParsedEvent> want = {
        change("update", h.at("a.txt").c_str(), R"({"new":"beta, edited again","old":"beta, edited"})")};
    EXPECT_EQ(file_changes(events), want);
}

// What a change gets without codex's record of it: an added file still its
// head from the worktree, the others no diff; nothing is waited for when
// codex keeps no session file.
TEST(CodexChanges, WithoutARecordOnlyAnAddedFileGetsItsLinesFromTheWorktree) {
    struct Case {
        const char* what;
        bool session_file;
        bool known_home;
    };
    for (const Case c : {Case{"no session file", false, true}, Case{"a session file without the change", true, true},
                         Case{"no codex home", false, false}}) {
        SCOPED_TRACE(c.what);
        CodexHome h;
        std::ofstream(h.worktree / "d.txt") << "added by the model\n";
        if (c.session_file) {
            fs::create_directories(h.rollout.parent_path());
            std::ofstream(h.rollout) << "{\"type\":\"session_meta\"}\n";
        }
        CodexChanges changes(c.known_home ? std::optional<fs::path>(h.home) : std::nullopt, h.worktree.string(),
                             {std::chrono::milliseconds(1), std::chrono::milliseconds(20)});
        const std::vector<ParsedEvent> want = {
            change("update", h.at("a.txt").c_str()),
            change("update", h.at("b.txt").c_str()),
            change("delete", h.at("c.txt").c_str()),
            change("add", h.at("d.txt").c_str(), R"({"new":"added by the model","old":""})"),
        };
        EXPECT_EQ(file_changes(run_of(changes, recorded("codex-edit.jsonl", h.worktree.string()))), want);
    }
}

// codex records a change before it prints it; should the record come a
// little after the line, the change waits for it within its bound.
TEST(CodexChanges, ARecordWrittenJustAfterTheLineIsStillFound) {
    CodexHome h;
    fs::create_directories(h.rollout.parent_path());
    std::ofstream(h.rollout) << "{\"type\":\"session_meta\"}\n";
    CodexChanges changes(h.home, h.worktree.string(), {std::chrono::milliseconds(5), std::chrono::seconds(20)});
    const std::string output = recorded("codex-edit.jsonl", h.worktree.string());
    const auto cut = output.find('\n') + 1;
    run_of(changes, output.substr(0, cut));
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        h.record("codex-edit-rollout.jsonl");
    });
    const auto events = file_changes(run_of(changes, output.substr(cut)));
    late.join();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].diff, R"({"new":"beta, edited","old":"beta"})");
}

TEST(CodexHomeOf, CodexHomeThenHomeThenNothing) {
    TempDir dir;
    const std::string c = (dir.path() / "c").string();
    fs::create_directories(c);
    EXPECT_EQ(codex_home_of({{"CODEX_HOME", c}, {"HOME", "/h"}}), fs::path(c));
    // codex would take a relative one from the worktree, and refuses one that is not there.
    EXPECT_EQ(codex_home_of({{"CODEX_HOME", "relative"}, {"HOME", "/h"}}), std::nullopt);
    EXPECT_EQ(codex_home_of({{"CODEX_HOME", c + "/gone"}, {"HOME", "/h"}}), std::nullopt);
    EXPECT_EQ(codex_home_of({{"CODEX_HOME", ""}, {"HOME", "/h"}}), fs::path("/h/.codex"));
}

}  // namespace
}  // namespace vantorel::agents::spawn
