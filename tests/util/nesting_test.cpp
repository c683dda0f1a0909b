// The one nesting limit for documents from outside the program.
#include "util/json.hpp"
#include "util/strict_json.hpp"

#include <gtest/gtest.h>

namespace vantorel::util {
namespace {

// Builds n nested empty arrays, so arrays(2) is "[[]]".
std::string arrays(std::size_t n) {
    std::string out(n, '[');
    out.append(n, ']');
    return out;
}
// Objects nest around a plain 1, which adds no level: objects(2) is {"a":{"a":1}}.
std::string objects(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "{\"a\":";
    out += "1";
    out += std::string(n, '}');
    return out;
}

TEST(Nesting, CountsOnlyTheBracketsOutsideStrings) {
    struct Case {
        const char* label;
        std::string text;
        bool within;
    };
    // Depth counts, not the number of brackets: the siblings open 1023 arrays but reach only 1 +
    // 511 = 512. After the escaped backslash the string is closed, so its 600 arrays count and
    // give 601 with the outer one. If the ten stray closers went below zero, 513 would look like
    // 503 and pass.
    const Case cases[] = {
        {"512 arrays", arrays(512), true},
        {"513 arrays", arrays(513), false},
        {"512 objects", objects(512), true},
        {"513 objects", objects(513), false},
        {"siblings do not add up", "[" + arrays(511) + "," + arrays(511) + "]", true},
        {"brackets in a string", "[\"" + std::string(2000, '[') + "\"]", true},
        {"an escaped quote keeps the string open", "[\"\\\"" + std::string(2000, '{') + "\"]", true},
        {"an escaped backslash closes it", "[\"\\\\\"," + arrays(600) + "]", false},
        {"unbalanced closers do not go below zero", std::string(10, ']') + arrays(513), false},
        {"no JSON at all", "plain text, no brackets", true},
        {"the empty text", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(nesting_within(c.text), c.within) << c.label;
}

TEST(Nesting, ParseOutsideRefusesTooDeepAndReadsTheRest) {
    // This text is well-formed JSON, so only its depth can get it refused. Bad syntax gives the
    // same discarded result.
    EXPECT_TRUE(parse_outside(arrays(513)).is_discarded());
    EXPECT_TRUE(parse_outside("not json").is_discarded());
    const Json at_limit = parse_outside(objects(512));
    ASSERT_FALSE(at_limit.is_discarded());
    // What is read can be copied and written again.
    const Json copy = at_limit;
    // Comparing with the input works because objects() already writes compact text without spaces.
    EXPECT_EQ(dump(copy), objects(512));
    EXPECT_TRUE(parse_outside<nlohmann::json>(arrays(100000)).is_discarded());
    // The strict reader keeps the same limit.
    EXPECT_TRUE(strict_json::parse(objects(512)));
    EXPECT_FALSE(strict_json::parse(objects(513)));
}

}  // namespace
}  // namespace vantorel::util
