#pragma once
// The agent commands of the front end: thin adapters over the typed cores.
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

namespace vantorel::agents::commands {

boost::asio::awaitable<ipc::Answer> spawn_agent(ipc::Request req);
boost::asio::awaitable<ipc::Answer> kill_agent(ipc::Request req);

// Terminal-mode agents, the tools' own session files, identities,
// attachments and further messages into a running agent.
boost::asio::awaitable<ipc::Answer> spawn_terminal_agent(ipc::Request req);
boost::asio::awaitable<ipc::Answer> resume_terminal_agent(ipc::Request req);
boost::asio::awaitable<ipc::Answer> read_transcript_actions(ipc::Request req);
boost::asio::awaitable<ipc::Answer> resolve_identity_env(ipc::Request req);
boost::asio::awaitable<ipc::Answer> save_clipboard_image(ipc::Request req);
boost::asio::awaitable<ipc::Answer> save_dropped_file(ipc::Request req);
boost::asio::awaitable<ipc::Answer> cleanup_attachment_temps(ipc::Request req);
boost::asio::awaitable<ipc::Answer> mcp_stage_attachments(ipc::Request req);
boost::asio::awaitable<ipc::Answer> mcp_get_attachments(ipc::Request req);
boost::asio::awaitable<ipc::Answer> mcp_clear_attachments(ipc::Request req);
boost::asio::awaitable<ipc::Answer> agent_send_message(ipc::Request req);

}  // namespace vantorel::agents::commands
