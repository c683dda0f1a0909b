// The five commands through the dispatcher: arguments, answers and errors.
#include "fixtures/ipc_client.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace vantorel::files {
namespace {

using testing::IpcClient;
using testing::TempDir;
using util::Json;

// The steps build on each other: the file written first is the one that is then read, searched and
// listed.
TEST(FileCommands, WriteReadSearchAndListThroughTheDispatcher) {
    IpcClient ipc;
    TempDir dir;
    const std::string file = (dir / "notes.md").string();
    auto w = ipc.invoke("write_text_file", {{"path", file}, {"content", "Alpha\nbeta ALPHA\n"}});
    ASSERT_TRUE(w.ok) << w.error;
    // A write has nothing to report, so success is null and only the ok flag tells it from
    // failure.
    EXPECT_TRUE(w.value.is_null());
    auto r = ipc.invoke("read_text_file", {{"path", file}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "Alpha\nbeta ALPHA\n");
    // A null maxResults is accepted and leaves the number of matches to the default. The
    // lower-case query has to find both "Alpha" and "ALPHA".
    auto s = ipc.invoke("search_in_files", {{"path", dir.str()}, {"query", "alpha"}, {"maxResults", nullptr}});
    ASSERT_TRUE(s.ok) << s.error;
    // Compared as text, so the key names, their order and line numbers counted from 1 are all
    // fixed.
    EXPECT_EQ(s.value.dump(), R"([{"file":"notes.md","line":1,"text":"Alpha"},{"file":"notes.md","line":2,"text":"beta ALPHA"}])");
    auto l = ipc.invoke("list_project_files", {{"path", dir.str()}});
    ASSERT_TRUE(l.ok) << l.error;
    // Names are relative to the folder that was asked about.
    EXPECT_EQ(l.value, Json::array({"notes.md"}));
    // The stray argument must be ignored. Only the presence of the key is checked, because its
    // value depends on the settings files found where the test runs.
    auto e = ipc.invoke("detect_editor_settings", {{"ignored", 1}});
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_TRUE(e.value.contains("detected_from"));
}

TEST(FileCommands, IllTypedArgumentsFailBeforeAnyWork) {
    IpcClient ipc;
    TempDir dir;
    // Three ways to miss an unsigned whole number: negative, fractional and text. The text "3" is
    // not converted.
    for (const Json& max : {Json(-1), Json(1.5), Json("3")}) {
        auto s = ipc.invoke("search_in_files", {{"path", dir.str()}, {"query", "x"}, {"maxResults", max}});
        EXPECT_FALSE(s.ok) << max.dump();
    }
    // The content is left out. The next check, that no file appeared, shows that the call was
    // refused before the file was opened for writing.
    EXPECT_FALSE(ipc.invoke("write_text_file", {{"path", (dir / "x").string()}}).ok);
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
    // The arguments are well typed this time, so the failure comes from the file system and the
    // error carries the path and the system's own reason.
    auto missing = ipc.invoke("read_text_file", {{"path", (dir / "none").string()}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "Failed to read " + (dir / "none").string() + ": No such file or directory (os error 2)");
}

// A FIFO, /dev or a file given to follow answered null, as a followed
// worktree does: the page never learnt that nothing would come.
TEST(FileCommands, WatchWorktreesAnsweredNullForWhatItCouldNotFollow) {
    IpcClient ipc;
    TempDir dir;
    const std::string tree = (dir / "tree").string(), fifo = (dir / "fifo").string(), file = (dir / "file").string();
    // The .git folder is what makes this one a worktree that can be followed in full.
    std::filesystem::create_directories(dir / "tree" / ".git");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(file) << "x";
    const std::string missing = (dir / "gone").string();
    struct Case {
        std::string path;
        std::string reason;  // empty: followed in full
    };
    // Each kind of obstacle has its own wording. /dev is a folder and its files are followed, but
    // it is still reported, because the git part is not.
    const std::vector<Case> cases = {
        {tree, ""},
        {fifo, "Cannot follow " + fifo + ": it is a FIFO, not a folder"},
        {file, "Cannot follow " + file + ": it is a file, not a folder"},
        {"/dev/null", "Cannot follow /dev/null: it is a device, not a folder"},
        {missing, "Cannot follow " + missing + ": there is no such folder (No such file or directory (os error 2))"},
        {"/dev", "Only the files of /dev are followed: it holds no git folder, so its index, branch and operations "
                 "are not"},
    };
    // Both arrays are filled in one pass, so the answer must list the refused paths in the order
    // they were asked for.
    Json paths = Json::array(), expected = Json::array();
    for (const auto& c : cases) {
        paths.push_back(c.path);
        if (!c.reason.empty()) expected.push_back({{"path", c.path}, {"reason", c.reason}});
    }
    // All paths go in one call: those that cannot be followed must not turn the whole call into an
    // error.
    auto r = ipc.invoke("watch_worktrees", {{"paths", paths}});
    ASSERT_TRUE(r.ok) << r.error;
    // The comparison covers the whole answer, so the good tree must not appear in the list.
    EXPECT_EQ(r.value, (Json{{"notFollowed", expected}}));
    // Only what it can follow: the same null as before.
    auto fine = ipc.invoke("watch_worktrees", {{"paths", {tree}}});
    ASSERT_TRUE(fine.ok) << fine.error;
    EXPECT_TRUE(fine.value.is_null());
    // An empty list leaves nothing unfollowed, so it too answers null and not an empty
    // notFollowed.
    auto none = ipc.invoke("watch_worktrees", {{"paths", Json::array()}});
    ASSERT_TRUE(none.ok) << none.error;
    EXPECT_TRUE(none.value.is_null());
}

}  // namespace
}  // namespace vantorel::files
