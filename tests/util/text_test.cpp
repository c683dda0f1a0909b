/*
 * Checks the helpers for UTF-8, Base64, ids, clocks and JSON text, mostly through tables of input
 * and expected output. Where two functions must agree, one is held against the other: appended
 * Base64 against the encoder, an appended JSON string against dump, and repaired text against the
 * UTF-8 validator.
 */
#include "util/base64.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace vantorel::util {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSequence) {
    struct Case {
        std::string in, out;
    };
    // U+FFFD, the replacement character, in UTF-8. A cut sequence that began well gets one for all
    // its bytes, while bytes that cannot start or continue a character get one apiece: E2 82 gives
    // one, C0 AF gives two.
    const std::string R = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFFz", "a" + R + "z"},
        {"\xE2\x82", R},                      // truncated 3-byte sequence: one replacement
        {"\xE2\x82z", R + "z"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98", R},
        {"\xED\xA0\x80", R + R + R},          // surrogate: lead is valid, second byte is not
        {"\xC0\xAF", R + R},                  // overlong
        {"\x80\x80", R + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
    }
    EXPECT_FALSE(is_valid_utf8("\xFF"));
}

TEST(TruncateUtf8, NeverSplitsACharacter) {
    // The characters take 1, 1, 2, 3 and 1 bytes, so a cut may fall only at 0, 1, 2, 4, 7 or 8. A
    // limit of 3 lands inside the é and drops back to 2; limits 5 and 6 land inside the € and drop
    // back to 4.
    const std::string s = "ab\xC3\xA9\xE2\x82\xAC!";  // a b é € !
    EXPECT_EQ(truncate_utf8(s, 100), s);
    EXPECT_EQ(truncate_utf8(s, 2), "ab");
    EXPECT_EQ(truncate_utf8(s, 3), "ab");
    EXPECT_EQ(truncate_utf8(s, 4), "ab\xC3\xA9");
    EXPECT_EQ(truncate_utf8(s, 5), "ab\xC3\xA9");
    EXPECT_EQ(truncate_utf8(s, 6), "ab\xC3\xA9");
    EXPECT_EQ(truncate_utf8(s, 7), "ab\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(truncate_utf8(s, 0), "");
    // The limit covers the kept text and not the dots, so a limit of 3 gives five bytes here. Text
    // that fits gets no dots.
    EXPECT_EQ(truncate_with_ellipsis(s, 3), "ab...");
    EXPECT_EQ(truncate_with_ellipsis("abc", 3), "abc");
}

TEST(TrimUnicode, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_unicode("  \t\n/usr/bin:/bin\r\n"), "/usr/bin:/bin");
    EXPECT_EQ(trim_unicode("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP, ideographic space
    EXPECT_EQ(trim_unicode("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode("   "), "");
    EXPECT_EQ(trim_unicode(""), "");
}

TEST(Base64, StandardAlphabetWithPadding) {
    // FB FF 00 splits into the six-bit values 62, 63, 60 and 0, which brings in + and /, the two
    // characters that differ in the URL-safe alphabet.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {std::string("\xFB\xFF\x00", 3), "+/8A"},
    };
    for (const auto& [raw, enc] : cases) {
        EXPECT_EQ(base64_encode(raw), enc);
        EXPECT_EQ(base64_decode(enc), raw);
    }
    EXPECT_FALSE(base64_decode("Zm9v!"));
    // Zg== decodes to f, but the same text without its padding is refused.
    EXPECT_FALSE(base64_decode("Zg"));
}

TEST(Base64, AppendedTextIsTheEncodersText) {
    std::string bytes;
    // 37 is odd, so the first 256 values of i give 256 different bytes and the whole byte range is
    // covered.
    for (int i = 0; i < 300; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xFF);
    // Each length from 0 to 12 is tried, then steps of 29. As 29 leaves 2 when divided by 3, the
    // longer lengths still pass through all three padding cases: 12, 41 and 70 leave 0, 2 and 1.
    for (size_t n = 0; n <= bytes.size(); n += n < 12 ? 1 : 29) {
        const std::string_view raw = std::string_view(bytes).substr(0, n);
        std::string out = "kept:";
        append_base64(out, raw);
        EXPECT_EQ(out, "kept:" + base64_encode(raw)) << n;
    }
}

// The lead-in: a run of ASCII with one other byte at each place, checked a
// word at a time and then byte by byte, must stop exactly there.
TEST(AsciiPrefix, StopsAtTheFirstByteAboveAsciiWhereverItIs) {
    for (size_t at = 0; at < 80; ++at) {
        std::string s(80, 'a');
        EXPECT_EQ(ascii_prefix(s), s.size());
        // 0x80 is the lowest byte above ASCII, so a check that is off by one would miss it.
        s[at] = '\x80';
        EXPECT_EQ(ascii_prefix(s), at) << at;
        s[at] = '\xFF';
        EXPECT_FALSE(is_valid_utf8(s)) << at;
        // One byte becomes two and the string grows to 81, with the rest of the run still after
        // the character.
        s.replace(at, 1, "\xC3\xA9");
        EXPECT_TRUE(is_valid_utf8(s)) << at;
        s.resize(at + 1);  // the character cut after its first byte
        EXPECT_FALSE(is_valid_utf8(s)) << at;
    }
    EXPECT_EQ(ascii_prefix(""), 0u);
}

TEST(Uuid, IsRandomVersion4) {
    // The 4 that opens the third group is the version, and 8, 9, a or b at the start of the fourth
    // holds the variant bits 10.
    const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = uuid_v4();
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, FastOnesHaveTheSameShapeAndDoNotRepeatAcrossThreads) {
    const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    // Both vectors have their full size before the thread starts, and each thread writes only its
    // own, so no lock is needed. The join must come before other is read.
    std::vector<std::string> ids(20000), other(20000);
    std::thread t([&] {
        for (auto& id : other) id = fast_uuid_v4();
    });
    for (auto& id : ids) id = fast_uuid_v4();
    t.join();
    std::set<std::string> seen(ids.begin(), ids.end());
    seen.insert(other.begin(), other.end());
    // The set drops duplicates, so a single id repeated within a thread or between the two makes
    // the sizes differ.
    EXPECT_EQ(seen.size(), ids.size() + other.size());
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(std::regex_match(ids[i], shape)) << ids[i];
}

TEST(Clock, MillisecondsAndSecondsAgree) {
    const auto ms = now_ms();
    const auto s = now_secs();
    EXPECT_GT(ms, 1'700'000'000'000);
    // The clocks are read one after the other and a second may begin in between: 9999 ms gives 9
    // while the next call already says 10. Hence a difference of 1 is allowed.
    EXPECT_LE(std::abs(ms / 1000 - s), 1);
}

TEST(Json, RecordsKeepDeclaredOrderAndMapsAreSorted) {
    // Keys come out in the order they were assigned, not by alphabet; sorting is a separate step
    // that the caller asks for.
    Json record = Json::object();
    record["sessionId"] = "s";
    record["exitCode"] = 0;
    record["data"] = "x";
    EXPECT_EQ(dump(record), R"({"sessionId":"s","exitCode":0,"data":"x"})");
    std::map<std::string, int> m{{"zeta", 1}, {"alpha", 2}};
    EXPECT_EQ(dump(sorted_object(m)), R"({"alpha":2,"zeta":1})");
    // Sorting has to reach objects inside objects and inside arrays, not just the top level.
    Json nested = Json::parse(R"({"b":{"y":1,"x":2},"a":[{"d":1,"c":2}]})");
    EXPECT_EQ(dump(sort_keys(nested)), R"({"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})");
    // An invalid byte is replaced in the output and does not make dump fail.
    EXPECT_EQ(dump(Json(std::string("a\xFFz"))), "\"a\xEF\xBF\xBDz\"");
}

TEST(Json, AppendedStringIsTheTextDumpWritesForIt) {
    std::string every_ascii;
    // Starts at NUL, so the control characters that need an escape are all included, as are the
    // quote and the backslash.
    for (int c = 0; c < 128; ++c) every_ascii += static_cast<char>(c);
    const std::vector<std::string> cases = {
        "", "plain", "say \"hi\"", "back\\slash", "tab\tline\nfeed\r\b\f", every_ascii,
        "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80", "a\xFFz", "\xE2\x82", std::string(100, 'x') + "\xC0\xAF",
    };
    for (const auto& c : cases) {
        // The bracket put there first shows that the function appends and leaves earlier text
        // alone.
        std::string out = "[";
        append_json_string(out, c);
        EXPECT_EQ(out, "[" + dump(Json(c))) << c;
    }
}

}  // namespace
}  // namespace vantorel::util
