/*
 * Checks that add_worktree_diff fills in the diff of a file-change event from the file on disk,
 * and only when it should. Each test lays out a temporary folder, hands over an event together
 * with the worktree's path, and looks at the event, which is changed in place. One test replays a
 * recorded run through the line buffer and parser, one goes through a table of paths and event
 * kinds, and one cuts a very long line.
 */
#include "agents/added_file_diff.hpp"

#include "agents/recordings.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantorel::agents::spawn {
namespace {

namespace fs = std::filesystem;
using vantorel::testing::TempDir;

// Leaves diff unset, which is the state in which add_worktree_diff may fill it in.
ParsedEvent file_change(std::string kind, std::string path) {
    ParsedEvent e;
    e.eventType = SessionEventType::FileChange;
    e.content = std::move(kind);
    e.filePath = std::move(path);
    return e;
}

// codex's recorded run of a file it added, with the recorded worktree made a
// real one: the file change gets the file's lines as added, and nothing else
// of the run changes.
TEST(AddWorktreeDiff, CodexsRecordedAddGetsTheAddedFilesLines) {
    TempDir dir;
    const fs::path wt = dir / "proj";
    dir.write_file("proj/notes.txt", "written by the model\n");
    std::ifstream in(agents::testing::fixture_path("real/codex-ok.jsonl"), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string run = bytes.str();
    const std::string recorded = "/home/ana/proj";
    // The replacement is done on the raw text before parsing, so the paths in the events point
    // into the temporary worktree, where notes.txt really exists.
    for (auto at = run.find(recorded); at != std::string::npos; at = run.find(recorded, at))
        run.replace(at, recorded.size(), wt.string());

    LineBuffer buffer;
    ToolCallTracker tracker;
    std::vector<ParsedEvent> parsed, given;
    const auto on_line = [&](std::string_view line) {
        if (auto e = parse_event_type(line, "codex", tracker)) {
            // This copy must be taken before the next call changes the event in place; the
            // comparison below rests on it.
            parsed.push_back(*e);
            add_worktree_diff(*e, wt.string());
            given.push_back(std::move(*e));
        }
    };
    buffer.feed(run, on_line);
    // A last line without a newline stays in the buffer after feed, and would be missed without
    // this step.
    if (auto rest = buffer.take_rest()) on_line(*rest);

    ASSERT_EQ(given.size(), parsed.size());
    std::size_t changes = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (parsed[i].eventType != SessionEventType::FileChange) {
            EXPECT_EQ(given[i], parsed[i]);
            continue;
        }
        ++changes;
        EXPECT_EQ(parsed[i].diff, std::nullopt);
        EXPECT_EQ(given[i].filePath, (wt / "notes.txt").string());
        // The file's final newline does not appear in the diff, and the old side of an added file
        // is empty.
        EXPECT_EQ(given[i].diff, R"({"new":"written by the model","old":""})");
    }
    // Makes sure the recording held a file change at all; without one the loop would pass without
    // testing any diff.
    EXPECT_EQ(changes, 1u);
}

// Only an added file beneath the worktree is read, and a diff the tool gave
// is kept.
TEST(AddWorktreeDiff, ReadsOnlyAnAddedFileBeneathTheWorktree) {
    TempDir dir;
    const std::string wt = (dir / "wt").string();
    dir.write_file("wt/a.txt", "one\ntwo\n");
    dir.write_file("wt/sub/b.txt", "deep\n");
    // The path of wt2 begins with the whole path of wt, so a bare comparison of prefixes would
    // wrongly take c.txt as beneath the worktree.
    dir.write_file("wt2/c.txt", "next door\n");
    dir.write_file("outside.txt", "not the worktree's\n");
    // The link's own path lies in the worktree but its target does not, so checking the path's
    // text alone would let the outside file be read.
    fs::create_symlink(dir / "outside.txt", dir / "wt/link.txt");
    const std::string own = R"({"new":"mine","old":"theirs"})";

    struct Case {
        const char* what;
        ParsedEvent event;
        std::optional<std::string> diff;
        std::string worktree_end = "";  // after the worktree's name
    };
    ParsedEvent with_diff = file_change("add", wt + "/a.txt");
    with_diff.diff = own;
    ParsedEvent not_a_change = file_change("add", wt + "/a.txt");
    // The path names a file that would otherwise be read, so only the event type can account for
    // the missing diff.
    not_a_change.eventType = SessionEventType::Output;
    const std::vector<Case> cases = {
        {"absolute path", file_change("add", wt + "/a.txt"), R"({"new":"one\ntwo","old":""})"},
        {"relative path", file_change("add", "sub/b.txt"), R"({"new":"deep","old":""})"},
        {"worktree named with a trailing slash", file_change("add", wt + "/sub/b.txt"), R"({"new":"deep","old":""})", "/"},
        {"a sibling folder sharing the name's start", file_change("add", wt + "2/c.txt"), std::nullopt},
        {"outside the worktree", file_change("add", (dir / "outside.txt").string()), std::nullopt},
        {"a way out through ..", file_change("add", "../outside.txt"), std::nullopt},
        {"a link leading out", file_change("add", wt + "/link.txt"), std::nullopt},
        {"no such file", file_change("add", wt + "/gone.txt"), std::nullopt},
        {"an update", file_change("update", wt + "/a.txt"), std::nullopt},
        {"several changes", file_change("add a.txt, delete d.txt", wt + "/a.txt"), std::nullopt},
        {"a diff of the tool's own", with_diff, own},
        {"not a file change", not_a_change, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ParsedEvent e = c.event;
        add_worktree_diff(e, wt + c.worktree_end);
        EXPECT_EQ(e.diff, c.diff);
        // Content and path must stay as they were whether or not a diff was filled in.
        EXPECT_EQ(e.content, c.event.content);
        EXPECT_EQ(e.filePath, c.event.filePath);
    }
}

// A head cut inside a character stays whole characters.
TEST(AddWorktreeDiff, AHugeOneLineFileGivesWholeCharacters) {
    TempDir dir;
    std::string line;
    while (line.size() < 200 * 1024) line += "\xc3\xa9";  // é
    // After the "x" each two-byte character starts at an odd offset, so one covers bytes 65535 and
    // 65536, and a cut after 65536 bytes would keep only its first half.
    dir.write_file("wt/big.txt", "x" + line);  // odd: the 64 KiB mark falls inside a character
    ParsedEvent e = file_change("add", "big.txt");
    add_worktree_diff(e, (dir / "wt").string());
    ASSERT_TRUE(e.diff);
    const auto diff = nlohmann::json::parse(*e.diff);
    const std::string added = diff["new"].get<std::string>();
    // Shows that the text really was cut; otherwise the checks on whole characters would prove
    // nothing.
    EXPECT_LT(added.size(), line.size());
    EXPECT_TRUE(added.starts_with("x\xc3\xa9"));
    // One byte for "x" and two for each whole character always add up to an odd size; half a
    // character left at the end would make it even.
    EXPECT_EQ(added.size() % 2, 1u);
}

}  // namespace
}  // namespace vantorel::agents::spawn
