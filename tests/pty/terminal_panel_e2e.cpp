// The terminal panel in the real window: WebKitWebDriver starts the program
// on the display, the test types `echo hello` into the panel and reads
// `hello` back from the terminal's rows, then checks that the shell sees the
// panel's size; and the page's binary terminal stream carries every byte as
// it was written. Skipped without a display or driver.
#include "fixtures/temp_dir.hpp"
#include "pty/webdriver.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// The page's stream of terminal bytes, read by sinks of the test's own
// (window.__vantorelTerminalStream): bytes of every value and UTF-8
// sequences cut between two writes arrive unchanged and in order, the end
// after the last byte; a sink that does not acknowledge holds the program
// (its reader stops reading) and, once it does, gets every byte.
TEST(TerminalStreamEndToEnd, EveryByteArrivesInOrderAndAnUnacknowledgedPageHoldsTheReaderWithoutLoss) {
    if (::access(VANTOREL_BINARY, X_OK) != 0) GTEST_SKIP() << "no program built";
    testing::TempDir home;
    auto env = sys::current_env();
    env["HOME"] = home.str();
    auto launched = launch(env);
    if (!launched) GTEST_SKIP() << "no display or no WebKitWebDriver";
    Driver& driver = *launched;
    auto started = driver.start(VANTOREL_BINARY);
    ASSERT_TRUE(started && (*started)["value"].contains("sessionId")) << (started ? started->dump() : "no answer");
    ASSERT_TRUE(eventually([&] { return driver.script("return String(!!window.__vantorelTerminalStream && !!window.__vantorel);") == "true"; }, 30s));

    std::string every;
    for (int round = 0; round < 4; ++round)
        for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    const std::string file = home.str() + "/every-byte";
    {
        std::ofstream out(file, std::ios::binary);
        out << every;
    }
    // "日" and "é", each cut between two writes of the program.
    const std::string program = "stty -opost; cat '" + file +
                                "'; printf '\\346\\227'; sleep 0.3; printf '\\245\\303'; sleep 0.3; printf '\\251'";
    const std::string expected = every + "\xe6\x97\xa5\xc3\xa9";
    // A script that starts `command` in /bin/sh with the stream expecting it,
    // then goes on with `rest` (`id`, `release` and `s` in scope).
    auto spawned = [](const std::string& command, const std::string& rest) {
        return "const done = arguments[arguments.length - 1];"
               "const s = window.__vantorelTerminalStream, v = window.__vantorel;"
               "(async () => {"
               "  await s.ready();"
               "  const release = s.expect();"
               "  const id = await v.invoke('pty_spawn_command', {sessionKey: 'e2e-stream', program: '/bin/sh', "
               "args: ['-c', " +
               Json(command).dump() + "], cwd: '/'});" + rest + "})().catch((e) => done({error: String(e)}));";
    };
    const std::string read_all = spawned(program,
        "  const bytes = []; let end = null;"
        "  await new Promise((resolve) => {"
        "    s.claim(id, {output: (b) => { if (end) bytes.push(-1); for (const x of b) bytes.push(x); },"
        "                 end: (e) => { end = {exitCode: e.exitCode, at: bytes.length}; resolve(); }});"
        "    release();"
        "  });"
        "  await new Promise((r) => setTimeout(r, 300));"
        "  done({bytes, end});");
    const Json got = driver.async_script(read_all, 60s);
    ASSERT_TRUE(got.is_object() && got.contains("bytes")) << got.dump();
    std::string bytes;
    for (const auto& b : got["bytes"]) bytes += static_cast<char>(b.get<int>());
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(got["end"]["exitCode"], 0);
    EXPECT_EQ(got["end"]["at"], expected.size()) << "the end came before the last byte";

    // 32 MiB into a sink that holds its acknowledgements: the program is
    // held at the core's mark (it never gets to its marker), nothing is lost.
    const std::string marker = home.str() + "/wrote-everything";
    const std::uint64_t total = 32u << 20;
    const std::string hold = spawned("head -c " + std::to_string(total) + " /dev/zero; : > '" + marker + "'",
        "  const held = window.__e2eHeld = {bytes: 0, waiting: [], end: null, released: false};"
        "  s.claim(id, {output: (b) => { held.bytes += b.length;"
        "                 return held.released ? undefined : new Promise((r) => held.waiting.push(r)); },"
        "               end: (e) => { held.end = {exitCode: e.exitCode, at: held.bytes}; }});"
        "  release();"
        "  await new Promise((r) => setTimeout(r, 3000));"
        "  done({bytes: held.bytes});");
    const Json holding = driver.async_script(hold, 60s);
    ASSERT_TRUE(holding.is_object() && holding.contains("bytes")) << holding.dump();
    EXPECT_GT(holding["bytes"].get<std::uint64_t>(), 0u);
    EXPECT_LT(holding["bytes"].get<std::uint64_t>(), total / 2) << "the reader went on past the page's mark";
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the program was not held";

    const std::string let_go =
        "const done = arguments[arguments.length - 1];"
        "const held = window.__e2eHeld;"
        "held.released = true;"
        "for (const r of held.waiting.splice(0)) r();"
        "(async () => {"
        "  const t0 = performance.now();"
        "  while (!held.end && performance.now() - t0 < 60000) await new Promise((r) => setTimeout(r, 50));"
        "  done({bytes: held.bytes, end: held.end});"
        "})();";
    const Json after = driver.async_script(let_go, 90s);
    ASSERT_TRUE(after.is_object() && after["end"].is_object()) << after.dump();
    EXPECT_EQ(after["bytes"].get<std::uint64_t>(), total);
    EXPECT_EQ(after["end"]["at"].get<std::uint64_t>(), total);
    EXPECT_EQ(after["end"]["exitCode"], 0);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace vantorel
