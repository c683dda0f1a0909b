#pragma once
// Installing an agent tool for the user (npm global packages, or the
// Cursor vendor's script fetched to a private file and run by argument
// list), and the fixed health record.
#include "ipc/request.hpp"
#include "util/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::tools {

struct InstallResult {
    bool success = false;
    std::optional<std::string> error;
    bool operator==(const InstallResult&) const = default;
};
util::Json to_json(const InstallResult& r);

enum class InstallMethod { Npm, Script };

struct InstallRow {
    std::string_view name;
    InstallMethod method;
    std::string_view value;  // npm package, or the script's HTTPS address
};
const std::vector<InstallRow>& install_table();

struct InstallSettings {
    std::string path;  // PATH of the installer children (the login-shell PATH)
    std::chrono::milliseconds download_limit{std::chrono::minutes(2)};
    std::chrono::milliseconds install_limit{std::chrono::minutes(15)};
    std::optional<std::string> script_url;  // replaces the table's address
    static InstallSettings for_user();
};

// Waits for the installer without holding an executor thread; every
// outcome is told in the result.
boost::asio::awaitable<InstallResult> install_cli(std::string name, InstallSettings settings);

struct HealthStatus {
    std::string version;
    std::string platform;
    std::vector<std::string> plugins_loaded;
};
util::Json to_json(const HealthStatus& h);
HealthStatus health_check();

namespace commands {
boost::asio::awaitable<ipc::Answer> install_cli(ipc::Request req);
ipc::Answer health_check(ipc::Request& req);
}  // namespace commands

}  // namespace vantorel::tools
