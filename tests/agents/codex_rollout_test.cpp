/*
 * Checks how codex's session records become diffs, from a single recorded entry up to a growing
 * file. recorded_diff turns one entry into JSON text with a "new" and an "old" side,
 * recorded_change collects such diffs for the files of one session line, find_rollout locates a
 * thread's session file, and RolloutReader ties these together by reading lines as they arrive and
 * handing out changes by path. Expected diffs are compared as text, so key order and spacing count
 * as well as content. For the reader, the order of appends, reads and takes is itself what is
 * tested.
 */
#include "agents/codex_rollout.hpp"

#include "agents/recordings.hpp"
#include "fixtures/temp_dir.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace vantorel::agents::spawn {
namespace {

using Json = nlohmann::json;
using vantorel::testing::TempDir;

std::string numbered_lines(const char* prefix, int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += std::string(prefix) + "line " + std::to_string(i) + "\n";
    return out;
}

// Each kind of entry codex records, and entries that hold no diff.
TEST(RecordedDiff, EachKindOfRecordedEntry) {
    // An empty diff means the entry must give none at all, which differs from a diff whose two
    // sides are empty strings.
    struct Case {
        const char* what;
        Json entry;
        std::optional<std::string> diff;
    };
    std::string twenty;
    for (int i = 1; i <= 20; ++i) twenty += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
    // Context lines are dropped and the hunks of one entry are joined in order: removing a and b
    // while adding A, B and C gives old "a\nb" and new "A\nB\nC". File headers count only before
    // the first hunk; inside one, "---x" is the removed line "--x". Json::array is spelled out in
    // the last case because the entry there has to be an array, not an object.
    const std::vector<Case> cases = {
        {"update", {{"type", "update"}, {"unified_diff", "@@ -1,3 +1,3 @@\n alpha\n-beta\n+beta, edited\n gamma\n"}},
         R"({"new":"beta, edited","old":"beta"})"},
        {"update of two hunks",
         {{"type", "update"}, {"unified_diff", "@@ -1 +1 @@\n-a\n+A\n@@ -9,2 +9,2 @@\n x\n-b\n+B\n+C\n"}},
         R"({"new":"A\nB\nC","old":"a\nb"})"},
        {"update removing a line that reads as a header",
         {{"type", "update"}, {"unified_diff", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n---x\n+++y\n"}},
         R"({"new":"++y","old":"--x"})"},
        {"update with carriage returns", {{"type", "update"}, {"unified_diff", "@@ -1 +1 @@\r\n-a\r\n+b\r\n"}},
         R"({"new":"b","old":"a"})"},
        {"update of 30 added lines", {{"type", "update"}, {"unified_diff", "@@ -0,0 +1,30 @@\n" + numbered_lines("+", 1, 30)}},
         util::dump(Json{{"new", twenty}, {"old", ""}})},
        {"update whose diff does not parse", {{"type", "update"}, {"unified_diff", "not a diff\n"}}, std::nullopt},
        {"update with hunks but no changed line", {{"type", "update"}, {"unified_diff", "@@ -1 +1 @@\n same\n"}},
         std::nullopt},
        {"update without its diff", {{"type", "update"}, {"move_path", "/p/b.txt"}}, std::nullopt},
        {"update whose diff is no text", {{"type", "update"}, {"unified_diff", 3}}, std::nullopt},
        {"add", {{"type", "add"}, {"content", "added by the model\n"}}, R"({"new":"added by the model","old":""})"},
        {"add of 30 lines", {{"type", "add"}, {"content", numbered_lines("", 1, 30)}},
         util::dump(Json{{"new", twenty}, {"old", ""}})},
        {"delete", {{"type", "delete"}, {"content", "gone\n"}}, R"({"new":"","old":"gone"})"},
        {"delete without its content", {{"type", "delete"}}, std::nullopt},
        {"a kind codex does not record", {{"type", "rename"}, {"content", "x\n"}}, std::nullopt},
        {"no kind", {{"content", "x\n"}}, std::nullopt},
        {"not an object", Json::array({"update"}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(recorded_diff(c.entry), c.diff);
    }
}

// A recorded text past the bound: its head only, cut between characters.
TEST(RecordedDiff, AnOversizeRecordGivesItsHeadInWholeCharacters) {
    // The text is one byte followed by two-byte characters, so any cut between characters leaves
    // an odd length. A cut at 65536 bytes would keep the x, 32767 whole characters and half of
    // another; dropping that half leaves 65535.
    std::string wide = "x";  // odd: the 64 KiB mark falls inside a character
    while (wide.size() < 200 * 1024) wide += "\xc3\xa9";
    // The long text sits on the new side for the add and on the old side for the update, so both
    // ways of reading an entry meet the bound.
    for (const Json& entry : {Json{{"type", "add"}, {"content", wide}},
                              Json{{"type", "update"}, {"unified_diff", "@@ -1 +1 @@\n-" + wide + "\n+b\n"}}}) {
        const auto diff = recorded_diff(entry);
        ASSERT_TRUE(diff);
        // Parsing is a check too: nlohmann's parser throws on invalid UTF-8, so a character cut in
        // half would fail here.
        const auto sides = nlohmann::json::parse(*diff);
        const std::string side = entry["type"] == "add" ? sides["new"].get<std::string>() : sides["old"].get<std::string>();
        EXPECT_LE(side.size(), kRecordedHead);
        EXPECT_GT(side.size(), kRecordedHead - 32);  // less the hunk's header
        EXPECT_TRUE(side.starts_with("x\xc3\xa9"));
        EXPECT_EQ(side.size() % 2, 1u);
    }
}

// The recorded session of a patch that updated a file, moved one, deleted
// one and added one: only its FileChange line records a change, and it
// names each file with its own diff.
TEST(RecordedChange, CodexsRecordedPatchNamesEachFileWithItsDiff) {
    std::istringstream in(agents::testing::fixture_text("real/codex-edit-rollout.jsonl"));
    std::vector<RecordedChange> found;
    std::string line;
    // Each line of the session goes through recorded_change, also those about other things, which
    // must give nothing for the count below to hold.
    while (std::getline(in, line))
        if (auto change = recorded_change(util::parse_outside<Json>(line))) found.push_back(*change);
    ASSERT_EQ(found.size(), 1u);
    RecordedChange change = found[0];
    // Sorted by path so that the comparison does not depend on the order in which the files come
    // out of the record.
    std::sort(change.begin(), change.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    const RecordedChange want = {
        {"/home/ana/proj/a.txt", R"({"new":"beta, edited","old":"beta"})", std::nullopt},
        {"/home/ana/proj/b.txt", R"({"new":"two, moved","old":"two"})", "/home/ana/proj/sub/b2.txt"},
        {"/home/ana/proj/c.txt", R"({"new":"","old":"gone"})", std::nullopt},
        {"/home/ana/proj/d.txt", R"({"new":"added by the model","old":""})", std::nullopt},
    };
    EXPECT_EQ(change, want);
}

// The newest day folder holds two near misses, one with another id and one with the right id but
// the wrong prefix, so the search has to go on to the day before. There a file whose id shares
// only its first group must not be taken either.
TEST(FindRollout, FindsTheThreadsFileInTheNewestDayFolders) {
    TempDir home;
    const std::string id = "01a285dd-9169-7f81-8393-1c485422b5c0";
    home.write_file("sessions/2026/12/16/rollout-2026-12-16T23-59-00-01a285dd-0000-7f81-8393-1c485422b5c0.jsonl", "{}\n");
    const auto file = home.write_file("sessions/2026/12/16/rollout-2026-12-16T23-59-59-" + id + ".jsonl", "{}\n");
    home.write_file("sessions/2026/12/17/rollout-2026-12-17T00-00-01-other.jsonl", "{}\n");
    home.write_file("sessions/2026/12/17/notes-" + id + ".jsonl", "{}\n");
    EXPECT_EQ(find_rollout(home.path(), id), file);
    EXPECT_EQ(find_rollout(home.path(), "01a285dd-ffff-7f81-8393-1c485422b5c0"), std::nullopt);
    // Ids that are empty, hold path parts or a wildcard, or use capitals find nothing.
    for (const char* bad : {"", "../x", "a/b", "*", "01A285DD"}) EXPECT_EQ(find_rollout(home.path(), bad), std::nullopt) << bad;
    EXPECT_EQ(find_rollout(home / "none", id), std::nullopt);
    // Older than the folders looked at.
    TempDir old;
    // Fills as many newer day folders as the search looks at, so the 2025 file lies just beyond
    // them. Days past 31 move to November: 32 becomes 11/1.
    for (int d = 1; d <= static_cast<int>(kDayFolders); ++d)
        old.make_dir("sessions/2026/" + std::string(d <= 31 ? "12/" : "11/") + std::to_string(d <= 31 ? d : d - 31));
    old.write_file("sessions/2025/01/01/rollout-2025-01-01T00-00-00-" + id + ".jsonl", "{}\n");
    EXPECT_EQ(find_rollout(old.path(), id), std::nullopt);
}

// The newline at the end matters: the reader takes a record only once its line is complete, and
// the test splits this text to show it.
std::string change_line(const std::string& path, const std::string& diff) {
    return util::dump(Json{{"type", "event_msg"},
                           {"payload",
                            {{"type", "item_completed"},
                             {"item", {{"type", "FileChange"},
                                       {"changes", {{path, {{"type", "update"}, {"unified_diff", diff}}}}}}}}}}) +
           "\n";
}

// The stream closes on return, so the text is in the file before the next read. Binary mode keeps
// the bytes as given, which the offset check relies on.
void append(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
}

// The file is read as codex writes it: a turn's start drops the earlier
// turn's records, a line split between two looks is read once whole, a line
// past the cap is passed over, and the changes are taken in the order they
// came, by the files they name.
TEST(RolloutReader, ReadsRecordsAsTheFileGrowsAndTakesThemInOrder) {
    TempDir dir;
    const auto file = dir.write_file("rollout.jsonl", "{\"type\":\"session_meta\"}\n");
    // Starting at the current size leaves the line already in the file unread.
    RolloutReader reader(file, std::filesystem::file_size(file));
    append(file, change_line("/p/a.txt", "@@ -1 +1 @@\n-earlier\n+turn\n"));
    append(file, R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"t2"}})" "\n");
    const std::string first = change_line("/p/a.txt", "@@ -1 +1 @@\n-1\n+2\n");
    append(file, first.substr(0, 40));
    ASSERT_TRUE(reader.read_more());
    // Nothing may be found yet: the earlier change was dropped by the turn's start, and the new
    // one has only its first 40 bytes in the file.
    EXPECT_EQ(reader.take({"/p/a.txt"}), std::nullopt);
    append(file, first.substr(40));
    // The padding alone is as long as the cap, so the whole line exceeds it. Reading must still go
    // on to the records after it.
    append(file, "{\"type\":\"event_msg\",\"note\":\"FileChange\",\"pad\":\"" + std::string(RolloutReader::kMaxLine, 'x') + "\"}\n");
    append(file, change_line("/p/b.txt", "@@ -1 +1 @@\n-b\n+B\n"));
    append(file, change_line("/p/a.txt", "@@ -1 +1 @@\n-2\n+3\n"));
    append(file, "not json FileChange\n");
    // One call may read only part of what is there, so it is repeated until it reads nothing or
    // fails.
    while (reader.read_more().value_or(0) > 0) {
    }
    EXPECT_EQ(reader.take({"/p/a.txt"}), (RecordedChange{{"/p/a.txt", R"({"new":"2","old":"1"})", std::nullopt}}));
    // The paths must be those of one change. Asking for both files matches neither record and uses
    // up neither, as the next two takes show.
    EXPECT_EQ(reader.take({"/p/a.txt", "/p/b.txt"}), std::nullopt);
    EXPECT_EQ(reader.take({"/p/a.txt"}), (RecordedChange{{"/p/a.txt", R"({"new":"3","old":"2"})", std::nullopt}}));
    // This record came before the second one of a.txt, yet is still there after that was taken:
    // order counts only among changes of the same files.
    EXPECT_EQ(reader.take({"/p/b.txt"}), (RecordedChange{{"/p/b.txt", R"({"new":"B","old":"b"})", std::nullopt}}));
    EXPECT_EQ(reader.take({}), std::nullopt);
    EXPECT_EQ(reader.offset(), std::filesystem::file_size(file));

    RolloutReader gone(dir / "none.jsonl", 0);
    EXPECT_EQ(gone.read_more(), std::nullopt);
    // Reading such a file may fail or give some bytes, but no more than the cap, and no change may
    // come of it.
    for (auto kind : TempDir::kHostileKinds) {
        SCOPED_TRACE(TempDir::hostile_name(kind));
        RolloutReader hostile(dir.plant(kind, std::string("hostile-") + TempDir::hostile_name(kind)), 0);
        EXPECT_LE(hostile.read_more().value_or(0), RolloutReader::kReadCap);
        EXPECT_EQ(hostile.take({"/p/a.txt"}), std::nullopt);
    }
}

}  // namespace
}  // namespace vantorel::agents::spawn
