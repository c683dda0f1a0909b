#pragma once
// Which pages of which windows may call which commands: the two grants, the
// rule for the program's own commands, and the global scopes handed to the
// file-access and opener plugins. Built once on the context thread, read-only
// afterwards.
#include "util/expected.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::context {

// The four inputs of a check, as the window layer itself knows them (never
// as the page claims).
struct CallerInfo {
    std::string command_key;  // "plugin:NAME|cmd", or an own command's bare name
    std::string window;       // window label
    std::string webview;      // web-view label
    bool local = true;        // served from the embedded table under our scheme
    std::string url;          // the page's full address, for remote pages
};

// A parsed remote address pattern such as "http://localhost:*".
struct OriginPattern {
    std::string source;
    std::string scheme;
    std::string host;
    std::string port;  // shell-style wildcard over the port text ("" = no port)
    std::string path;  // "" or "/" = every path
    std::string query;
    std::string fragment;

    static util::Expected<OriginPattern> parse(std::string_view text);
    bool matches(std::string_view url) const;
    friend bool operator==(const OriginPattern&, const OriginPattern&) = default;
};

struct GrantEntry {
    std::optional<OriginPattern> remote;  // absent = local pages
    std::vector<std::string> windows;     // shell-style wildcard label patterns
    std::vector<std::string> webviews;    // alternative to the windows; empty here
    std::optional<std::uint64_t> scope;   // into the command scopes; absent here

    bool admits(const CallerInfo& caller) const;
    friend bool operator==(const GrantEntry&, const GrantEntry&) = default;
};

// Values are null, bool, number, text, list or map: plain JSON.
struct Scope {
    std::vector<util::Json> allow;
    std::vector<util::Json> deny;
    friend bool operator==(const Scope&, const Scope&) = default;
};

struct GrantSet {
    std::string_view group;                   // "app", "sql", "vault", ...
    std::span<const std::string_view> commands;
};

// The two grants as data.
std::span<const GrantSet> commands_of_both_grants();  // main + localhost pages (114)
std::span<const GrantSet> commands_of_main_only();    // main window only (55)
inline constexpr std::string_view kMainGrant = "main-window";
inline constexpr std::string_view kLocalhostGrant = "localhost-pages";
inline constexpr std::string_view kMainWindowPattern = "main";
inline constexpr std::string_view kAnyWindowPattern = "*";
inline constexpr std::string_view kLocalhostPattern = "http://localhost:*";
// The program's plugins and core groups whose manifests the authority knows,
// sorted by name.
std::span<const std::string_view> permission_manifests();

// "plugin:" + group + "|" + command.
std::string plugin_key(std::string_view group, std::string_view command);

class Authority {
public:
    // The matching entries for this caller; empty = refused.
    std::vector<const GrantEntry*> resolve(const CallerInfo& caller) const;
    bool allowed(const CallerInfo& caller) const { return !resolve(caller).empty(); }

    // The plugin's global scope ("fs", "opener"), or none.
    const Scope* global_scope(std::string_view plugin) const;

    std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed_commands;
    std::map<std::string, std::vector<GrantEntry>, std::less<>> denied_commands;
    std::map<std::uint64_t, Scope> command_scopes;
    std::vector<std::pair<std::string, Scope>> global_scopes;  // creation order
    bool own_commands_checked = true;
    std::vector<std::string> manifests;

    friend bool operator==(const Authority&, const Authority&) = default;
};

// The tables of this application, with the system's own command names as
// start-up passes them in; fails only if a constant pattern does not parse.
util::Expected<Authority> build_authority(std::span<const std::string> own_commands);

// The refusal of a call, naming the key exactly as called.
std::string not_allowed_message(std::string_view command_key);

// Shell-style wildcards: "*" any run, "?" one character, "[...]" a class.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace vantorel::context
