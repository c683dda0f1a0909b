// Messages into headless runs: claude reads its prompt and later messages
// as a conversation on its input until a turn ends with every message read;
// a tool that reads no input while it runs refuses them.
#include "agents/message.hpp"
#include "agents/messages.hpp"
#include "agents/runs.hpp"

#include <gtest/gtest.h>

namespace vantorel::agents::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
    return out;
}

TEST_F(AgentRuns, HeadlessClaudeReadsLaterMessagesUntilATurnEndsWithEveryOneRead) {
    const std::string dump = work_.str() + "/talk";
    ASSERT_TRUE(spawn("talk", "claude", Json{{"FAKE_AGENT_MODE", "conversation"}, {"FAKE_AGENT_MESSAGES", "2"},
                                             {"FAKE_AGENT_DUMP", dump}})
                    .ok);
    // The prompt is the first message, not an argument.
    ASSERT_TRUE(eventually([&] { return lines_of(read(dump + ".lines")).size() == 1; }));
    auto first = message::build_claude_message("do the task", {});
    ASSERT_TRUE(first);
    EXPECT_EQ(read(dump + ".lines"), *first);

    // A message larger than a pipe holds arrives whole, as one line.
    std::string image(100 * 1024, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 % 251);
    const auto png = work_.write_file("shot.png", image, 0600);
    const Json attachments = Json::array({Json{{"path", png.string()}, {"mimeType", "image/png"}, {"isImage", true}}});
    auto sent = client_.invoke("agent_send_message",
                               Json{{"ptySessionId", "talk"}, {"prompt", "and this?"}, {"attachments", attachments}});
    ASSERT_TRUE(sent.ok) << sent.error;
    ASSERT_TRUE(eventually([&] { return lines_of(read(dump + ".lines")).size() == 2; }));
    auto second = message::build_claude_message("and this?", {{png.string(), "image/png", true}});
    ASSERT_TRUE(second);
    EXPECT_EQ(lines_of(read(dump + ".lines")).at(1), *second);

    // Both were read when the turn ends: the input ends, and so does the run.
    work_.write_file("talk.go", "");
    ASSERT_TRUE(wait_exited("talk"));
    EXPECT_EQ(lines_of(read(dump + ".lines")).size(), 2u);
    const auto events = session_events("talk");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["content"], "exited:0");

    auto late = client_.invoke("agent_send_message", Json{{"ptySessionId", "talk"}, {"prompt", "too late"},
                                                          {"attachments", Json::array()}});
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.error, fmt::format(msg::kConversationEnded, "talk"));
}

// A turn that ends while a message sent during it was not read yet keeps
// the input open for it.
TEST_F(AgentRuns, AMessageNotYetReadWhenATurnEndsKeepsTheInputOpen) {
    const std::string dump = work_.str() + "/open";
    ASSERT_TRUE(spawn("open", "claude", Json{{"FAKE_AGENT_MODE", "conversation"}, {"FAKE_AGENT_MESSAGES", "1"},
                                             {"FAKE_AGENT_DUMP", dump}})
                    .ok);
    ASSERT_TRUE(eventually([&] { return lines_of(read(dump + ".lines")).size() == 1; }));
    auto sent = client_.invoke("agent_send_message", Json{{"ptySessionId", "open"}, {"prompt", "one more"},
                                                          {"attachments", Json::array()}});
    ASSERT_TRUE(sent.ok) << sent.error;
    work_.write_file("open.go", "");
    // The stand-in never echoes the second message: its input stays open.
    ASSERT_TRUE(eventually([&] { return lines_of(read(dump + ".lines")).size() == 2; }));
    EXPECT_FALSE(wait_exited_within("open", 800ms));
    kill("open");
}

TEST_F(AgentRuns, AToolThatReadsNoMessagesWhileItRunsRefusesThem) {
    for (const std::string tool : {"codex", "opencode", "cursor"}) {
        SCOPED_TRACE(tool);
        const std::string sid = "quiet-" + tool;
        ASSERT_TRUE(spawn(sid, tool, Json{{"FAKE_AGENT_MODE", "until"}, {"FAKE_AGENT_DUMP", work_.str() + "/" + sid}}).ok);
        auto sent = client_.invoke("agent_send_message",
                                   Json{{"ptySessionId", sid}, {"prompt", "hello"}, {"attachments", Json::array()}});
        EXPECT_FALSE(sent.ok);
        EXPECT_EQ(sent.error, fmt::format(msg::kReadsNoMessages, sid));
        work_.write_file(sid + ".go", "");
        ASSERT_TRUE(wait_exited(sid));
    }
}

}  // namespace
}  // namespace vantorel::agents::testing
