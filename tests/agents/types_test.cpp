/*
 * Checks that make_event fills in the id and timestamp, that the two ways of writing an event as
 * text agree with its Json form, and that event kinds and clock readings convert as expected. The
 * expected text is taken from util::dump or from a record given the same id and timestamp, so
 * these tests pin agreement between the writers rather than fixed strings. Ids and timestamps
 * differ from call to call, so they are checked for shape, difference and range.
 */
#include "agents/spawn.hpp"
#include "agents/types.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>


namespace vantorel::agents {
namespace {

using types::SessionEventType;

// A version-4 UUID, hyphenated and lower-case.
bool is_uuid_v4(const std::string& s) {
    // The length test comes first so that the reads of s[14] and s[19] stay inside the string.
    // Index 14 holds the version digit and index 19 the variant, which is 8, 9, a or b in such a
    // UUID.
    if (s.size() != 36 || s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = s[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

TEST(SessionEvent, NineKeysInOrderAbsentOnesNull) {
    auto e = spawn::make_event("s-1", SessionEventType::ToolCall, "ls");
    const auto j = e.to_json();
    std::vector<std::string> keys;
    // Collected by iteration, so the comparison pins the order of the keys as well as their
    // presence.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "eventType", "content", "timestamp", "filePath",
                                              "diff", "toolName", "model"}));
    EXPECT_TRUE(is_uuid_v4(j["id"].get<std::string>())) << j["id"];
    EXPECT_EQ(j["sessionId"], "s-1");
    EXPECT_EQ(j["eventType"], "tool_call");
    EXPECT_EQ(j["content"], "ls");
    for (const char* k : {"filePath", "diff", "toolName", "model"}) EXPECT_TRUE(j[k].is_null()) << k;
    EXPECT_NE(spawn::make_event("s-1", SessionEventType::ToolCall, "ls").id, e.id);
}

// Events are written straight to text; the text must be what the Json form
// dumps, whatever the content holds.
TEST(SessionEvent, TextIsWhatItsJsonDumps) {
    std::vector<types::SessionEvent> events;
    events.push_back(spawn::make_event("s-1", SessionEventType::Output, "plain"));
    auto full = spawn::make_event("s\"2", SessionEventType::FileChange, "edit \\ \"q\"\n\t\x01");
    full.filePath = "/w/caf\xC3\xA9.txt";
    full.diff = "-a\n+b\n";
    full.toolName = "Edit";
    full.model = "m";
    events.push_back(full);
    auto bad = spawn::make_event("s-3", SessionEventType::Error, "bad \xFF\xFE bytes");
    // 0xC3 starts a two-byte UTF-8 sequence that ends here unfinished, while 0xFF and 0xFE above
    // occur nowhere in UTF-8. Both writers must treat such bytes alike.
    bad.toolName = std::string("x\xC3", 2);
    events.push_back(bad);
    for (const auto& e : events) EXPECT_EQ(e.to_json_text(), util::dump(e.to_json())) << e.content;
}

// A parsed line's event is written without the record in between: the same
// text as the record's, with a fresh id and the clock of now.
TEST(SessionEvent, TextOfAParsedLineIsTheRecordsText) {
    spawn::ParsedEvent full;
    full.eventType = SessionEventType::FileChange;
    full.content = "Edit \"q\" \xC3\xA9\n";
    full.filePath = "/w/a.txt";
    full.diff = R"({"new":"y","old":"x"})";
    spawn::ParsedEvent tool;
    tool.eventType = SessionEventType::ToolCall;
    tool.toolName = "Bash";
    for (const auto& parsed : {full, tool}) {
        const auto before = spawn::now_ms();
        const std::string text = spawn::make_event_text("3f2a-\x01", parsed);
        auto j = util::Json::parse(text);
        EXPECT_TRUE(is_uuid_v4(j["id"].get<std::string>())) << text;
        const auto stamp = j["timestamp"].get<uint64_t>();
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, spawn::now_ms());
        auto record = spawn::make_event("3f2a-\x01", parsed);
        // The record was made with an id and time of its own; both are taken over from the text so
        // that the remaining fields decide the comparison.
        record.id = j["id"].get<std::string>();
        record.timestamp = stamp;
        EXPECT_EQ(text, record.to_json_text());
    }
    EXPECT_NE(util::Json::parse(spawn::make_event_text("s", tool))["id"],
              util::Json::parse(spawn::make_event_text("s", tool))["id"]);
}

TEST(SessionEvent, KindsAreTheColumnWords) {
    const std::pair<SessionEventType, const char*> words[] = {
        {SessionEventType::Output, "output"},       {SessionEventType::Thinking, "thinking"},
        {SessionEventType::ToolCall, "tool_call"},  {SessionEventType::FileChange, "file_change"},
        {SessionEventType::Error, "error"},         {SessionEventType::Status, "status"},
    };
    for (const auto& [type, word] : words) EXPECT_EQ(types::to_word(type), word);
}

TEST(NowMs, WholeMillisecondsAndZeroBeforeTheEpoch) {
    using namespace std::chrono;
    EXPECT_EQ(spawn::ms_since_epoch(system_clock::time_point(seconds(-5))), 0u);
    // 1,234,999 microseconds are 1234.999 ms: the fraction is cut off, where rounding would give
    // 1235.
    EXPECT_EQ(spawn::ms_since_epoch(system_clock::time_point(microseconds(1'234'999))), 1234u);
    const auto before = static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    const auto now = spawn::now_ms();
    EXPECT_GE(now, before);
    // The difference is unsigned, so a clock reading below `before` would wrap to a huge number
    // and fail here too.
    EXPECT_LT(now - before, 5000u);
}

}  // namespace
}  // namespace vantorel::agents
