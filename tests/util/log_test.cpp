// Values in log lines cannot start a line of their own or steer a terminal.
#include "fixtures/log_capture.hpp"
#include "util/log.hpp"

#include <fmt/std.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace vantorel::util {
namespace {

// A workstream id with CR and LF was written raw, so one call could forge a
// second log line.
TEST(Log, ControlCharactersInValuesAreEscaped) {
    struct Case {
        const char* label;
        std::string value;
        std::string logged;
    };
    const Case cases[] = {
        {"CR and LF", "ws-1\r\n[vantorel] forged", "ws-1\\r\\n[vantorel] forged"},
        {"tab", "a\tb", "a\\tb"},
        {"escape sequence", "\x1b[2Jcleared", "\\x1b[2Jcleared"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"C1 control", "a\xC2\x85" "b", "a\\u0085b"},
        {"other text untouched", "caf\xC3\xA9 \xE2\x80\x94 \\n", "caf\xC3\xA9 \xE2\x80\x94 \\n"},
    };
    for (const auto& c : cases) {
        testing::LogCapture log;
        util::log("[vantorel] terminal agent spawned: workstream={} cwd={}", c.value, std::filesystem::path("/w/" + c.value));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[vantorel] terminal agent spawned: workstream=" + c.logged +
                                                        " cwd=/w/" + c.logged})
            << c.label;
    }
}

TEST(Log, NumbersAndTheTemplateStayAsTheyAre) {
    testing::LogCapture log;
    util::log("[x] line\ttwo {} {:.1f} {}", 42, 1.3, std::string_view("v"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[x] line\ttwo 42 1.3 v"});
}

}  // namespace
}  // namespace vantorel::util
