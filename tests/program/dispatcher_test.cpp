/*
 * Pins the command table to two golden lists, then tests dispatch at two levels. The upper level
 * sends names and payloads through an IpcClient and compares whole error texts. The lower one
 * hands run_command hand-made entries whose handlers throw, answer twice or sleep, with calls from
 * make_call whose resolvers deliver into a ReplyLog. Those tests wait on the log for replies, and
 * where the exact count matters they first wait until every sink is released. The Resolver and the
 * Request are also tested on their own, without dispatch.
 */
#include "program/command_table.hpp"
#include "fixtures/ipc_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <fstream>
#include <set>

namespace vantorel::program {
namespace {

using testing::IpcClient;
using util::Json;
using ipc::CommandEntry;
using ipc::CommandMode;
using ipc::run_command;

// Blank lines are dropped, so a trailing newline adds no entry. A file that cannot be opened gives
// an empty list, which shows up as a mismatch in the comparison.
std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// Names are compared in table order, so moving a row fails the test as much as renaming one. The
// sync names are sorted first, so their golden file must be kept in plain string order whatever
// the order of the table. The set comparison catches a duplicate name even when the golden file
// repeats it too.
TEST(CommandTable, MatchesTheGoldenListOfNamesAndModes) {
    auto names = read_lines(VANTOREL_SOURCE_DIR "/tests/program/golden_command_names.txt");
    auto sync = read_lines(VANTOREL_SOURCE_DIR "/tests/program/golden_sync_commands.txt");
    std::vector<std::string> table_names;
    std::vector<std::string> table_sync;
    for (const auto& e : command_table()) {
        table_names.emplace_back(e.name);
        if (e.mode == CommandMode::Sync) table_sync.emplace_back(e.name);
    }
    EXPECT_EQ(table_names, names);
    std::sort(table_sync.begin(), table_sync.end());
    EXPECT_EQ(table_sync, sync);
    EXPECT_EQ(std::set<std::string>(table_names.begin(), table_names.end()).size(), table_names.size());
}

TEST(Dispatcher, NamesMatchExactlyOrNotAtAll) {
    IpcClient client;
    // Near misses of one name: case, trailing space, hyphen, one character short or extra. The
    // error must quote the name untouched, so the empty name gives two spaces in a row.
    for (std::string name : {"Pty_kill", "pty_kill ", "pty-kill", "pty_kil", "pty_kill_", "", "PTY_KILL"}) {
        auto r = client.invoke(name);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.error, "Command " + name + " not found");
    }
}

// `error` is the full expected text for accepted arguments as well, because every case ends in a
// failed reply; `what` only labels a failed check.
struct ArgCase {
    const char* what;
    const char* command;
    Json payload;
    std::string error;
};

TEST(Dispatcher, ArgumentRules) {
    // Accepted arguments reach the search, which answers for the missing path.
    const std::string missing = "/vantorel-no-such-folder";
    const std::string accepted = "Path does not exist: " + missing;
    // The second case has two faults, no `path` and a numeric `query`; expecting the error for
    // `path` fixes the order in which arguments are checked.
    const std::vector<ArgCase> cases = {
        {"missing key", "search_in_files", {{"path", "/tmp"}},
         "invalid args `query` for command `search_in_files`: command search_in_files missing required key query"},
        {"first bad argument is named", "search_in_files", {{"query", 3}},
         "invalid args `path` for command `search_in_files`: command search_in_files missing required key path"},
        {"null required", "search_in_files", {{"path", nullptr}, {"query", "x"}},
         "invalid args `path` for command `search_in_files`: invalid type: null, expected a string"},
        {"wrong type", "init_git_repo", {{"path", 42}},
         "invalid args `path` for command `init_git_repo`: invalid type: integer `42`, expected a string"},
        {"negative maxResults", "search_in_files", {{"path", "/"}, {"query", "q"}, {"maxResults", -1}},
         "invalid args `maxResults` for command `search_in_files`: invalid value: integer `-1`, expected u64"},
        {"fractional maxResults", "search_in_files", {{"path", "/"}, {"query", "q"}, {"maxResults", 1.5}},
         "invalid args `maxResults` for command `search_in_files`: invalid type: floating point `1.5`, expected u64"},
        {"string maxResults", "search_in_files", {{"path", "/"}, {"query", "q"}, {"maxResults", "5"}},
         "invalid args `maxResults` for command `search_in_files`: invalid type: string \"5\", expected u64"},
        {"null optional", "search_in_files", {{"path", missing}, {"query", "q"}, {"maxResults", nullptr}}, accepted},
        {"absent optional", "search_in_files", {{"path", missing}, {"query", "q"}}, accepted},
        {"extra keys ignored", "search_in_files", {{"path", missing}, {"query", "q"}, {"maxResults", 3}, {"zzz", true}},
         accepted},
    };
    IpcClient client;
    for (const auto& c : cases) {
        auto r = client.invoke(c.command, c.payload);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }
    // A command without arguments ignores whatever payload it is given.
    auto health = client.invoke("health_check", {{"anything", 1}});
    EXPECT_TRUE(health.ok) << health.error;
}

}  // namespace
}  // namespace vantorel::program

namespace vantorel::program {
namespace {

// The payload is left for the caller to set before run_command. The resolver is named from
// call.command because the parameter has already been moved from.
ipc::Call make_call(testing::IpcClient& client, std::string command, std::function<void(ipc::Reply)> deliver) {
    ipc::Call call;
    call.command = std::move(command);
    call.app = client.handle();
    call.resolver = ipc::Resolver(call.command, std::move(deliver));
    return call;
}

// Collects replies that may arrive on other threads, so `mu` guards the vector. Sinks capture
// `this`, so the log must outlive any call that can still answer.
struct ReplyLog {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ipc::Reply> replies;
    // Each sink given out holds a copy; the resolver drops it with the call.
    std::shared_ptr<int> held = std::make_shared<int>(0);
    std::function<void(ipc::Reply)> sink() {
        return [this, hold = held](ipc::Reply r) {
            std::lock_guard l(mu);
            replies.push_back(std::move(r));
            // Notifying under the lock means a waiter cannot return and destroy `cv` before this
            // call is done.
            cv.notify_all();
        };
    }
    // True once at least n replies are in, also when they came before the wait; false after ten
    // seconds. It does not rule out extra replies.
    bool wait_for(size_t n) {
        std::unique_lock l(mu);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return replies.size() >= n; });
    }
    // Every call made with a sink is gone, so no later answer can come.
    bool wait_released() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The log's own copy counts as one, so with two sinks outstanding the count is at least 3
        // and it falls to 1 when both are gone.
        while (held.use_count() > 1) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

// The co_return is never reached, but it makes this a coroutine: the exception then surfaces when
// the task is awaited, not at the plain call.
boost::asio::awaitable<ipc::Answer> throwing_async(ipc::Request) {
    throw std::runtime_error("boom");
    co_return Json(nullptr);
}

ipc::Answer throwing_sync(ipc::Request&) { throw std::logic_error("bad"); }

// Answers through the request's resolver first, so the returned value is a second attempt that
// must be dropped.
boost::asio::awaitable<ipc::Answer> answers_twice(ipc::Request req) {
    req.resolver().resolve(Json("first"));
    co_return Json("second");
}

TEST(Dispatcher, ThrowingCommandIsStillAnsweredOnce) {
    IpcClient client;
    ReplyLog log;
    const CommandEntry async_entry{"x_async", CommandMode::Async, nullptr, &throwing_async};
    const CommandEntry sync_entry{"x_sync", CommandMode::Sync, &throwing_sync, nullptr};
    auto c1 = make_call(client, "x_async", log.sink());
    auto c2 = make_call(client, "x_sync", log.sink());
    run_command(async_entry, c1);
    run_command(sync_entry, c2);
    ASSERT_TRUE(log.wait_for(2));
    // c1 and c2 are still in scope, so this passes only if neither keeps its sink after
    // run_command.
    ASSERT_TRUE(log.wait_released());
    std::lock_guard l(log.mu);
    ASSERT_EQ(log.replies.size(), 2u);
    // The two replies can arrive in either order, so the errors are compared as a set.
    std::set<std::string> errors;
    for (const auto& r : log.replies) {
        EXPECT_FALSE(r.ok);
        errors.insert(r.error);
    }
    EXPECT_EQ(errors, (std::set<std::string>{"Command x_async failed: boom", "Command x_sync failed: bad"}));
}

TEST(Dispatcher, SecondAnswerIsImpossible) {
    IpcClient client;
    ReplyLog log;
    const CommandEntry entry{"twice", CommandMode::Async, nullptr, &answers_twice};
    auto call = make_call(client, "twice", log.sink());
    run_command(entry, call);
    ASSERT_TRUE(log.wait_for(1));
    // The first reply alone proves nothing about a second; the count is final only after the sink
    // is released.
    ASSERT_TRUE(log.wait_released());
    std::lock_guard l(log.mu);
    ASSERT_EQ(log.replies.size(), 1u);
    EXPECT_TRUE(log.replies[0].ok);
    EXPECT_EQ(log.replies[0].value, Json("first"));
}

// Leaving the inner block destroys the resolver unanswered, and that alone must deliver the
// rejection.
TEST(Resolver, DroppedUnansweredCallIsRejected) {
    ReplyLog log;
    { ipc::Resolver r("lost", log.sink()); }
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_FALSE(log.replies[0].ok);
    EXPECT_EQ(log.replies[0].error, "command lost ended without an answer");
}

// The timer suspends the coroutine without blocking its thread, so several calls can overlap even
// on a single executor thread.
boost::asio::awaitable<ipc::Answer> slow_echo(ipc::Request req) {
    VANTOREL_CO_TRY(ms, req.arg<uint32_t>("ms"));
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return Json(ms);
}

// The 300 ms call starts first, yet the 10 ms one must be logged first. Run one after the other,
// they would be logged as 300, then 10.
TEST(Dispatcher, ConcurrentCallsOfOneCommandAreAnsweredInFinishOrder) {
    IpcClient client;
    ReplyLog log;
    const CommandEntry entry{"slow_echo", CommandMode::Async, nullptr, &slow_echo};
    auto slow = make_call(client, "slow_echo", log.sink());
    slow.payload = {{"ms", 300}};
    auto fast = make_call(client, "slow_echo", log.sink());
    fast.payload = {{"ms", 10}};
    run_command(entry, slow);  // returns at once: the task runs on its own
    run_command(entry, fast);
    ASSERT_TRUE(log.wait_for(2));
    std::lock_guard l(log.mu);
    EXPECT_EQ(log.replies[0].value, Json(10));
    EXPECT_EQ(log.replies[1].value, Json(300));
}

// Never registered with the app here, so looking it up must fail.
struct Unregistered {
    static constexpr const char* kStateName = "vantorel::Unregistered";
};

// The request is built directly and the failure comes back as a value. The field name in the text
// comes from the argument to state(), the command name from the call.
TEST(Request, MissingSharedObjectNamesFieldAndCommand) {
    IpcClient client;
    ipc::Call call;
    call.command = "checkpoint_start";
    call.app = client.handle();
    ipc::Request req(std::move(call));
    auto r = req.state<Unregistered>("manager");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "state not managed for field `manager` on command `checkpoint_start`. You must call `.manage()` "
              "before using this command");
}

}  // namespace
}  // namespace vantorel::program
