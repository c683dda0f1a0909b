// The Cursor agent's login run with fake `agent` / `cursor-agent` programs
// on an injected search path, and the opencode re-detection.
#include "fixtures/ipc_client.hpp"
#include "fixtures/plugin_call.hpp"
#include "fixtures/temp_dir.hpp"
#include "providers/commands.hpp"

#include <gtest/gtest.h>

namespace vantorel::testing {
namespace {

using namespace providers;

// Runs the Cursor login against shell scripts placed in a temporary folder at the front of the
// search path, with a temporary home for the login file. A test first writes its scripts, then
// calls login(), which drives the asynchronous run to its end and returns either a detection or an
// error text. The scripts leave traces in the same folder, which show what was started and with
// which input. The last two tests go through the app's commands instead.
class CursorLoginTest : public ::testing::Test {
protected:
    util::Expected<CursorDetection> login() {
        // The tools the fake programs use stay reachable; the login-shell PATH is the child's PATH.
        CursorLoginEnv env{HomeEnv{home.path(), std::nullopt}, bin.str() + ":/usr/bin:/bin"};
        return run_to_end(client.app().executor(), cursor_cli_login(std::move(env)));
    }
    // A login program that records its name and standard input, writes the
    // login file and exits with `code`.
    void fake(const char* name, int code, bool writes = true) {
        std::string body = "echo " + std::string(name) + " \"$@\" > '" + (bin / "ran").string() + "'\n";
        // cat runs until its input ends, so the script would hang if the login left standard input
        // open. An empty file afterwards proves that it was closed or empty from the start.
        body += "cat > '" + (bin / "stdin").string() + "'\n";
        if (writes) {
            body += "mkdir -p '" + (home / ".cursor").string() + "'\n";
            // The email carries the program's name, so the detected email alone tells which script
            // ran.
            body += "echo '{\"authInfo\":{\"email\":\"" + std::string(name) + "@x\"}}' > '" +
                    (home / ".cursor/cli-config.json").string() + "'\n";
        }
        body += "exit " + std::to_string(code) + "\n";
        bin.write_script(name, body);
    }
    TempDir home, bin;
    IpcClient client;
};

TEST_F(CursorLoginTest, NeitherProgram) {
    // /usr/bin and /bin are searched as well, so this needs a machine with neither program there.
    auto r = login();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cursor CLI not found \u2014 install it from cursor.com");
}

TEST_F(CursorLoginTest, OnlyCursorAgentIsRun) {
    fake("cursor-agent", 0);
    auto r = login();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->to_json().dump(), R"({"detected":true,"email":"cursor-agent@x"})");
    // The script echoes its name and its arguments, so this also proves that "login" is the only
    // one.
    EXPECT_EQ(bin.read_file("ran"), "cursor-agent login\n");
    EXPECT_EQ(bin.read_file("stdin"), "");
}

TEST_F(CursorLoginTest, AgentWinsOverCursorAgent) {
    fake("cursor-agent", 0);
    fake("agent", 0);
    auto r = login();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->email, "agent@x");
}

TEST_F(CursorLoginTest, OutcomeTable) {
    struct Case {
        const char* label;
        std::string body;
        std::string expected;  // answer JSON or "error: ..."
    };
    // Death by a signal has no exit code of its own and must end as a failure like any non-zero
    // code. Exit 0 is only half of a success: the login file is read afterwards, and without one
    // the answer is "not detected", not an error.
    const Case cases[] = {
        {"cancelled", "exit 1\n", "error: Cursor login cancelled or failed"},
        {"ended by a signal", "kill -9 $$\n", "error: Cursor login cancelled or failed"},
        {"success without a file", "exit 0\n", R"({"detected":false,"email":null})"},
    };
    for (const auto& c : cases) {
        bin.write_script("agent", c.body);
        auto r = login();
        EXPECT_EQ(r ? r->to_json().dump() : "error: " + r.error(), c.expected) << c.label;
    }
}

TEST_F(CursorLoginTest, NotExecutableAgentIsChosenAndFails) {
    fake("cursor-agent", 0);
    // Mode 0644 lacks the execute bit. The name alone decides the choice, so the run fails instead
    // of falling back to the working cursor-agent.
    bin.write_file("agent", "#!/bin/sh\nexit 0\n", 0644);
    auto r = login();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to run cursor login: ")) << r.error();
}

TEST(OpencodeAuth, AnswersTheDetection) {
    IpcClient client;
    auto a = client.invoke("run_opencode_auth");
    auto b = client.invoke("detect_opencode_login");
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_TRUE(b.ok) << b.error;
    // No home folder is set up for these commands, so the two answers are compared with each other
    // and not with a fixed text.
    EXPECT_EQ(a.value, b.value);
    EXPECT_TRUE(a.value.contains("provider"));
}

TEST(DetectionCommands, ConfigDirNeedsAPath) {
    IpcClient client;
    EXPECT_FALSE(client.invoke("detect_login_from_config_dir").ok);
    // A folder that does not exist is still a successful call. The problem is told in the answer's
    // error member, while a missing path argument fails the call.
    auto r = client.invoke("detect_login_from_config_dir", util::Json{{"path", "/nonexistent-folder"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["error"], "No CLI auth found in this directory");
    auto all = client.invoke("detect_all_logins");
    ASSERT_TRUE(all.ok) << all.error;
    EXPECT_TRUE(all.value["aws"]["profiles"].is_array());
}

}  // namespace
}  // namespace vantorel::testing
