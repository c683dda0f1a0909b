#pragma once
// The provider-account commands as thin adapters over the typed cores.
#include "ipc/request.hpp"
#include "providers/detection.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace vantorel::providers {

struct CursorLoginEnv {
    HomeEnv home = HomeEnv::from_process();
    // PATH searched for the login program; nullopt: the login-shell PATH.
    std::optional<std::string> search_path;
};

// Runs `agent login` (else `cursor-agent login`) with stdin on /dev/null and
// our own stdout and stderr, waits without a limit, then reads the login.
boost::asio::awaitable<util::Expected<CursorDetection>> cursor_cli_login(CursorLoginEnv env);

namespace commands {

ipc::Answer detect_claude_login(ipc::Request& req);
ipc::Answer detect_codex_login(ipc::Request& req);
ipc::Answer detect_cursor_login(ipc::Request& req);
ipc::Answer detect_opencode_login(ipc::Request& req);
ipc::Answer detect_aws_profiles(ipc::Request& req);
ipc::Answer detect_all_logins(ipc::Request& req);
ipc::Answer detect_login_from_config_dir(ipc::Request& req);

boost::asio::awaitable<ipc::Answer> cursor_cli_login(ipc::Request req);
boost::asio::awaitable<ipc::Answer> run_opencode_auth(ipc::Request req);
boost::asio::awaitable<ipc::Answer> validate_credential(ipc::Request req);

}  // namespace commands

}  // namespace vantorel::providers
