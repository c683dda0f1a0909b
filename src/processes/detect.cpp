/*
 * Probes a project folder in a fixed order and returns the first usable answer: a package.json
 * script, bin/dev, a Procfile web line, then a compose file. A source that is absent, unreadable
 * or malformed yields nothing, and control moves on to the next one. For a script, the command
 * prefix comes from the lock file present and the port from the script text, with a guess by tool
 * name as fallback. No result is kept between calls, so each call looks at the disk again.
 */
#include "processes/detect.hpp"

#include "util/outside_file.hpp"
#include "util/text.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace vantorel::processes::detect {

namespace {

// Following links: a dangling link does not exist.
bool exists(const std::string& path) {
    struct stat st {};
    // Any stat failure counts as absent, including a folder that may not be searched. The file
    // type is not checked, so a directory of that name also counts.
    return ::stat(path.c_str(), &st) == 0;
}

std::string join(const std::string& folder, std::string_view name) {
    std::string out = folder;
    // Adds a slash only where one is missing: "/a" and "/a/" both give "/a/x". An empty folder
    // leaves the name relative instead of turning it into a path at the root.
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::optional<uint16_t> parse_u16(std::string_view digits) {
    // Parsed in a wider type so that 70000 is seen as too large and rejected; a direct cast to 16
    // bits would turn it into 4464. Empty text fails in from_chars, and the end check refuses
    // trailing characters.
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

std::optional<DevServerConfig> from_package_json(const std::string& folder) {
    auto text = read_project_file(join(folder, "package.json"));
    // The JSON reader would skip a byte-order mark; here it makes the file absent.
    if (!text || text->starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // The last argument turns exceptions off: malformed text gives a discarded value, tested next,
    // which keeps detection from throwing on a broken file.
    util::Json doc = util::Json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto scripts = doc.find("scripts");
    if (scripts == doc.end() || !scripts->is_object()) return std::nullopt;
    // The order is the preference: a project with both "start" and "dev" is run through "dev".
    for (const char* name : {"dev", "start", "serve"}) {
        auto it = scripts->find(name);
        if (it == scripts->end()) continue;
        // The first key present decides, even when a later one holds a string.
        if (!it->is_string()) return std::nullopt;
        const std::string& script = it->get_ref<const std::string&>();
        auto port = extract_port_from_script(script);
        // With yarn.lock present, a "dev" script of "vite --port 4000" gives "yarn dev", port 4000
        // and "package.json:dev". Without the flag the port would be 5173.
        return DevServerConfig{detect_package_manager(folder) + " " + name,
                               port ? port : std::optional<uint16_t>(default_port_for_script(script)),
                               std::string("package.json:") + name};
    }
    return std::nullopt;
}

std::optional<DevServerConfig> from_procfile(const std::string& folder) {
    auto text = read_project_file(join(folder, "Procfile"));
    if (!text) return std::nullopt;
    // A view into text, which must stay alive and unchanged for as long as the loop runs.
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A last line without a newline leaves rest empty, so that line is still examined before
        // the loop ends.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() >= 4 && line.starts_with("web:"))
            return DevServerConfig{std::string(util::trim_unicode(line.substr(4))), 3000, "Procfile:web"};
    }
    return std::nullopt;
}

}  // namespace

util::Json DevServerConfig::to_json() const {
    util::Json out = util::Json::object();
    out["command"] = command;
    // The key is written even without a port, so readers find null and not a missing field.
    out["port"] = port ? util::Json(*port) : util::Json(nullptr);
    out["detectedFrom"] = detectedFrom;
    return out;
}

std::optional<std::string> read_project_file(const std::string& path) {
    auto text = util::read_outside_file(path, kMaxProjectFile);
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

std::optional<DevServerConfig> detect_dev_server(std::string path) {
    // A package.json without a dev, start or serve script does not end the search; the later
    // probes still run.
    if (auto r = from_package_json(path)) return r;
    if (exists(join(path, "bin/dev"))) return DevServerConfig{"bin/dev", 3000, "bin/dev"};
    if (auto r = from_procfile(path)) return r;
    // The compose file is only looked for, not parsed, so no port is known and the field stays
    // empty.
    if (exists(join(path, "docker-compose.yml")) || exists(join(path, "docker-compose.yaml")))
        return DevServerConfig{"docker compose up", std::nullopt, "docker-compose.yml"};
    return std::nullopt;
}

std::string detect_package_manager(const std::string& folder) {
    // Array order settles folders with several lock files: pnpm-lock.yaml beside yarn.lock gives
    // pnpm. The caller appends a space and the script name, so the fallback has to include "run".
    static constexpr std::array<std::pair<const char*, const char*>, 4> kLocks{{
        {"pnpm-lock.yaml", "pnpm"}, {"yarn.lock", "yarn"}, {"bun.lockb", "bun"}, {"bun.lock", "bun"}}};
    for (const auto& [file, prefix] : kLocks)
        if (exists(join(folder, file))) return prefix;
    return "npm run";
}

std::optional<uint16_t> extract_port_from_script(std::string_view script) {
    static const RE2 flag(R"((?:--port|-p)\s+(\d+))");
    static const RE2 env(R"(PORT=(\d+))");
    // Receives a view into script, not a copy, and is parsed before the function returns.
    re2::StringPiece digits;
    // A flag with too large a number decides: the second form is not tried.
    if (RE2::PartialMatch(script, flag, &digits)) return parse_u16(digits);
    // Reached only when no flag matched: "PORT=3001 react-scripts start" gives 3001, while
    // "PORT=3001 next dev -p 4000" has already given 4000.
    if (RE2::PartialMatch(script, env, &digits)) return parse_u16(digits);
    return std::nullopt;
}

uint16_t default_port_for_script(std::string_view script) {
    std::string s(script);
    // The unsigned char parameter matters: tolower is undefined for negative values, which
    // non-ASCII bytes can be where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto has = [&](const char* word) { return s.find(word) != std::string::npos; };
    // These are substring tests and the first hit wins, so a script naming both vite and webpack
    // gets 5173, not 8080. Moving a test changes the result for such scripts.
    if (has("vite")) return 5173;
    if (has("nuxt") && has("dev")) return 5173;
    if (has("next") || has("react-scripts") || has("craco")) return 3000;
    if (has("webpack")) return 8080;
    return 3000;
}

}  // namespace vantorel::processes::detect
