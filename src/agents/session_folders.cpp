#include "agents/session_folders.hpp"

#include "agents/messages.hpp"
#include "util/paths.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <system_error>

namespace vantorel::agents::session_watcher {

namespace {

// The run's value of `name`, else the application's own.
std::optional<std::string> variable(const RunEnv& run, const char* name) {
    if (auto it = run.find(name); it != run.end()) return it->second;
    if (const char* own = std::getenv(name)) return std::string(own);
    return std::nullopt;
}

// The home folder the run sees.
std::optional<fs::path> run_home(const RunEnv& run) {
    if (auto home = variable(run, "HOME"); home && !home->empty()) return fs::path(*home);
    return util::home_dir();
}

// Year, month and day of the local date, as "%Y", "%m" and "%d" write them.
std::array<std::string, 3> day_folders(std::time_t when) {
    std::tm tm{};
    ::localtime_r(&when, &tm);
    return {fmt::format("{:04d}", tm.tm_year + 1900), fmt::format("{:02d}", tm.tm_mon + 1),
            fmt::format("{:02d}", tm.tm_mday)};
}

// A folder variable's value, else the home folder's entry `fallback`.
util::Expected<fs::path> folder_or_home(const RunEnv& run, const char* name, const fs::path& fallback) {
    auto set = folder_variable(run, name);
    if (!set) return std::move(set).take_error();
    if (*set) return **set;
    auto home = run_home(run);
    if (!home) return util::err(msg::kNoHomeFolder);
    return *home / fallback;
}

}  // namespace

util::Expected<std::optional<fs::path>> folder_variable(const RunEnv& run, const char* name) {
    const auto value = variable(run, name);
    if (!value || value->empty()) return std::optional<fs::path>();
    if (!value->starts_with('/')) return util::err(fmt::format(msg::kFolderNotAbsolute, name, *value));
    return std::optional<fs::path>(fs::path(*value));
}

util::Expected<fs::path> tool_home(std::string_view cli, const RunEnv& run) {
    if (cli == "claude") return folder_or_home(run, "CLAUDE_CONFIG_DIR", ".claude");
    if (cli == "codex") {
        auto set = folder_variable(run, "CODEX_HOME");
        if (!set) return std::move(set).take_error();
        if (!*set) return folder_or_home(run, "CODEX_HOME", ".codex");
        // codex refuses to start under a CODEX_HOME that is not there: the
        // watch does not make it either.
        std::error_code ec;
        if (!fs::is_directory(**set, ec)) return util::err(fmt::format(msg::kCodexHomeMissing, (*set)->string()));
        return **set;
    }
    return util::err(fmt::format(msg::kNoSessionFiles, cli));
}

std::string claude_project_name(std::string_view worktree) {
    std::string out;
    out.reserve(worktree.size());
    for (std::size_t i = 0; i < worktree.size();) {
        const auto c = static_cast<unsigned char>(worktree[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // One dash per UTF-16 unit: a four-byte character is two of them.
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        out += len == 4 ? "--" : "-";
        i += std::min(len, worktree.size() - i);
    }
    return out;
}

std::optional<fs::path> session_dir_for_cli(std::string_view cli, const std::string& worktree, const RunEnv& run,
                                            std::time_t when) {
    if (cli != "codex" && cli != "claude") return std::nullopt;
    auto home = tool_home(cli, run);
    if (!home) return std::nullopt;
    if (cli == "codex") {
        const auto day = day_folders(when);
        return *home / "sessions" / day[0] / day[1] / day[2];
    }
    const fs::path projects = *home / "projects";
    std::string name = claude_project_name(worktree);
    if (name.size() <= kClaudeNameCap) return projects / name;
    // A cut name carries claude's own hash after the cut: the folder is found.
    name.resize(kClaudeNameCap);
    std::error_code ec;
    fs::directory_iterator it(projects, ec);
    if (!ec)
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string entry = it->path().filename().string();
            if (entry.size() > name.size() + 1 && entry.starts_with(name) && entry[name.size()] == '-') return it->path();
        }
    return std::nullopt;
}

std::optional<fs::path> opencode_database(const RunEnv& run) {
    auto data = folder_or_home(run, "XDG_DATA_HOME", fs::path(".local") / "share");
    if (!data) return std::nullopt;
    const fs::path folder = *data / "opencode";
    const auto named = variable(run, "OPENCODE_DB");
    if (!named || named->empty()) return folder / "opencode.db";
    if (named->starts_with('/')) return fs::path(*named);
    // opencode joins a relative name to its data folder; one that climbs out
    // of it, or its in-memory database, is not looked for.
    const fs::path rel(*named);
    if (*named == ":memory:") return std::nullopt;
    for (const auto& part : rel)
        if (part == "..") return std::nullopt;
    return folder / rel;
}

}  // namespace vantorel::agents::session_watcher
