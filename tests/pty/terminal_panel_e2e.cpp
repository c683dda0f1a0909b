// The terminal panel in the real window: WebKitWebDriver starts the program
// on the display, the test types `echo hello` into the panel and reads
// `hello` back from the terminal's rows, then checks that the shell sees the
// panel's size. Skipped without a display or driver.
#include "fixtures/temp_dir.hpp"
#include "pty/webdriver.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

namespace vantorel {
namespace {

using namespace testing::webdriver;

TEST(TerminalPanelEndToEnd, TypedCommandRunsInTheShellAndItsOutputIsShown) {
    if (::access(VANTOREL_BINARY, X_OK) != 0) GTEST_SKIP() << "no program built";
    testing::TempDir home;
    auto env = sys::current_env();
    env["HOME"] = home.str();  // the program's own files go there, and the shell starts there
    env["SHELL"] = "/bin/sh";
    auto launched = launch(env);
    if (!launched) GTEST_SKIP() << "no display or no WebKitWebDriver";
    Driver& driver = *launched;
    auto started = driver.start(VANTOREL_BINARY);
    ASSERT_TRUE(started && (*started)["value"].contains("sessionId")) << (started ? started->dump() : "no answer");

    // The panel is on a project's Folder tools tab: the home folder becomes a
    // project (its row written as the window writes one) and the page is
    // reloaded onto that tab.
    const std::string open_tools =
        "const done = arguments[arguments.length - 1];"
        "const v = window.__vantorel; if (!v) { done('not ready'); return; }"
        "const db = 'sqlite:vantorel.db';"
        "v.invoke('plugin:sql|load', {db}).then(() => v.invoke('plugin:sql|execute', {db, values: [" +
        Json(home.str()).dump() +
        "], query: \"INSERT OR IGNORE INTO projects (id, name, path, created_at, updated_at) "
        "VALUES ('e2e-home', 'home', $1, 0, 0)\"})).then(() => {"
        "  location.hash = '#project=e2e-home&tab=folder-tools'; done('ok'); setTimeout(() => location.reload(), 50);"
        "}, e => done(String(e)));";
    ASSERT_TRUE(eventually([&] { return driver.async_script(open_tools, 10s) == "ok"; }, 30s));
    const std::string rows = "return (document.querySelector('.xterm-rows') || {innerText: ''}).innerText;";
    // The prompt shows that the shell runs and its output reaches the panel.
    ASSERT_TRUE(eventually([&] { return !util::trim_unicode(driver.script(rows)).empty(); }, 30s));
    auto found = driver.call(http::verb::post, "/element", {{"using", "css selector"}, {"value", ".xterm-helper-textarea"}});
    ASSERT_TRUE(found && (*found)["value"].is_object()) << (found ? found->dump() : "no answer");
    const std::string element = (*found)["value"].begin().value().get<std::string>();
    ASSERT_TRUE(driver.call(http::verb::post, "/element/" + element + "/value", {{"text", "echo hello\n"}}));

    // True once a line of the terminal's rows, trimmed, passes `match`.
    auto shown = [&](auto&& match) {
        return eventually(
            [&] {
                std::istringstream lines(driver.script(rows));
                for (std::string line; std::getline(lines, line);)
                    if (match(std::string(util::trim_unicode(line)))) return true;
                return false;
            },
            15s);
    };
    EXPECT_TRUE(shown([](const std::string& line) { return line == "hello"; })) << driver.script(rows);

    // The panel's own size reached the shell: the session starts at 80x24.
    ASSERT_TRUE(driver.call(http::verb::post, "/element/" + element + "/value", {{"text", "stty size\n"}}));
    EXPECT_TRUE(shown([](const std::string& line) {
        std::istringstream in(line);
        int height = 0, width = 0;
        std::string rest;
        return bool(in >> height >> width) && !(in >> rest) && height > 0 && width > 0 && line != "24 80";
    })) << driver.script(rows);
}

}  // namespace
}  // namespace vantorel
