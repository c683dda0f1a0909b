#include "bridge/protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace vantorel {
namespace {

struct MessageCase {
    std::string text;
    std::string command;  // empty: refused with `error`
    std::string args;     // the args' JSON text
    std::string error;
};

TEST(ParseMessage, CommandAndArgumentsOrWhyNot) {
    const std::string invalid(bridge::kInvalidMessage);
    const std::vector<MessageCase> cases = {
        {R"({"cmd":"plugin:app|version","args":{}})", "plugin:app|version", "{}", ""},
        {R"({"cmd":"x","args":{"b":1,"a":[true,null,"s"]}})", "x", R"({"b":1,"a":[true,null,"s"]})", ""},
        {R"({"args":{"z":1},"cmd":"late"})", "late", R"({"z":1})", ""},
        {R"({"cmd":"no-args"})", "no-args", "{}", ""},
        {R"({"cmd":"list-args","args":[1,2]})", "list-args", "{}", ""},
        {R"({"cmd":"null-args","args":null})", "null-args", "{}", ""},
        {R"({})", "", "", invalid},
        {R"({"cmd":5})", "", "", invalid},
        {R"(["cmd","x"])", "", "", invalid},
        {R"("cmd")", "", "", invalid},
        {R"({"cmd":"x")", "", "", invalid},
        {"", "", "", invalid},
        {R"({"cmd":"x"} trailing)", "", "", invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto message = bridge::parse_message(c.text);
        if (c.command.empty()) {
            ASSERT_FALSE(message);
            EXPECT_EQ(message.error(), c.error);
            continue;
        }
        ASSERT_TRUE(message) << message.error();
        EXPECT_EQ(message->command, c.command);
        EXPECT_EQ(util::dump(message->args), c.args);
    }
}

TEST(ParseMessage, RefusesAPostOverTheLimitBeforeReadingIt) {
    std::string text = R"({"cmd":"x","args":{"s":")";
    text.append(bridge::kMaxMessageBytes, 'a');
    text += "\"}}";
    auto message = bridge::parse_message(text);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error(), bridge::message_too_large_message(text.size()));
    EXPECT_NE(message.error().find("limit is 67108864 bytes"), std::string::npos) << message.error();
}

// ordered_json inserted keys by a linear search: 200,000 keys took minutes.
namespace {

std::string wide_message(int keys) {
    std::string text = R"({"cmd":"wide","args":{)";
    for (int i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return text + "}}";
}

// The same keys and values, one after another in an array: the same text to
// read without any key to place.
std::string long_message(int keys) {
    std::string text = R"({"cmd":"long","args":[)";
    for (int i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\"," + std::to_string(i);
    return text + "]}";
}

// The best of several runs of each, taken in turn, so a busy machine does
// not decide the outcome.
std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> parse_times(const std::string& a, const std::string& b) {
    auto best_a = std::chrono::nanoseconds::max();
    auto best_b = best_a;
    const auto time = [](const std::string& text, std::chrono::nanoseconds& best) {
        const auto start = std::chrono::steady_clock::now();
        auto message = bridge::parse_message(text);
        best = std::min(best, std::chrono::nanoseconds(std::chrono::steady_clock::now() - start));
        EXPECT_TRUE(message);
    };
    for (int run = 0; run < 7; ++run) {
        time(a, best_a);
        time(b, best_b);
    }
    return {best_a, best_b};
}

}  // namespace

TEST(ParseMessage, ArgumentsWithManyKeysParseInLinearTime) {
    constexpr int kKeys = 200000;
    const std::string text = wide_message(kKeys);
    // Placing the keys costs a few times reading them (more once the index
    // outgrows the caches); a search among the keys before each took minutes,
    // thousands of times the reading.
    const auto [reading, placing] = parse_times(long_message(kKeys), text);
    EXPECT_LT(placing.count(), reading.count() * 40)
        << "array " << reading.count() << " ns, object " << placing.count() << " ns";
    auto message = bridge::parse_message(text);
    ASSERT_TRUE(message);
    ASSERT_EQ(message->args.size(), static_cast<std::size_t>(kKeys));
    // Insertion order is kept.
    auto it = message->args.begin();
    EXPECT_EQ(it.key(), "k0");
    EXPECT_EQ(std::prev(message->args.end()).key(), "k199999");
    EXPECT_EQ(message->args.at("k123456"), 123456);
}

TEST(ParseJson, RepeatedKeysKeepTheirFirstPlaceAndTheLastValue) {
    // Below and above the size from which keys are indexed.
    for (int width : {3, 40}) {
        std::string text = "{";
        for (int i = 0; i < width; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        text += R"("k1":"again","nested":{"a":1,"a":{"b":[1,{"c":2}]}}})";
        auto parsed = bridge::parse_json(text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->size(), static_cast<std::size_t>(width + 1));
        EXPECT_EQ(std::next(parsed->begin()).key(), "k1");
        EXPECT_EQ(parsed->at("k1"), "again");
        EXPECT_EQ(util::dump(parsed->at("nested")), R"({"a":{"b":[1,{"c":2}]}})");
    }
    for (const char* scalar : {"1", "-2", "1.5", "true", "null", "\"s\"", "[]", "18446744073709551615"})
        EXPECT_EQ(util::dump(*bridge::parse_json(scalar)), util::dump(util::Json::parse(scalar))) << scalar;
}

TEST(EncodeReply, OkWithValueOrError) {
    EXPECT_EQ(bridge::encode_reply({true, "0.1.9", {}}), R"({"ok":true,"value":"0.1.9"})");
    EXPECT_EQ(bridge::encode_reply({true, nullptr, {}}), R"({"ok":true,"value":null})");
    EXPECT_EQ(bridge::encode_reply({true, util::Json{{"b", 1}, {"a", 2}}, {}}), R"({"ok":true,"value":{"b":1,"a":2}})");
    EXPECT_EQ(bridge::encode_reply({false, nullptr, "Command x not found"}),
              R"({"ok":false,"error":"Command x not found"})");
    EXPECT_EQ(bridge::encode_reply({false, nullptr, "quote \" and \\"}), R"({"ok":false,"error":"quote \" and \\"})");
    // Raw process output may hold invalid UTF-8: replaced, never thrown on.
    auto bad = bridge::encode_reply({true, std::string("ok\xff"), {}});
    EXPECT_EQ(bad, "{\"ok\":true,\"value\":\"ok\xef\xbf\xbd\"}");
    EXPECT_TRUE(bridge::parse_json(bad));
}

// Every event went through its own WebKit call; one turn's events now go
// as one text the page reads once, in order, each payload as it was.
TEST(EncodeEventBatch, EventsInOrderAsOneJsonText) {
    const std::vector<bridge::EventText> events = {
        {"pty-output", R"({"sessionId":"s","data":"aGk="})"},
        {"a \"quoted\" name", "null"},
        {"e", R"([1,{"x":"</script>"}])"},
    };
    const std::string text = bridge::encode_event_batch(events);
    EXPECT_EQ(text, R"([["pty-output",{"sessionId":"s","data":"aGk="}],["a \"quoted\" name",null],)"
                    R"(["e",[1,{"x":"</script>"}]]])");
    EXPECT_EQ(util::Json::parse(text).size(), 3u);
    EXPECT_EQ(bridge::encode_event_batch({}), "[]");
}

}  // namespace
}  // namespace vantorel
