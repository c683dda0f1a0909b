// The dev-server commands through the dispatcher, as the page calls them.
#include "processes/server.hpp"

#include "fixtures/ipc_client.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vantorel::processes {
namespace {

using namespace std::chrono_literals;
using server::DevServerProcesses;
using util::Json;

// Records what the window layer was asked to do.
class FakeWindows : public runtime::WindowHost {
public:
    util::Expected<void> open_window(const std::string& label, const std::string& url, const std::string& title,
                                     int width, int height) override {
        calls.push_back(fmt::format("open {} {} {} {}x{}", label, url, title, width, height));
        return {};
    }
    util::Expected<void> close_window(const std::string& label) override {
        // The call is noted before the refusal, so a refused close still shows up in the list.
        calls.push_back("close " + label);
        if (refuse_close) return util::err("the window layer is gone");
        return {};
    }
    std::vector<std::string> calls;
    bool refuse_close = false;
};

class Commands : public ::testing::Test {
protected:
    // The app gets the same table and window objects the fixture holds, so a test can fill the
    // table directly and see afterwards what a command did to either.
    Commands() {
        client_.app().state().manage(table_);
        client_.app().set_window_host(windows_);
    }
    ipc::Reply call(const std::string& command, Json args = Json::object()) {
        return client_.invoke(command, std::move(args));
    }
    // Declared first, so it is built before the client and destroyed after it.
    testing::LogCapture log_;
    testing::IpcClient client_;
    std::shared_ptr<DevServerProcesses> table_ = std::make_shared<DevServerProcesses>();
    std::shared_ptr<FakeWindows> windows_ = std::make_shared<FakeWindows>();
};

TEST_F(Commands, DetectAnswersTheConfigOrNull) {
    testing::TempDir dir;
    // A folder with nothing to detect is a successful call that answers null, not an error.
    auto none = call("detect_dev_server", {{"path", dir.str()}});
    ASSERT_TRUE(none.ok) << none.error;
    EXPECT_TRUE(none.value.is_null());
    dir.write_file("package.json", R"({"scripts":{"dev":"vite"}})");
    // The lock file is empty: its presence alone turns the command into "pnpm dev".
    dir.write_file("pnpm-lock.yaml", "");
    auto found = call("detect_dev_server", {{"path", dir.str()}});
    ASSERT_TRUE(found.ok) << found.error;
    // The comparison is on text, so the order of the keys counts too. Here it is not alphabetical,
    // unlike the error listing below.
    EXPECT_EQ(util::dump(found.value), R"({"command":"pnpm dev","port":5173,"detectedFrom":"package.json:dev"})");
}

TEST_F(Commands, MonitoringSwitchIsLoggedAndShared) {
    // The copy is taken before the command runs. The command must therefore change the shared
    // value in place; putting a new object into the table would leave this handle stale.
    auto handle = table_->error_monitoring;  // what another subsystem would keep
    auto on = call("set_error_monitoring", {{"enabled", true}});
    ASSERT_TRUE(on.ok) << on.error;
    EXPECT_TRUE(on.value.is_null());
    EXPECT_TRUE(handle->load());
    ASSERT_TRUE(call("set_error_monitoring", {{"enabled", false}}).ok);
    EXPECT_FALSE(handle->load());
    EXPECT_TRUE(log_.contains("[vantorel] error monitoring: enabled"));
    EXPECT_TRUE(log_.contains("[vantorel] error monitoring: disabled"));
    // The string "yes" is refused rather than read as true.
    EXPECT_FALSE(call("set_error_monitoring", {{"enabled", "yes"}}).ok);
}

TEST_F(Commands, ErrorsOfRunningServersWithSortedKeys) {
    {
        // The entries are planted without starting a process. The block ends before the first call
        // so that both locks are released by the time the command needs the same tables.
        auto pids = table_->pids.lock();
        (**pids)["a"] = server::ServerEntry{0, 7, nullptr};
        (**pids)["b"] = server::ServerEntry{0, 8, nullptr};
        auto buffers = table_->error_buffers->lock();
        auto& a = (**buffers)["a"];
        // The same 7 as in the entry planted for "a". Server "b" gets no buffer at all, and "gone"
        // gets a buffer but no entry among the running servers.
        a.generation = 7;
        a.buffer.push(error_buffer::ErrorSeverity::Error, "TypeError: x");
        a.buffer.push(error_buffer::ErrorSeverity::Warning, "warning: y");
        (**buffers)["gone"].buffer.push(error_buffer::ErrorSeverity::Error, "Error: from a server that ended");
    }
    auto all = call("get_dev_server_errors");
    ASSERT_TRUE(all.ok) << all.error;
    // Running servers decide what is listed: "b" appears without any errors, while "gone" is left
    // out despite its buffer.
    ASSERT_EQ(all.value["devServers"].size(), 2u);
    const Json& a = all.value["devServers"][0];
    EXPECT_EQ(a["projectId"], "a");
    EXPECT_EQ(a["status"], "running");
    EXPECT_EQ(a["summary"], "1 errors, 1 warnings in last 5 min");
    ASSERT_EQ(a["errors"].size(), 2u);
    std::vector<std::string> keys;
    // Collects the keys in the order the reply holds them, so the comparison below also checks
    // that they are sorted.
    for (const auto& [k, v] : a["errors"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"count", "firstSeen", "lastSeen", "message", "severity"}));
    EXPECT_TRUE(a["errors"][0]["firstSeen"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(util::dump(all.value["devServers"][1]),
              R"({"errors":[],"projectId":"b","status":"running","summary":"0 errors, 0 warnings"})");

    auto only_errors = call("get_dev_server_errors", {{"projectId", "a"}, {"severity", "error"}});
    ASSERT_TRUE(only_errors.ok);
    ASSERT_EQ(only_errors.value["devServers"].size(), 1u);
    // The severity filter shortens the list from two to one, but the summary still counts the
    // warning.
    EXPECT_EQ(only_errors.value["devServers"][0]["errors"].size(), 1u);
    EXPECT_EQ(only_errors.value["devServers"][0]["summary"], "1 errors, 1 warnings in last 5 min");

    // Zero is a valid window that shuts out even the errors pushed a moment ago. Negative and
    // fractional minutes are refused at the end of this test.
    auto recent = call("get_dev_server_errors", {{"projectId", "a"}, {"sinceMinutes", 0}});
    ASSERT_TRUE(recent.ok);
    EXPECT_EQ(recent.value["devServers"][0]["summary"], "0 errors, 0 warnings in last 0 min");

    // An unknown project gives an empty list, not an error.
    auto none = call("get_dev_server_errors", {{"projectId", "not-running"}});
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(util::dump(none.value), R"({"devServers":[]})");

    EXPECT_FALSE(call("get_dev_server_errors", {{"sinceMinutes", -1}}).ok);
    EXPECT_FALSE(call("get_dev_server_errors", {{"sinceMinutes", 1.5}}).ok);
}

TEST_F(Commands, StartAndStopAnswerTheirTexts) {
    testing::TempDir dir;
    // A command of nothing but spaces counts as empty. Nothing was started, which is why the stop
    // that follows finds no server for "p".
    auto empty = call("start_dev_server", {{"projectId", "p"}, {"command", "   "}, {"cwd", dir.str()}});
    ASSERT_FALSE(empty.ok);
    EXPECT_EQ(empty.error, "Empty command");
    auto stop = call("stop_dev_server", {{"projectId", "p"}});
    ASSERT_FALSE(stop.ok);
    EXPECT_EQ(stop.error, "No dev server running for this project");
    EXPECT_FALSE(call("start_dev_server", {{"projectId", "p"}, {"command", "x"}}).ok) << "cwd is required";
}

TEST_F(Commands, PreviewsOpenCloseAndReopenThroughTheWindowLayer) {
    Json open = {{"label", "preview-p1"}, {"url", "http://localhost:5173/"}, {"title", "Preview"}};
    ASSERT_TRUE(call("open_preview_window", open).ok);
    ASSERT_TRUE(call("open_preview_window", open).ok);
    ASSERT_TRUE(call("close_preview_window", {{"label", "preview-p1"}}).ok);
    // Opening first closes whatever has that label, even on the first call, so two opens and one
    // close make five entries. The 1200x800 is not in the arguments; the command supplies it.
    EXPECT_EQ(windows_->calls, (std::vector<std::string>{
                                   "close preview-p1", "open preview-p1 http://localhost:5173/ Preview 1200x800",
                                   "close preview-p1", "open preview-p1 http://localhost:5173/ Preview 1200x800",
                                   "close preview-p1"}));
}

TEST_F(Commands, PreviewRefusals) {
    struct Case {
        Json args;
        std::string error;
    };
    // Apart from the one bad argument, each case is valid, so the error can only come from that
    // argument. The third gives just the start of the text and leaves the rest of the reason open.
    const std::vector<Case> cases = {
        {{{"label", "main"}, {"url", "http://localhost:1/"}, {"title", "t"}}, "Invalid label: main"},
        {{{"label", "p"}, {"url", ""}, {"title", "t"}}, "Invalid URL: empty input"},
        {{{"label", "p"}, {"url", "localhost:3000 x"}, {"title", "t"}}, "Invalid URL: "},
        {{{"label", "p"}, {"url", "file:///etc/passwd"}, {"title", "t"}},
         "Invalid URL: a preview shows only http and https addresses"},
    };
    for (const auto& c : cases) {
        auto r = call("open_preview_window", c.args);
        ASSERT_FALSE(r.ok) << c.args;
        EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
    }
    auto main = call("close_preview_window", {{"label", "main"}});
    ASSERT_FALSE(main.ok);
    EXPECT_EQ(main.error, "Invalid label: main");
    // A close entry ends with its label. Opening closes first, so an open of "main" that slipped
    // past the label check would be caught here as well.
    for (const auto& c : windows_->calls) EXPECT_FALSE(c.ends_with(" main")) << c;

    windows_->refuse_close = true;
    auto refused = call("close_preview_window", {{"label", "p"}});
    ASSERT_FALSE(refused.ok);
    // The window layer's own text reaches the caller unchanged.
    EXPECT_EQ(refused.error, "the window layer is gone");
}

}  // namespace
}  // namespace vantorel::processes
