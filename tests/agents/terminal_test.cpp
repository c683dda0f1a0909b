// Terminal-mode agents: argument lists, starts through the dispatcher,
// "pty-exit", the captured tool session id and messages into the terminal.
#include "agents/attachments.hpp"
#include "agents/message.hpp"
#include "agents/messages.hpp"
#include "agents/runs.hpp"
#include "agents/session_watcher.hpp"
#include "agents/terminal.hpp"

#include <gtest/gtest.h>

namespace vantorel::agents::testing {
namespace {

using terminal::TerminalRequest;
using Args = std::vector<std::string>;

// Each row is compared as a whole argument vector, so the order of arguments counts and a surplus
// argument fails the row as surely as a missing one.
struct ArgvCase {
    const char* tool;
    bool resume;
    // No value means that no model was asked for, which differs from an empty one: claude is still
    // given "--model" with an empty argument for "", while opencode is given nothing.
    std::optional<std::string> model;
    const char* program;
    Args args;
    bool interactive = false;  // claude as the release takes it in a terminal
};

TEST(TerminalCommand, ArgumentListOfEachToolStartAndModel) {
    const std::string w = "/work/tree";
    // The rows also pin what is left out. Cursor resumes with --continue, so "S1" is not among its
    // arguments. Opencode receives a model only in the form with a slash: "plain" vanishes,
    // "openai/gpt-5" is passed on.
    const std::vector<ArgvCase> cases = {
        {"claude", false, std::nullopt, "claude", {"--input-format", "stream-json", "--verbose"}},
        {"claude", false, "opus", "claude", {"--input-format", "stream-json", "--model", "opus", "--verbose"}},
        {"claude", true, std::nullopt, "claude", {"--resume", "S1", "--input-format", "stream-json", "--verbose"}},
        {"claude", true, "", "claude", {"--resume", "S1", "--input-format", "stream-json", "--model", "", "--verbose"}},
        {"codex", false, std::nullopt, "codex", {"-C", w}},
        {"codex", false, "o3", "codex", {"-C", w, "-m", "o3"}},
        {"codex", true, "o3", "codex", {"resume", "S1", "-C", w, "-m", "o3"}},
        {"cursor", false, std::nullopt, "agent", {"--workspace", w}},
        {"cursor", true, "gpt", "agent", {"--continue", "--workspace", w, "--model", "gpt"}},
        {"opencode", false, "plain", "opencode", {}},
        {"opencode", false, "", "opencode", {}},
        {"opencode", true, "openai/gpt-5", "opencode", {"--session", "S1", "--model", "openai/gpt-5"}},
        {"opencode", true, std::nullopt, "opencode", {"--session", "S1"}},
        {"claude", false, std::nullopt, "claude", {}, true},
        {"claude", false, "opus", "claude", {"--model", "opus"}, true},
        {"claude", true, std::nullopt, "claude", {"--resume", "S1"}, true},
        {"claude", true, "opus", "claude", {"--resume", "S1", "--model", "opus"}, true},
    };
    for (const auto& c : cases) {
        // The session id alone selects the resume form; the request has no separate flag for it.
        // The members are filled by position, so reordering them in TerminalRequest would change
        // what these tests ask for.
        TerminalRequest r{"ws", c.tool, w, c.resume ? std::optional<std::string>("S1") : std::nullopt, {}, c.model};
        forms::ToolForms forms;
        // With this set, claude loses "--input-format stream-json" and "--verbose" and keeps only
        // the resume and model arguments. The other tools are tried only with it unset.
        forms.interactive_terminal = c.interactive;
        auto cmd = terminal::terminal_command(r, forms);
        // Must stop the test on a refusal, because the next lines read through cmd. The error is
        // evaluated only when the check fails, so asking for it here is fine for an accepted
        // request.
        ASSERT_TRUE(cmd) << c.tool << ": " << cmd.error();
        EXPECT_EQ(cmd->program, c.program) << c.tool;
        EXPECT_EQ(cmd->args, c.args) << c.tool << " resume=" << c.resume;
    }
}

TEST(TerminalCommand, OptionLikeSessionIdOrModelIsRefused) {
    // One of the two values is null in each turn and is turned into "not given", so the refusal
    // can only be due to the other one.
    for (auto [sid, model] : {std::pair<const char*, const char*>{"--dangerously-skip-permissions", nullptr},
                              std::pair<const char*, const char*>{nullptr, "-c"}}) {
        TerminalRequest r{"ws", "claude", "/w", sid ? std::optional<std::string>(sid) : std::nullopt, {},
                          model ? std::optional<std::string>(model) : std::nullopt};
        auto cmd = terminal::terminal_command(r);
        ASSERT_FALSE(cmd);
        // The message has to name the field at fault: "cliSessionId" in the first turn, "model" in
        // the second.
        EXPECT_NE(cmd.error().find(sid ? "cliSessionId" : "model"), std::string::npos) << cmd.error();
    }
    // Tool names are matched with their case: "claude" is accepted above, "Claude" is not, and the
    // answer repeats the name as it was given.
    TerminalRequest other{"ws", "Claude", "/w", std::nullopt, {}, std::nullopt};
    EXPECT_EQ(terminal::terminal_command(other).error(), "Unsupported CLI for terminal mode: Claude");
}

// An unknown tool with model "-m" was answered "Refused model", and values a
// tool never sees (cursor's session id, an opencode model without "/") were
// refused too.
TEST(TerminalCommand, TheToolIsCheckedFirstAndOnlyValuesThatReachItsCommandLine) {
    struct Case {
        const char* tool;
        std::optional<std::string> session;
        std::optional<std::string> model;
        std::string error;  // empty: accepted
    };
    // These two texts are written out in full and compared exactly, so rewording the refusal means
    // changing them here too.
    const std::string refused_sid = "Refused cliSessionId: it begins with \"-\" and would be read as an option";
    const std::string refused_model = "Refused model: it begins with \"-\" and would be read as an option";
    // The rows work in pairs. "-m" is refused as a model for codex, yet gemini with the same model
    // gets the tool error, which shows the order of the checks. For opencode "-x" has no slash and
    // is dropped, so it passes, while "-x/y" would reach the command line and is refused.
    const Case cases[] = {
        {"gemini", std::nullopt, "-m", "Unsupported CLI for terminal mode: gemini"},
        {"gemini", "-s", std::nullopt, "Unsupported CLI for terminal mode: gemini"},
        {"codex", "-s", std::nullopt, refused_sid},
        {"codex", std::nullopt, "-m", refused_model},
        {"cursor", "--force", std::nullopt, ""},
        {"cursor", std::nullopt, "-m", refused_model},
        {"opencode", "--force", std::nullopt, refused_sid},
        {"opencode", std::nullopt, "-x", ""},
        {"opencode", std::nullopt, "-x/y", refused_model},
    };
    for (const auto& c : cases) {
        auto cmd = terminal::terminal_command(TerminalRequest{"ws", c.tool, "/w", c.session, {}, c.model});
        const std::string label = std::string(c.tool) + " " + c.session.value_or("~") + " " + c.model.value_or("~");
        if (c.error.empty()) {
            EXPECT_TRUE(cmd) << label << ": " << cmd.error();
            if (cmd) {
                // Being accepted is not enough: the option-like value must also be absent from the
                // arguments. A session or model that was not given compares unequal to every
                // string, so it cannot match by accident.
                for (const auto& a : cmd->args) EXPECT_FALSE(a.starts_with('-') && (a == c.session || a == c.model)) << label;
            }
        } else {
            ASSERT_FALSE(cmd) << label;
            EXPECT_EQ(cmd.error(), c.error) << label;
        }
    }
}

class TerminalAgents : public AgentRuns {
protected:
    // Answers an object with the "id" of the new session on success and a plain JSON string with
    // the error text on failure. Callers therefore check is_object() before reading "id", or
    // compare the whole answer with the expected text. An empty worktree stands for the fixture's
    // own.
    Json start(const std::string& cli, Json env, std::optional<std::string> resume = std::nullopt,
               const std::string& worktree = "") {
        Json args{{"workstreamId", "ws-7"}, {"agentCli", cli}, {"worktreePath", worktree.empty() ? worktree_ : worktree}};
        if (resume) args["cliSessionId"] = *resume;
        args["env"] = std::move(env);
        // The presence of a tool session id decides which command is invoked; the remaining
        // arguments are the same for both.
        auto r = client_.invoke(resume ? "resume_terminal_agent" : "spawn_terminal_agent", args);
        if (!r.ok) return Json(r.error);
        return Json{{"id", r.value}};
    }
    // Matches on the session id as well as the event name, so the end of another session does not
    // count. Answers false if no such event is seen within 20 seconds.
    bool wait_exit(const std::string& id) {
        return client_.events().wait_until([&](const std::vector<vantorel::testing::RecordedEvent>& all) {
            for (const auto& e : all)
                if (e.name == "pty-exit" && e.payload["sessionId"] == id) return true;
            return false;
        }, 20s);
    }
    // Joins the chunks first, because a text searched for may be split between two of them.
    std::string output(const std::string& id) {
        std::string out;
        for (const auto& c : chunks(id)) out += c;
        return out;
    }
};

TEST_F(TerminalAgents, StartsInTheTerminalAndReportsItsEnd) {
    const std::string dump = (work_ / "dump").string();
    auto started = start("codex", Json{{"FAKE_AGENT_DUMP", dump}, {"FAKE_AGENT_MODE", "quiet"}});
    ASSERT_TRUE(started.is_object()) << started;
    const std::string id = started["id"];
    // The dump files are read only after the exit was reported, so that the program has finished
    // with them.
    ASSERT_TRUE(wait_exit(id));
    // The dump holds one argument per line, so "-C" and the folder appear as two lines.
    EXPECT_EQ(read(dump + ".args"), "-C\n" + worktree_ + "\n");
    const auto env = read_env(dump + ".env");
    EXPECT_FALSE(env.contains("VANTOREL_SESSION_ID"));  // only headless runs carry it
    for (const auto& e : client_.events().named("pty-exit")) {
        if (e.payload["sessionId"] == id) {
            // Comparing the serialised text pins the payload to these two fields, in this order,
            // with the exit code as a number.
            EXPECT_EQ(e.payload.dump(), Json({{"exitCode", 0}, {"sessionId", id}}).dump());
        }
    }
    EXPECT_TRUE(logged("[vantorel] terminal agent spawned: session=" + id + " workstream=ws-7 cli=codex cwd=" + worktree_));
    EXPECT_TRUE(session_events(id).empty());  // not parsed: the raw stream only
}

TEST_F(TerminalAgents, ResumeAnswersANewSessionIdAndPassesTheToolsId) {
    const std::string dump = (work_ / "dump").string();
    auto started = start("claude", Json{{"FAKE_AGENT_DUMP", dump}, {"FAKE_AGENT_MODE", "quiet"}}, "tool-session-1");
    ASSERT_TRUE(started.is_object()) << started;
    // Two ids are in play: the answer carries the id of the terminal session, while the tool's own
    // id goes only to its command line, as checked below.
    EXPECT_NE(started["id"], "tool-session-1");
    ASSERT_TRUE(wait_exit(started["id"]));
    // The installed claude takes stream-json input only with --print: the interactive tool.
    EXPECT_EQ(read(dump + ".args"), "--resume\ntool-session-1\n");
}

TEST_F(TerminalAgents, FailuresInOrderLeaveNothingBehind) {
    // Both the tool name and the folder are wrong here. The answer speaks of the folder, so that
    // check comes before the one for the tool.
    EXPECT_EQ(start("Claude", Json::object(), std::nullopt, "/no/such/folder"),
              Json("Worktree path does not exist: /no/such/folder"));
    // "agent" is the program started for cursor, but it is not accepted as the name of a tool.
    EXPECT_EQ(start("agent", Json::object()), Json("Unsupported CLI for terminal mode: agent"));
    EXPECT_EQ(start("claude", Json::object(), "-p"),
              Json(fmt::format(msg::kOptionLike, "cliSessionId")));
    // None of the three refused starts may have opened a terminal session.
    EXPECT_TRUE(pty_ids().empty());
}

TEST_F(TerminalAgents, CapturesTheToolSessionIdOfANewSessionFile) {
    const std::string worktree = work_.make_dir("my proj").string();
    // The folder is asked of the session watcher and then handed to the started program, so the
    // file is written where the watch is expected to look, even for a path with a space.
    const auto dir = session_watcher::session_dir_for_cli("claude", worktree);
    ASSERT_TRUE(dir);
    auto started = start("claude",
                         Json{{"FAKE_AGENT_MODE", "session"}, {"FAKE_AGENT_DELAY", "0.5"},
                              {"FAKE_AGENT_SESSION_DIR", dir->string()}, {"FAKE_AGENT_SESSION_ID", "cafe-01"}},
                         std::nullopt, worktree);
    ASSERT_TRUE(started.is_object()) << started;
    ASSERT_TRUE(client_.events().wait_until([&](const std::vector<vantorel::testing::RecordedEvent>& all) {
        for (const auto& e : all)
            if (e.name == "session-id-captured") return true;
        return false;
    }, 15s));
    const auto captured = client_.events().named("session-id-captured");
    // The wait above ends at the first event; this also rejects a second one recorded by then.
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].payload.dump(), R"({"workstream_id":"ws-7","cli_session_id":"cafe-01"})");
    session_watcher::stop_watchers();
}

// A terminal run under an identity whose CLAUDE_CONFIG_DIR moves claude's
// sessions out of the home folder was never captured: the watch looked in
// ~/.claude. Its transcript is found again with the same variables.
TEST_F(TerminalAgents, ARunUnderAnIdentitysConfigFolderWasNeverCaptured) {
    // Despite the test's name, the assertions require the capture to happen, exactly once, with
    // the config folder moved.
    const std::string worktree = work_.make_dir("identity tree").string();
    const std::string config = work_.make_dir("identity-config").string();
    const session_watcher::RunEnv identity{{"CLAUDE_CONFIG_DIR", config}};
    const auto dir = session_watcher::session_dir_for_cli("claude", worktree, identity);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, std::filesystem::path(config) / "projects" / session_watcher::claude_project_name(worktree));
    // The run gets the same CLAUDE_CONFIG_DIR that was used to work out the folder above; the
    // watch can find the file only by following the run's variables.
    auto started = start("claude",
                         Json{{"CLAUDE_CONFIG_DIR", config}, {"FAKE_AGENT_MODE", "session"}, {"FAKE_AGENT_DELAY", "0.5"},
                              {"FAKE_AGENT_SESSION_DIR", dir->string()}, {"FAKE_AGENT_SESSION_ID", "beef-02"}},
                         std::nullopt, worktree);
    ASSERT_TRUE(started.is_object()) << started;
    ASSERT_TRUE(eventually([&] { return !client_.events().named("session-id-captured").empty(); }, 15s));
    const auto captured = client_.events().named("session-id-captured");
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].payload["cli_session_id"], "beef-02");
    EXPECT_TRUE(session_watcher::read_transcript_actions("claude", worktree, "beef-02", 0, identity));
    // The same lookup without the variables must fail, which proves that the transcript was found
    // through the config folder and not in the default place.
    EXPECT_EQ(session_watcher::read_transcript_actions("claude", worktree, "beef-02", 0).error(),
              "Transcript file not found");
    session_watcher::stop_watchers();
}

// A message to an interactive tool is typed: the attachments named by path
// and the prompt as one bracketed paste, then Enter; a paste marker inside
// the text cannot end the paste early.
TEST_F(TerminalAgents, AMessageIsTypedAsOneBracketedPasteThenEnter) {
    const std::string dump = (work_ / "dump").string();
    auto started = start("claude", Json{{"FAKE_AGENT_DUMP", dump}, {"FAKE_AGENT_MODE", "paste"}});
    ASSERT_TRUE(started.is_object()) << started;
    const std::string id = started["id"];
    // The message is sent only after the program has printed "ready", so it does not arrive before
    // the program has started.
    ASSERT_TRUE(eventually([&] { return output(id).find("ready") != std::string::npos; }));
    const auto png = work_.write_file("shot.png", "not read", 0600);
    const Json attachments = Json::array({Json{{"path", png.string()}, {"mimeType", "image/png"}, {"isImage", true}}});
    // The prompt carries a line break, which must stay inside the paste, and an end-of-paste
    // marker, which must be taken out: "this ", marker, "picture?" arrives as "this picture?".
    auto sent = client_.invoke("agent_send_message", Json{{"ptySessionId", id},
                                                          {"prompt", "what is in\nthis \x1b[201~picture?"},
                                                          {"attachments", attachments}});
    ASSERT_TRUE(sent.ok) << sent.error;
    ASSERT_TRUE(wait_exit(id));
    // The terminal turns Enter into a line feed for the program.
    EXPECT_EQ(read(dump + ".line"), "\x1b[200~Attached file: " + png.string() + "\nwhat is in\nthis picture?\x1b[201~\n");
}

TEST_F(TerminalAgents, MessageToAShellOrProgramSessionIsRefused) {
    // cat repeats its input, so anything typed into this session by mistake would show up in its
    // output.
    auto program = client_.invoke("pty_spawn_command",
                                  Json{{"sessionKey", "k"}, {"program", "cat"}, {"args", Json::array()}, {"cwd", worktree_}});
    ASSERT_TRUE(program.ok) << program.error;
    const std::string id = program.value;
    auto sent = client_.invoke("agent_send_message", Json{{"ptySessionId", id}, {"prompt", "rm -rf ~"}, {"attachments", Json::array()}});
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.error, fmt::format(msg::kNotAgentSession, id));
    // Leaves time for a wrongly typed text to be echoed; without the pause the check below could
    // pass merely by being early.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(output(id).find("rm -rf"), std::string::npos);
    // An unknown id gets a different error from a session that exists but runs no agent.
    auto missing = client_.invoke("agent_send_message", Json{{"ptySessionId", "nope"}, {"prompt", ""}, {"attachments", Json::array()}});
    EXPECT_EQ(missing.error, "PTY session not found: nope");
}

}  // namespace
}  // namespace vantorel::agents::testing
