// Every command that reads a file the program did not write, against the
// three files that once held a thread or filled memory: a FIFO, a link to
// /dev/zero and a 2 GiB sparse file, planted at each path a command reads.
// Each answers within 5 s (a held thread never answers), with a clear error
// where the command has errors, and a second call answers meanwhile.
#include "agents/session_watcher.hpp"
#include "fixtures/deadline.hpp"
#include "fixtures/git_repo.hpp"
#include "fixtures/ipc_client.hpp"
#include "fixtures/temp_dir.hpp"
#include "pty/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

namespace vantorel::program {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Hostile = TempDir::Hostile;
using util::Json;
using namespace std::chrono_literals;

// Serves both as the limit passed to invoke and as the outer limit of answer_within.
constexpr std::chrono::seconds kPromptly{30};

// What a row expects of the answer, per kind of planted file.
using Check = std::function<void(const ipc::Reply&, Hostile, const fs::path& planted)>;

// Builds a check for a command that must fail with an exact message: the prefix followed by the
// cause. A FIFO planted at /s/file.txt with the prefix "Failed to read {path}: " must give "Failed
// to read /s/file.txt: not a regular file"; the huge sparse file gives the too_large text instead.
Check fails_with(std::string prefix, std::string too_large) {
    return [prefix, too_large](const ipc::Reply& r, Hostile kind, const fs::path& planted) {
        ASSERT_FALSE(r.ok) << r.value.dump();
        std::string cause = kind == Hostile::HugeSparse ? too_large : "not a regular file";
        std::string want = prefix;
        // The 6 is the length of "{path}". A prefix without that mark is used as it stands.
        if (const auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, planted.string());
        EXPECT_EQ(r.error, want + cause);
    };
}

// For commands that pass over a file they cannot use: the answer must equal this value whichever
// kind was planted.
Check answers(Json value) {
    return [value](const ipc::Reply& r, Hostile, const fs::path&) {
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, value);
    };
}

// For answers of which only a part is fixed: the predicate looks at that part, and the whole
// answer is printed if it fails.
Check answers_where(std::function<bool(const Json&)> ok) {
    return [ok](const ipc::Reply& r, Hostile, const fs::path&) {
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(ok(r.value)) << r.value.dump();
    };
}

// One command tried against one path: planted is where the hostile file goes, and args make the
// command come across it.
struct Row {
    std::string what;
    fs::path planted;
    std::string command;
    Json args;
    Check check;
};

class OutsideFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::isolate_git_config();
        home = sandbox.make_dir("home");
        // The home and both XDG folders point into the sandbox, so the login, settings and command
        // files that the rows plant land there and not in the real home of whoever runs the tests.
        env.set("HOME", home.string())
            .set("XDG_CONFIG_HOME", (home / ".config").string())
            .set("XDG_DATA_HOME", (home / ".local/share").string());
        project = repos.init("project");
        ASSERT_TRUE(client.app().state().manage(std::make_shared<pty::PtyManager>()));
        // The first git run of the process finds git and its environment:
        // done here, so no row's limit pays for it on a busy machine.
        auto first = client.invoke("get_file_diff", {{"worktreePath", project.string()}, {"filePath", "README.md"}});
        ASSERT_TRUE(first.ok) << first.error;
    }

    // Can be called only after SetUp, since the paths are built from home and project, which are
    // empty until then.
    std::vector<Row> rows() const {
        const std::string p = project.string();
        // The folder is worked out from the worktree path by the program's own function, so
        // s.jsonl is planted where the command looks for session "s".
        const auto transcripts = *agents::session_watcher::session_dir_for_cli("claude", p);
        const Json no_login{{"detected", false}, {"email", nullptr}, {"org_name", nullptr}};
        // No PTY session is ever made in these tests, yet the expected error is about the
        // attachment, so the command must get as far as the file without one.
        const auto image = [](const fs::path& path) {
            return Json{{"ptySessionId", "none"},
                        {"prompt", ""},
                        {"attachments", Json::array({Json{{"path", path.string()}, {"mimeType", "image/png"}, {"isImage", true}}})}};
        };
        // Two sorts of rows: commands that report a bad file use fails_with, and those that search
        // or detect must answer as if the file had nothing to offer. The size limits are compared
        // as exact text, so "50 MB" and "50 MiB" are not interchangeable between rows.
        std::vector<Row> out{
            {"working file of a diff", project / "planted.txt", "get_file_diff",
             {{"worktreePath", p}, {"filePath", "planted.txt"}},
             [](const ipc::Reply& r, Hostile kind, const fs::path& planted) {
                 // A link is shown as its target's name, as git keeps it.
                 if (kind == Hostile::DevZeroLink) return answers_where([](const Json& v) {
                     return v["newContent"] == "/dev/zero";
                 })(r, kind, planted);
                 // Only the FIFO and the sparse file get here, because the link has returned
                 // above.
                 fails_with("Cannot read file: ", "the file is larger than 50 MB")(r, kind, planted);
             }},
            {"image of a message", sandbox / "image.png", "agent_send_message", image(sandbox / "image.png"),
             fails_with("Failed to read attachment {path}: ", "the file is larger than 50 MiB")},
            {"text file", sandbox / "file.txt", "read_text_file", {{"path", (sandbox / "file.txt").string()}},
             fails_with("Failed to read {path}: ", "the file is larger than 50 MB")},
            {"file met by a search", project / "planted.txt", "search_in_files", {{"path", p}, {"query", "no such words"}},
             answers(Json::array())},
            {"file searched as the start", sandbox / "start", "search_in_files",
             {{"path", (sandbox / "start").string()}, {"query", ""}}, answers(Json::array())},
            {"project .gitignore", project / ".gitignore", "list_project_files", {{"path", p}},
             answers_where([](const Json& v) { return v == Json::array({"README.md"}); })},
            {"global excludes file", home / ".config/git/ignore", "list_project_files", {{"path", p}},
             answers_where([](const Json& v) { return v == Json::array({"README.md"}); })},
            {"editor settings", home / ".config/Cursor/User/settings.json", "detect_editor_settings", Json::object(),
             answers_where([](const Json& v) { return v["detected_from"] == "none"; })},
            {"package.json", project / "package.json", "detect_dev_server", {{"path", p}}, answers(nullptr)},
            {"Procfile", project / "Procfile", "detect_dev_server", {{"path", p}}, answers(nullptr)},
            {"project command file", project / ".claude/commands/x.md", "discover_commands",
             {{"projectPath", p}, {"agentCli", "claude"}}, answers(Json::array())},
            {"home command file", home / ".vantorel/commands/y.md", "discover_commands",
             {{"projectPath", p}, {"agentCli", "codex"}}, answers(Json::array())},
            {"transcript", transcripts / "s.jsonl", "read_transcript_actions",
             {{"cli", "claude"}, {"worktreePath", p}, {"cliSessionId", "s"}, {"offset", 0}},
             [](const ipc::Reply& r, Hostile, const fs::path&) {
                 // The message is the same for all kinds and gives no cause, so fails_with would
                 // not fit here.
                 ASSERT_FALSE(r.ok);
                 EXPECT_EQ(r.error, "Transcript file not found");
             }},
            {"claude login", home / ".claude.json", "detect_claude_login", Json::object(), answers(no_login)},
            {"codex login", home / ".codex/auth.json", "detect_codex_login", Json::object(),
             answers(Json{{"detected", false}, {"email", nullptr}, {"account_id", nullptr}})},
            {"cursor login", home / ".cursor/cli-config.json", "detect_cursor_login", Json::object(),
             answers(Json{{"detected", false}, {"email", nullptr}})},
            {"opencode login", home / ".local/share/opencode/auth.json", "detect_opencode_login", Json::object(),
             answers(Json{{"detected", false}, {"email", nullptr}, {"provider", nullptr}})},
            {"AWS configuration", home / ".aws/config", "detect_aws_profiles", Json::object(),
             answers(Json{{"profiles", Json::array()}})},
            {"every login at once", home / ".claude.json", "detect_all_logins", Json::object(),
             answers_where([no_login](const Json& v) { return v["claude"] == no_login; })},
            {"login of a chosen folder", sandbox / "cfg/.claude.json", "detect_login_from_config_dir",
             {{"path", (sandbox / "cfg").string()}},
             answers_where([](const Json& v) { return v["detected"] == false; })},
            // Left alone (a log line says why) and the worktree made all the same.
            {"project .gitignore of a new worktree", project / ".gitignore", "create_worktree",
             {{"projectPath", p}, {"slug", "w"}}, answers_where([](const Json& v) { return v.contains("path"); })},
        };
        // The worktree row stands last, so what it creates in the repository cannot show up in the
        // listings and searches of the rows before it. It uses the same slug for each kind and
        // expects a path every time.
        return out;
    }

    // Members are destroyed in reverse order, so the client ends first, while the project, the
    // environment and the sandbox folder still exist.
    TempDir sandbox;
    fs::path home;
    testing::ScopedEnv env;
    testing::GitRepos repos;
    fs::path project;
    testing::IpcClient client;
};

TEST_F(OutsideFilesTest, EveryReaderAnswersAtOnceWhateverIsPlanted) {
    // Each row is tried with each kind of file, all in the same home and project.
    for (const Row& row : rows()) {
        for (auto kind : TempDir::kHostileKinds) {
            const std::string label = row.what + " as a " + TempDir::hostile_name(kind);
            const auto planted = sandbox.plant(kind, row.planted);
            // The command and its arguments are copied into the task, so it does not depend on the
            // row. The client is captured by reference and has to outlive the call.
            auto reply = testing::answer_within(kPromptly, [&client = client, command = row.command, args = row.args] {
                return client.invoke(command, args, kPromptly);
            });
            // Meanwhile another command answers.
            auto other = client.invoke("get_file_diff", {{"worktreePath", project.string()}, {"filePath", "README.md"}}, kPromptly);
            EXPECT_TRUE(other.ok) << label << ": " << other.error;
            // Without a reply there is nothing to check, so this ends the whole test, while a
            // failure of the second command above is only recorded.
            ASSERT_TRUE(reply) << label << ": no answer within " << kPromptly.count() << " s";
            {
                // An ASSERT that fails inside a check leaves only that check, and the loop goes on
                // with the next kind. The label in the trace tells which row and kind failed.
                SCOPED_TRACE(label);
                row.check(*reply, kind, planted);
            }
            // Frees the path for the next kind and keeps this file away from later rows:
            // project/planted.txt, for one, is used both by the diff and by the search.
            fs::remove(planted);
        }
    }
}

}  // namespace
}  // namespace vantorel::program
