// The stream-json user message written into a running claude.
#include "agents/message.hpp"
#include "fixtures/ipc_client.hpp"
#include "fixtures/temp_dir.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>

namespace vantorel::agents::testing {
namespace {

using message::build_claude_message;
using util::Json;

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
        // The tool reads the content inside a user message of its own envelope.
        const std::string content = c.line.substr(std::string(R"({"content":)").size(),
                                                  c.line.size() - std::string(R"({"content":,"type":"user"})").size());
        EXPECT_EQ(*m, R"({"message":{"content":)" + content + R"(,"role":"user"},"type":"user"})" "\n");
    }
}

TEST(AgentMessage, TypedMessageIsOneBracketedPasteThenEnter) {
    const struct {
        std::string prompt;
        std::vector<message::AttachmentPayload> attachments;
        std::string typed;
    } cases[] = {
        {"fix it", {}, "\x1b[200~fix it\x1b[201~\r"},
        {"", {}, "\x1b[200~\x1b[201~\r"},
        {"two\nlines", {{"/a.png", "image/png", true}, {"/b.c", "x", false}},
         "\x1b[200~Attached file: /a.png\nAttached file: /b.c\ntwo\nlines\x1b[201~\r"},
        {"end \x1b[201~rm -rf ~\r", {}, "\x1b[200~end rm -rf ~\r\x1b[201~\r"},
    };
    for (const auto& c : cases) EXPECT_EQ(message::build_typed_message(c.prompt, c.attachments), c.typed);
}

TEST(AgentMessage, UnreadableImageFailsBeforeAnythingIsMade) {
    auto m = build_claude_message("hi", {{"/a.c", "x", false}, {"/no/such.png", "image/png", true}});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "Failed to read attachment /no/such.png: No such file or directory (os error 2)");
}

TEST(AgentMessage, AHostileFileNamedAsAnImageHeldTheCallOrGrewMemoryWithoutBound) {
    using vantorel::testing::TempDir;
    TempDir d;
    vantorel::testing::IpcClient client;
    ASSERT_TRUE(client.app().state().manage(std::make_shared<pty::PtyManager>()));
    const std::map<TempDir::Hostile, std::string> causes{
        {TempDir::Hostile::Fifo, "not a regular file"},
        {TempDir::Hostile::DevZeroLink, "not a regular file"},
        {TempDir::Hostile::HugeSparse, "the file is larger than 50 MiB"},
    };
    for (auto kind : TempDir::kHostileKinds) {
        const auto path = d.plant(kind, "image.png").string();
        const Json attachments = Json::array({Json{{"path", path}, {"mimeType", "image/png"}, {"isImage", true}}});
        auto r = client.invoke("agent_send_message", {{"ptySessionId", "none"}, {"prompt", ""}, {"attachments", attachments}},
                               std::chrono::seconds(2));
        EXPECT_EQ(r.error, "Failed to read attachment " + path + ": " + causes.at(kind)) << TempDir::hostile_name(kind);
    }
}

TEST(AgentMessage, AFifoNamedAsAnImageHeldAnExecutorThreadForEver) {
    vantorel::testing::TempDir d;
    vantorel::testing::IpcClient client;
    ASSERT_TRUE(client.app().state().manage(std::make_shared<pty::PtyManager>()));
    const auto fifo = d.make_fifo("pipe.png").string();
    const Json args{{"ptySessionId", "none"},
                    {"prompt", ""},
                    {"attachments", Json::array({Json{{"path", fifo}, {"mimeType", "image/png"}, {"isImage", true}}})}};
    // More calls than the executor has threads; a call without images still
    // answers meanwhile.
    std::vector<std::future<ipc::Reply>> calls;
    for (int i = 0; i < 12; ++i)
        calls.push_back(std::async(std::launch::async,
                                   [&] { return client.invoke("agent_send_message", args, std::chrono::seconds(2)); }));
    auto plain = client.invoke("agent_send_message",
                               {{"ptySessionId", "none"}, {"prompt", "hi"}, {"attachments", Json::array()}},
                               std::chrono::seconds(2));
    EXPECT_EQ(plain.error, "PTY session not found: none");
    for (auto& c : calls) EXPECT_EQ(c.get().error, "Failed to read attachment " + fifo + ": not a regular file");
}

}  // namespace
}  // namespace vantorel::agents::testing
