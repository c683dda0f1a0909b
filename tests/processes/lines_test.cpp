// The parts of a dev server's reader that need no process: the ready-address
// table, command splitting, and the line reader over a pipe.
#include "processes/reader.hpp"
#include "processes/server.hpp"

#include "fixtures/ipc_client.hpp"
#include "sys/io.hpp"
#include "sys/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <future>
#include <thread>

namespace vantorel::processes::server {
namespace {

using namespace std::chrono_literals;

struct PortLine {
    const char* line;
    std::optional<uint16_t> port;
};

// An address is tried first, then a port word, then a bare host. 70000 does not fit a port, so
// that row moves on to port 4321. Lines about a port already in use yield nothing, even in
// capitals. In the first row colour codes stand between localhost: and 5173, so they must not get
// in the way of the match.
TEST(PortLines, AddressThenPortWordThenBareHost) {
    const std::vector<PortLine> cases = {
        {"  \x1b[32m➜\x1b[39m  \x1b[1mLocal\x1b[22m:   \x1b[36mhttp://localhost:\x1b[1m5173\x1b[22m/\x1b[39m", 5173},
        {"Server running at http://127.0.0.1:8080/", 8080},
        {"listening on https://0.0.0.0:8443", 8443},
        {"ready on http://[::]:4000", 4000},
        {"Port 3000 is in use, trying another one...", std::nullopt},
        {"Something is ALREADY running on port 3000", std::nullopt},
        {"Listening on port 80 at localhost:8081", 8081},  // below 1024: the third expression decides
        {"Listening on port 80", std::nullopt},
        {"listening on 8080", 8080},
        {"Started server on PORT 9229", 9229},
        {"HTTP://LOCALHOST:3000", std::nullopt},  // the address forms are case-sensitive
        {"http://localhost:70000 then port 4321", 4321},
        {"localhost:99999", std::nullopt},
        {"compiled in 300 ms", std::nullopt},
        {"http://example.com:3000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port_from_line(c.line), c.port) << c.line;
}

// output_text must give the same bytes as dumping the event, null port and url included. The lines
// cover what escaping can get wrong: quotes, control characters, multi-byte characters and broken
// UTF-8.
TEST(OutputEvents, TheTextWrittenPerLineIsTheEventsOwnJson) {
    const std::vector<std::string> lines = {
        "  GET /assets/chunk.js 200 in 12 ms",
        "",
        "say \"hi\" \\ back\tslash",
        "\x1b[31mError:\x1b[0m \x01\x1f controls",
        "caf\xc3\xa9 \xe2\x9e\x9c \xf0\x9f\x9a\x80",
        "cut \xc3 in the middle \xff\xfe",
    };
    for (const auto& project : {std::string("p1"), std::string("we\"ird\\id")}) {
        for (const auto& line : lines) {
            const std::string text = DevServerEvent::output_text(project, line);
            EXPECT_EQ(text, util::dump(DevServerEvent{project, "output", line, std::nullopt, std::nullopt}.to_json()))
                << line;
            EXPECT_EQ(util::Json::parse(text)["eventType"], "output");
        }
    }
}

TEST(CommandWords, SplitAtRunsOfUnicodeWhiteSpace) {
    EXPECT_EQ(split_command("npm run dev"), (std::vector<std::string>{"npm", "run", "dev"}));
    // Quotes have no meaning here: the quoted d e becomes two words that keep their quote marks.
    // The no-break and ideographic spaces separate words like a blank.
    EXPECT_EQ(split_command("  a\t\tb\u00a0c\u3000 \"d e\" "), (std::vector<std::string>{"a", "b", "c", "\"d", "e\""}));
    EXPECT_TRUE(split_command(" \t\u2003\n").empty());
}

struct Pipe {
    sys::Fd read, write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = sys::Fd(fds[0]);
        write = sys::Fd(fds[1]);
    }
};

// Feeds the bytes through a real pipe. Writing has a thread of its own because a pipe holds a
// limited amount: with more bytes than that, a writer on this thread would block before reading
// starts.
std::vector<std::string> read_all(const std::string& bytes) {
    Pipe p;
    std::vector<std::string> lines;
    std::thread writer([&] {
        (void)util::write_all(p.write.get(), bytes);
        // Closing the write end is what ends read_lines; without it the call would wait for more.
        p.write.reset();
    });
    read_lines(p.read, [&](std::string_view l) { lines.emplace_back(l); });
    writer.join();
    return lines;
}

// Both kinds of line ending are removed, and the last line is delivered although no newline
// follows it.
TEST(LineReader, InvalidBytesAreReplacedAndReadingGoesOn) {
    EXPECT_EQ(read_all("one\r\nbad \xff byte\ntwo\r\nlast"),
              (std::vector<std::string>{"one", "bad \xEF\xBF\xBD byte", "two", "last"}));
}

TEST(LineReader, AnOverlongLineIsCutIntoPiecesAtCharacterBoundaries) {
    const std::string euro = "\xE2\x82\xAC";
    // The character would occupy bytes kMaxLine to kMaxLine + 2. It moves whole to the next piece,
    // which is then 3 + 10 = 13 bytes long.
    std::string line = std::string(kMaxLine - 1, 'a') + euro + std::string(10, 'b');
    auto lines = read_all(line + "\nnext\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(kMaxLine - 1, 'a'));
    EXPECT_EQ(lines[1], euro + std::string(10, 'b'));
    EXPECT_EQ(lines[2], "next");
}

// A server whose program exits while a child it left still writes to the
// pipe: the reader takes what is there and ends, within a short bound.
TEST(LineReader, AChildLeftHoldingThePipeHeldTheReaderForEver) {
    sys::SpawnOptions o;
    o.program = "/bin/sh";
    // The background loop inherits standard output, so the pipe gets no end of file when the shell
    // exits.
    o.args = {"-c", "echo first; (while :; do echo more; sleep 0.05; done) & exit 0"};
    // The group holds the shell and its loop, so one signal to the group's id reaches both.
    o.new_process_group = true;
    o.err = sys::Stdio::Null;
    auto child = sys::spawn(o);
    ASSERT_TRUE(child);
    const pid_t group = child->pid();
    sys::Fd out = std::move(child->stdout_pipe());
    std::vector<std::string> lines;
    auto done = std::async(std::launch::async, [&] {
        // The pidfd becomes readable when the shell exits, which lets the reader end without an
        // end of file.
        read_lines(out, [&](std::string_view l) { lines.emplace_back(l); }, {}, child->pidfd());
    });
    // A generous deadline: it answers within about a second, or never.
    const bool answered = done.wait_for(10s) == std::future_status::ready;
    ::kill(-group, SIGKILL);  // ends the writer, so a reader still waiting returns too
    // The thread must be finished before lines is read below, as no lock guards it.
    done.wait();
    (void)child->wait();
    EXPECT_TRUE(answered) << "the reader waited for the child the server left";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "first");
}

// The reader stops taking output while the page holds more than the
// high-water mark, and goes on once the page has settled it.
TEST(LineReader, PausesWhileThePageHasNotAcknowledged) {
    Pipe p;
    sys::Fd resume(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The callback posts the eventfd that a paused reader waits on.
    auto backlog = std::make_shared<runtime::Backlog>([&] { sys::post_eventfd(resume.get()); }, 1000, 500);
    std::atomic<int> lines{0};
    // Charges are kept alive here to stand for output the page has not acknowledged. At 99 bytes a
    // line, ten lines make 990 and the eleventh crosses 1000.
    std::vector<runtime::Charge> held;
    std::mutex mu;
    std::thread reader([&] {
        read_lines(p.read, [&](std::string_view l) {
            std::lock_guard g(mu);
            held.emplace_back(runtime::Backlog::current(), l.size());
            ++lines;
        }, ReadPacing{backlog, resume.get()});
    });
    const std::string line(99, 'x');
    // The 5000 bytes fit into a Linux pipe of the default size, so writing does not block while
    // the reader is paused.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(util::write_all(p.write.get(), line + "\n"));
        std::this_thread::sleep_for(2ms);  // one read per line
    }
    // Wait until the reader has paused: the count then stays put.
    int seen = -1;
    // Ends when two looks 50 ms apart give the same count, or after 100 rounds.
    for (int i = 0; i < 100 && seen != lines.load(); ++i) {
        seen = lines.load();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(lines.load(), 50) << "read on past the high-water mark";
    EXPECT_GE(backlog->pending(), 1000u);
    {
        std::lock_guard g(mu);
        held.clear();  // the page acknowledged everything
    }
    // What is already in the pipe can still be read after this; the reader returns once it is
    // drained.
    p.write.reset();
    reader.join();
    EXPECT_EQ(lines.load(), 50);
}

// Handlers made here share one set of buffers and one monitoring flag, so a test can play two
// streams, or two runs, of project p1.
class Monitoring : public ::testing::Test {
protected:
    testing::IpcClient client_;
    std::shared_ptr<ErrorBuffers> buffers_ = std::make_shared<ErrorBuffers>();
    std::shared_ptr<std::atomic<bool>> monitoring_ = std::make_shared<std::atomic<bool>>(false);
    LineHandler handler(uint64_t generation) {
        return LineHandler(client_.handle(), "p1", generation, buffers_, monitoring_);
    }
};

TEST_F(Monitoring, ErrorEventsCarryTheGrowingCountAndTheShortMessage) {
    auto h = handler(1);
    h("[10:00:01] Error: boom");  // monitoring off: not captured
    monitoring_->store(true);
    h("[10:00:02] Error: boom");
    h("[10:00:03] Error: boom");
    h("just a line");
    // Severity is taken from the whole line: the word warning lies past the 197 bytes that the
    // message keeps.
    h(std::string(250, 'e') + " warning");
    auto errors = client_.events().named(kErrorEventName);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(util::dump(errors[0].payload), R"({"projectId":"p1","severity":"error","message":"[10:00:02] Error: boom","count":1})");
    EXPECT_EQ(errors[1].payload["count"], 2);
    EXPECT_EQ(errors[2].payload["severity"], "warning");
    EXPECT_EQ(errors[2].payload["message"], std::string(197, 'e') + "...");
    EXPECT_EQ(client_.events().named(kEventName).size(), 5u) << "every line is forwarded";
}

TEST_F(Monitoring, ReadyOncePerStreamBeforeItsOutput) {
    auto out = handler(1);
    auto err = handler(1);
    // A handler announces the first port it finds, so the 5174 line gives output alone. The second
    // handler keeps its own state and announces again: three lines make five events.
    out("Local: http://localhost:5173/");
    out("Local: http://localhost:5174/");
    err("listening on 5173");
    auto events = client_.events().named(kEventName);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(util::dump(events[0].payload),
              R"({"projectId":"p1","eventType":"ready","content":"Server ready on port 5173","port":5173,"url":"http://localhost:5173"})");
    EXPECT_EQ(util::dump(events[1].payload),
              R"({"projectId":"p1","eventType":"output","content":"Local: http://localhost:5173/","port":null,"url":null})");
    EXPECT_EQ(events[2].payload["eventType"], "output");
    EXPECT_EQ(events[3].payload["eventType"], "ready");
    EXPECT_EQ(events[4].payload["eventType"], "output");
}

TEST_F(Monitoring, AnEarlierRunNeverWritesIntoALaterRunsBuffer) {
    monitoring_->store(true);
    auto later = handler(2);
    auto earlier = handler(1);
    later("Error: new run");
    // The buffer belongs to generation 2 by now, so the line of generation 1 is not stored.
    earlier("Error: old run");
    auto guard = buffers_->lock();
    ASSERT_TRUE(guard);
    ASSERT_EQ((*guard)->at("p1").generation, 2u);
    ASSERT_EQ((*guard)->at("p1").buffer.entries().size(), 1u);
    EXPECT_EQ((*guard)->at("p1").buffer.entries().front().message, "Error: new run");
}

}  // namespace
}  // namespace vantorel::processes::server
