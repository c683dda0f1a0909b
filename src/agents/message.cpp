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
    Json message = Json::object();
    message["content"] = std::move(content);
    message["type"] = "user";
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

boost::asio::awaitable<util::Expected<void>> agent_send_message(std::shared_ptr<pty::PtyManager> ptys,
                                                                std::string pty_session_id, std::string prompt,
                                                                std::vector<AttachmentPayload> attachments) {
    // Images are read on the pool for blocking work: a slow disk holds no
    // executor thread.
    auto building = util::run_blocking(std::function<util::Expected<std::string>()>(
        [prompt = std::move(prompt), attachments = std::move(attachments)] {
            return build_claude_message(prompt, attachments);
        }));
    auto built = co_await std::move(building);
    if (!built) co_return std::move(built).take_error();
    std::shared_ptr<pty::session::WriteTicket> ticket;
    {
        auto locking = ptys->sessions.lock();
        auto sessions = co_await std::move(locking);
        auto it = sessions->find(pty_session_id);
        if (it == sessions->end()) co_return util::err(fmt::format(pty::msg::kSessionNotFound, pty_session_id));
        // A shell would run pieces of the text as commands.
        if (!it->second->runs_agent()) co_return util::err(fmt::format(msg::kNotAgentSession, pty_session_id));
        ticket = it->second->submit(std::move(*built));
    }
    auto waiting = pty::commands::answered(ticket.get());
    co_await std::move(waiting);
    co_return ticket->result();
}

}  // namespace vantorel::agents::message
