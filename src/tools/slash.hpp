#pragma once
// Slash commands: Markdown templates in the agent tools' command folders
// and the system's own, listed for one project and one agent tool.
#include "ipc/request.hpp"
#include "util/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::tools {

struct SlashCommand {
    std::string name;
    std::string source;
    std::string description;
    std::string template_text;
    bool has_args = false;
    bool operator==(const SlashCommand&) const = default;
};
util::Json to_json(const SlashCommand& c);
util::Json to_json(const std::vector<SlashCommand>& list);

// A command file larger than this is not read.
inline constexpr size_t kCommandFileCap = 1024 * 1024;

// The folders searched, in order, with the source each one gives.
std::vector<std::pair<std::filesystem::path, std::string>> command_search_list(const std::filesystem::path& project,
                                                                               const std::filesystem::path& home,
                                                                               std::string_view agent_cli);

// The record of one file's text (front matter, description, template).
SlashCommand parse_command_text(std::string name, std::string source, std::string_view text);

// Reads `file` (a regular file within the cap; a link only when its target
// stays inside `folder`) and builds its record.
std::optional<SlashCommand> parse_command_file(const std::filesystem::path& folder, const std::filesystem::path& file,
                                               const std::string& source);

util::Expected<std::vector<SlashCommand>> discover_commands(const std::string& project, const std::string& agent_cli,
                                                            const std::optional<std::filesystem::path>& home);

namespace commands {
boost::asio::awaitable<ipc::Answer> discover_commands(ipc::Request req);
}  // namespace commands

}  // namespace vantorel::tools
