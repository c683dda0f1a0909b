#pragma once
// Further prompts for a running claude: one stream-json user message, one
// line, written into the agent's terminal.
#include "mcp/attachment_store.hpp"
#include "pty/session.hpp"
#include "util/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vantorel::agents::message {

using AttachmentPayload = mcp::StoredAttachment;

// Compact JSON, keys in ascending order, one final line feed. Images travel
// as Base64; other files are named by their path.
util::Expected<std::string> build_claude_message(const std::string& prompt,
                                                 const std::vector<AttachmentPayload>& attachments);

// The same prompt typed into an interactive tool: attachments named by
// their path, then the prompt, as one bracketed paste, then Enter.
std::string build_typed_message(const std::string& prompt, const std::vector<AttachmentPayload>& attachments);

// Writes the message into an agent session as that session takes it: a
// stream-json line into a conversation, typed into an interactive tool. A
// shell or program session, an agent that reads no messages, and a run whose
// input has ended are refused with nothing written. The write is queued under the manager's lock
// (so messages never interleave) and awaited without it, bounded by the
// terminal's input stall limit.
boost::asio::awaitable<util::Expected<void>> agent_send_message(std::shared_ptr<pty::PtyManager> ptys,
                                                                std::string pty_session_id, std::string prompt,
                                                                std::vector<AttachmentPayload> attachments);

}  // namespace vantorel::agents::message
