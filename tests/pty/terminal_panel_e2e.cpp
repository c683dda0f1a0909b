// The terminal panel in the real window: WebKitWebDriver starts the program
// on the display, the test types `echo hello` into the panel and reads
// `hello` back from the terminal's rows. Skipped without a display or driver.
#include "fixtures/temp_dir.hpp"
#include "pty/webdriver.hpp"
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

    const std::string rows = "return (document.querySelector('.xterm-rows') || {innerText: ''}).innerText;";
    // The prompt shows that the shell runs and its output reaches the panel.
    ASSERT_TRUE(eventually([&] { return !util::trim_unicode(driver.script(rows)).empty(); }, 30s));
    auto found = driver.call(http::verb::post, "/element", {{"using", "css selector"}, {"value", ".xterm-helper-textarea"}});
    ASSERT_TRUE(found && (*found)["value"].is_object()) << (found ? found->dump() : "no answer");
    const std::string element = (*found)["value"].begin().value().get<std::string>();
    ASSERT_TRUE(driver.call(http::verb::post, "/element/" + element + "/value", {{"text", "echo hello\n"}}));

    const bool shown = eventually(
        [&] {
            std::istringstream lines(driver.script(rows));
            for (std::string line; std::getline(lines, line);)
                if (util::trim_unicode(line) == "hello") return true;
            return false;
        },
        15s);
    EXPECT_TRUE(shown) << driver.script(rows);
}

}  // namespace
}  // namespace vantorel
