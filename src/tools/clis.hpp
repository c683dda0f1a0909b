#pragma once
// Which agent tools are installed: each tool's executables are looked up
// along the login-shell PATH and the one found is asked for its version.
#include "util/json.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::tools {

struct CliInfo {
    std::string name;
    bool available = false;
    std::optional<std::string> version;
    std::optional<std::string> path;

    util::Json to_json() const;
};

struct CliSpec {
    std::string_view name;
    std::vector<std::string_view> executables;  // tried in order, the first found wins
    std::string_view version_arg;
};

// The four tools, in the order they are probed and answered.
const std::vector<CliSpec>& cli_table();

// A version option that has not answered by then counts as failed: a tool
// that never exits must not hold the call for good.
inline constexpr std::chrono::seconds kVersionProbeLimit{10};

// The executable `name` along `path` (a PATH list), as text; nullopt when
// no executable file of that name lies on it.
std::optional<std::string> find_binary(std::string_view name, const std::string& path);

// The trimmed standard output of `program --version` run with `path` as its
// PATH; nullopt when it cannot start, fails, is ended by a signal or passes
// `limit`.
std::optional<std::string> probe_version(const std::string& program, std::string_view version_arg,
                                         const std::string& path, std::chrono::milliseconds limit);

// All four records, probed afresh one after another along `path`.
std::vector<CliInfo> detect_clis_in(const std::string& path,
                                    std::chrono::milliseconds limit = kVersionProbeLimit);
// The same along the login-shell PATH.
std::vector<CliInfo> detect_clis();
util::Json clis_json(const std::vector<CliInfo>& clis);

}  // namespace vantorel::tools
