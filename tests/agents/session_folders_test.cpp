// Where each tool's sessions are looked for, from the run's environment: the
// variables the released tools read, and values they would take from the
// worktree, which are refused.
#include "agents/runs.hpp"
#include "agents/session_folders.hpp"
#include "agents/session_watcher.hpp"
#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace vantorel::agents::testing {
namespace {

namespace sw = session_watcher;
namespace fs = std::filesystem;

// Checks two functions against one table: session_dir_for_cli gives the folder or nothing, and
// tool_home gives the folder's root or the reason for the refusal. An empty error marks a row that
// must succeed.
TEST(SessionFolders, EachToolsFolderFollowsItsVariable) {
    // Sets HOME to a temporary folder before the home is asked for below.
    FakeLogin::get();
    vantorel::testing::TempDir d;
    const fs::path home = *util::home_dir();
    const fs::path config = d.make_dir("claude-config");
    const fs::path codex_home = d.make_dir("codex-home");
    const std::string worktree = "/work/my tree";
    const std::string name = sw::claude_project_name(worktree);
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 126, 2 and 9 are 9 March 2026, the day in the
    // expected codex path. Noon keeps an hour's shift for summer time from changing the date.
    tm.tm_year = 126, tm.tm_mon = 2, tm.tm_mday = 9, tm.tm_hour = 12;
    const std::time_t when = std::mktime(&tm);
    const fs::path day = fs::path("sessions") / "2026" / "03" / "09";
    struct Case {
        const char* what;
        const char* tool;
        sw::RunEnv run;
        std::optional<fs::path> folder;
        std::string error;  // tool_home's, when there is no folder
    };
    // An empty value counts as unset, and a relative one is refused with the variable's name in
    // the reason. A CODEX_HOME must exist as a folder, but the default need not: d has no .claude,
    // and the path under it is still the answer for a run whose HOME is d. A variable of one tool
    // has no effect on another.
    const std::vector<Case> cases = {
        {"claude, no variable", "claude", {}, home / ".claude" / "projects" / name, ""},
        {"claude, CLAUDE_CONFIG_DIR", "claude", {{"CLAUDE_CONFIG_DIR", config.string()}}, config / "projects" / name, ""},
        {"claude, empty is unset", "claude", {{"CLAUDE_CONFIG_DIR", ""}}, home / ".claude" / "projects" / name, ""},
        {"claude, relative", "claude", {{"CLAUDE_CONFIG_DIR", "cfg"}}, std::nullopt,
         "CLAUDE_CONFIG_DIR is not an absolute path: cfg"},
        {"claude, tilde is not expanded", "claude", {{"CLAUDE_CONFIG_DIR", "~/cfg"}}, std::nullopt,
         "CLAUDE_CONFIG_DIR is not an absolute path: ~/cfg"},
        {"claude, the run's HOME", "claude", {{"HOME", d.path().string()}}, d.path() / ".claude" / "projects" / name, ""},
        {"claude ignores codex's variable", "claude", {{"CODEX_HOME", codex_home.string()}},
         home / ".claude" / "projects" / name, ""},
        {"codex, no variable", "codex", {}, home / ".codex" / day, ""},
        {"codex, CODEX_HOME", "codex", {{"CODEX_HOME", codex_home.string()}}, codex_home / day, ""},
        {"codex, empty is unset", "codex", {{"CODEX_HOME", ""}}, home / ".codex" / day, ""},
        {"codex, relative", "codex", {{"CODEX_HOME", "rel"}}, std::nullopt, "CODEX_HOME is not an absolute path: rel"},
        {"codex, a CODEX_HOME that is not there", "codex", {{"CODEX_HOME", (d.path() / "missing").string()}},
         std::nullopt, "CODEX_HOME names no folder: " + (d.path() / "missing").string()},
        {"codex ignores claude's variable", "codex", {{"CLAUDE_CONFIG_DIR", config.string()}}, home / ".codex" / day, ""},
        {"cursor keeps none", "cursor", {{"CLAUDE_CONFIG_DIR", config.string()}}, std::nullopt,
         "cursor keeps no session files"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sw::session_dir_for_cli(c.tool, worktree, c.run, when), c.folder) << c.what;
        auto tool_home = sw::tool_home(c.tool, c.run);
        if (c.error.empty()) {
            ASSERT_TRUE(tool_home) << c.what << ": " << tool_home.error();
            // The session folder has to lie under the root that tool_home names, as
            // codex_home/sessions/2026/03/09 lies under codex_home, so the two functions cannot
            // drift apart.
            EXPECT_TRUE(c.folder && c.folder->string().starts_with(tool_home->string())) << c.what;
        } else {
            ASSERT_FALSE(tool_home) << c.what;
            EXPECT_EQ(tool_home.error(), c.error) << c.what;
        }
    }
}

// A variable the run does not set is the application's own, which the run
// inherits; the run's value wins over it.
TEST(SessionFolders, TheApplicationsOwnVariableUnlessTheRunSetsIt) {
    FakeLogin::get();
    vantorel::testing::TempDir d;
    const fs::path own = d.make_dir("own"), given = d.make_dir("given");
    ::setenv("CLAUDE_CONFIG_DIR", own.c_str(), 1);
    EXPECT_EQ(*sw::tool_home("claude", {}), own);
    EXPECT_EQ(*sw::tool_home("claude", {{"CLAUDE_CONFIG_DIR", given.string()}}), given);
    // An empty value in the run still counts as set: it hides the application's own folder and
    // leads to the default in the home, not back to the inherited one.
    EXPECT_EQ(*sw::tool_home("claude", {{"CLAUDE_CONFIG_DIR", ""}}), *util::home_dir() / ".claude");
    ::unsetenv("CLAUDE_CONFIG_DIR");
}

TEST(SessionFolders, OpencodesDatabaseFollowsItsVariables) {
    FakeLogin::get();
    const fs::path share = *util::home_dir() / ".local" / "share" / "opencode";
    struct Case {
        sw::RunEnv run;
        std::optional<fs::path> database;
    };
    // An absolute OPENCODE_DB is taken as it is. A bare file name goes into the data folder, so
    // "other.db" with /data/ana becomes /data/ana/opencode/other.db. A name that climbs out with
    // "..", ":memory:" and a relative XDG_DATA_HOME give no database. OPENCODE_CONFIG_DIR does not
    // move it. The /data and /dbs files are not made here: the answer is a path and does not show
    // that a file exists.
    const std::vector<Case> cases = {
        {{}, share / "opencode.db"},
        {{{"XDG_DATA_HOME", "/data/ana"}}, fs::path("/data/ana/opencode/opencode.db")},
        {{{"XDG_DATA_HOME", ""}}, share / "opencode.db"},
        {{{"XDG_DATA_HOME", "rel"}}, std::nullopt},
        {{{"OPENCODE_DB", "/dbs/mine.db"}}, fs::path("/dbs/mine.db")},
        {{{"OPENCODE_DB", "other.db"}, {"XDG_DATA_HOME", "/data/ana"}}, fs::path("/data/ana/opencode/other.db")},
        {{{"OPENCODE_DB", "../../escape.db"}}, std::nullopt},
        {{{"OPENCODE_DB", ":memory:"}}, std::nullopt},
        {{{"OPENCODE_CONFIG_DIR", "/cfg"}}, share / "opencode.db"},
    };
    for (const auto& c : cases) EXPECT_EQ(sw::opencode_database(c.run), c.database) << util::Json(c.run).dump();
}

// A codex session under CODEX_HOME is captured there and its transcript
// found with the same variables, never in ~/.codex.
TEST(SessionFolders, ACodexSessionUnderCodexHomeIsCapturedAndRead) {
    FakeLogin::get();
    vantorel::testing::TempDir d;
    const fs::path codex_home = d.make_dir("codex-home");
    const sw::RunEnv run{{"CODEX_HOME", codex_home.string()}};
    vantorel::testing::IpcClient client;
    const std::string worktree = "/codex/worktree";
    // The 0 stands for no run to follow, so only the times given here bound the watch.
    sw::watch_for_session_id(client.handle(), "ws-c", "codex", worktree, {10s, 50ms, 20ms, 10s}, 0, run);
    const auto dir = sw::session_dir_for_cli("codex", worktree, run);
    ASSERT_TRUE(dir);
    // The watcher makes the day's folder itself. Waiting for it shows that the watch began under
    // CODEX_HOME, and the file written next needs the folder to be there.
    ASSERT_TRUE(eventually([&] { return fs::is_directory(*dir); }));
    std::this_thread::sleep_for(100ms);  // the watch is set once its folder is made
    {
        // The stream closes at the end of this block, so both lines are in the file before the
        // wait below. The id comes from the payload of the first line, "019b-codex", not from the
        // file name, which has only "019b".
        std::ofstream out(*dir / "rollout-2026-12-17T21-13-00-019b.jsonl");
        out << R"({"type":"session_meta","payload":{"id":"019b-codex"}})" "\n"
            << R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"ls\"]}"}})"
            << "\n";
    }
    ASSERT_TRUE(eventually([&] { return !client.events().named("session-id-captured").empty(); }, 10s));
    EXPECT_EQ(client.events().named("session-id-captured")[0].payload["cli_session_id"], "019b-codex");
    auto read = sw::read_transcript_actions("codex", worktree, "019b-codex", 0, run);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->actions.size(), 1u);
    // The arguments are JSON inside a JSON string; of the words bash, -lc and ls only the script
    // is shown.
    EXPECT_EQ(read->actions[0].content, "ls");
    EXPECT_FALSE(sw::read_transcript_actions("codex", worktree, "019b-codex", 0)) << "found in ~/.codex";
    // The command takes the run's variables as its "env".
    const util::Json args{{"cli", "codex"}, {"worktreePath", worktree}, {"cliSessionId", "019b-codex"}, {"offset", 0}};
    // A copy, because args without "env" is needed again below to show that the same request then
    // finds nothing.
    util::Json with = args;
    with["env"] = run;
    auto answered = client.invoke("read_transcript_actions", with);
    ASSERT_TRUE(answered.ok) << answered.error;
    EXPECT_EQ(answered.value[0].size(), 1u);
    EXPECT_EQ(client.invoke("read_transcript_actions", args).error, "Transcript file not found");
    // Ends the watches before the client and the folder they use are destroyed.
    sw::stop_watchers();
}

// A watch whose folder variable is refused ends at once with its reason,
// and makes no folder in the worktree or the home.
TEST(SessionFolders, ARefusedFolderIsNotWatched) {
    FakeLogin::get();
    vantorel::testing::IpcClient client;
    vantorel::testing::TempDir d;
    const fs::path missing = d.path() / "missing";
    // One watch for each kind of refusal: an absolute folder that does not exist, and a relative
    // one. The worktree is d, so a relative "rel" wrongly resolved against it would show up as
    // d/rel.
    sw::watch_for_session_id(client.handle(), "ws", "codex", d.path().string(), {2s, 50ms, 20ms, 2s}, 0,
                             {{"CODEX_HOME", missing.string()}});
    sw::watch_for_session_id(client.handle(), "ws", "claude", d.path().string(), {2s, 50ms, 20ms, 2s}, 0,
                             {{"CLAUDE_CONFIG_DIR", "rel"}});
    // Nothing is expected to happen, so there is no event to wait for; the pause gives a watch
    // that wrongly went on the time to make its folder.
    std::this_thread::sleep_for(300ms);
    sw::stop_watchers();
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_FALSE(fs::exists(d.path() / "rel"));
    EXPECT_TRUE(client.events().named("session-id-captured").empty());
}

}  // namespace
}  // namespace vantorel::agents::testing
