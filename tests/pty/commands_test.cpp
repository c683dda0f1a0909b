/*
 * Drives the terminal commands by name through a test client and checks their replies, the events
 * they emit, the lines they log and the child processes they leave. A test starts a program, gets
 * a session id back and filters the recorded events by it, since all sessions share one event
 * list. Output arrives asynchronously in base64 chunks, so tests wait for a text or for the exit
 * event before they compare. A kill joins the session's reader, so its output is complete once the
 * kill has answered. Programs run on a real terminal, which by default echoes input and turns a
 * line feed into "\r\n".
 */
#include "pty/commands.hpp"
#include "pty/session.hpp"

#include "fixtures/ipc_client.hpp"
#include "pty/support.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "fixtures/log_capture.hpp"

#include <atomic>
#include <gtest/gtest.h>

namespace vantorel::pty {
namespace {

using testing::IpcClient;
using testing::RecordedEvent;
using util::Json;
using namespace std::chrono_literals;


// A valid pty_spawn_command payload with `extra` laid over it.
Json start_payload(const char* program, Json extra) {
    Json p = {{"sessionKey", "k"}, {"program", program}, {"args", Json::array()}, {"cwd", "/"}};
    // Keys already present are replaced and new ones added, so a case can spoil a single field,
    // such as "args", while the rest of the payload stays valid.
    p.update(extra);
    return p;
}

// Each test gets a new fixture and so a new PtyManager, which is why tests can expect an empty
// session list at first. Members are destroyed in reverse order: the client goes first, while the
// SHELL override and the log capture are still in place.
class PtyCommands : public ::testing::Test {
protected:
    // With SHELL fixed, pty_spawn does not depend on the login shell of whoever runs the tests.
    // The manager has to be registered before the first command, or the command answers the error
    // that PtyCommandsState checks.
    PtyCommands() : shell_("SHELL", "/bin/sh") {
        client_.app().state().manage(std::make_shared<PtyManager>());
    }
    bool logged(const std::string& line) const { return log_.contains(line); }
    testing::LogCapture log_;

    // A failed start is recorded as a test failure and gives "", so the test runs on with an id
    // that matches no session. Tests that expect a start to fail call invoke themselves.
    std::string start(Json payload) {
        auto r = client_.invoke("pty_spawn_command", std::move(payload));
        EXPECT_TRUE(r.ok) << r.error;
        return r.ok ? r.value.get<std::string>() : "";
    }
    // The session key is the same for every program started here, even for two in one test; only
    // the returned id tells sessions apart.
    std::string program(const std::string& prog, std::vector<std::string> args, Json extra = Json::object()) {
        Json payload = {{"sessionKey", "key-1"}, {"program", prog}, {"args", args}, {"cwd", "/"}};
        payload.update(extra);
        return start(std::move(payload));
    }
    // The decoded output of one session, joined.
    std::string output(const std::string& id) {
        std::string out;
        for (const auto& e : client_.events().named("pty-output")) {
            if (e.payload["sessionId"] != id) continue;
            // Each event is a complete base64 text with its own padding, so chunks are decoded one
            // at a time and the bytes joined afterwards.
            auto bytes = util::base64_decode(e.payload["data"].get<std::string>());
            EXPECT_TRUE(bytes);
            out += bytes.value_or("");
        }
        return out;
    }
    // Searches the joined output on every round, so a needle split over two events is still found.
    // It gives up after 1000 rounds of 10 ms, roughly ten seconds or more.
    bool wait_output(const std::string& id, const std::string& needle) {
        for (int i = 0; i < 1000; ++i) {
            if (output(id).find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Gives the payloads instead of a yes or no, so that a test can check there was exactly one
    // report.
    std::vector<Json> exits(const std::string& id) {
        std::vector<Json> out;
        for (const auto& e : client_.events().named("pty-exit"))
            if (e.payload["sessionId"] == id) out.push_back(e.payload);
        return out;
    }
    // Use this only for sessions from pty_spawn_command: a shell started by pty_spawn emits no
    // exit event, so waiting for one would run out.
    bool wait_exit(const std::string& id) {
        return client_.events().wait_until([&](const std::vector<RecordedEvent>& all) {
            return std::any_of(all.begin(), all.end(), [&](const RecordedEvent& e) {
                return e.name == "pty-exit" && e.payload["sessionId"] == id;
            });
    });
    }

    testing::ScopedEnv shell_;
    IpcClient client_;
};

// Covers calls that must fail before anything is started or touched: a missing key, a wrong type,
// a number outside u16 (0 to 65535) and an unknown session. An empty payload is answered with the
// first required key only, so pty_spawn names workstreamId, and worktreePath once that one is
// given.
TEST_F(PtyCommands, ArgumentTable) {
    struct Case {
        const char* command;
        Json payload;
        std::string error;
    };
    const auto bad = [](const char* key, const char* command, const std::string& why) {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
    };
    // The program exists and the other fields are valid, so the error can come only from the field
    // laid over them.
    const auto with = [](Json extra) { return start_payload("true", std::move(extra)); };
    const std::vector<Case> cases = {
        {"pty_spawn", Json::object(), bad("workstreamId", "pty_spawn", "command pty_spawn missing required key workstreamId")},
        {"pty_spawn", {{"workstreamId", "w"}}, bad("worktreePath", "pty_spawn", "command pty_spawn missing required key worktreePath")},
        {"pty_spawn", {{"workstreamId", 1}, {"worktreePath", "/"}},
         bad("workstreamId", "pty_spawn", "invalid type: integer `1`, expected a string")},
        {"pty_spawn_command", {{"program", "true"}},
         bad("sessionKey", "pty_spawn_command", "command pty_spawn_command missing required key sessionKey")},
        {"pty_spawn_command", with({{"args", "x"}}), bad("args", "pty_spawn_command", "invalid type: string \"x\", expected a sequence")},
        {"pty_spawn_command", with({{"args", {1}}}), bad("args", "pty_spawn_command", "invalid type: integer `1`, expected a string")},
        {"pty_spawn_command", with({{"cols", -1}}), bad("cols", "pty_spawn_command", "invalid value: integer `-1`, expected u16")},
        {"pty_spawn_command", with({{"cols", 70000}}), bad("cols", "pty_spawn_command", "invalid value: integer `70000`, expected u16")},
        {"pty_spawn_command", with({{"rows", "24"}}), bad("rows", "pty_spawn_command", "invalid type: string \"24\", expected u16")},
        {"pty_write", {{"sessionId", "s"}}, bad("data", "pty_write", "command pty_write missing required key data")},
        {"pty_write", {{"sessionId", "s"}, {"data", 5}}, bad("data", "pty_write", "invalid type: integer `5`, expected a string")},
        {"pty_resize", {{"sessionId", "s"}, {"cols", 100}}, bad("rows", "pty_resize", "command pty_resize missing required key rows")},
        {"pty_resize", {{"sessionId", "s"}, {"cols", nullptr}, {"rows", 3}}, bad("cols", "pty_resize", "invalid type: null, expected u16")},
        {"pty_kill", Json::object(), bad("sessionId", "pty_kill", "command pty_kill missing required key sessionId")},
        {"pty_write", {{"sessionId", "nope"}, {"data", "x"}}, "PTY session not found: nope"},
        {"pty_resize", {{"sessionId", "nope"}, {"cols", 1}, {"rows", 1}}, "PTY session not found: nope"},
        {"pty_kill", {{"sessionId", "nope"}}, "PTY session not found: nope"},
        {"pty_replay", Json::object(), bad("sessionId", "pty_replay", "command pty_replay missing required key sessionId")},
        {"pty_replay", {{"sessionId", "nope"}}, "PTY session not found: nope"},
    };
    // The whole error text is compared, because callers receive it as it stands; the payload in
    // the message tells which row failed.
    for (const auto& c : cases) {
        auto r = client_.invoke(c.command, c.payload);
        EXPECT_FALSE(r.ok) << c.command << " " << c.payload.dump();
        EXPECT_EQ(r.error, c.error) << c.command << " " << c.payload.dump();
    }
    auto list = client_.invoke("pty_list_sessions");
    ASSERT_TRUE(list.ok);
    EXPECT_EQ(list.value, Json::array());  // no failed call left an entry
}

// What a page loaded anew is sent: the session's output so far, every byte
// of it as the events carried it, for a program that still runs and one
// that ended (it stays listed until killed).
TEST_F(PtyCommands, AReplayHoldsWhatTheSessionPrintedSoFar) {
    const auto running = program("/bin/sh", {"-c", "printf 'one\\r\\n\\033[1mtwo\\033[0m\\n'; sleep 30"});
    // The numbers take 10,893 digits and 3000 line ends of two bytes each, 16,893 bytes in all.
    // That is more than two reads of at most 8192 bytes, so the replay has to join several chunks.
    const auto ended = program("/bin/sh", {"-c", "seq 1 3000"});
    ASSERT_TRUE(wait_output(running, "two"));
    ASSERT_TRUE(wait_exit(ended));
    for (const auto& id : {running, ended}) {
        auto r = client_.invoke("pty_replay", {{"sessionId", id}});
        ASSERT_TRUE(r.ok) << r.error;
        const auto replays = client_.events().named("stream-replay");
        ASSERT_FALSE(replays.empty());
        // The recorder keeps the replays of earlier rounds too, so the last one is the answer to
        // this call.
        EXPECT_EQ(replays.back().payload["sessionId"], id);
        // The fallback "?" differs from the expected output, so a replay that cannot be decoded
        // fails here instead of passing as empty text.
        EXPECT_EQ(util::base64_decode(replays.back().payload["data"].get<std::string>()).value_or("?"), output(id));
    }
    // Replay and events could agree and both be cut short; finding the last two lines shows that
    // the end was really there.
    EXPECT_NE(output(ended).find("2999\r\n3000\r\n"), std::string::npos);
}

// Uses a bare client, since the fixture's constructor would register the manager whose absence is
// tested.
TEST(PtyCommandsState, MissingManagerIsReported) {
    IpcClient client;
    auto r = client.invoke("pty_list_sessions");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error,
              "state not managed for field `state` on command `pty_list_sessions`. You must call `.manage()` before "
              "using this command");
}

// Each chunk's event is written straight to text: it must be the text its
// Json form dumps, for every byte and every length's padding.
TEST(PtyOutputEvent, TextIsWhatItsJsonDumps) {
    // Holds the values 0 to 255 once each. Its 256 bytes leave a remainder of 1 when divided by 3,
    // so the base64 ends in "=="; the shorter chunks cover no padding, "==" and "=".
    std::string every_byte;
    for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
    for (const std::string& chunk : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), every_byte}) {
        // The second id has quotes and a line feed, which JSON must escape, so text that pastes
        // the id in unescaped would differ.
        for (const char* id : {"plain-id", "odd \"id\"\n"}) {
            EXPECT_EQ(commands::PtyOutputEvent::text_of(id, chunk),
                      util::dump(commands::PtyOutputEvent{id, util::base64_encode(chunk)}.to_json()))
                << chunk.size() << id;
        }
    }
}

// stty prints rows before columns, so 120 columns and 40 rows read "40 120". An explicit null
// counts as left out here, whereas pty_resize rejects it.
TEST_F(PtyCommands, TerminalSizeDefaultsTo80x24) {
    struct Case {
        Json extra;
        std::string size;
    };
    const std::vector<Case> cases = {
        {Json::object(), "24 80"},
        {{{"cols", nullptr}, {"rows", nullptr}}, "24 80"},
        {{{"cols", 120}, {"rows", 40}}, "40 120"},
    };
    for (const auto& c : cases) {
        const auto id = program("stty", {"size"}, c.extra);
        ASSERT_TRUE(wait_exit(id));
        EXPECT_EQ(output(id), c.size + "\r\n") << c.extra.dump();
    }
}

// Pins the order of one session's events: output first, then a single exit as the very last event.
TEST_F(PtyCommands, EventsCarryTheAnsweredIdAndOneExitAfterTheLastOutput) {
    const auto id = program("printf", {"hello"});
    ASSERT_TRUE(wait_exit(id));
    EXPECT_TRUE(logged("[vantorel] PTY command spawned: session=" + id + " key=key-1 cmd=printf hello"));
    auto kill = client_.invoke("pty_kill", {{"sessionId", id}});  // joins the reader: all events are in
    ASSERT_TRUE(kill.ok) << kill.error;
    EXPECT_EQ(output(id), "hello");
    ASSERT_EQ(exits(id).size(), 1u);
    // Comparing the dumped text also pins the order of the keys and shows that a normal end adds
    // no further key.
    EXPECT_EQ(exits(id)[0].dump(), R"({"sessionId":")" + id + R"(","exitCode":0})");
    const auto all = client_.events().events();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().name, "pty-exit");
    // The caller's session key must not stand in for the id: listeners match events by the id that
    // the start answered.
    for (const auto& e : all) EXPECT_NE(e.payload["sessionId"], "key-1");
}

// The log line is the program, a space and the joined arguments; with no arguments the space stays
// at the end.
TEST_F(PtyCommands, EmptyArgsAreLoggedWithOneSpace) {
    const auto id = program("true", {});
    ASSERT_TRUE(wait_exit(id));
    EXPECT_TRUE(logged("[vantorel] PTY command spawned: session=" + id + " key=key-1 cmd=true "));
}

// 8191 letters and the first byte of "é" (C3 A9) fill a read of 8192 bytes, so the character can
// be split over two events. Base64 carries raw bytes, so the halves join again; converting each
// chunk to text by itself would damage them.
TEST_F(PtyCommands, SplitMultiByteCharacterArrivesIntactOnceDecoded) {
    const auto id = program("sh", {"-c", "head -c 8191 /dev/zero | tr '\\0' a; printf '\\303\\251'"});
    ASSERT_TRUE(wait_exit(id));
    // The kill is needed before comparing, because it joins the reader.
    ASSERT_TRUE(client_.invoke("pty_kill", {{"sessionId", id}}).ok);
    EXPECT_EQ(output(id), std::string(8191, 'a') + "\xC3\xA9");
}

TEST_F(PtyCommands, StartFailureIsAnsweredAndLeavesNothing) {
    auto r = client_.invoke("pty_spawn_command", {{"sessionKey", "k"}, {"program", "/nonexistent/tool"},
                                                  {"args", Json::array()}, {"cwd", "/"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error,
              "Failed to spawn command: Unable to spawn /nonexistent/tool because it doesn't exist on the filesystem "
              "(No such file or directory (os error 2))");
    EXPECT_EQ(client_.invoke("pty_list_sessions").value, Json::array());
    // An exited child that nobody waited for would be listed as well, so this also shows that the
    // failed start left no zombie.
    EXPECT_TRUE(testing::children_of_self().empty());
    for (const auto& line : log_.lines()) EXPECT_FALSE(line.starts_with("[vantorel] PTY")) << line;  // a failed start logs nothing
}

// The terminal holds input back until a line ends. After "ab" only its echo shows; the line feed
// then adds its own echo and lets cat print the line, which gives "ab\r\nab\r\n".
TEST_F(PtyCommands, WriteTypesExactlyTheText) {
    const auto id = program("cat", {});
    ASSERT_TRUE(client_.invoke("pty_write", {{"sessionId", id}, {"data", "ab"}}).ok);
    ASSERT_TRUE(wait_output(id, "ab"));
    // Gives any unwanted extra output time to arrive before the exact comparison.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(output(id), "ab");  // the echo only: no line end, so cat has read nothing yet
    ASSERT_TRUE(client_.invoke("pty_write", {{"sessionId", id}, {"data", "\n"}}).ok);
    EXPECT_TRUE(wait_output(id, "ab\r\nab\r\n"));
}

TEST_F(PtyCommands, ResizeReachesTheChild) {
    // The read keeps the shell waiting until the line feed below, so stty runs after the resize.
    // Without it, stty could run first and print the default "24 80".
    const auto id = program("sh", {"-c", "read x; stty size"});
    ASSERT_TRUE(client_.invoke("pty_resize", {{"sessionId", id}, {"cols", 100}, {"rows", 40}}).ok);
    ASSERT_TRUE(client_.invoke("pty_write", {{"sessionId", id}, {"data", "\n"}}).ok);
    ASSERT_TRUE(wait_exit(id));
    // The echo of the typed line feed is in the output too, hence a search and not an exact
    // comparison.
    EXPECT_NE(output(id).find("40 100"), std::string::npos);
}

TEST_F(PtyCommands, KillOfARunningProgramReportsExitOneBeforeAnswering) {
    const auto id = program("sleep", {"100"});
    const auto start = std::chrono::steady_clock::now();
    auto r = client_.invoke("pty_kill", {{"sessionId", id}});
    ASSERT_TRUE(r.ok) << r.error;
    // The bound lies well under the 100 seconds of the sleep, so passing means the program was
    // ended, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "waited for the program";
    EXPECT_TRUE(r.value.is_null());
    // There is no wait before this check on purpose: the exit event has to be recorded by the time
    // the kill answers.
    ASSERT_EQ(exits(id).size(), 1u);
    EXPECT_EQ(exits(id)[0]["exitCode"], 1);
    EXPECT_TRUE(logged("[vantorel] PTY killed: session=" + id));
    // The first kill removed the session's entry, so a second one is answered like an unknown id.
    auto again = client_.invoke("pty_kill", {{"sessionId", id}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error, "PTY session not found: " + id);
    EXPECT_TRUE(testing::children_of_self().empty());
}

TEST_F(PtyCommands, ShellRunsInHomeForAMissingFolderAndStaysListedAfterExit) {
    auto r = client_.invoke("pty_spawn", {{"workstreamId", "ws-1"}, {"worktreePath", "/does/not/exist"}});
    ASSERT_TRUE(r.ok) << r.error;
    const auto id = r.value.get<std::string>();
    // The log names the folder that was asked for, although the shell then runs in HOME.
    EXPECT_TRUE(logged("[vantorel] PTY spawned: session=" + id + " workstream=ws-1 cwd=/does/not/exist"));
    ASSERT_TRUE(client_.invoke("pty_write", {{"sessionId", id}, {"data", "echo \"at:$(pwd)\"; exit\n"}}).ok);
    // The terminal also echoes the typed command, but there "$(pwd)" is still unexpanded, so only
    // the shell's real answer can match. HOME must be set for this test.
    ASSERT_TRUE(wait_output(id, std::string("at:") + std::getenv("HOME")));
    // Leaves time for an exit event to show up, so that finding none afterwards means something.
    std::this_thread::sleep_for(300ms);
    // The shell has ended by itself and its id is still listed; the kill below is what removes it.
    EXPECT_EQ(client_.invoke("pty_list_sessions").value, Json::array({id}));
    EXPECT_TRUE(client_.events().named("pty-exit").empty());  // shells never report an exit
    auto kill = client_.invoke("pty_kill", {{"sessionId", id}});
    EXPECT_TRUE(kill.ok) << kill.error;
    EXPECT_TRUE(testing::children_of_self().empty());
}

// Strings that become paths, programs or arguments are rejected when they contain a NUL. Cut at
// the NUL, each of these would be a usable value, "/" or "/bin/echo" for example, and the call
// would succeed with something other than what was sent.
TEST_F(PtyCommands, ANulByteSilentlyCutsAString) {
    struct Case {
        const char* command;
        Json payload;
        const char* key;
    };
    // The length is given because a string built from the bare literal would stop at the leading
    // NUL and be empty.
    const std::string nul("\0junk", 5);
    const auto with = [](Json extra) { return start_payload("/bin/echo", std::move(extra)); };
    const std::vector<Case> cases = {
        {"pty_spawn", {{"workstreamId", "w"}, {"worktreePath", "/" + nul}}, "worktreePath"},
        {"pty_spawn_command", with({{"program", "/bin/echo" + nul}}), "program"},
        {"pty_spawn_command", with({{"args", {"ok", "a" + nul}}}), "args"},
        {"pty_spawn_command", with({{"cwd", "/" + nul}}), "cwd"},
    };
    for (const auto& c : cases) {
        auto r = client_.invoke(c.command, c.payload);
        EXPECT_FALSE(r.ok) << c.key;
        // For a bad element of a list the error names the list's key, "args", and not the
        // element's position.
        EXPECT_EQ(r.error, fmt::format("invalid args `{}` for command `{}`: contains a NUL character", c.key, c.command));
    }
    EXPECT_EQ(client_.invoke("pty_list_sessions").value, Json::array());  // nothing ran
    EXPECT_TRUE(testing::children_of_self().empty());
    // Terminal input may hold any byte.
    const auto id = program("sh", {"-c", "stty raw -echo; od -An -c -N3"});
    // The explicit length keeps the NUL in the middle. od stops after three bytes, so the program
    // ends without an end of input.
    ASSERT_TRUE(client_.invoke("pty_write", {{"sessionId", id}, {"data", std::string("a\0b", 3)}}).ok);
    ASSERT_TRUE(wait_exit(id));
    // od pads each byte to four columns, which gives the two and three spaces between the values.
    EXPECT_NE(output(id).find("a  \\0   b"), std::string::npos) << output(id);
}

// A paste that a program never reads must block only its own caller. Other calls, even those on
// the same session, have to be answered meanwhile, and killing the session has to release the
// waiting paste.
TEST_F(PtyCommands, AStuckWriteFreezesEveryTerminal) {
    const auto stuck = program("sleep", {"1000"});  // never reads its input
    const auto other = program("cat", {});
    ipc::Reply pasted;
    // Set after the reply is stored and read while the paste still runs, hence atomic. The reply
    // itself is read only after the join.
    std::atomic<bool> paste_answered{false};
    std::thread paster([&] {
        pasted = client_.invoke("pty_write", {{"sessionId", stuck}, {"data", testing::pasted_lines(200 * 1024)}});
        paste_answered = true;
    });
    std::this_thread::sleep_for(300ms);  // the paste fills the terminal and waits
    // Each call is answered while the paste still waits (for 5 s after the
    // last byte the terminal took), not after it gave up.
    auto list = client_.invoke("pty_list_sessions", Json::object(), 30s);
    ASSERT_TRUE(list.ok) << list.error;
    EXPECT_EQ(list.value.size(), 2u);
    EXPECT_TRUE(client_.invoke("pty_resize", {{"sessionId", stuck}, {"cols", 100}, {"rows", 30}}, 30s).ok);
    EXPECT_TRUE(client_.invoke("pty_write", {{"sessionId", other}, {"data", "hi\n"}}, 30s).ok);
    EXPECT_TRUE(wait_output(other, "hi\r\nhi\r\n"));
    // The idle session is killed first, while the other one's write is still waiting, to show that
    // a kill does not wait for it either.
    EXPECT_TRUE(client_.invoke("pty_kill", {{"sessionId", other}}, 30s).ok);
    EXPECT_FALSE(paste_answered) << "the calls waited for the stuck paste";
    auto kill = client_.invoke("pty_kill", {{"sessionId", stuck}}, 30s);
    EXPECT_TRUE(kill.ok) << kill.error;
    paster.join();
    EXPECT_FALSE(pasted.ok);
    // This wording belongs to a closed terminal, not to a stall, so the kill ended the paste. The
    // total is 200 * 1024 = 204800 bytes; the number dropped varies with how much the terminal
    // took, so it is not compared.
    EXPECT_TRUE(pasted.error.starts_with("PTY write: the terminal was closed; ")) << pasted.error;
    EXPECT_TRUE(pasted.error.ends_with(" of 204800 bytes were dropped")) << pasted.error;
    EXPECT_EQ(client_.invoke("pty_list_sessions").value, Json::array());
    EXPECT_TRUE(testing::children_of_self().empty());
}

}  // namespace
}  // namespace vantorel::pty
