// The size of a value's compact text, counted without writing it.
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace vantorel::util {
namespace {

// Counting must match the writer byte for byte here, since none of these values has a fraction.
// The strings cover what changes length on the way out: quotes, backslashes, control characters
// and multi-byte UTF-8.
TEST(DumpSize, IsTheSizeOfTheCompactText) {
    // The int64 minimum matters because its negation does not fit in an int64; its text is 20
    // characters, sign included. The three-byte string passes its length because its last byte is
    // NUL.
    const std::vector<Json> values = {
        nullptr,
        true,
        false,
        0,
        7,
        -7,
        10,
        -10,
        999999,
        std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        "",
        "plain",
        "quote \" and backslash \\",
        "\b\f\n\r\t",
        std::string("\x01\x1f\x00", 3),
        "\x7f",
        "h\xc3\xa9llo \xe2\x82\xac",
        Json::array(),
        Json::object(),
        Json::array({1, "two", nullptr, Json::array({Json::object()})}),
        Json{{"key \"quoted\"", {{"n\n", -1}}}, {"", Json::array({true, false})}},
        Json::array({Json{{"id", 1}, {"name", "a"}}, Json{{"id", 22}, {"name", "\u0001"}}}),
    };
    for (const auto& v : values) EXPECT_EQ(dump_size(v), dump(v).size()) << dump(v);
}

TEST(DumpSize, NeverCountsANumberWithAFractionShort) {
    // The last three finite extremes stretch the text with long digit runs, a sign and three-digit
    // exponents.
    const std::vector<double> values = {0.0,  -0.0, 1.5, -1.0 / 3.0, 1e300, -1.7976931348623157e308, 5e-324,
                                        0.1 + 0.2, std::numeric_limits<double>::denorm_min()};
    for (double d : values) EXPECT_GE(dump_size(Json(d)), dump(Json(d)).size()) << dump(Json(d));
    // The bound has to survive summing over nested rows as well.
    const Json rows = Json::array({Json{{"x", 0.1}}, Json{{"x", -2.5e-300}}});
    EXPECT_GE(dump_size(rows), dump(rows).size());
}

}  // namespace
}  // namespace vantorel::util
