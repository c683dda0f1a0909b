/*
 * Turns the fixed tool table into one record per tool: its executables are searched along one PATH
 * list, and the first hit is run for its version. The same list serves the search and the child's
 * environment, so a launcher script can find its interpreter along it. Records are built afresh on
 * each call and then turned into JSON.
 */
#include "tools/clis.hpp"

#include "shell_env/shell_env.hpp"
#include "sys/process.hpp"
#include "util/text.hpp"

namespace vantorel::tools {

namespace {

// A missing value becomes JSON null, so the key is present in each record.
util::Json optional_text(const std::optional<std::string>& v) { return v ? util::Json(*v) : util::Json(nullptr); }

std::string trimmed_text(std::string_view bytes) { return std::string(util::trim_unicode(util::lossy_utf8(bytes))); }

}  // namespace

util::Json CliInfo::to_json() const {
    return util::Json{{"name", name}, {"available", available}, {"version", optional_text(version)},
                      {"path", optional_text(path)}};
}

const std::vector<CliSpec>& cli_table() {
    static const std::vector<CliSpec> table{
        {"claude", {"claude"}, "--version"},
        {"codex", {"codex"}, "--version"},
        {"cursor", {"agent", "cursor-agent"}, "--version"},
        {"opencode", {"opencode"}, "--version"},
    };
    return table;
}

std::optional<std::string> find_binary(std::string_view name, const std::string& path) {
    // Looked up here rather than by running `which`: the same search (the
    // first executable regular file along the list), without a child.
    auto found = sys::find_program(name, path);
    if (!found) return std::nullopt;
    std::string text = trimmed_text(*found);
    // A path that is blank after trimming counts as not found.
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> probe_version(const std::string& program, std::string_view version_arg,
                                         const std::string& path, std::chrono::milliseconds limit) {
    sys::SpawnOptions opts;
    opts.program = program;
    opts.args = {std::string(version_arg)};
    opts.env = sys::current_env();
    (*opts.env)["PATH"] = path;
    opts.in = sys::Stdio::Null;
    // Its own group, so that a probe cut off takes what it started with it.
    opts.new_process_group = true;
    opts.on_drop = sys::OnDrop::KillGroup;
    sys::RunLimits limits;
    limits.timeout = limit;
    auto ran = sys::run(opts, limits);
    // Output counts only after a successful exit; success with nothing printed gives an empty
    // string, not nullopt.
    if (!ran || !ran->status.success()) return std::nullopt;
    return trimmed_text(ran->out);
}

std::vector<CliInfo> detect_clis_in(const std::string& path, std::chrono::milliseconds limit) {
    std::vector<CliInfo> out;
    for (const auto& spec : cli_table()) {
        CliInfo info;
        info.name = std::string(spec.name);
        // For cursor, "agent" is tried first and "cursor-agent" only when that is not found; after
        // a miss on both, path stays nullopt.
        for (std::string_view exe : spec.executables) {
            info.path = find_binary(exe, path);
            if (info.path) break;
        }
        if (info.path) {
            info.available = true;
            // A failed probe leaves version empty while available stays true: being found is what
            // counts.
            info.version = probe_version(*info.path, spec.version_arg, path, limit);
        }
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<CliInfo> detect_clis() { return detect_clis_in(shell_env::SHELL_PATH()); }

util::Json clis_json(const std::vector<CliInfo>& clis) {
    util::Json out = util::Json::array();
    for (const auto& c : clis) out.push_back(c.to_json());
    return out;
}

}  // namespace vantorel::tools
