// The five commands through the dispatcher: arguments, answers and errors.
#include "fixtures/ipc_client.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vantorel::files {
namespace {

using testing::IpcClient;
using testing::TempDir;
using util::Json;

TEST(FileCommands, WriteReadSearchAndListThroughTheDispatcher) {
    IpcClient ipc;
    TempDir dir;
    const std::string file = (dir / "notes.md").string();
    auto w = ipc.invoke("write_text_file", {{"path", file}, {"content", "Alpha\nbeta ALPHA\n"}});
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_TRUE(w.value.is_null());
    auto r = ipc.invoke("read_text_file", {{"path", file}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "Alpha\nbeta ALPHA\n");
    auto s = ipc.invoke("search_in_files", {{"path", dir.str()}, {"query", "alpha"}, {"maxResults", nullptr}});
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.value.dump(), R"([{"file":"notes.md","line":1,"text":"Alpha"},{"file":"notes.md","line":2,"text":"beta ALPHA"}])");
    auto l = ipc.invoke("list_project_files", {{"path", dir.str()}});
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.value, Json::array({"notes.md"}));
    auto e = ipc.invoke("detect_editor_settings", {{"ignored", 1}});
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_TRUE(e.value.contains("detected_from"));
}

TEST(FileCommands, IllTypedArgumentsFailBeforeAnyWork) {
    IpcClient ipc;
    TempDir dir;
    for (const Json& max : {Json(-1), Json(1.5), Json("3")}) {
        auto s = ipc.invoke("search_in_files", {{"path", dir.str()}, {"query", "x"}, {"maxResults", max}});
        EXPECT_FALSE(s.ok) << max.dump();
    }
    EXPECT_FALSE(ipc.invoke("write_text_file", {{"path", (dir / "x").string()}}).ok);
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
    auto missing = ipc.invoke("read_text_file", {{"path", (dir / "none").string()}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "Failed to read " + (dir / "none").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vantorel::files
