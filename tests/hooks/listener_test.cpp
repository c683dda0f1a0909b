/*
 * Drives the hook listener over a real Unix socket in a temporary home. The tests write JSON lines
 * to it, directly or through the notify script, and then look at the events that reach the
 * application's sink, at the log, and at whether the connection was closed. The fixture holds the
 * home, the application and a recording sink; options() and start() make a listener from them, and
 * wait_events() must come before events are read unless the connection was already seen to close.
 * The flood test puts a slower sink in place of the recording one, and the last test calls the
 * parser alone.
 */
#include "hooks/listener.hpp"

#include "hooks/setup.hpp"
#include "runtime/backlog.hpp"
#include "sys/fd.hpp"
#include "sys/process.hpp"
#include "util/io.hpp"
#include "fixtures/ipc_client.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

namespace vantorel::hooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::RecordedEvent;
using testing::RecordingSink;
using testing::TempDir;
using util::Json;

sys::Fd connect_to(const fs::path& socket) {
    sys::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated even if it is
    // cut short.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    // A failed connect is recorded but does not stop the test; the descriptor is returned either
    // way.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << socket;
    return fd;
}

// True once the listener has closed its end: a read answers end of file.
bool closed_within(const sys::Fd& fd, std::chrono::milliseconds limit) {
    // One deadline for the whole call: bytes that arrive shorten the time left and do not start it
    // anew.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd.get(), POLLIN, 0};
        // A timeout and a failed poll both count as "not closed", so a false answer takes up to
        // the full limit.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char c;
        const ssize_t n = ::recv(fd.get(), &c, 1, 0);
        // Zero is end of file. An error counts as closed as well, since a peer that closes with
        // unread bytes may give a reset in place of an end of file. A byte that was read is
        // dropped and the wait goes on.
        if (n <= 0) return true;
    }
}

class HookListenerTest : public ::testing::Test {
protected:
    // The listener may close a refused connection before the test's write:
    // that write must fail with EPIPE, not end the test program.
    HookListenerTest() {
        ::signal(SIGPIPE, SIG_IGN);
        app->set_event_sink(sink);
    }
    ~HookListenerTest() override { app->set_event_sink(nullptr); }

    // Places the socket under this test's own home, so tests do not meet on one path. A connection
    // left silent for two seconds is closed unless the test sets another idle_timeout.
    ListenerOptions options() const {
        ListenerOptions o{HookPaths::under(home.path())};
        o.idle_timeout = 2s;
        return o;
    }

    // Gives null on failure, after recording the error, so each caller has to check the listener
    // before using it. Tests that expect a refusal call HookListener::start themselves.
    std::shared_ptr<HookListener> start(ListenerOptions o) {
        auto l = HookListener::start(*app, std::move(o));
        EXPECT_TRUE(l) << (l ? "" : l.error());
        return l ? *l : nullptr;
    }
    std::shared_ptr<HookListener> start() { return start(options()); }

    std::vector<Json> hook_events() const {
        std::vector<Json> out;
        for (const auto& e : sink->named("hook-event")) out.push_back(e.payload);
        return out;
    }
    // Here n is the total since the test began, not the number of new events: after three events,
    // waiting for a fourth takes wait_events(4). More than n also satisfies it.
    bool wait_events(std::size_t n, std::chrono::milliseconds limit = 5s) const {
        return sink->wait_until(
            [n](const std::vector<RecordedEvent>& all) {
                return std::count_if(all.begin(), all.end(), [](const auto& e) { return e.name == "hook-event"; }) >=
                       static_cast<long>(n);
            },
            limit);
    }

    TempDir home;
    std::shared_ptr<runtime::App> app = std::make_shared<runtime::App>(2);
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(HookListenerTest, NotifyScriptSendsOneEventPerRun) {
    LogCapture log;
    auto listener = start();
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->socket_path(), (home / ".vantorel/notify.sock").string());
    EXPECT_TRUE(log.contains("[vantorel] hook listener started on " + listener->socket_path()));
    auto script = setup::ensure_notify_script(HookPaths::under(home.path()));
    ASSERT_TRUE(script) << script.error();

    struct Case {
        std::vector<std::string> args;
        Json expected;
    };
    // The script's first argument is the event type and the second the payload. A missing or empty
    // payload becomes an empty object, and no argument at all gives the type "unknown".
    const std::vector<Case> cases = {
        {{"stop"}, {{"cli", "claude"}, {"event_type", "stop"}, {"session_id", "s-1"}, {"payload", Json::object()}}},
        {{"file_change", R"({"path":"a.txt","n":[1,2]})"},
         {{"cli", "claude"}, {"event_type", "file_change"}, {"session_id", "s-1"},
          {"payload", {{"path", "a.txt"}, {"n", {1, 2}}}}}},
        {{"post_tool_use", ""},
         {{"cli", "claude"}, {"event_type", "post_tool_use"}, {"session_id", "s-1"}, {"payload", Json::object()}}},
        {{}, {{"cli", "claude"}, {"event_type", "unknown"}, {"session_id", "s-1"}, {"payload", Json::object()}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        sys::SpawnOptions opts;
        opts.program = "/bin/bash";
        opts.args = {script->string()};
        opts.args.insert(opts.args.end(), cases[i].args.begin(), cases[i].args.end());
        // Starts from the current environment and adds two variables, which come back in the event
        // as its cli and session_id.
        opts.env = sys::current_env();
        (*opts.env)["VANTOREL_CLI"] = "claude";
        (*opts.env)["VANTOREL_SESSION_ID"] = "s-1";
        auto ran = sys::run(opts);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_TRUE(ran->status.success()) << ran->err;
        // Waiting for each run's event before the next run starts makes index i belong to case i.
        ASSERT_TRUE(wait_events(i + 1)) << "case " << i;
        EXPECT_EQ(hook_events()[i], cases[i].expected) << "case " << i;
    }
    EXPECT_TRUE(log.contains("[hook] claude stop session=s-1"));
}

// No listener is started here, so the script finds no socket. It must still exit with success and
// print nothing to its output.
TEST_F(HookListenerTest, NotifyScriptWithoutSocketDoesNothingAndSucceeds) {
    auto script = setup::ensure_notify_script(HookPaths::under(home.path()));
    ASSERT_TRUE(script);
    sys::SpawnOptions opts;
    opts.program = "/bin/bash";
    opts.args = {script->string(), "stop"};
    auto ran = sys::run(opts);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->status.success());
    EXPECT_EQ(ran->out, "");
}

TEST_F(HookListenerTest, HookFileCommandsRunThroughAShellFromAHomeWithQuotes) {
    TempDir odd;
    // The space and the apostrophe would both split or break the command if the hooks file held
    // the path unquoted.
    const fs::path odd_home = odd / "it's a home";
    fs::create_directories(odd_home);
    ListenerOptions o{HookPaths::under(odd_home)};
    auto listener = start(o);
    ASSERT_TRUE(listener);
    auto setup = setup::setup_hooks(o.paths, "claude", "quoted", false);
    ASSERT_TRUE(setup) << setup.error();
    const Json settings = Json::parse(odd.read_file(setup->cleanup.hooks_file));
    // Takes the command as setup_hooks wrote it and gives it to a shell unchanged, so the quoting
    // in the file is what is being tested.
    const std::string command = settings["hooks"]["Stop"][0]["hooks"][0]["command"];
    sys::SpawnOptions opts;
    opts.program = "/bin/sh";
    opts.args = {"-c", command};
    opts.env = sys::current_env();
    (*opts.env)["VANTOREL_CLI"] = "claude";
    (*opts.env)["VANTOREL_SESSION_ID"] = "quoted";
    auto ran = sys::run(opts);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->status.success()) << ran->err;
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(hook_events()[0]["event_type"], "stop");
}

TEST_F(HookListenerTest, LinesOfOneConnectionAreReadInOrder) {
    // What one connection sends, and the events that must come of it, in order. A line that is
    // refused gives no event but does not end the connection: a valid line after it is still read.
    struct Case {
        const char* what;
        std::string sent;
        std::vector<Json> emitted;
        const char* logged;  // a line the log must hold, or null
    };
    const Json plain = {{"cli", "codex"}, {"event_type", "stop"}, {"session_id", "a"}, {"payload", Json::object()}};
    const std::vector<Case> cases = {
        {"two lines in one write", R"({"cli":"codex","event_type":"stop","session_id":"a","payload":{}})" "\n"
                                   R"({"cli":"x","event_type":"y","session_id":"b","payload":null})" "\r\n",
         {plain, {{"cli", "x"}, {"event_type", "y"}, {"session_id", "b"}, {"payload", nullptr}}}, nullptr},
        {"invalid line, then a valid one", "not json\n" R"({"cli":"codex","event_type":"stop","session_id":"a","payload":{}})" "\n",
         {plain}, "[hook] invalid JSON: "},
        {"missing payload", R"({"cli":"codex","event_type":"stop","session_id":"a"})" "\n", {},
         "missing field `payload`"},
        {"extra key dropped", R"({"extra":1,"payload":{},"session_id":"a","event_type":"stop","cli":"codex"})" "\n",
         {plain}, nullptr},
        {"repeated key", R"({"cli":"codex","cli":"x","event_type":"stop","session_id":"a","payload":{}})" "\n", {},
         "duplicate field `cli`"},
        {"number for a text", R"({"cli":1,"event_type":"stop","session_id":"a","payload":{}})" "\n", {},
         "invalid type for `cli`: expected a string"},
        {"line split across writes", R"({"cli":"codex","event_type":"st)", {}, nullptr},
        // 200 KB, under the line cap: copying the payload recursed 100,000 deep.
        {"payload nested 100,000 deep, then a valid line",
         std::string(R"({"cli":"codex","event_type":"stop","session_id":"a","payload":)")
             .append(100000, '[')
             .append(100000, ']')
             .append("}\n" R"({"cli":"codex","event_type":"stop","session_id":"a","payload":{}})" "\n"),
         {plain}, "[hook] invalid JSON: the document nests deeper than 512 levels"},
        {"CR and LF of an id stay inside its log line",
         R"({"cli":"codex","event_type":"stop","session_id":"a\r\n[hook] forged","payload":{}})" "\n",
         {{{"cli", "codex"}, {"event_type", "stop"}, {"session_id", "a\r\n[hook] forged"}, {"payload", Json::object()}}},
         "[hook] codex stop session=a\\r\\n[hook] forged"},
    };
    auto listener = start();
    ASSERT_TRUE(listener);
    for (const auto& c : cases) {
        LogCapture log;
        // The listener and the sink serve all the cases, so only events past this count belong to
        // the current one.
        const std::size_t before = hook_events().size();
        auto fd = connect_to(listener->socket_path());
        ASSERT_TRUE(util::write_all(fd.get(), c.sent));
        // The first write ends inside "st" and the second starts with "op", so the two must be
        // joined into "stop". The pause gives the listener time to read the first part by itself.
        // This case leaves its sending side open and is checked here, which is why it skips the
        // steps below.
        if (std::string_view(c.what) == "line split across writes") {
            std::this_thread::sleep_for(50ms);
            ASSERT_TRUE(util::write_all(fd.get(), R"(op","session_id":"a","payload":{}})" "\n"));
            ASSERT_TRUE(wait_events(before + 1)) << c.what;
            EXPECT_EQ(hook_events().back(), plain) << c.what;
            continue;
        }
        ::shutdown(fd.get(), SHUT_WR);
        // The shutdown tells the listener that no more will come, and it closes once it has dealt
        // with what was sent. Waiting for that makes the comparison below complete, and also shows
        // an event too many, which wait_events would let through.
        EXPECT_TRUE(closed_within(fd, 30s)) << c.what;
        const auto all = hook_events();
        EXPECT_EQ(std::vector<Json>(all.begin() + static_cast<long>(before), all.end()), c.emitted) << c.what;
        if (c.logged) {
            const auto lines = log.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.find(c.logged) != std::string::npos; }))
                << c.what;
        }
    }
}

TEST_F(HookListenerTest, AnotherUsersConnectionIsRefused) {
    LogCapture log;
    auto o = options();
    o.peer_uid = ::geteuid() + 1;  // as though this connection came from someone else
    auto listener = start(o);
    ASSERT_TRUE(listener);
    auto fd = connect_to(listener->socket_path());
    // Refused at once, the connection may already be closed when this writes.
    (void)util::write_all(fd.get(), R"({"cli":"c","event_type":"stop","session_id":"a","payload":{}})" "\n");
    EXPECT_TRUE(closed_within(fd, 30s));
    EXPECT_TRUE(hook_events().empty());
    // The log names the uid the connection really came from, not the one the listener was set to
    // accept.
    EXPECT_TRUE(log.contains(fmt::format("[hook] refused a connection from uid {}", ::geteuid())));
}

TEST_F(HookListenerTest, OversizeLineClosesTheConnection) {
    struct Case {
        const char* what;
        std::string sent;
    };
    // With a cap of 64, the first case is too long before any line feed, the second is one byte
    // over although it ends properly, and the third passes the cap only with its second write.
    const std::vector<Case> cases = {
        {"no line feed yet", std::string(100, 'x')},
        {"ended, but too long", std::string(65, 'x') + "\n"},
        {"too long across writes", std::string(60, 'x')},
    };
    auto o = options();
    o.max_line = 64;
    auto listener = start(o);
    ASSERT_TRUE(listener);
    for (const auto& c : cases) {
        LogCapture log;
        auto fd = connect_to(listener->socket_path());
        ASSERT_TRUE(util::write_all(fd.get(), c.sent));
        // True for the third case alone: 60 bytes are within the cap, and the 10 that follow make
        // 70 with still no line feed.
        if (c.sent.size() < 64) {
            std::this_thread::sleep_for(50ms);
            ASSERT_TRUE(util::write_all(fd.get(), std::string(10, 'y')));
        }
        EXPECT_TRUE(closed_within(fd, 30s)) << c.what;
        EXPECT_TRUE(log.contains("[hook] line over 64 bytes, connection closed")) << c.what;
    }
    // A line at the cap is still read.
    auto fd = connect_to(listener->socket_path());
    std::string line = R"({"cli":"c","event_type":"stop","session_id":"a","payload":{}})";
    // The line has 61 bytes, so three spaces go in before the closing brace, where JSON allows
    // them, to make exactly 64. The line feed added on sending does not count towards the cap.
    line.insert(line.size() - 1, std::string(64 - line.size(), ' '));
    ASSERT_EQ(line.size(), 64u);
    ASSERT_TRUE(util::write_all(fd.get(), line + "\n"));
    EXPECT_TRUE(wait_events(1));
}

TEST_F(HookListenerTest, IdleConnectionIsClosed) {
    LogCapture log;
    auto o = options();
    o.idle_timeout = 200ms;
    auto listener = start(o);
    ASSERT_TRUE(listener);
    auto fd = connect_to(listener->socket_path());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_within(fd, 30s));
    // The lower bound is under 200 ms because the listener may have begun its count before t0 was
    // taken.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
    EXPECT_TRUE(log.contains("[hook] connection idle for 200 ms, closed"));
}

// Counts the entries of Linux's /proc/self/fd. The descriptor that reads the folder is in the
// count too, but in every call alike, so two counts can be compared.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(HookListenerTest, IdleConnectionsPastAnyNumberTookADescriptorEach) {
    LogCapture log;
    auto o = options();
    o.idle_timeout = 60s;  // only the cap closes anything here
    o.max_connections = 8;
    auto listener = start(o);
    ASSERT_TRUE(listener);
    // Taken with the listener already running, so its own descriptors are not mistaken for those
    // of connections.
    const std::size_t before = open_descriptors();
    std::vector<sys::Fd> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(connect_to(listener->socket_path()));
    // The oldest are closed as the newer come in; the newest eight stay.
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(closed_within(idle[i], 30s)) << "connection " << i;
    // Each of these waits its full 50 ms, since an open and silent connection gives nothing to
    // read.
    for (int i = 32; i < 40; ++i) EXPECT_FALSE(closed_within(idle[i], 50ms)) << "connection " << i;
    // Both ends live in this process: 40 client ends and at most 8 on the listener's side, so 48
    // more than before. One descriptor kept for every connection would make it 80.
    EXPECT_LE(open_descriptors(), before + idle.size() + o.max_connections);
    EXPECT_TRUE(log.contains("[hook] more than 8 connections open, the oldest closed"));
    // The kept ones are still read, and so is a new one.
    ASSERT_TRUE(util::write_all(idle[39].get(), R"({"cli":"c","event_type":"stop","session_id":"kept","payload":{}})" "\n"));
    // One more connection goes over the cap again and costs the oldest one left, number 32, not
    // number 39 that was just written to.
    auto fresh = connect_to(listener->socket_path());
    ASSERT_TRUE(util::write_all(fresh.get(), R"({"cli":"c","event_type":"stop","session_id":"new","payload":{}})" "\n"));
    ASSERT_TRUE(wait_events(2));
    // A set, because the two lines come over different connections and may be read in either
    // order.
    std::set<std::string> sessions;
    for (const auto& e : hook_events()) sessions.insert(e.at("session_id").get<std::string>());
    EXPECT_EQ(sessions, (std::set<std::string>{"kept", "new"}));
}

TEST_F(HookListenerTest, LiveSocketOfAnotherInstanceIsNotStolen) {
    auto first = start();
    ASSERT_TRUE(first);
    // A second application with the same socket path stands in for another running instance. Its
    // start must fail and leave the first one's socket file alone.
    auto other_app = std::make_shared<runtime::App>(1);
    auto second = HookListener::start(*other_app, options());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Failed to bind " + first->socket_path() + ": another running instance answers on it");
    auto fd = connect_to(first->socket_path());
    ASSERT_TRUE(util::write_all(fd.get(), R"({"cli":"c","event_type":"stop","session_id":"a","payload":{}})" "\n"));
    EXPECT_TRUE(wait_events(1)) << "the first instance still hears its tools";
}

TEST_F(HookListenerTest, LeftoverSocketIsReplacedAndRemovedAtTheEnd) {
    const auto paths = HookPaths::under(home.path());
    // The socket is bound by hand before a listener starts, so the folder that holds it has to be
    // made here.
    fs::create_directories(paths.root);
    {
        // Bound and closed: the file stays, nobody answers.
        sys::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, paths.socket().c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    }
    ASSERT_TRUE(fs::exists(paths.socket()));
    LogCapture log;
    auto listener = start();
    ASSERT_TRUE(listener);
    struct stat st {};
    ASSERT_EQ(::stat(paths.socket().c_str(), &st), 0);
    // Only the owner may read or write the socket, whatever the mode of the leftover file was.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto fd = connect_to(listener->socket_path());
    ASSERT_TRUE(util::write_all(fd.get(), R"({"cli":"c","event_type":"stop","session_id":"a","payload":{}})" "\n"));
    EXPECT_TRUE(wait_events(1));
    // Releasing the listener is what removes the socket file; no separate stop is called.
    listener.reset();
    EXPECT_FALSE(fs::exists(paths.socket()));
    EXPECT_TRUE(log.contains("[vantorel] hook listener socket removed"));
}

TEST_F(HookListenerTest, BindFailureIsReported) {
    TempDir deep;
    // This one name of 120 characters is allowed in a file system, so the folder can be made, but
    // it alone is longer than the 108 bytes Linux has for a socket's path.
    const fs::path home_dir = deep / std::string(120, 'h');
    fs::create_directories(home_dir);
    auto l = HookListener::start(*app, ListenerOptions{HookPaths::under(home_dir)});
    ASSERT_FALSE(l);
    const std::string path = (home_dir / ".vantorel/notify.sock").string();
    EXPECT_EQ(l.error(), "Failed to bind " + path + ": File name too long (os error 36)");
}

TEST_F(HookListenerTest, StartTaskRegistersTheListener) {
    LogCapture log;
    spawn_listener_task(*app, options());
    // The listener starts in a task of its own, so its registration is polled for, for up to five
    // seconds.
    for (int i = 0; i < 500 && !app->state().try_get<HookListener>(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(app->state().try_get<HookListener>());
    // Waited for separately, since the log line may come a moment after the listener can be found
    // in the state.
    for (int i = 0; i < 100 && !log.contains("[vantorel] hook listener registered as managed state"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(log.contains("[vantorel] hook listener registered as managed state"));
}

// Holds every charge, as a page that has not handled its events yet does.
class SlowPage : public runtime::EventSink {
public:
    // Takes a charge of the payload's size against the backlog that is current during the call and
    // keeps it, so the producer sees the bytes as not yet handled. An event with no current
    // backlog is counted but holds nothing.
    void emit(std::string_view, const Json& payload) override {
        std::lock_guard l(mu);
        ++count;
        if (auto b = runtime::Backlog::current()) charges.emplace_back(b, runtime::Charge(b, payload.dump().size()));
    }
    std::size_t emitted() {
        std::lock_guard l(mu);
        return count;
    }
    // True once the producer of the held events has stopped for the page.
    bool producer_paused() {
        // Looks at the backlog of the newest held event; with nothing held there is no producer to
        // ask, and the answer is false.
        std::lock_guard l(mu);
        return !charges.empty() && charges.back().first->paused();
    }
    void handle_all() {
        std::vector<std::pair<std::shared_ptr<runtime::Backlog>, runtime::Charge>> done;
        {
            std::lock_guard l(mu);
            // The charges are moved out under the lock and settled after it is released, so an
            // emit that comes meanwhile does not wait for the settling.
            done.swap(charges);
        }
        for (auto& c : done) c.second.settle();
    }
    // Guards count and charges, which the listener's side changes through emit while the test
    // reads them.
    std::mutex mu;
    std::size_t count = 0;
    // Each charge is kept with a shared pointer to its backlog, so that backlog lives at least as
    // long as the entry.
    std::vector<std::pair<std::shared_ptr<runtime::Backlog>, runtime::Charge>> charges;
};

TEST_F(HookListenerTest, AFloodWaitsForThePage) {
    auto page = std::make_shared<SlowPage>();
    // Takes the place of the fixture's recording sink, so hook_events() and wait_events() would
    // see nothing in this test.
    app->set_event_sink(page);
    auto o = options();
    // Longer than the fixture's two seconds, to keep the idle limit away from the stretches in
    // which nothing moves.
    o.idle_timeout = 10s;
    auto listener = start(o);
    ASSERT_TRUE(listener);
    // 12 lines of 512 KiB: past the high-water mark after 8 of them.
    const std::string line = R"({"cli":"c","event_type":"e","session_id":"s","payload":")" + std::string(512 * 1024, 'p') +
                             "\"}\n";
    auto fd = connect_to(listener->socket_path());
    // Writing needs a thread of its own: once the reader pauses, the socket's buffer fills and
    // write_all blocks until the page handles events below.
    std::thread writer([&] {
        for (int i = 0; i < 12; ++i) ASSERT_TRUE(util::write_all(fd.get(), line));
    });
    // Waits for the pause itself, not for a time: under a sanitizer the
    // reader may need seconds to reach the high-water mark.
    for (int i = 0; i < 6000 && !page->producer_paused(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(page->producer_paused());
    const std::size_t held = page->emitted();
    EXPECT_GE(held, 7u);
    EXPECT_LT(held, 12u) << "the reader waits while the page holds its events";
    std::this_thread::sleep_for(200ms);
    // Some of the 12 lines are still unsent or unread at this point, so a reader that went on in
    // spite of the pause would raise the count within the 200 ms.
    EXPECT_EQ(page->emitted(), held) << "a paused reader emits nothing more";
    // Settling once may not be enough, because the lines that follow are charged again and can
    // cause another pause. Each round frees what is held, until all 12 are out or about a minute
    // has passed.
    for (int i = 0; i < 6000 && page->emitted() < 12; ++i) {
        page->handle_all();
        std::this_thread::sleep_for(10ms);
    }
    writer.join();
    // Exactly 12: the pause neither lost a line nor sent one twice.
    EXPECT_EQ(page->emitted(), 12u);
}

}  // namespace
}  // namespace vantorel::hooks

namespace vantorel::hooks {
TEST(HookEventParse, LineWithJunkAfterANulByteIsRefused) {
    const std::string good = R"({"cli":"codex","event_type":"stop","session_id":"a","payload":{}})";
    EXPECT_TRUE(HookEvent::parse(good).has_value());
    const auto bad = HookEvent::parse(good + std::string("\0junk", 5));
    // The length is given because the literal starts with a NUL: read as a C string it would be
    // empty, and the good line would be parsed unchanged.
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "a NUL byte is not valid in a JSON document");
}
}  // namespace vantorel::hooks
