#include "agents/runs.hpp"

#include "agents/messages.hpp"
#include "shell/events.hpp"

#include <gtest/gtest.h>

#include <future>

namespace vantorel::agents::testing {
namespace {

using spawn::ParsedEvent;

ParsedEvent parsed(const Json& e) {
    auto opt = [&](const char* k) {
        return e[k].is_null() ? std::nullopt : std::optional<std::string>(e[k].get<std::string>());
    };
    static const std::map<std::string, SessionEventType> kinds = {
        {"output", SessionEventType::Output},       {"thinking", SessionEventType::Thinking},
        {"tool_call", SessionEventType::ToolCall},  {"file_change", SessionEventType::FileChange},
        {"error", SessionEventType::Error},         {"status", SessionEventType::Status}};
    return ParsedEvent{kinds.at(e["eventType"].get<std::string>()), e["content"].get<std::string>(), opt("filePath"),
                       opt("diff"), opt("toolName"), opt("model")};
}

// Each fake tool replays its recording in a pseudo-terminal: "started", its
// events in line order (the unfinished last line included), then the end.
TEST_F(AgentRuns, EventOrderOfEachTool) {
    for (const auto& rec : recordings()) {
        auto r = spawn("order-" + rec.tool, rec.tool);
        ASSERT_TRUE(r.ok) << rec.tool << ": " << r.error;
        EXPECT_EQ(r.value, "order-" + rec.tool);
    }
    for (const auto& rec : recordings()) {
        SCOPED_TRACE(rec.tool);
        const std::string sid = "order-" + rec.tool;
        ASSERT_TRUE(wait_exited(sid));
        const auto events = session_events(sid);
        std::vector<ParsedEvent> want{status("started")};
        want.insert(want.end(), rec.events.begin(), rec.events.end());
        want.push_back(ev(rec.exit_code == 0 ? SessionEventType::Status : SessionEventType::Error,
                          "exited:" + std::to_string(rec.exit_code)));
        std::vector<ParsedEvent> got;
        std::set<std::string> ids;
        for (const auto& e : events) {
            got.push_back(parsed(e));
            ids.insert(e["id"].get<std::string>());
            EXPECT_TRUE(e.contains("model"));
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(ids.size(), events.size());
        // The recording pauses inside a character: the reader saw it cut.
        const auto cs = chunks(sid);
        EXPECT_TRUE(std::any_of(cs.begin(), cs.end(), [](const std::string& c) {
            return !c.empty() && (static_cast<unsigned char>(c.back()) & 0xC0) == 0xC0;
        })) << "no chunk ended inside a character";
        EXPECT_TRUE(logged("[vantorel] agent exited with code " + std::to_string(rec.exit_code) + " (cli=" + rec.tool + ")"));
    }
    // Each finished run leaves the table by itself.
    EXPECT_TRUE(eventually([&] { return agent_table().empty(); }));
    EXPECT_TRUE(logged_prefix("[vantorel] spawning: " + login_.bin + "/cursor-agent [\"-p\", \"--output-format\""))
        << "the Cursor agent falls back to cursor-agent";
}

// The tool sees the run's session id, its own name and HUSKY=0 whatever the
// caller sent, the caller's other values, and the login-shell PATH.
TEST_F(AgentRuns, EnvironmentSeenByTheTool) {
    const std::string dump = work_.str() + "/dump";
    Json env = {{"VANTOREL_SESSION_ID", "someone-else"}, {"VANTOREL_CLI", "other"}, {"HUSKY", "1"},
                {"KEPT", "caller value"}, {"FAKE_AGENT_MODE", "quiet"}, {"FAKE_AGENT_DUMP", dump}};
    auto r = spawn("env-run", "codex", env);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(wait_exited("env-run"));
    const auto seen = read_env(dump + ".env");
    EXPECT_EQ(seen.at("VANTOREL_SESSION_ID"), "env-run");
    EXPECT_EQ(seen.at("VANTOREL_CLI"), "codex");
    EXPECT_EQ(seen.at("HUSKY"), "0");
    EXPECT_EQ(seen.at("KEPT"), "caller value");
    EXPECT_EQ(seen.at("PATH"), login_.path);
    EXPECT_EQ(seen.at("TERM"), "xterm-256color");
    EXPECT_EQ(seen.count("CURSOR_HOOKS_FILE"), 0u);
    EXPECT_EQ(read(dump + ".cwd"), std::filesystem::canonical(worktree_).string() + "\n");
    // The installed codex takes no --full-auto: its sandbox is asked for by name.
    EXPECT_EQ(read(dump + ".args"), "exec\n--sandbox\nworkspace-write\n--json\n--\ndo the task\n");
    // A tool that ends at once still gives "started" first.
    std::vector<ParsedEvent> got;
    for (const auto& e : session_events("env-run")) got.push_back(parsed(e));
    EXPECT_EQ(got, (std::vector<ParsedEvent>{status("started"), status("exited:0")}));
}

// A tool that works in $PWD (as opencode does) writes into the worktree,
// whatever PWD the program or its caller had.
TEST_F(AgentRuns, AToolWorkingInItsPwdWritesInTheWorktree) {
    const std::string elsewhere = work_.make_dir("elsewhere").string();
    auto r = spawn("pwd-run", "opencode", Json{{"FAKE_AGENT_MODE", "pwd-edit"}, {"PWD", elsewhere}});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(wait_exited("pwd-run"));
    EXPECT_EQ(read(worktree_ + "/written-by-opencode.txt"), "written in $PWD\n");
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/written-by-opencode.txt"));
}

// A tool that ends while the run is still being recorded: its output and
// its end wait for "started".
TEST_F(AgentRuns, NoEventBeforeStarted_ToolEndsWhileTheTableIsBusy) {
    const std::string dump = work_.str() + "/early";
    auto busy = agents_->runs.try_lock();
    ASSERT_TRUE(busy);
    auto answer = std::async(std::launch::async, [&] {
        return spawn("early", "claude", Json{{"FAKE_AGENT_MODE", "quiet"}, {"FAKE_AGENT_DUMP", dump}});
    });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dump + ".pid"); }));
    const int pid = std::stoi(read(dump + ".pid"));
    ASSERT_TRUE(eventually([&] { return process_gone(pid); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(session_events("early").empty()) << "nothing before the run is recorded";
    busy.reset();
    auto r = answer.get();
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(wait_exited("early"));
    std::vector<ParsedEvent> got;
    for (const auto& e : session_events("early")) got.push_back(parsed(e));
    EXPECT_EQ(got, (std::vector<ParsedEvent>{status("started"), status("exited:0")}));
}

// The end of a run meets a busy agent table: the entry still goes once the
// table is free, instead of staying until exit.
TEST_F(AgentRuns, FinishedRunLeavesTheTableAlsoWhenItWasBusy) {
    const std::string dump = work_.str() + "/busy";
    ASSERT_TRUE(spawn("busy", "claude", Json{{"FAKE_AGENT_MODE", "until"}, {"FAKE_AGENT_DUMP", dump}}).ok);
    EXPECT_EQ(agent_table().size(), 1u);
    {
        auto busy = agents_->runs.try_lock();
        ASSERT_TRUE(busy);
        work_.write_file("busy.go", "");
        ASSERT_TRUE(wait_exited("busy"));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ((*busy)->size(), 1u);
    }
    EXPECT_TRUE(eventually([&] { return agent_table().empty(); }));
}

TEST_F(AgentRuns, TheSpawnLogLineCutsThePrompt) {
    Json p = payload("log-run", "opencode", worktree_, Json{{"FAKE_AGENT_MODE", "quiet"}});
    const std::string secret(150, 's');
    p["prompt"] = std::string(100, 'p') + secret;
    auto r = client_.invoke("spawn_agent", p);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(wait_exited("log-run"));
    const std::string shown = std::string(100, 'p') + std::string(100, 's') + "...";
    EXPECT_EQ(logged("[vantorel] spawning: " + login_.bin + "/opencode [\"run\", \"--format\", \"json\", \"--\", \"" + shown +
                     "\"] in " + worktree_),
              1u);
}

TEST(FindProgram, TheCursorAgentFallsBackToItsOlderName) {
    auto only = [](std::set<std::string> present) {
        return [present](const std::string& name) -> util::Expected<std::string> {
            if (present.contains(name)) return "/bin/" + name;
            return util::err("'" + name + "' not found");
        };
    };
    EXPECT_EQ(*spawn::find_program("agent", only({"agent", "cursor-agent"})), "/bin/agent");
    EXPECT_EQ(*spawn::find_program("agent", only({"cursor-agent"})), "/bin/cursor-agent");
    EXPECT_EQ(spawn::find_program("agent", only({})).error(), "Cannot find agent: 'cursor-agent' not found");
    EXPECT_EQ(spawn::find_program("claude", only({"cursor-agent"})).error(), "Cannot find claude: 'claude' not found");
}

TEST_F(AgentRuns, AMissingWorktreeFailsEveryTool) {
    const std::string gone = work_.str() + "/gone";
    for (const std::string cli : {"claude", "codex", "cursor", "opencode"}) {
        SCOPED_TRACE(cli);
        const std::string sid = "gone-" + cli;
        log_.clear();
        auto r = client_.invoke("spawn_agent", payload(sid, cli, gone));
        const std::string message = "Worktree directory does not exist: " + gone + ". The worktree may have been removed.";
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error, message);
        const auto events = session_events(sid);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(parsed(events[0]), error(message));
        EXPECT_EQ(logged("[vantorel] " + message), 1u);
        auto registry = hooks_->entries.lock();
        EXPECT_TRUE((*registry)->contains(sid)) << "the run's hook record stays registered";
    }
    EXPECT_FALSE(std::filesystem::exists(gone)) << "nothing was made where the worktree was";
    EXPECT_TRUE(agent_table().empty());
    EXPECT_TRUE(pty_ids().empty());
}

// Refused before anything is written, logged or sent.
TEST_F(AgentRuns, BadSessionIdsAndToolNamesAreRefusedFirst) {
    const struct {
        std::string sid, cli, error;
    } cases[] = {
        {"../escape", "claude", "Invalid session id: ../escape"},
        {"", "claude", "Invalid session id: "},
        {std::string(65, 'a'), "claude", "Invalid session id: " + std::string(65, 'a')},
        {"a b", "codex", "Invalid session id: a b"},
        {"s\xc3\xa9", "codex", "Invalid session id: s\xc3\xa9"},
        {"ok-id_1", "Claude", "Unsupported agent CLI: Claude"},
        {"ok-id_2", "claude ", "Unsupported agent CLI: claude "},
    };
    // Earlier runs of this process may have written into the shared home.
    const auto home_before = entries_under(login_.home);
    for (const auto& c : cases) {
        auto r = spawn(c.sid, c.cli);
        ASSERT_FALSE(r.ok) << c.sid;
        EXPECT_EQ(r.error, c.error);
    }
    EXPECT_TRUE(client_.events().events().empty());
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_TRUE((*hooks_->entries.lock())->empty());
    EXPECT_TRUE(std::filesystem::is_empty(worktree_));
    EXPECT_EQ(entries_under(login_.home), home_before);

    Json p = payload("no-continue", "claude", worktree_);
    p.erase("continueSession");
    auto r = client_.invoke("spawn_agent", p);
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.error.find("continueSession"), std::string::npos) << r.error;
    p = payload("no-model", "claude", worktree_, Json{{"FAKE_AGENT_MODE", "quiet"}});
    p["model"] = nullptr;
    EXPECT_TRUE(client_.invoke("spawn_agent", p).ok) << "model and effort may be null or missing";
}

// kill_agent closes the session's terminal: the tool and its own child are
// gone, and neither the agent table nor the terminal map keeps the run.
TEST_F(AgentRuns, KillLeavesNoProcessAndNoEntry) {
    const std::string dump = work_.str() + "/hang";
    auto r = spawn("to-kill", "claude", Json{{"FAKE_AGENT_MODE", "hang"}, {"FAKE_AGENT_DUMP", dump}});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dump + ".child"); }));
    const int tool_pid = std::stoi(read(dump + ".pid"));
    const int child_pid = std::stoi(read(dump + ".child"));
    auto other = spawn("bystander", "claude", Json{{"FAKE_AGENT_MODE", "hang"}});
    ASSERT_TRUE(other.ok) << other.error;
    EXPECT_EQ(agent_table().size(), 2u);

    auto killed = kill("to-kill");
    ASSERT_TRUE(killed.ok) << killed.error;
    EXPECT_TRUE(killed.value.is_null());
    EXPECT_TRUE(process_gone(tool_pid));
    EXPECT_TRUE(eventually([&] { return process_gone(child_pid); }));
    EXPECT_EQ(pty_ids(), std::vector<std::string>{"bystander"});
    const auto table = agent_table();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->second, "bystander");
    EXPECT_EQ(logged("[vantorel] agent PTY killed: session=to-kill"), 1u);
    ASSERT_TRUE(wait_exited("to-kill"));
    EXPECT_EQ(parsed(session_events("to-kill").back()), error("exited:1"));

    // A session without a run: nothing to do, nothing logged.
    log_.clear();
    EXPECT_TRUE(kill("nobody").ok);
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_EQ(pty_ids(), std::vector<std::string>{"bystander"});
}

// The second run replaces the first in the terminal map (the first is
// closed); the table holds both until the first run's end removes its own.
TEST_F(AgentRuns, TwoSpawnsUnderOneSessionId) {
    const std::string first = work_.str() + "/first", second = work_.str() + "/second";
    ASSERT_TRUE(spawn("shared", "claude", Json{{"FAKE_AGENT_MODE", "hang"}, {"FAKE_AGENT_DUMP", first}}).ok);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(first + ".child"); }));
    const int first_pid = std::stoi(read(first + ".pid"));
    ASSERT_TRUE(spawn("shared", "claude", Json{{"FAKE_AGENT_MODE", "hang"}, {"FAKE_AGENT_DUMP", second}}).ok);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(second + ".child"); }));
    const int second_pid = std::stoi(read(second + ".pid"));

    EXPECT_TRUE(process_gone(first_pid));
    EXPECT_FALSE(process_gone(second_pid));
    EXPECT_EQ(pty_ids(), std::vector<std::string>{"shared"});
    ASSERT_TRUE(wait_exited("shared"));
    EXPECT_TRUE(eventually([&] { return agent_table().size() == 1; }));
    EXPECT_EQ(agent_table().begin()->second, "shared");

    ASSERT_TRUE(kill("shared").ok);
    EXPECT_TRUE(process_gone(second_pid));
    EXPECT_TRUE(agent_table().empty());
    EXPECT_TRUE(pty_ids().empty());
    EXPECT_EQ(logged("[vantorel] agent PTY killed: session=shared"), 1u);
    ASSERT_TRUE(wait_exited("shared", 2));
    // Each run began with "started", and nothing of a run came before it.
    const auto events = session_events("shared");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(parsed(events.front()), status("started"));
}

// A tool that floods its output is held back with its reader: what the page
// has not handled stays bounded, and reading goes on once it has.
TEST_F(AgentRuns, AFloodingToolMakesItsOwnReaderWait) {
    auto hub = std::make_shared<shell::EventHub>();
    hub->listen("pty-output");
    hub->listen("session-event");
    client_.app().set_event_sink(hub);
    auto r = spawn("flood", "claude", Json{{"FAKE_AGENT_MODE", "flood"}});
    ASSERT_TRUE(r.ok) << r.error;

    std::vector<shell::QueuedEvent> held;
    auto bytes = [&] {
        std::size_t n = 0;
        for (const auto& e : held) n += e.payload_json.size();
        return n;
    };
    // Until nothing more comes for a while.
    auto collect_until_still = [&] {
        for (int quiet = 0; quiet < 30;) {
            auto more = hub->take();
            quiet = more.empty() ? quiet + 1 : 0;
            for (auto& e : more) held.push_back(std::move(e));
            std::this_thread::sleep_for(10ms);
        }
    };
    collect_until_still();
    const std::size_t first = bytes();
    EXPECT_GE(first, runtime::Backlog::kHighWater);
    EXPECT_LT(first, runtime::Backlog::kHighWater + (256u << 10));
    std::size_t parsed_events = 0;
    for (const auto& e : held) parsed_events += e.name == "session-event";
    EXPECT_GT(parsed_events, 1000u);

    held.clear();  // the page handled them all
    collect_until_still();
    EXPECT_GE(bytes(), runtime::Backlog::kHighWater) << "reading went on";
    held.clear();
    ASSERT_TRUE(kill("flood").ok);
    client_.app().set_event_sink(nullptr);
}

}  // namespace
}  // namespace vantorel::agents::testing
