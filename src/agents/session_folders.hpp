#pragma once
// Where the agent tools keep their own sessions, as a run's environment
// moves them: claude under $CLAUDE_CONFIG_DIR, codex under $CODEX_HOME,
// opencode under $OPENCODE_DB or $XDG_DATA_HOME, each else in the home
// folder. The watcher, the transcript reader and a resume look alike.
#include "util/expected.hpp"

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::agents::session_watcher {

namespace fs = std::filesystem;

// The variables a run is given (an identity's, as the terminal commands
// take them); a name it lacks is read from the application's own
// environment, which the run inherits.
using RunEnv = std::map<std::string, std::string>;

// A folder variable as the tools read it: unset or empty is none (the
// tool's default); an absolute path is the folder. Any other value is
// refused: claude and codex would take it from the worktree they run in,
// and none of them expands "~".
util::Expected<std::optional<fs::path>> folder_variable(const RunEnv& run, const char* name);

// The folder in which the tool keeps its session files: claude
// $CLAUDE_CONFIG_DIR or ~/.claude; codex $CODEX_HOME (which codex requires
// to exist) or ~/.codex. The error says why there is none.
util::Expected<fs::path> tool_home(std::string_view cli, const RunEnv& run);

// claude's name for a project folder: every character but an ASCII letter
// or digit becomes "-", once per UTF-16 unit as claude counts them (so a
// character beyond the first plane gives two). claude cuts a name longer
// than kClaudeNameCap there and adds "-" and a hash of its own.
inline constexpr std::size_t kClaudeNameCap = 200;
std::string claude_project_name(std::string_view worktree);

// The folder in which the tool keeps its session files for `worktree`;
// `when` picks the codex day folder (local time). None for other tools or
// without a tool home. A claude folder whose name claude cut is the existing
// one that begins so.
std::optional<fs::path> session_dir_for_cli(std::string_view cli, const std::string& worktree, const RunEnv& run = {},
                                            std::time_t when = std::time(nullptr));

// opencode keeps its sessions in a database of its own: $OPENCODE_DB (a
// relative name inside its data folder), else opencode.db in its data
// folder, $XDG_DATA_HOME/opencode or ~/.local/share/opencode.
std::optional<fs::path> opencode_database(const RunEnv& run = {});

}  // namespace vantorel::agents::session_watcher
