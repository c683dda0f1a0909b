/*
 * Checks a JSON reader that refuses ambiguous or mistyped documents, and the URL-safe Base64
 * codec. A document is parsed first, then an ObjectReader fetches the listed keys and remembers
 * whether one of them was repeated or had the wrong type. Its verdict therefore counts only after
 * the last getter has run, which is the order read_person follows.
 */
#include "util/base64.hpp"
#include "util/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sj = vantorel::util::strict_json;
using vantorel::util::Json;

namespace {

// Reads {"name": string, "age": integer, "admin": bool, "org": {"id": string}}
// the way a login-file reader does; nothing when unusable.
struct Person {
    std::optional<std::string> name;
    std::optional<std::int64_t> age;
    std::optional<bool> admin;
    std::optional<std::string> org_id;
};

// An absent key and a bad one can both leave a field empty; only usable() tells them apart. So the
// fields are read first and the whole Person is dropped if the reader objects.
std::optional<Person> read_person(std::string_view text) {
    auto doc = sj::parse(text);
    if (!doc) return std::nullopt;
    sj::ObjectReader r(*doc);
    Person p;
    p.name = r.string("name");
    p.age = r.integer("age");
    p.admin = r.boolean("admin");
    if (const Json* org = r.object("org")) {
        sj::ObjectReader o(*org);
        p.org_id = o.string("id");
        // The nested reader keeps its own verdict. Without handing it on, {"org":{"id":7}} would
        // pass as a person with no org id.
        r.require(o.usable());
    }
    if (!r.usable()) return std::nullopt;
    return p;
}

struct Case {
    const char* label;
    std::string text;
    bool usable;
};

}  // namespace

TEST(StrictJson, UsableAndUnusableDocuments) {
    // Only the listed keys are judged: x may repeat, name may not, even when one of its values is
    // null. 9223372036854775808 is 2^63, one more than the largest int64, and must be refused, not
    // wrapped.
    const Case cases[] = {
        {"all fields", R"({"name":"ada","age":36,"admin":true,"org":{"id":"o1"}})", true},
        {"unlisted keys ignored, even repeated", R"({"name":"ada","x":1,"x":"two"})", true},
        {"null reads as absent", R"({"name":null,"org":null})", true},
        {"empty object", "{}", true},
        {"listed key repeated", R"({"name":"ada","name":"bob"})", false},
        {"listed key repeated with null", R"({"name":null,"name":"bob"})", false},
        {"listed nested key repeated", R"({"org":{"id":"a","id":"b"}})", false},
        {"wrong type: number for string", R"({"name":5})", false},
        {"wrong type: string for object", R"({"org":"o1"})", false},
        {"wrong type: fraction for integer", R"({"age":36.0})", false},
        {"wrong type: integer above int64", R"({"age":9223372036854775808})", false},
        {"nested wrong type", R"({"org":{"id":7}})", false},
        {"byte-order mark", "\xEF\xBB\xBF{\"name\":\"ada\"}", false},
        {"trailing text", R"({"name":"ada"} x)", false},
        {"invalid UTF-8 in a string", "{\"name\":\"\xC3\x28\"}", false},
        {"not an object", R"(["ada"])", false},
        {"empty text", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_person(c.text).has_value(), c.usable) << c.label;
    }
}

TEST(StrictJson, ReadsValuesAndNegativeIntegers) {
    auto p = read_person(R"({"name":"ada","age":-3,"admin":false,"org":{"id":"o1","z":[1,{"a":2}]}})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "ada");
    EXPECT_EQ(p->age, -3);
    EXPECT_EQ(p->admin, false);
    EXPECT_EQ(p->org_id, "o1");
}

TEST(StrictJson, RepeatedKeyInsideArrayElementIsMarked) {
    // A repeated key does not fail the parse. The value is marked instead, and the verdict is left
    // to whoever reads the key; the second element has a k of its own and stays an ordinary 3.
    auto doc = sj::parse(R"({"list":[{"k":1,"k":2},{"k":3}]})");
    ASSERT_TRUE(doc);
    const Json& list = (*doc)["list"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(sj::is_repeated(list[0]["k"]));
    EXPECT_EQ(list[1]["k"], 3);
}

// The limit lies somewhere from 200 levels up to below 100000. Text nested deeper must give no
// document, without using up the stack on the way.
TEST(StrictJson, DeepNestingIsRefusedNotBuilt) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_FALSE(sj::parse(deep));
    std::string fine(200, '[');
    fine += std::string(200, ']');
    EXPECT_TRUE(sj::parse(fine));
}

TEST(StrictJson, AnyGetterTakesEveryTypeButRefusesRepeats) {
    struct AnyCase {
        const char* text;
        bool present;
        bool usable;
    };
    const AnyCase cases[] = {
        {R"({"k":0})", true, true},          {R"({"k":{}})", true, true},   {R"({"k":"s"})", true, true},
        {R"({"k":null})", false, true},      {R"({})", false, true},        {R"({"k":1,"k":2})", false, false},
    };
    // Presence is about the key, not the truth of its value: 0 and {} are present, null is absent
    // yet usable, and a repeat is neither present nor usable.
    for (const auto& c : cases) {
        auto doc = sj::parse(c.text);
        ASSERT_TRUE(doc) << c.text;
        sj::ObjectReader r(*doc);
        EXPECT_EQ(r.any("k") != nullptr, c.present) << c.text;
        EXPECT_EQ(r.usable(), c.usable) << c.text;
    }
}

TEST(Base64Url, RoundTripAndStrictAlphabet) {
    // The length is given because the bytes contain a NUL. Standard Base64 would write them as
    // +/8APj8=, so all three characters searched for below would show up if the wrong alphabet or
    // padding were used.
    const std::string bytes("\xfb\xff\x00\x3e\x3f", 5);
    const std::string text = vantorel::util::base64url_encode(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    EXPECT_EQ(vantorel::util::base64url_decode(text), bytes);
    EXPECT_EQ(vantorel::util::base64url_decode("eyJhIjoxfQ"), std::string(R"({"a":1})"));
    // Padding, the two standard-alphabet characters and a blank are refused. A lone e carries six
    // bits, too few for one byte.
    for (const char* bad : {"eyJhIjoxfQ==", "eyJhIjoxfQ=", "ey+hIjoxfQ", "ey/hIjoxfQ", "eyJh Ijox", "e"}) {
        EXPECT_FALSE(vantorel::util::base64url_decode(bad)) << bad;
    }
}

TEST(StrictJson, TextAfterANulByteIsNotIgnored) {
    using vantorel::util::strict_json::parse;
    // Explicit lengths keep the NUL bytes in the strings. The sizes 4, 9, 1 and 7 all differ, so
    // the size printed on failure names the case.
    for (const std::string& text : {std::string("6\0\0x", 4), std::string("{\"a\":1}\0{", 9), std::string("\0", 1),
                                   std::string("[1,\0 2]", 7)})
        EXPECT_FALSE(parse(text)) << text.size();
    EXPECT_TRUE(parse("{\"a\":\"\\u0000\"}"));  // an escaped NUL inside a string stays fine
}
