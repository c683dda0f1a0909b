#pragma once
// Which command starts a project's dev server, from a short fixed list of
// files in its folder. Reads only those paths; never fails.
#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::processes::detect {

struct DevServerConfig {
    std::string command;
    std::optional<uint16_t> port;
    std::string detectedFrom;
    util::Json to_json() const;
};

// Project files are outside input: a file larger than this counts as absent.
inline constexpr std::size_t kMaxProjectFile = 4u << 20;

std::optional<DevServerConfig> detect_dev_server(std::string path);
std::string detect_package_manager(const std::string& folder);
std::optional<uint16_t> extract_port_from_script(std::string_view script);
uint16_t default_port_for_script(std::string_view script);

// The whole file as text when it is a regular file within the size cap and
// valid UTF-8 (through the one reader of outside files); none otherwise.
std::optional<std::string> read_project_file(const std::string& path);

}  // namespace vantorel::processes::detect
