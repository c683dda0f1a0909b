#include "agents/message.hpp"

#include "agents/attachments.hpp"
#include "agents/messages.hpp"
#include "pty/commands.hpp"
#include "pty/messages.hpp"
#include "util/base64.hpp"
#include "util/blocking.hpp"
#include "util/json.hpp"
#include "util/outside_file.hpp"

#include <fmt/format.h>

#include <functional>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::agents::message {

namespace {

using util::Json;

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// How the terminal layer's refusal after the end of the input begins.
const std::string kInputEndedPrefix =
    std::string(std::string_view(pty::msg::kInputEnded).substr(0, std::string_view(pty::msg::kInputEnded).find('{')));

// An image is read whole into the message, so it is capped as a saved
// attachment is.
util::Expected<std::string> read_image(const std::string& path) {
    auto bytes = util::read_outside_file(path, attachments::kMaxBytes);
    if (!bytes) return util::err(fmt::format(msg::kReadAttachment, path, bytes.error()));
    return bytes;
}

Json text_block(std::string text) {
    Json b = Json::object();
    b["text"] = std::move(text);
    b["type"] = "text";
    return b;
}

}  // namespace

util::Expected<std::string> build_claude_message(const std::string& prompt,
                                                 const std::vector<AttachmentPayload>& attachments) {
    Json content = Json::array();
    for (const auto& a : attachments) {
        if (!a.is_image) {
            content.push_back(text_block("Attached file: " + a.path));
            continue;
        }
        VANTOREL_TRY(bytes, read_image(a.path));
        Json source = Json::object();
        source["data"] = util::base64_encode(bytes);
        source["media_type"] = a.mime_type;
        source["type"] = "base64";
        Json block = Json::object();
        block["source"] = std::move(source);
        block["type"] = "image";
        content.push_back(std::move(block));
    }
    if (!prompt.empty()) content.push_back(text_block(prompt));
    // The envelope the tool reads on its input: the message inside a "user" line.
    Json inner = Json::object();
    inner["content"] = std::move(content);
    inner["role"] = "user";
    Json message = Json::object();
    message["message"] = std::move(inner);
    message["type"] = "user";
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string build_typed_message(const std::string& prompt, const std::vector<AttachmentPayload>& attachments) {
    std::string text;
    for (const auto& a : attachments) {
        if (!text.empty()) text.push_back('\n');
        text += "Attached file: " + a.path;
    }
    if (!prompt.empty()) {
        if (!text.empty()) text.push_back('\n');
        text += prompt;
    }
    // The paste's own markers inside it would end it early and type the rest.
    for (std::string_view marker : {kPasteStart, kPasteEnd}) {
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) text.erase(at, marker.size());
    }
    return std::string(kPasteStart) + text + std::string(kPasteEnd) + "\r";
}

boost::asio::awaitable<util::Expected<void>> agent_send_message(std::shared_ptr<pty::PtyManager> ptys,
                                                                std::string pty_session_id, std::string prompt,
                                                                std::vector<AttachmentPayload> attachments) {
    // Images are read on the pool for blocking work: a slow disk holds no
    // executor thread.
    auto building = util::run_blocking(std::function<util::Expected<std::string>()>(
        [prompt, attachments] { return build_claude_message(prompt, attachments); }));
    auto built = co_await std::move(building);
    if (!built) co_return std::move(built).take_error();
    std::shared_ptr<pty::session::WriteTicket> ticket;
    bool conversation = false;
    {
        auto locking = ptys->sessions.lock();
        auto sessions = co_await std::move(locking);
        auto it = sessions->find(pty_session_id);
        if (it == sessions->end()) co_return util::err(fmt::format(pty::msg::kSessionNotFound, pty_session_id));
        pty::PtySession& session = *it->second;
        // A shell would run pieces of the text as commands.
        if (!session.runs_agent()) co_return util::err(fmt::format(msg::kNotAgentSession, pty_session_id));
        switch (session.messages()) {
            case pty::session::MessageInput::None:
                co_return util::err(fmt::format(msg::kReadsNoMessages, pty_session_id));
            case pty::session::MessageInput::Typed:
                ticket = session.submit(build_typed_message(prompt, attachments));
                break;
            case pty::session::MessageInput::Lines:
                ticket = session.submit_message(std::move(*built));
                conversation = true;
                break;
        }
    }
    auto waiting = pty::commands::answered(ticket.get());
    co_await std::move(waiting);
    auto result = ticket->result();
    // Refused at once: the run's input had ended with its last turn.
    if (!result && conversation && result.error().starts_with(kInputEndedPrefix))
        co_return util::err(fmt::format(msg::kConversationEnded, pty_session_id));
    co_return result;
}

}  // namespace vantorel::agents::message
