#pragma once
// The indentation and whitespace settings the user already has in a desktop
// code editor: Cursor's user settings first, then VS Code's, else defaults.
#include "util/expected.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::files {

struct VscodeSettings {
    std::optional<uint32_t> tab_size;
    std::optional<bool> insert_spaces;
    std::optional<bool> trim_trailing_whitespace;
    std::optional<bool> insert_final_newline;
};

struct EditorSettings {
    uint32_t tab_size = 4;
    bool insert_spaces = true;
    bool word_wrap = false;
    bool trim_trailing_whitespace = false;
    bool insert_final_newline = false;
    std::string detected_from = "none";
    bool operator==(const EditorSettings&) const = default;
};
util::Json to_json(const EditorSettings& s);

// A strict JSON reader of one settings file: no comments, no trailing
// commas, no byte-order mark; an object (other keys passed over, one of the
// four given twice fails) or an array of exactly four values.
util::Expected<VscodeSettings> parse_vscode_settings(std::string_view text);

// Looks in `config_home`/Cursor/User/settings.json, then .../Code/...;
// nullopt config_home answers the defaults.
EditorSettings detect_editor_settings(const std::optional<std::filesystem::path>& config_home);
// The same with `${XDG_CONFIG_HOME:-~/.config}`.
EditorSettings detect_editor_settings();

}  // namespace vantorel::files
