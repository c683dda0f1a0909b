/*
 * Drives calls through the shell's routing, the IPC thread and the plugin router, and checks which
 * handler runs and what reply comes back. A test builds a parsed call or a raw page post whose
 * resolver fulfils a promise, hands it over, and reads the reply from the matching future. The
 * routing and plugin tests run on the test's own thread; the IpcThread ones cross threads, so what
 * their handlers write is read after the thread object is gone or under a lock. One Answered
 * serves one call, since both its promise and its future can be used once.
 */
#include "context/acl.hpp"
#include "ipc/commands.hpp"
#include "plugins/router.hpp"
#include "plugins/store.hpp"
#include "program/command_table.hpp"
#include "shell/events.hpp"
#include "shell/ipc_thread.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace vantorel {
namespace {

// The promise is shared because the resolver holds a copy of the pointer and may answer from
// another thread. It must be declared before the future, which is taken from it during
// initialisation.
struct Answered {
    std::shared_ptr<std::promise<ipc::Reply>> promise = std::make_shared<std::promise<ipc::Reply>>();
    std::future<ipc::Reply> future = promise->get_future();
};

// Gives each call a new app, so two calls share no app state unless the caller puts its own app
// in, as RouterFixture::call does. The resolver keeps the promise alive, not the Answered itself.
ipc::Call make_call(const std::string& command, ipc::Origin origin, Answered& answered,
                    util::Json payload = util::Json::object()) {
    ipc::Call call;
    call.command = command;
    call.payload = std::move(payload);
    call.origin = std::move(origin);
    call.app = std::make_shared<runtime::App>(1);
    call.resolver = ipc::Resolver(command, [p = answered.promise](ipc::Reply r) { p->set_value(std::move(r)); });
    return call;
}

// Long enough for any answer on a loaded machine: it tells an answer from none.
ipc::Reply wait(Answered& a) {
    // A timeout becomes an ordinary failed reply, so a lost answer shows up as a mismatch in the
    // caller's checks instead of a hang.
    if (a.future.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
        return {false, nullptr, "no answer"};
    // get() empties the future, so wait may be called once per Answered.
    return a.future.get();
}

// kRemote repeats both names of kMainLocal and differs in the flag and the URL, so a command
// allowed for one and refused for the other is decided by where the page comes from.
const ipc::Origin kMainLocal{"main", "main", true, "vantorel://localhost/index.html"};
const ipc::Origin kPreview{"preview-1", "preview-1", false, "http://localhost:5173/"};
const ipc::Origin kOtherLocal{"other", "other", true, "vantorel://localhost/index.html"};
const ipc::Origin kRemote{"main", "main", false, "https://example.com/"};

// Where each call ends up, with the real permission tables in front.
struct RouteCase {
    std::string command;
    ipc::Origin origin;
    std::string expect;  // "own", "plugin" or the refusal/error text
};

// The call passes the gate first, then goes to the first handler or, for a plugin command, to the
// second. A refusal is answered by route_call itself, with no handler run.
TEST(RouteCall, PermissionCheckComesBeforeEveryHandler) {
    auto authority = context::build_authority(program::command_names());
    ASSERT_TRUE(authority);
    auto gate = shell::authority_gate(*authority);
    // The same command changes outcome with its origin: plugin:app|version passes for the preview
    // and the other window but not for the remote page. A name that is in no table,
    // no_such_command, gets the ACL refusal and not a "not found", because the gate is asked
    // before anything looks the command up.
    const std::vector<RouteCase> cases = {
        {"health_check", kMainLocal, "own"},
        {"plugin:sql|select", kMainLocal, "plugin"},
        {"plugin:app|version", kPreview, "plugin"},
        {"plugin:app|version", kOtherLocal, "plugin"},
        {"spawn_agent", kPreview, "Command spawn_agent not allowed by ACL"},
        {"health_check", kOtherLocal, "Command health_check not allowed by ACL"},
        {"plugin:sql|execute", kPreview, "Command plugin:sql|execute not allowed by ACL"},
        {"plugin:app|version", kRemote, "Command plugin:app|version not allowed by ACL"},
        {"plugin:window|set_title", kMainLocal, "Command plugin:window|set_title not allowed by ACL"},
        {"no_such_command", kMainLocal, "Command no_such_command not allowed by ACL"},
    };
    for (const auto& c : cases) {
        Answered answered;
        // Stays "none" when neither handler runs, which is how a refused case proves the gate
        // stopped it.
        std::string reached = "none";
        auto call = make_call(c.command, c.origin, answered);
        shell::route_call(
            call, gate,
            [&](ipc::Call& x) {
                reached = "own";
                x.resolver.resolve(nullptr);
                // Returning true tells route_call the command was taken; false makes it answer
                // "not found", as the next test shows.
                return true;
            },
            [&](ipc::Call& x) {
                reached = "plugin";
                x.resolver.resolve(nullptr);
            });
        auto reply = wait(answered);
        if (c.expect == "own" || c.expect == "plugin") {
            EXPECT_EQ(reached, c.expect) << c.command;
            EXPECT_TRUE(reply.ok) << c.command;
        } else {
            EXPECT_EQ(reached, "none") << c.command;
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.error, c.expect);
        }
    }
}

// Here the gate lets everything through by returning an empty optional, where a string would be
// the refusal text. The own handler then declines, and route_call must answer for it.
TEST(RouteCall, AllowedNameTheDispatcherDeclinesIsNotFound) {
    Answered answered;
    auto call = make_call("pty_kill", kMainLocal, answered);
    shell::route_call(
        call, [](const ipc::Call&) { return std::optional<std::string>{}; }, [](ipc::Call&) { return false; },
        [](ipc::Call&) {});
    EXPECT_EQ(wait(answered).error, "Command pty_kill not found");
}

// Posts c0 to c19 from one thread and expects them handled in that order elsewhere. The inner
// scope matters: order and off_thread have no lock and are read once the IpcThread is destroyed,
// which must first work through what is still queued.
TEST(IpcThread, CallsRunOffTheCallerThreadInOrderAndAreAllAnswered) {
    std::vector<std::string> order;
    std::thread::id caller = std::this_thread::get_id();
    bool off_thread = true;
    std::vector<Answered> answers(20);
    {
        shell::IpcThread thread([&](ipc::Call& call) {
            // Combined with &=, so a single call handled on the caller's thread leaves the flag
            // false for good.
            off_thread &= std::this_thread::get_id() != caller;
            order.push_back(call.command);
            if (call.command != "c7") call.resolver.resolve(call.command);
            // c7 is left unanswered: dropping it must still answer the page.
        });
        for (int i = 0; i < 20; ++i) thread.post(make_call("c" + std::to_string(i), kMainLocal, answers[i]));
    }
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(order[i], "c" + std::to_string(i));
        auto reply = wait(answers[i]);
        if (i == 7) {
            EXPECT_FALSE(reply.ok);
        } else {
            EXPECT_EQ(reply.value, "c" + std::to_string(i));
        }
    }
    EXPECT_TRUE(off_thread);
}

// The window thread hands over the post's text; the IPC thread reads it.
TEST(IpcThread, PagePostsAreReadOnTheIpcThreadThenRouted) {
    struct Case {
        std::string text;
        std::string command;  // reached the handler with this name, or ""
        std::string answer;   // the handler answers the args back; or the refusal
    };
    const std::vector<Case> cases = {
        {R"({"cmd":"echo","args":{"b":[1,2],"a":"x"}})", "echo", R"({"b":[1,2],"a":"x"})"},
        {R"({"cmd":"echo"})", "echo", "{}"},
        {R"({"cmd":7})", "", "invalid IPC message"},
        {"not json", "", "invalid IPC message"},
    };
    std::vector<std::string> reached;
    std::vector<Answered> answers(cases.size());
    // Sized up front, so the resolver makers can write their own slots from the IPC thread without
    // moving the others.
    std::vector<std::string> commands(cases.size());
    auto app = std::make_shared<runtime::App>(1);
    bool same_app = true;
    {
        shell::IpcThread thread([&](ipc::Call& call) {
            reached.push_back(call.command);
            same_app &= call.app == app && call.origin.url == kMainLocal.url;
            call.resolver.resolve(call.payload);
        });
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Makes the resolver once the text has been read and the command's name is known; a
            // refused post gets one with an empty name. The index is captured by value because the
            // maker can run after the loop has moved on.
            shell::PagePost post{cases[i].text, kMainLocal, app, [&, i](std::string command) {
                                     commands[i] = command;
                                     return ipc::Resolver(command, [p = answers[i].promise](ipc::Reply r) {
                                         p->set_value(std::move(r));
                                     });
                                 }};
            thread.post(std::move(post));
        }
    }
    EXPECT_EQ(reached, (std::vector<std::string>{"echo", "echo"}));
    EXPECT_TRUE(same_app);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        auto reply = wait(answers[i]);
        EXPECT_EQ(commands[i], cases[i].command);
        if (cases[i].command.empty()) {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.error, cases[i].answer);
        } else {
            EXPECT_TRUE(reply.ok);
            // The comparison is on text, so it also checks that keys keep their order: b was sent
            // before a and must come back before it.
            EXPECT_EQ(util::dump(reply.value), cases[i].answer);
        }
    }
}

// The raw-text counterpart of make_call: the post carries a resolver maker instead of a finished
// resolver, since the command is still inside the unread text.
shell::PagePost page_post(std::string text, runtime::AppHandle app, Answered& answered) {
    return shell::PagePost{std::move(text), kMainLocal, std::move(app), [p = answered.promise](std::string command) {
                               return ipc::Resolver(command, [p](ipc::Reply r) { p->set_value(std::move(r)); });
                           }};
}

// Sends two 8 MiB posts and then a tiny one, and requires the tiny one to be answered while the
// first is still being read. No order rule is given to the thread here, so passing is allowed.
TEST(IpcThread, ALargePostHeldEveryPostBehindIt) {
    auto app = std::make_shared<runtime::App>(1);
    const std::string data(8u * 1024 * 1024, 'A');  // tens of milliseconds to read, at the very least
    Answered big, bad, small;
    {
        shell::IpcThread thread([](ipc::Call& call) { call.resolver.resolve(call.command); });
        thread.post(page_post(R"({"cmd":"big","args":{"data":")" + data + "\"}}", app, big));
        // One closing brace short, so the text is wrong at its very end and the refusal comes
        // after all 8 MiB have been read.
        thread.post(page_post(R"({"cmd":"bad","args":{"data":")" + data + "\"}", app, bad));
        thread.post(page_post(R"({"cmd":"small"})", app, small));
        ASSERT_EQ(small.future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // A zero wait just polls: the large post must still be unanswered at the moment the small
        // one is ready.
        EXPECT_NE(big.future.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "the small post waited for the large one";
        EXPECT_EQ(small.future.get().value, "small");
        // The large ones are still read and answered, each as it should be.
        for (auto* a : {&big, &bad}) ASSERT_EQ(a->future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        auto read = wait(big);
        EXPECT_TRUE(read.ok) << read.error;
        EXPECT_EQ(read.value, "big");
        auto refused = wait(bad);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, "invalid IPC message");
    }
}

// Each page call woke the IPC thread, which in a flood waited its turn for
// a core: a small call with nothing before it is handled on the caller's
// thread; one that comes while another is handled, or a large one, goes
// through the thread, in order.
TEST(IpcThread, EveryPageCallWokeTheIpcThread_ASmallOneWithNothingBeforeItIsHandledWhereItCame) {
    auto app = std::make_shared<runtime::App>(1);
    // Guards ran, which is filled from the caller's thread as well as from the IPC thread.
    std::mutex mu;
    std::vector<std::pair<std::string, std::thread::id>> ran;
    // Holds the "slow" call inside its handler until the test lets go, so "behind" is posted while
    // something is surely unfinished, whatever the machine's speed.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Answered slow, behind, alone, large;
    {
        shell::IpcThread thread([&](ipc::Call& call) {
            if (call.command == "slow") released.wait();
            {
                std::lock_guard l(mu);
                ran.emplace_back(call.command, std::this_thread::get_id());
            }
            call.resolver.resolve(call.command);
        });
        const auto here = std::this_thread::get_id();
        thread.post_or_handle(page_post(R"({"cmd":"alone"})", app, alone));
        // Polling without waiting is enough here, because a call handled on the caller's thread
        // has been answered before post_or_handle returns.
        ASSERT_EQ(alone.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(wait(alone).value, "alone");
        // A call queued or being handled there: the next one waits behind it.
        thread.post(page_post(R"({"cmd":"slow"})", app, slow));
        thread.post_or_handle(page_post(R"({"cmd":"behind"})", app, behind));
        EXPECT_NE(behind.future.wait_for(std::chrono::milliseconds(100)), std::future_status::ready);
        release.set_value();
        EXPECT_EQ(wait(slow).value, "slow");
        EXPECT_EQ(wait(behind).value, "behind");
        // The data alone is one byte over the limit and the surrounding JSON adds more, so this
        // post is large even though nothing is ahead of it.
        const std::string data(shell::kReadOnPoolAbove + 1, 'A');
        thread.post_or_handle(page_post(R"({"cmd":"large","args":{"data":")" + data + "\"}}", app, large));
        EXPECT_EQ(wait(large).value, "large");
        // The IPC thread is still alive in this scope, so reading ran needs the lock.
        std::lock_guard l(mu);
        ASSERT_EQ(ran.size(), 4u);
        EXPECT_EQ(ran[0], std::make_pair(std::string("alone"), here));
        EXPECT_EQ(ran[1].first, "slow");
        EXPECT_EQ(ran[2].first, "behind");
        EXPECT_NE(ran[2].second, here);
        EXPECT_EQ(ran[3].first, "large");
        EXPECT_NE(ran[3].second, here);
    }
}

// A large post is read on the pool; a call that keeps order and comes after
// it (a get of the key it sets) waits for it.
TEST(IpcThread, ALargeSetWasOvertakenByTheGetAfterIt) {
    testing::TempDir dir;
    auto app = std::make_shared<runtime::App>(1);
    auto stores = std::make_shared<plugins::store::Stores>(dir / "stores");
    // The plugin handler is given nothing but the call, so the stores have to travel in the app
    // that the posts carry.
    ASSERT_TRUE(app->state().manage(std::make_shared<plugins::store::StoreState>(plugins::store::StoreState{stores})));
    auto rid = stores->load("settings.json", std::nullopt, true);
    ASSERT_TRUE(rid);
    // The store outlives the cases, so a get that runs too early finds "old" or what an earlier
    // case left.
    ASSERT_TRUE(stores->set(*rid, "draft", "old"));
    auto set_post = [&](const std::string& value) {
        return util::dump(util::Json{{"cmd", "plugin:store|set"}, {"args", {{"rid", *rid}, {"key", "draft"}, {"value", value}}}});
    };
    const std::string get_post = util::dump(util::Json{{"cmd", "plugin:store|get"}, {"args", {{"rid", *rid}, {"key", "draft"}}}});
    struct Case {
        std::string name;
        std::vector<std::size_t> sets;  // the sizes of the values set, in order
    };
    // The first of two large posts is the slower to read, so the second is
    // read first and must still wait for it.
    const std::vector<Case> cases = {
        {"one set of 400 KiB", {400 * 1024}},
        {"a set of 4 MiB, then one of 300 KiB", {4 * 1024 * 1024, 300 * 1024}},
        {"a small set after a large one", {4 * 1024 * 1024, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Answered> sets(c.sets.size());
        Answered got;
        {
            // The second argument tells the thread which commands must keep their order.
            shell::IpcThread thread(
                [](ipc::Call& call) { plugins::handle_plugin_call(call); }, plugins::keeps_order);
            for (std::size_t i = 0; i < c.sets.size(); ++i)
                thread.post(page_post(set_post(std::string(c.sets[i], static_cast<char>('a' + i))), app, sets[i]));
            thread.post(page_post(get_post, app, got));
            for (auto& s : sets) {
                auto r = wait(s);
                EXPECT_TRUE(r.ok) << r.error;
            }
            auto r = wait(got);
            ASSERT_TRUE(r.ok) << r.error;
            // Set number i is filled with the letter 'a' + i. In the second case the get must
            // therefore return 300 * 1024 letters b, not 4 MiB of a.
            const std::string expected(c.sets.back(), static_cast<char>('a' + c.sets.size() - 1));
            ASSERT_TRUE(r.value.is_array() && r.value.size() == 2 && r.value[0].is_string());
            EXPECT_EQ(r.value[0].get<std::string>().size(), expected.size());
            // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of letters.
            EXPECT_TRUE(r.value[0] == expected) << "the get answered an earlier value";
        }
    }
}

// ---- plugin router ---------------------------------------------------------

struct RouterFixture : ::testing::Test {
    std::shared_ptr<shell::EventHub> hub = std::make_shared<shell::EventHub>();
    runtime::AppHandle app = std::make_shared<runtime::App>(1);
    // Runs after the hub and the app are initialised, since it registers the plugins' context on
    // that app.
    RouterFixture() { plugins::register_plugin_context(*app, {"Vantorel", "0.1.9", "com.vantorel.app", "WebKitGTK 2.0.0"}, hub); }

    ipc::Reply call(const std::string& command, util::Json payload = util::Json::object()) {
        Answered answered;
        auto c = make_call(command, kMainLocal, answered, std::move(payload));
        // Replaces make_call's own app, which has no plugin context. Sharing one app also lets a
        // listen made by one call affect the emit of the next.
        c.app = app;
        plugins::handle_plugin_call(c);
        return wait(answered);
    }
};

TEST_F(RouterFixture, AppPluginAnswersTheContextIdentity) {
    EXPECT_EQ(call("plugin:app|version").value, "0.1.9");
    EXPECT_EQ(call("plugin:app|name").value, "Vantorel");
    EXPECT_EQ(call("plugin:app|identifier").value, "com.vantorel.app");
    EXPECT_EQ(call("plugin:app|shell_version").value, "WebKitGTK 2.0.0");
    // A known plugin with a missing command names the whole command in its error; a missing
    // plugin, in the next test, names just the plugin.
    EXPECT_EQ(call("plugin:app|bundle_type").error, "Plugin command plugin:app|bundle_type is not available yet");
}

TEST_F(RouterFixture, PluginsNotBuiltAnswerAClearError) {
    for (std::string plugin : {"fs", "shell", "http", "menu", "tray"}) {
        auto reply = call("plugin:" + plugin + "|anything");
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "Plugin " + plugin + " is not available yet");
    }
}

// An emit succeeds whether or not someone listens; what changes is whether the hub queues it.
TEST_F(RouterFixture, EventListenEmitUnlisten) {
    std::vector<shell::QueuedEvent> seen;
    EXPECT_TRUE(call("plugin:event|emit", {{"event", "ping"}, {"payload", 1}}).ok);
    EXPECT_TRUE(hub->take().empty());  // nobody listens yet

    EXPECT_TRUE(call("plugin:event|listen", {{"event", "ping"}}).ok);
    EXPECT_TRUE(call("plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}).ok);
    EXPECT_TRUE(call("plugin:event|emit_to", {{"target", "main"}, {"event", "ping"}, {"payload", 2}}).ok);
    EXPECT_TRUE(call("plugin:event|emit_to", {{"target", "preview-1"}, {"event", "ping"}, {"payload", 3}}).ok);
    auto events = hub->take();
    // Three emits succeed but two are queued: the one aimed at preview-1 is left out. Payloads are
    // kept as JSON text, so the number 2 is the string "2".
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload_json, R"({"n":1})");
    EXPECT_EQ(events[1].payload_json, "2");

    EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "ping"}}).ok);
    EXPECT_TRUE(call("plugin:event|emit", {{"event", "ping"}}).ok);
    EXPECT_TRUE(hub->take().empty());

    auto bad = call("plugin:event|listen", util::Json::object());
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error.find("missing required key event"), std::string::npos) << bad.error;
}

// A key needs the plugin: prefix, the bar, and something on both sides of the bar; each bad
// example breaks one of these.
TEST(PluginKey, Parsing) {
    auto k = plugins::parse_plugin_key("plugin:sql|execute");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->plugin, "sql");
    EXPECT_EQ(k->command, "execute");
    for (std::string bad : {"sql|execute", "plugin:sql", "plugin:|x", "plugin:sql|"})
        EXPECT_FALSE(plugins::parse_plugin_key(bad)) << bad;
}

}  // namespace
}  // namespace vantorel
