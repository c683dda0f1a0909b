// The stream-json user message written into a running claude.
#include "agents/message.hpp"
#include "fixtures/temp_dir.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

namespace vantorel::agents::testing {
namespace {

using message::build_claude_message;

TEST(AgentMessage, BlocksInOrderKeysSortedOneLine) {
    vantorel::testing::TempDir d;
    const auto img = d.write_file("notes.txt", std::string("\x89PNG\0\x01", 6), 0600);
    struct Case {
        std::string prompt;
        std::vector<message::AttachmentPayload> attachments;
        std::string line;
    };
    const std::string data = util::base64_encode(std::string("\x89PNG\0\x01", 6));
    const std::string image = R"({"source":{"data":")" + data + R"(","media_type":"image/png","type":"base64"},"type":"image"})";
    const std::vector<Case> cases = {
        {"", {}, R"({"content":[],"type":"user"})"},
        {"", {{img.string(), "image/png", true}}, R"({"content":[)" + image + R"(],"type":"user"})"},
        {"two\nlines", {}, R"({"content":[{"text":"two\nlines","type":"text"}],"type":"user"})"},
        {"go",
         {{"/missing/a.c", "x", false}, {img.string(), "image/png", true}, {"/b.c", "x", false}},
         R"({"content":[{"text":"Attached file: /missing/a.c","type":"text"},)" + image +
             R"(,{"text":"Attached file: /b.c","type":"text"},{"text":"go","type":"text"}],"type":"user"})"},
    };
    for (const auto& c : cases) {
        auto m = build_claude_message(c.prompt, c.attachments);
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(*m, c.line + "\n");
    }
}

TEST(AgentMessage, UnreadableImageFailsBeforeAnythingIsMade) {
    auto m = build_claude_message("hi", {{"/a.c", "x", false}, {"/no/such.png", "image/png", true}});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "Failed to read attachment /no/such.png: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vantorel::agents::testing
