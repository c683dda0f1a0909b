/*
 * Prepares one tool run to report over the hook socket and removes its files afterwards.
 * setup_hooks checks the session id, rewrites the notify script, then for claude and cursor writes
 * a JSON hook file whose commands start that script with one word naming the event. The HookSetup
 * it returns lists the files to delete and the arguments to add. HookCleanupRegistry keeps such a
 * clean-up record per session behind one lock, and its remove passes the listed files to
 * cleanup_hooks.
 */
#include "hooks/setup.hpp"

#include "hooks/messages.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace vantorel::hooks::setup {

// Goes into the claude settings as systemPromptSuffix whether or not monitoring is on.
const std::string_view kCommitPolicy =
    "IMPORTANT: Commit your changes after completing a coherent set of related edits \u2014 not after individual "
    "file changes. Ensure all related files are updated consistently before committing (e.g. update both "
    "function signatures and all call sites together). Use descriptive commit messages. Never leave work "
    "uncommitted for long \u2014 the user relies on regular commits for safety.";

// Begins with two line breaks because claude_settings appends it directly to the policy, with no
// separator of its own.
const std::string_view kMonitoringNote =
    "\n\nNote: Dev server error monitoring is active. If you suspect your changes caused build or runtime "
    "errors, ask the user to check the dev server error panel and share any errors with you.";

namespace {

namespace fs = std::filesystem;
using util::Json;

// The first 8 characters of the session id (the whole id when shorter); the
// id holds only ASCII by then.
std::string short_id(std::string_view session_id) { return std::string(session_id.substr(0, 8)); }

// Only the script path is quoted, so word must be a single plain shell word; the callers below
// pass fixed literals such as stop.
Json command(const std::string& script, std::string_view word) {
    return Json{{"command", fmt::format("{} {}", shell_quote(script), word)}, {"type", "command"}};
}

// Extends the entry from command() with a timeout, which the claude entries do not carry.
Json cursor_command(const std::string& script, std::string_view word) {
    Json c = command(script, word);
    c["timeout"] = 10;
    return c;
}

// Claude's form nests one level deeper than Cursor's: an event holds an array of groups, and each
// group has its own hooks array. Json::array is spelled out because a bare brace list of name and
// value pairs would become an object.
Json claude_settings(const std::string& script, bool monitoring) {
    std::string suffix(kCommitPolicy);
    if (monitoring) suffix += kMonitoringNote;
    return Json{
        {"hooks",
         {{"PostToolUse", Json::array({{{"hooks", Json::array({command(script, "post_tool_use")})}, {"matcher", "*"}}})},
          {"Stop", Json::array({{{"hooks", Json::array({command(script, "stop")})}}})}}},
        {"systemPromptSuffix", suffix},
    };
}

// The words sent to the script are not the tool's event names: preToolUse is reported as
// permission_request and afterFileEdit as file_change.
Json cursor_hooks(const std::string& script) {
    return Json{
        {"hooks",
         {{"afterFileEdit", Json::array({cursor_command(script, "file_change")})},
          {"postToolUse", Json::array({cursor_command(script, "post_tool_use")})},
          {"preToolUse", Json::array({cursor_command(script, "permission_request")})},
          {"stop", Json::array({cursor_command(script, "stop")})}}},
        {"version", 1},
    };
}

// Writes one hook file of the run into the sessions folder.
util::Expected<HookSetup> write_hook_file(const HookPaths& paths, const std::string& name, const Json& content,
                                          const char* write_failed, const char* written) {
    // The folder is ensured on each call because the file below is written straight into it.
    if (auto made = ensure_owned_private_dir(paths.sessions_dir()); !made)
        return util::err(fmt::format(msg::kSessionsDirFailed, made.error()));
    const fs::path file = paths.sessions_dir() / name;
    // The mode asks for owner-only reading and writing; unlike the notify script, this file is
    // never executed.
    if (auto saved = replace_file(file, util::sort_keys(content).dump(2), 0600); !saved)
        return util::err(fmt::format(fmt::runtime(write_failed), saved.error()));
    // The template arrives as a parameter rather than a constant, so fmt cannot check it at
    // compile time and needs the runtime wrapper.
    util::log(fmt::runtime(written), file.string());
    HookSetup setup;
    // The path is recorded twice for two uses: files drives the deletion, hooks_file is what the
    // tool gets to read.
    setup.cleanup.files.push_back(file.string());
    setup.cleanup.hooks_file = file.string();
    return setup;
}

}  // namespace

// When the lock is broken nothing is stored and the caller is not told, so a later remove finds no
// record for this run.
void HookCleanupRegistry::put(const std::string& session_id, HookCleanup cleanup) {
    auto guard = entries.lock();
    if (!guard) return;
    (**guard)[session_id] = std::move(cleanup);
}

void HookCleanupRegistry::remove(const std::string& session_id) {
    auto guard = entries.lock();
    if (!guard) return;
    // extract unlinks the record without copying it and gives an empty node for an unknown
    // session, so a second remove of the same session does nothing.
    auto node = (*guard)->extract(session_id);
    if (!node.empty()) cleanup_hooks(node.mapped().files);
}

// Answers a copy, so the caller keeps no reference into the map once the lock is released.
std::string HookCleanupRegistry::hooks_file(const std::string& session_id) {
    auto guard = entries.lock();
    if (!guard) return {};
    auto it = (*guard)->find(session_id);
    return it == (*guard)->end() ? std::string() : it->second.hooks_file;
}

bool valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        // Plain range checks do not depend on the locale, as isalnum would. Dots and slashes fail,
        // so an id such as "../x" is refused at its first character and cannot lead out of the
        // sessions folder.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

// The script ends with status zero whether or not a listener is there: a missing socket skips the
// body, and "|| true" hides a failed nc. Hook commands built in this file pass only the event
// word, so their payload falls back to {}. The quotes around that default keep its closing brace
// from ending the expansion early.
std::string notify_script_text(const fs::path& socket) {
    // Doubled braces come out as single ones, so ${{1:-unknown}} is written as ${1:-unknown}; the
    // lone {} after SOCKET= is the only placeholder. A new shell brace must be doubled too.
    return fmt::format(
        "#!/bin/bash\n"
        "# Vantorel hook notification script\n"
        "# Usage: notify <event_type>\n"
        "# Env: VANTOREL_SESSION_ID, VANTOREL_CLI\n"
        "EVENT_TYPE=\"${{1:-unknown}}\"\n"
        "PAYLOAD=\"${{2:-\"{{}}\"}}\"\n"
        "SOCKET={}\n"
        "if [ -S \"$SOCKET\" ]; then\n"
        "    printf '{{\"cli\":\"%s\",\"event_type\":\"%s\",\"session_id\":\"%s\",\"payload\":%s}}\\n' \\\n"
        "        \"$VANTOREL_CLI\" \"$EVENT_TYPE\" \"$VANTOREL_SESSION_ID\" \"$PAYLOAD\" \\\n"
        "        | nc -N -U \"$SOCKET\" 2>/dev/null || true\n"
        "fi\n",
        shell_quote(socket.string()));
}

// Rewrites the script on every call, so it follows the current socket path. The first folder that
// fails ends the call before anything is written.
util::Expected<fs::path> ensure_notify_script(const HookPaths& paths) {
    for (const fs::path& dir : {paths.root, paths.bin_dir()}) {
        if (auto made = ensure_owned_private_dir(dir); !made)
            return util::err(fmt::format(msg::kCreateFailed, dir.string(), made.error()));
    }
    const fs::path script = paths.notify_script();
    // The execute bits are needed because the hook commands start the script directly by its path.
    if (auto saved = replace_file(script, notify_script_text(paths.socket()), 0755); !saved)
        return util::err(fmt::format(msg::kWriteScriptFailed, saved.error()));
    util::log(msg::kScriptWritten, script.string());
    return script;
}

util::Expected<fs::path> ensure_notify_script() {
    VANTOREL_TRY(paths, HookPaths::for_user());
    return ensure_notify_script(paths);
}

util::Expected<HookSetup> setup_hooks(const HookPaths& paths, std::string_view cli, std::string_view session_id,
                                      bool monitoring) {
    // Checked before anything touches the disk, since part of the id goes into a file name below.
    if (!valid_session_id(session_id)) return util::err(fmt::format(msg::kInvalidSessionId, session_id));
    VANTOREL_TRY(script_path, ensure_notify_script(paths));
    const std::string script = script_path.string();
    if (cli == "claude") {
        // Session 0123456789ab gives claude-settings-01234567.json.
        VANTOREL_TRY(setup, write_hook_file(paths, fmt::format("claude-settings-{}.json", short_id(session_id)),
                                            claude_settings(script, monitoring), msg::kWriteSettingsFailed,
                                            msg::kClaudeWritten));
        // Claude learns of its file through the command line; the cursor branch adds no arguments
        // and leaves the path in cleanup.hooks_file.
        setup.extra_args = {"--settings", setup.cleanup.hooks_file};
        return setup;
    }
    if (cli == "cursor")
        return write_hook_file(paths, fmt::format("cursor-hooks-{}.json", short_id(session_id)),
                               cursor_hooks(script), msg::kWriteCursorFailed, msg::kCursorWritten);
    // Tools without a hook file still succeed, with an empty HookSetup that leaves nothing to
    // clean up. The script has been rewritten for them by now; codex is accepted without a log
    // line.
    if (cli == "opencode")
        util::log_line(msg::kOpencodeEnvOnly);
    else if (cli != "codex")
        util::log(msg::kNoHookSetup, cli);
    return HookSetup{};
}

util::Expected<HookSetup> setup_hooks(std::string_view cli, std::string_view session_id, bool monitoring) {
    VANTOREL_TRY(paths, HookPaths::for_user());
    return setup_hooks(paths, cli, session_id, monitoring);
}

void cleanup_hooks(const std::vector<std::string>& files) {
    for (const auto& f : files) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a dangling link still counts as present and
        // is removed. A file already gone is skipped silently.
        if (!fs::exists(fs::symlink_status(f, ec))) continue;
        // remove answers false with no error when the file vanished after the check, so neither
        // line is logged then. A failure is logged and the loop goes on to the remaining files.
        if (fs::remove(f, ec)) {
            util::log(msg::kRemoved, f);
        } else if (ec) {
            util::log(msg::kRemoveFailed, f, ec.message());
        }
    }
}

}  // namespace vantorel::hooks::setup
