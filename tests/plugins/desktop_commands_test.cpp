/*
 * Drives the desktop commands without a real desktop: FakeDesktop stands in, recording requests
 * and answering at once. The fixture places the fake, wrapped in a DesktopHost, in the app's
 * state, where the commands look it up. A test then calls a command through run and checks the
 * reply and what the fake recorded. The tests of URL rules, machine facts and the path plugin need
 * no desktop, and the last two pass a null app.
 */
#include "plugins/desktop_commands.hpp"

#include "fixtures/git_repo.hpp"
#include "fixtures/plugin_call.hpp"
#include "plugins/desktop.hpp"
#include "plugins/router.hpp"
#include "runtime/app.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace vantorel::plugins::desktop {
namespace {

using util::Json;

// Records what the commands asked of the desktop; answers at once.
struct FakeDesktop : Desktop {
    // Guards the recordings while the overrides write them. The answer is sent with the lock still
    // held, so a Done callback must not call back into a locking method here: std::mutex is not
    // recursive. Tests read the recordings only after run has returned.
    std::mutex mu;
    std::vector<FileDialog> dialogs;
    std::vector<MessageDialog> messages;
    std::vector<std::string> opened, revealed, notes;
    std::vector<std::pair<int, bool>> exits;
    Json chosen = Json("/home/u/project");
    bool answer = true;

    void choose_files(FileDialog d, Done done) override {
        std::lock_guard l(mu);
        dialogs.push_back(std::move(d));
        done(chosen);
    }
    void show_message(MessageDialog d, Done done) override {
        std::lock_guard l(mu);
        messages.push_back(std::move(d));
        done(Json(answer));
    }
    void notify(std::string title, std::string body, Done done) override {
        std::lock_guard l(mu);
        notes.push_back(title + ": " + body);
        done(Json(nullptr));
    }
    void open_uri(std::string uri, Done done) override {
        std::lock_guard l(mu);
        opened.push_back(std::move(uri));
        done(Json(nullptr));
    }
    void reveal(std::string path, Done done) override {
        std::lock_guard l(mu);
        revealed.push_back(std::move(path));
        done(Json(nullptr));
    }
    void window_state(std::string label, Done done) override {
        // Only main exists. Any other label takes the error path, which lets a test see which
        // label a command passed on.
        if (label != "main") return done(util::err("There is no window labelled " + label));
        done(Json{{"focused", false}, {"title", "Vantorel"}});
    }
    void set_theme(std::string, std::optional<std::string>, Done done) override { done(Json(nullptr)); }
    void set_background_color(std::string, Json, Done done) override { done(Json(nullptr)); }
    // Only notes the call, so the test process outlives an exit command. Unlike the other
    // overrides it gets no Done to call.
    void exit(int code, bool restart) override {
        std::lock_guard l(mu);
        exits.emplace_back(code, restart);
    }
};

class DesktopCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_shared<runtime::App>(2);
        ASSERT_TRUE(app_->state().manage(std::make_shared<DesktopHost>(DesktopHost{fake_})));
    }
    void TearDown() override { app_->join(); }
    ipc::Reply run(ipc::AsyncFn fn, Json payload = Json::object()) {
        return vantorel::testing::call_plugin(app_, fn, "plugin:test|x", std::move(payload));
    }
    // Calls the command on the test's own thread and folds its result into a Reply, so tests read
    // synchronous and asynchronous commands alike. The type of the function passed picks the
    // overload.
    ipc::Reply run(ipc::SyncFn fn, Json payload = Json::object()) {
        ipc::Request req(ipc::Call{"plugin:test|x", std::move(payload), {}, app_, {}});
        auto r = fn(req);
        return r ? ipc::Reply{true, std::move(*r), ""} : ipc::Reply{false, nullptr, r.error()};
    }

    // Kept under its own type so that tests can read the recordings; DesktopHost shares the same
    // object.
    std::shared_ptr<FakeDesktop> fake_ = std::make_shared<FakeDesktop>();
    runtime::AppHandle app_;
};

TEST(OpenerUrls, OnlyTheFourAdmittedKindsPass) {
    struct Case {
        const char* url;
        bool allowed;
    };
    for (auto c : std::initializer_list<Case>{
             {"https://example.com/docs", true}, {"HTTP://example.com", true}, {"mailto:a@b.c", true},
             {"tel:+431234", true}, {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
             {"ftp://example.com", false}, {"https:example.com", false}, {"http://", false},
             {"vantorel://localhost/index.html", false}, {"no-scheme", false}, {"https://a.b/\nx", false}}) {
        EXPECT_EQ(url_allowed(c.url), c.allowed) << c.url;
    }
}

TEST_F(DesktopCommandsTest, OpenUrlRefusesOtherSchemesBeforeTheDesktopSeesThem) {
    auto r = run(&open_url, {{"url", "file:///etc/passwd"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Opening file:///etc/passwd is not allowed: only mailto:, tel:, http:// and https:// addresses can be opened");
    EXPECT_FALSE(run(&open_url, {{"url", "javascript:alert(1)"}}).ok);
    EXPECT_TRUE(run(&open_url, {{"url", "https://example.com"}}).ok);
    // Exactly one entry: the two refused addresses never reached the desktop.
    EXPECT_EQ(fake_->opened, std::vector<std::string>{"https://example.com"});
}

TEST_F(DesktopCommandsTest, RevealNeedsAnAbsoluteExistingPath) {
    // The form of the path is checked before its existence, so a relative path gets its own error.
    // Below, a list under paths works as well as a single path.
    EXPECT_EQ(run(&reveal_item_in_dir, {{"path", "relative/x"}}).error, "relative/x is not an absolute path");
    EXPECT_EQ(run(&reveal_item_in_dir, {{"path", "/no/such/file"}}).error, "/no/such/file does not exist");
    EXPECT_TRUE(run(&reveal_item_in_dir, {{"paths", {"/tmp"}}}).ok);
    EXPECT_EQ(fake_->revealed, std::vector<std::string>{"/tmp"});
}

TEST_F(DesktopCommandsTest, FolderChooserPassesItsOptionsAndAnswersThePath) {
    auto r = run(&dialog_open, {{"options", {{"directory", true}, {"title", "Add project"},
                                             {"filters", {{{"name", "JSON"}, {"extensions", {"json"}}}}}}}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "/home/u/project");
    ASSERT_EQ(fake_->dialogs.size(), 1u);
    EXPECT_TRUE(fake_->dialogs[0].directory);
    EXPECT_FALSE(fake_->dialogs[0].save);
    EXPECT_EQ(fake_->dialogs[0].title, "Add project");
    EXPECT_EQ(fake_->dialogs[0].filters.at(0).extensions, std::vector<std::string>{"json"});

    fake_->chosen = nullptr;  // cancelled
    // Open and save share the fake's choose_files and differ in the save flag. A cancelled dialog
    // gives null rather than a path.
    EXPECT_TRUE(run(&dialog_save, {{"options", Json::object()}}).value.is_null());
    EXPECT_TRUE(fake_->dialogs[1].save);
}

TEST_F(DesktopCommandsTest, AskConfirmAndMessageAnswerTheUsersChoice) {
    fake_->answer = false;
    EXPECT_EQ(run(&dialog_confirm, {{"message", "Remove it?"}, {"options", {{"kind", "warning"}}}}).value, false);
    EXPECT_EQ(fake_->messages.back().buttons, MessageButtons::OkCancel);
    EXPECT_EQ(fake_->messages.back().kind, "warning");
    fake_->answer = true;
    EXPECT_EQ(run(&dialog_ask, {{"message", "Go on?"}}).value, true);
    EXPECT_EQ(fake_->messages.back().buttons, MessageButtons::YesNo);
    // The fake answers true here as it did for dialog_ask, but dialog_message turns that into the
    // word Ok.
    EXPECT_EQ(run(&dialog_message, {{"message", "Done"}}).value, "Ok");
    EXPECT_EQ(fake_->messages.back().message, "Done");
}

TEST_F(DesktopCommandsTest, NotificationsAreShownAndPermissionIsGranted) {
    EXPECT_TRUE(run(&notify, {{"options", {{"title", "Agent finished"}, {"body", "fix-login"}}}}).ok);
    EXPECT_EQ(fake_->notes, std::vector<std::string>{"Agent finished: fix-login"});
    EXPECT_EQ(run(&permission_granted).value, true);
    EXPECT_EQ(run(&permission_state).value, "granted");
}

TEST_F(DesktopCommandsTest, WindowFactsComeFromTheCallersWindow) {
    // The payload names no label, yet the fake answers only for main, so the commands fall back to
    // that window. An explicit label, as in the last call, takes its place.
    EXPECT_EQ(run(&window_is_focused).value, false);
    EXPECT_EQ(run(&window_title).value, "Vantorel");
    EXPECT_EQ(run(&window_title, {{"label", "preview-1"}}).error, "There is no window labelled preview-1");
}

TEST_F(DesktopCommandsTest, ExitAndRestartGoThroughTheDesktopsExit) {
    EXPECT_TRUE(run(&process_exit, {{"code", 3}}).ok);
    EXPECT_TRUE(run(&process_restart).ok);
    // Each pair is the exit code and the restart flag: a restart goes through the same exit call
    // with code 0.
    EXPECT_EQ(fake_->exits, (std::vector<std::pair<int, bool>>{{3, false}, {0, true}}));
}

TEST_F(DesktopCommandsTest, WithoutADesktopTheCommandsSaySo) {
    // This app has no DesktopHost in its state. The command has to return an error, and the test
    // process must live on.
    auto bare = std::make_shared<runtime::App>(1);
    ipc::Request req(ipc::Call{"plugin:process|exit", Json::object(), {}, bare, {}});
    EXPECT_FALSE(process_exit(req));
    bare->join();
}

TEST(OsFacts, AnswerThisMachine) {
    ipc::Request req(ipc::Call{"plugin:os|x", Json::object(), {}, nullptr, {}});
    EXPECT_EQ(os_platform(req)->get<std::string>(), "linux");
    EXPECT_EQ(os_family(req)->get<std::string>(), "unix");
    EXPECT_EQ(os_exe_extension(req)->get<std::string>(), "");
    EXPECT_FALSE(os_arch(req)->get<std::string>().empty());
    // The version differs between machines, so only the presence of a dot is tested.
    EXPECT_NE(os_version(req)->get<std::string>().find('.'), std::string::npos);
}

TEST(PathPlugin, AnswersTheHomeFolderAndRefusesOtherKinds) {
    auto ask = [](Json payload) {
        ipc::Request req(ipc::Call{"plugin:path|resolve_directory", std::move(payload), {}, nullptr, {}});
        return path_resolve_directory(req);
    };
    vantorel::testing::ScopedEnv env;
    // The blank in the path shows that the value of HOME comes back unchanged.
    env.set("HOME", "/home/someone else");
    auto home = ask({{"directory", kHomeDirectory}});
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(home->get<std::string>(), "/home/someone else");
    auto other = ask({{"directory", 12}});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "The folder kind 12 is not known here; only the home folder (21) is");
    EXPECT_FALSE(ask({{"directory", "home"}}));
    // Without HOME the account database still knows the folder.
    env.unset("HOME");
    auto fallback = ask({{"directory", kHomeDirectory}});
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_FALSE(fallback->get<std::string>().empty());
}

}  // namespace
}  // namespace vantorel::plugins::desktop
