#include "agents/spawn.hpp"
#include "agents/types.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vantorel::agents {
namespace {

using types::SessionEventType;

TEST(SessionEvent, NineKeysInOrderAbsentOnesNull) {
    auto e = spawn::make_event("s-1", SessionEventType::ToolCall, "ls");
    const auto j = e.to_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "eventType", "content", "timestamp", "filePath",
                                              "diff", "toolName", "model"}));
    EXPECT_TRUE(std::regex_match(j["id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(j["sessionId"], "s-1");
    EXPECT_EQ(j["eventType"], "tool_call");
    EXPECT_EQ(j["content"], "ls");
    for (const char* k : {"filePath", "diff", "toolName", "model"}) EXPECT_TRUE(j[k].is_null()) << k;
    EXPECT_NE(spawn::make_event("s-1", SessionEventType::ToolCall, "ls").id, e.id);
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
    EXPECT_EQ(spawn::ms_since_epoch(system_clock::time_point(microseconds(1'234'999))), 1234u);
    const auto before = static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    const auto now = spawn::now_ms();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 5000u);
}

}  // namespace
}  // namespace vantorel::agents
