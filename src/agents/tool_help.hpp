#pragma once
// What an installed agent tool says it takes: the options and commands its
// own help lists. Read once per executable (its real path, identity, size
// and modification time) and help command, with a bounded wait, in a home
// folder of its own that is removed afterwards: the tool writes nothing of
// the user's while it answers.
#include "sys/process.hpp"
#include "util/expected.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::agents::tool_help {

inline constexpr std::chrono::milliseconds kHelpTimeout{5000};
inline constexpr std::size_t kMaxHelpBytes = 1u << 20;

struct Usage {
    std::string command;  // how it was asked, for messages: "codex exec --help"
    std::set<std::string> options;              // "--sandbox", "-s", ...
    std::set<std::string> commands;             // the names of a "Commands:" list
    std::map<std::string, std::string> about;  // option -> the text that describes it

    bool has(std::string_view option) const { return options.contains(std::string(option)); }
    bool has_command(std::string_view name) const { return commands.contains(std::string(name)); }
    // True when the option is listed and its description holds `words`.
    bool says(std::string_view option, std::string_view words) const;
};

// The usage in a help text (escape sequences and colours ignored): option
// names that lead a line, the lines that follow as their description, and
// the first word of each line under a "Commands:" heading.
Usage parse_usage(std::string_view text);

struct HelpRequest {
    std::string program;             // full path of the tool
    std::string name;                // how the user calls it: "codex"
    std::vector<std::string> words;  // subcommand words before "--help"
    std::string path_var;            // PATH for the tool's own launcher (node, ...)
    std::chrono::milliseconds timeout = kHelpTimeout;
};

// The tool's usage, from the cache when the same file was asked the same
// question before. Errors: the tool is missing, does not end in time,
// prints too much, or prints no usage at all; each names the command.
util::Expected<Usage> usage(const HelpRequest& req);

}  // namespace vantorel::agents::tool_help
