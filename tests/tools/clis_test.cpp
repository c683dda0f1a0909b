/*
 * Checks the detection of four command line tools against folders filled with small scripts. Most
 * tests hand detect_clis_in a path and compare the records it returns, which come in the fixed
 * order claude, codex, cursor, opencode; the tests index into them by that order. A record tells
 * whether the tool was found, what its version option printed and where it lies. The lookup on its
 * own is compared with the answers of the system's which.
 */
#include "tools/clis.hpp"

#include "fixtures/temp_dir.hpp"
#include "sys/process.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vantorel::tools {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using util::Json;

// A fake tool in `dir` answering `--version` with `body` (a shell script).
void fake_tool(const TempDir& root, const std::string& dir, const std::string& name, const std::string& body) {
    root.write_script(std::filesystem::path(dir) / name, body);
}

// Availability follows from the path, not the version: a tool whose version option fails is still
// there.
Json record(const char* name, const std::optional<std::string>& version, const std::optional<std::string>& path) {
    return CliInfo{name, path.has_value(), version, path}.to_json();
}

TEST(DetectClis, RecordsFollowWhatLiesOnThePath) {
    struct Tool {
        std::string dir, name, body;
    };
    struct Case {
        const char* what;
        std::vector<Tool> tools;
        // What each of the four records holds: version and the folder of its path.
        std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> expected;
    };
    const std::optional<std::string> none;
    // The pairs of a case stand in the order of the names array below. Empty text and none differ:
    // a tool that succeeds but prints nothing on standard output has the version "", one that
    // exits with 3 or dies by a signal has none.
    const std::vector<Case> cases = {
        {"nothing installed", {}, {{none, none}, {none, none}, {none, none}, {none, none}}},
        {"only cursor-agent",
         {{"a", "cursor-agent", "echo 'cursor-agent 2.1'"}},
         {{none, none}, {none, none}, {"cursor-agent 2.1", "a/cursor-agent"}, {none, none}}},
        {"agent wins over cursor-agent, which is never run",
         {{"a", "agent", "echo agent 1"}, {"a", "cursor-agent", "touch \"$0.ran\"; echo no"}},
         {{none, none}, {none, none}, {"agent 1", "a/agent"}, {none, none}}},
        {"the first folder of the path wins",
         {{"a", "claude", "echo first"}, {"b", "claude", "echo second"}},
         {{"first", "a/claude"}, {none, none}, {none, none}, {none, none}}},
        {"failing version option: available without a version",
         {{"b", "codex", "echo 0.9; exit 3"}},
         {{none, none}, {none, "b/codex"}, {none, none}, {none, none}}},
        {"version only on standard error: empty text",
         {{"b", "opencode", "echo 1.0 >&2"}},
         {{none, none}, {none, none}, {none, none}, {"", "b/opencode"}}},
        {"several lines, trimmed at both ends",
         {{"a", "claude", "printf '\\n  claude 2.0\\n  build 7 \\n\\n'"}},
         {{"claude 2.0\n  build 7", "a/claude"}, {none, none}, {none, none}, {none, none}}},
        {"invalid UTF-8 replaced",
         {{"a", "codex", "printf 'v\\377 1'"}},
         {{none, none}, {"v\xEF\xBF\xBD 1", "a/codex"}, {none, none}, {none, none}}},
        {"killed by a signal", {{"a", "claude", "kill -9 $$"}}, {{none, "a/claude"}, {none, none}, {none, none}, {none, none}}},
    };
    for (const auto& c : cases) {
        // A new root for each case, so no tool of an earlier case is found again.
        TempDir root;
        root.make_dir("a");
        root.make_dir("b");
        root.write_file("b/agent", "not executable");  // a plain file is not a tool
        for (const auto& t : c.tools) fake_tool(root, t.dir, t.name, t.body);
        // Folder a comes before b, which decides the case where both hold a claude.
        const std::string path = (root / "a").string() + ":" + (root / "b").string();
        const auto found = detect_clis_in(path);
        Json expected = Json::array();
        const char* names[] = {"claude", "codex", "cursor", "opencode"};
        for (std::size_t i = 0; i < 4; ++i) {
            const auto& [version, rel] = c.expected[i];
            std::optional<std::string> full;
            // The table holds paths relative to the root, which differs from case to case:
            // "b/codex" becomes the root followed by /b/codex.
            if (rel) full = (root / *rel).string();
            expected.push_back(record(names[i], version, full));
        }
        EXPECT_EQ(clis_json(found), expected) << c.what;
        EXPECT_FALSE(std::filesystem::exists(root / "a/cursor-agent.ran")) << c.what;
    }
}

// The script prints its own PATH and folder, so the version field carries back what the tool saw
// when it was run.
TEST(DetectClis, TheToolSeesTheLoginShellPathAndOurFolder) {
    TempDir root;
    root.write_script("bin/claude", "echo \"$PATH|$(pwd)\"");
    const std::string path = (root / "bin").string() + ":/usr/bin:/bin";
    const auto found = detect_clis_in(path);
    ASSERT_TRUE(found[0].version);
    EXPECT_EQ(*found[0].version, path + "|" + std::filesystem::current_path().string());
}

TEST(DetectClis, AVersionOptionThatNeverEndsIsCutOff) {
    TempDir root;
    // The system folders are on the path below so that the script finds sleep.
    root.write_script("bin/opencode", "sleep 120; echo late");
    const auto t0 = std::chrono::steady_clock::now();
    const auto found = detect_clis_in((root / "bin").string() + ":/usr/bin:/bin", 300ms);
    // The limit is 300 ms and the script sleeps 120 s. A bound of 40 s leaves room for a slow
    // machine and still shows that nobody waited for the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 40s) << "waited for the program's end";
    EXPECT_TRUE(found[3].available);
    EXPECT_FALSE(found[3].version);
}

// The lookup runs no `which`; it must still answer what `which` answers.
TEST(FindBinary, AnswersWhatWhichAnswersAlongTheSamePath) {
    auto which = sys::find_program("which", "/usr/bin:/bin");
    if (!which) GTEST_SKIP() << "no which program here to compare with";
    TempDir root;
    root.make_dir("a");
    root.make_dir("b");
    // Names in folder a that must be passed over: claude is a plain file and codex a directory, so
    // both are found in b. The agent link leads to a script and is answered by the link's own
    // path; the opencode link leads nowhere and gives no answer.
    root.write_file("a/claude", "not executable");
    root.write_script("b/claude", "true");
    root.make_dir("a/codex");
    root.write_script("b/codex", "true");
    root.write_script("c/real-agent", "true");
    root.make_symlink(root / "c/real-agent", "a/agent");
    root.make_symlink(root / "c/missing", "a/opencode");
    const std::string path = (root / "a").string() + ":" + (root / "b").string();
    for (const char* name : {"claude", "codex", "agent", "opencode", "cursor-agent"}) {
        sys::SpawnOptions opts;
        // The full path is needed, as the PATH set below holds the two test folders alone and no
        // which.
        opts.program = *which;
        opts.args = {name};
        opts.env = sys::current_env();
        (*opts.env)["PATH"] = path;
        opts.in = sys::Stdio::Null;
        auto ran = sys::run(opts, sys::RunLimits{});
        ASSERT_TRUE(ran) << ran.error();
        std::optional<std::string> want;
        // A failing exit status means nothing was found. The trim takes off the newline that which
        // prints after the path.
        if (ran->status.success()) want = std::string(util::trim_unicode(ran->out));
        EXPECT_EQ(find_binary(name, path), want) << name;
    }
}

TEST(DetectClis, KeysComeInDeclaredOrder) {
    // Compared as text because the order of the keys is the point; absent values are written as
    // null, not left out.
    const Json j = CliInfo{"claude", false, std::nullopt, std::nullopt}.to_json();
    EXPECT_EQ(j.dump(), R"({"name":"claude","available":false,"version":null,"path":null})");
}

}  // namespace
}  // namespace vantorel::tools
