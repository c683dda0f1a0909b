/*
 * Runs the hook setup against a throwaway home folder and compares what lands on disk with text
 * spelled out here, byte for byte. setup_hooks writes the notify script and, for some CLIs, a
 * per-session hook file, then hands back extra arguments and a cleanup record. HookCleanupRegistry
 * keeps such records by session and deletes their files on request, directly or through the
 * cleanup_session_hooks command. A LogCapture has to exist before the call whose lines it checks.
 */
#include "hooks/setup.hpp"

#include "fixtures/ipc_client.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace vantorel::hooks::setup {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// Uses lstat so that a link would show its own mode, not its target's. The mask drops the file
// type: a regular file's 0100600 becomes 0600. When lstat fails the test is marked failed but goes
// on, with 0 as the mode.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Spelled out by hand, so key order, indentation and the absent final newline are part of the
// check. The single quotes keep a script path with spaces one shell word. The suffix goes in
// unchanged, so callers must pass it already escaped for JSON.
std::string claude_text(const std::string& script, const std::string& suffix) {
    return "{\n"
           "  \"hooks\": {\n"
           "    \"PostToolUse\": [\n"
           "      {\n"
           "        \"hooks\": [\n"
           "          {\n"
           "            \"command\": \"'" + script + "' post_tool_use\",\n"
           "            \"type\": \"command\"\n"
           "          }\n"
           "        ],\n"
           "        \"matcher\": \"*\"\n"
           "      }\n"
           "    ],\n"
           "    \"Stop\": [\n"
           "      {\n"
           "        \"hooks\": [\n"
           "          {\n"
           "            \"command\": \"'" + script + "' stop\",\n"
           "            \"type\": \"command\"\n"
           "          }\n"
           "        ]\n"
           "      }\n"
           "    ]\n"
           "  },\n"
           "  \"systemPromptSuffix\": \"" + suffix + "\"\n"
           "}";
}

std::string cursor_entry(const std::string& key, const std::string& script, const std::string& word, bool last) {
    return "    \"" + key + "\": [\n"
           "      {\n"
           "        \"command\": \"'" + script + "' " + word + "\",\n"
           "        \"timeout\": 10,\n"
           "        \"type\": \"command\"\n"
           "      }\n"
           "    ]" + (last ? "\n" : ",\n");
}

// A second copy of the policy, so an edit to kCommitPolicy fails until it is repeated here.
// Nothing in it needs JSON escaping, so the same string also serves as expected file content.
const std::string kPolicy =
    "IMPORTANT: Commit your changes after completing a coherent set of related edits \xE2\x80\x94 not after "
    "individual file changes. Ensure all related files are updated consistently before committing (e.g. update "
    "both function signatures and all call sites together). Use descriptive commit messages. Never leave work "
    "uncommitted for long \xE2\x80\x94 the user relies on regular commits for safety.";
// Holds the note as it looks inside the JSON file: each line break is a backslash and an n, two
// characters instead of one. That makes it 188 characters long against the 186 tested below.
const std::string kNoteAsJson =
    "\\n\\nNote: Dev server error monitoring is active. If you suspect your changes caused build or runtime "
    "errors, ask the user to check the dev server error panel and share any errors with you.";

TEST(HookTexts, PolicyAndNoteHaveTheirLengths) {
    EXPECT_EQ(kCommitPolicy.size(), 376u);
    EXPECT_EQ(kMonitoringNote.size(), 186u);
    EXPECT_EQ(std::string(kCommitPolicy), kPolicy);
}

TEST(HookFiles, ClaudeSettingsHoldExactlyTheirText) {
    struct Case {
        bool monitoring;
        std::string suffix;
    };
    for (const Case& c : {Case{false, kPolicy}, Case{true, kPolicy + kNoteAsJson}}) {
        TempDir home;
        const auto paths = HookPaths::under(home.path());
        LogCapture log;
        auto setup = setup_hooks(paths, "claude", "01234567-89ab-cdef", c.monitoring);
        ASSERT_TRUE(setup) << setup.error();
        const fs::path file = paths.sessions_dir() / "claude-settings-01234567.json";
        const std::string script = paths.notify_script().string();
        EXPECT_EQ(home.read_file(file), claude_text(script, c.suffix)) << c.monitoring;
        EXPECT_EQ(setup->extra_args, (std::vector<std::string>{"--settings", file.string()}));
        EXPECT_EQ(setup->cleanup.files, (std::vector<std::string>{file.string()}));
        EXPECT_EQ(setup->cleanup.hooks_file, file.string());
        EXPECT_TRUE(log.contains("[hooks] claude settings written to " + file.string()));
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(mode_of(paths.sessions_dir()), 0700u);
    }
}

TEST(HookFiles, CursorHooksHoldExactlyTheirText) {
    TempDir home;
    const auto paths = HookPaths::under(home.path());
    LogCapture log;
    auto setup = setup_hooks(paths, "cursor", "abc", false);
    ASSERT_TRUE(setup) << setup.error();
    const fs::path file = paths.sessions_dir() / "cursor-hooks-abc.json";
    const std::string s = paths.notify_script().string();
    // Events come in alphabetical order, and the word given to the script differs from the event
    // name in places: preToolUse sends permission_request, afterFileEdit sends file_change.
    EXPECT_EQ(home.read_file(file), "{\n  \"hooks\": {\n" + cursor_entry("afterFileEdit", s, "file_change", false) +
                                        cursor_entry("postToolUse", s, "post_tool_use", false) +
                                        cursor_entry("preToolUse", s, "permission_request", false) +
                                        cursor_entry("stop", s, "stop", true) + "  },\n  \"version\": 1\n}");
    EXPECT_TRUE(setup->extra_args.empty());
    EXPECT_EQ(setup->cleanup.hooks_file, file.string());
    EXPECT_TRUE(log.contains("[hooks] cursor hooks written to " + file.string()));
}

TEST(HookFiles, ToolsWithoutHookFilesStillRewriteTheScript) {
    struct Case {
        const char* cli;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"codex", {}},
        {"opencode", {"[hooks] opencode: env-based hooks only (VANTOREL_SESSION_ID, VANTOREL_CLI)"}},
        {"aider", {"[hooks] no hook setup for CLI: aider"}},
    };
    for (const auto& c : cases) {
        TempDir home;
        const auto paths = HookPaths::under(home.path());
        LogCapture log;
        auto setup = setup_hooks(paths, c.cli, "s1", true);
        ASSERT_TRUE(setup) << c.cli << ": " << setup.error();
        EXPECT_TRUE(setup->extra_args.empty()) << c.cli;
        EXPECT_TRUE(setup->cleanup.files.empty()) << c.cli;
        EXPECT_TRUE(setup->cleanup.hooks_file.empty()) << c.cli;
        EXPECT_FALSE(fs::exists(paths.sessions_dir())) << c.cli;
        EXPECT_TRUE(fs::exists(paths.notify_script())) << c.cli;
        auto lines = log.lines();
        // The script's own log line carries a temporary path, so it is taken out. Comparing the
        // whole remaining list also catches unexpected lines, as for codex, which must log none.
        std::erase_if(lines, [](const std::string& l) { return l.starts_with("[hooks] notify script written"); });
        EXPECT_EQ(lines, c.log) << c.cli;
    }
}

TEST(HookFiles, SessionIdNamesTheFileOrIsRefused) {
    struct Case {
        std::string id;
        std::string file;  // empty: refused
    };
    // Ids over eight characters are cut for the file name, shorter ones are used whole. An id with
    // ../ or a blank, an empty one and one of 65 characters are refused, which keeps ../../x from
    // leading out of the sessions folder.
    const std::vector<Case> cases = {
        {"abc", "claude-settings-abc.json"},
        {"0123456789", "claude-settings-01234567.json"},
        {"A_b-9", "claude-settings-A_b-9.json"},
        {"../../x", ""},
        {"a b", ""},
        {"", ""},
        {std::string(65, 'a'), ""},
    };
    for (const auto& c : cases) {
        TempDir home;
        const auto paths = HookPaths::under(home.path());
        auto setup = setup_hooks(paths, "claude", c.id, false);
        if (c.file.empty()) {
            ASSERT_FALSE(setup) << c.id;
            EXPECT_EQ(setup.error(), "Invalid session id: " + c.id);
            // Not even the root folder exists, so the id is checked before the script or any
            // folder is written.
            EXPECT_FALSE(fs::exists(paths.root)) << "nothing is written for " << c.id;
        } else {
            ASSERT_TRUE(setup) << c.id;
            EXPECT_TRUE(fs::exists(paths.sessions_dir() / c.file)) << c.id;
        }
    }
}

TEST(NotifyScript, HasItsTextModeAndPrivateFolders) {
    TempDir home;
    const auto paths = HookPaths::under(home.path());
    LogCapture log;
    auto script = ensure_notify_script(paths);
    ASSERT_TRUE(script) << script.error();
    EXPECT_EQ(*script, paths.notify_script());
    // The inner quotes around {} matter to bash: without them the first closing brace would end
    // the expansion, and a given payload would gain a stray brace. The payload is printed unquoted
    // because it is JSON already. With no socket the script sends nothing, and || true hides a
    // failing nc, so it ends with status 0 either way.
    EXPECT_EQ(home.read_file(*script),
              "#!/bin/bash\n"
              "# Vantorel hook notification script\n"
              "# Usage: notify <event_type>\n"
              "# Env: VANTOREL_SESSION_ID, VANTOREL_CLI\n"
              "EVENT_TYPE=\"${1:-unknown}\"\n"
              "PAYLOAD=\"${2:-\"{}\"}\"\n"
              "SOCKET='" + paths.socket().string() + "'\n"
              "if [ -S \"$SOCKET\" ]; then\n"
              "    printf '{\"cli\":\"%s\",\"event_type\":\"%s\",\"session_id\":\"%s\",\"payload\":%s}\\n' \\\n"
              "        \"$VANTOREL_CLI\" \"$EVENT_TYPE\" \"$VANTOREL_SESSION_ID\" \"$PAYLOAD\" \\\n"
              "        | nc -N -U \"$SOCKET\" 2>/dev/null || true\n"
              "fi\n");
    EXPECT_EQ(mode_of(*script), 0755u);
    EXPECT_EQ(mode_of(paths.root), 0700u);
    EXPECT_EQ(mode_of(paths.bin_dir()), 0700u);
    EXPECT_TRUE(log.contains("[hooks] notify script written to " + script->string()));
}

TEST(NotifyScript, ReplacesALinkInsteadOfWritingThroughIt) {
    TempDir home;
    const auto paths = HookPaths::under(home.path());
    const auto outside = home.write_file("outside.txt", "keep me");
    fs::create_directories(paths.bin_dir());
    // Opening the script path for writing would follow this link and overwrite outside.txt, so the
    // new script has to take the link's place.
    fs::create_symlink(outside, paths.notify_script());
    ASSERT_TRUE(ensure_notify_script(paths));
    EXPECT_EQ(home.read_file(outside), "keep me");
    // symlink_status looks at the entry itself; status would follow a link and report a regular
    // file even if the link were still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(paths.notify_script())));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(paths.bin_dir()), fs::directory_iterator()), 1);
}

TEST(NotifyScript, AnOpenFolderOfOursBecomesPrivate) {
    TempDir home;
    const auto paths = HookPaths::under(home.path());
    // The umask decides the mode of a created folder, so the chmod after it makes sure the test
    // starts from one open to others.
    fs::create_directories(paths.root);
    ::chmod(paths.root.c_str(), 0755);
    ASSERT_TRUE(ensure_notify_script(paths));
    EXPECT_EQ(mode_of(paths.root), 0700u);
}

TEST(NotifyScript, AFolderThatCannotBeMadeIsReported) {
    TempDir home;
    // A plain file in the folder's place makes creation fail for any user, root included, which a
    // missing permission would not.
    home.write_file(".vantorel", "a file, not a folder");
    auto script = ensure_notify_script(HookPaths::under(home.path()));
    ASSERT_FALSE(script);
    EXPECT_TRUE(script.error().starts_with("Failed to create " + (home / ".vantorel").string() + ": "))
        << script.error();
}

TEST(HookRegistry, ReplacesRemovesAndCleansOnce) {
    TempDir home;
    const auto a = home.write_file("a.json", "{}");
    const auto b = home.write_file("b.json", "{}");
    HookCleanupRegistry registry;
    // Both records use session s, so the second replaces the first. Replacing deletes nothing:
    // a.json stays, and remove later takes only b.json.
    registry.put("s", HookCleanup{{a.string()}, a.string()});
    registry.put("s", HookCleanup{{b.string()}, b.string()});
    EXPECT_EQ(registry.hooks_file("s"), b.string());
    EXPECT_EQ(registry.hooks_file("other"), "");
    LogCapture log;
    registry.remove("s");
    EXPECT_TRUE(fs::exists(a)) << "a replaced record keeps its files";
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[hooks] removed " + b.string()}));
    log.clear();
    registry.remove("s");
    EXPECT_TRUE(log.lines().empty());
}

TEST(HookRegistry, CleanupCommandAnswersNullForKnownAndUnknownSessions) {
    TempDir home;
    const auto file = home.write_file("claude-settings-x.json", "{}");
    testing::IpcClient client;
    auto registry = std::make_shared<HookCleanupRegistry>();
    ASSERT_TRUE(client.app().state().manage(registry));
    registry->put("x", HookCleanup{{file.string()}, file.string()});
    // The first x deletes the file, the second finds its record gone, and the third id never had
    // one. The answer is null each time, so callers may repeat the cleanup.
    for (const char* id : {"x", "x", "never-registered"}) {
        auto r = client.invoke("cleanup_session_hooks", {{"sessionId", id}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.value.is_null());
    }
    EXPECT_FALSE(fs::exists(file));
    // An unknown id is fine, but leaving out sessionId is an error.
    auto missing = client.invoke("cleanup_session_hooks", util::Json::object());
    EXPECT_FALSE(missing.ok);
}

}  // namespace
}  // namespace vantorel::hooks::setup
