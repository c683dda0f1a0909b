#pragma once
// The project-file commands as thin adapters over the typed cores.
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

namespace vantorel::files::commands {
boost::asio::awaitable<ipc::Answer> read_text_file(ipc::Request req);
boost::asio::awaitable<ipc::Answer> write_text_file(ipc::Request req);
ipc::Answer search_in_files(ipc::Request& req);
ipc::Answer list_project_files(ipc::Request& req);
ipc::Answer detect_editor_settings(ipc::Request& req);
boost::asio::awaitable<ipc::Answer> watch_worktrees(ipc::Request req);
}  // namespace vantorel::files::commands
