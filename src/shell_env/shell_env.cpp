#include "shell_env/shell_env.hpp"

#include "sys/process.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace vantorel::shell_env {
namespace {

constexpr const char* kDefaultShell = "/bin/zsh";
constexpr const char* kUnknownHome = "/Users/unknown";

size_t count_pieces(std::string_view path) { return sys::split_path_list(path).size(); }

// Path joining as the OS does it: an absolute name stands alone, an empty
// folder gives the bare name (relative to the working folder).
std::string join_path(std::string_view dir, const std::string& name) {
    if (dir.empty() || (!name.empty() && name.front() == '/')) return name;
    std::string joined(dir);
    if (joined.back() != '/') joined.push_back('/');
    joined += name;
    return joined;
}

// The bin folder of the last "v…" entry, sorted as plain strings (so v9
// comes after v20); empty when there is none or the folder cannot be listed.
std::string node_version_bin(const std::string& home) {
    const std::string versions = home + "/.nvm/versions/node";
    std::error_code ec;
    std::filesystem::directory_iterator it(versions, ec);
    if (ec) return {};
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = util::lossy_utf8(it->path().filename().native());
        if (!name.empty() && name.front() == 'v') names.push_back(std::move(name));
    }
    if (names.empty()) return {};
    std::sort(names.begin(), names.end());
    return versions + "/" + names.back() + "/bin";
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !util::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

const std::string& SHELL_PATH() {
    static std::once_flag once;
    static std::string value;
    std::call_once(once, [] { value = resolve_shell_path(); });
    return value;
}

std::string resolve_shell_path() { return resolve_shell_path_with(env_var("SHELL"), env_var("HOME")); }

std::string build_fallback_path() { return build_fallback_path_with(env_var("HOME")); }

util::Expected<std::string> resolve_binary(const std::string& name) { return resolve_binary_in(name, SHELL_PATH()); }

std::map<std::string, std::string> build_spawn_env(const std::map<std::string, std::string>& env) {
    // SHELL_PATH is only read when the caller's map lacks PATH.
    return build_spawn_env_with(env, env.contains("PATH") ? std::string() : SHELL_PATH(), env_var("HOME"));
}

std::string resolve_shell_path_with(const std::optional<std::string>& shell, const std::optional<std::string>& home) {
    const std::string program = shell.value_or(kDefaultShell);
    sys::SpawnOptions opts;
    opts.program = program;
    opts.args = {"-l", "-c", "echo $PATH"};
    opts.in = sys::Stdio::Null;
    // Ours while it runs; what the profile starts to outlive it (ssh-agent
    // by keychain) is the user's.
    opts.new_session = true;
    opts.owner = sys::Owner::Tool;
    auto ran = sys::run(opts);  // no time limit: start-up waits for the user's shell
    if (!ran) {
        util::log("[vantorel] could not run {}: {}, using fallback", program, ran.error());
        return build_fallback_path_with(home);
    }
    if (!ran->status.success()) {
        util::log("[vantorel] shell PATH resolution failed (exit {}), using fallback", ran->status.code_or_minus_one());
        return build_fallback_path_with(home);
    }
    const std::string decoded = util::lossy_utf8(ran->out);
    std::string path(util::trim_unicode(decoded));
    util::log("[vantorel] resolved shell PATH ({} entries)", count_pieces(path));
    return path;
}

std::string build_fallback_path_with(const std::optional<std::string>& home) {
    const std::string h = home.value_or(kUnknownHome);
    const std::string candidates[] = {
        h + "/.local/bin", h + "/.cargo/bin", node_version_bin(h), "/usr/local/bin", "/opt/homebrew/bin",
        "/usr/bin",        "/bin",            "/usr/sbin",         "/sbin",
    };
    std::string joined;
    for (const auto& c : candidates) {
        if (c.empty()) continue;
        if (!joined.empty()) joined.push_back(':');
        joined += c;
    }
    return joined;
}

util::Expected<std::string> resolve_binary_in(const std::string& name, const std::string& path) {
    const auto pieces = sys::split_path_list(path);
    for (const std::string_view piece : pieces) {
        const std::string candidate = join_path(piece, name);
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return util::lossy_utf8(candidate);
    }
    return util::err(fmt::format(
        "'{}' not found in PATH. Searched {} directories. Install it or check that it's in your shell PATH.", name,
        pieces.size()));
}

std::map<std::string, std::string> build_spawn_env_with(const std::map<std::string, std::string>& env,
                                                        const std::string& shell_path,
                                                        const std::optional<std::string>& home) {
    std::map<std::string, std::string> out = env;
    out.emplace("PATH", shell_path);  // emplace never replaces what the caller gave
    if (home) out.emplace("HOME", *home);
    return out;
}

}  // namespace vantorel::shell_env
