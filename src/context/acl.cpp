/*
 * Decides which commands a caller may use, by listing what is granted. build_authority turns the
 * static tables into a map from command key to grant entries; Authority::resolve looks up the
 * caller's key and keeps the entries whose origin and window or webview label fit. Remote origins
 * are compared part by part by OriginPattern, and both those parts and the labels go through
 * wildcard_match. The tables are joined to their group by plugin_key, so a caller's key has to
 * have that same form to be found.
 */
#include "context/acl.hpp"


#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace vantorel::context {

namespace {

using namespace std::string_view_literals;

// Commands of both grants.
constexpr std::array kApp = {"bundle_type"sv, "identifier"sv, "name"sv, "register_listener"sv,
                             "remove_listener"sv, "shell_version"sv, "version"sv};
constexpr std::array kEvent = {"emit"sv, "emit_to"sv, "listen"sv, "unlisten"sv};
constexpr std::array kImage = {"from_bytes"sv, "from_path"sv, "new"sv, "rgba"sv, "size"sv};
constexpr std::array kMenu = {
    "append"sv, "create_default"sv, "get"sv, "insert"sv, "is_checked"sv, "is_enabled"sv,
    "items"sv, "new"sv, "popup"sv, "prepend"sv, "remove"sv, "remove_at"sv, "set_accelerator"sv,
    "set_as_app_menu"sv, "set_as_help_menu_for_nsapp"sv, "set_as_window_menu"sv,
    "set_as_windows_menu_for_nsapp"sv, "set_checked"sv, "set_enabled"sv, "set_icon"sv,
    "set_text"sv, "text"sv};
constexpr std::array kPath = {"basename"sv, "dirname"sv,   "extname"sv, "is_absolute"sv,
                              "join"sv,     "normalize"sv, "resolve"sv, "resolve_directory"sv};
constexpr std::array kResources = {"close"sv};
constexpr std::array kTray = {"get_by_id"sv, "new"sv, "remove_by_id"sv, "set_icon"sv,
                              "set_icon_as_template"sv, "set_menu"sv, "set_show_menu_on_left_click"sv,
                              "set_temp_dir_path"sv, "set_title"sv, "set_tooltip"sv, "set_visible"sv};
constexpr std::array kWebview = {"get_all_webviews"sv, "internal_toggle_devtools"sv,
                                 "webview_position"sv, "webview_size"sv};
constexpr std::array kWindow = {
    "available_monitors"sv, "current_monitor"sv, "cursor_position"sv, "get_all_windows"sv,
    "inner_position"sv, "inner_size"sv, "internal_toggle_maximize"sv, "is_always_on_top"sv,
    "is_closable"sv, "is_decorated"sv, "is_enabled"sv, "is_focused"sv, "is_fullscreen"sv,
    "is_maximizable"sv, "is_maximized"sv, "is_minimizable"sv, "is_minimized"sv, "is_resizable"sv,
    "is_visible"sv, "monitor_from_point"sv, "outer_position"sv, "outer_size"sv,
    "primary_monitor"sv, "scale_factor"sv, "theme"sv, "title"sv};
constexpr std::array kHttp = {"fetch"sv, "fetch_cancel"sv, "fetch_cancel_body"sv, "fetch_read_body"sv,
                              "fetch_send"sv};
constexpr std::array kOs = {"arch"sv, "exe_extension"sv, "family"sv, "locale"sv,
                            "os_type"sv, "platform"sv, "version"sv};
constexpr std::array kStore = {"clear"sv, "delete"sv, "entries"sv, "get"sv, "get_store"sv,
                               "has"sv, "keys"sv, "length"sv, "load"sv, "reload"sv,
                               "reset"sv, "save"sv, "set"sv, "values"sv};

// Commands of the main window only.
constexpr std::array kWindowMain = {"set_background_color"sv, "set_theme"sv};
// A command name counts only together with its group: "save" here is main-only, while "save" in
// kStore is in both grants.
constexpr std::array kDialog = {"ask"sv, "confirm"sv, "message"sv, "open"sv, "save"sv};
// No command that writes file contents, removes or renames is listed, so build_authority grants
// none from this table.
constexpr std::array kFs = {"exists"sv, "mkdir"sv, "read"sv, "read_dir"sv, "read_file"sv,
                            "read_text_file"sv, "read_text_file_lines"sv,
                            "read_text_file_lines_next"sv};
constexpr std::array kNotification = {
    "batch"sv, "cancel"sv, "check_permissions"sv, "create_channel"sv, "delete_channel"sv,
    "get_active"sv, "get_pending"sv, "is_permission_granted"sv, "list_channels"sv, "notify"sv,
    "permission_state"sv, "register_action_types"sv, "register_listener"sv, "remove_active"sv,
    "request_permission"sv, "show"sv};
constexpr std::array kOpener = {"open_url"sv, "reveal_item_in_dir"sv};
constexpr std::array kProcess = {"exit"sv, "restart"sv};
constexpr std::array kShell = {"kill"sv, "open"sv, "spawn"sv, "stdin_write"sv};
constexpr std::array kVault = {"create_client"sv, "execute_procedure"sv, "get_store_record"sv,
                               "initialize"sv, "load_client"sv, "save"sv, "save_secret"sv,
                               "save_store_record"sv};
constexpr std::array kSql = {"close"sv, "execute"sv, "load"sv, "select"sv};
constexpr std::array kUpdater = {"check"sv, "download"sv, "download_and_install"sv, "install"sv};

// The size is written out: a set added without raising it does not compile, and a size too large
// leaves blank sets at the end.
const std::array<GrantSet, 12> kBoth = {{
    {"app", kApp}, {"event", kEvent}, {"image", kImage}, {"menu", kMenu},
    {"path", kPath}, {"resources", kResources}, {"tray", kTray}, {"webview", kWebview},
    {"window", kWindow}, {"http", kHttp}, {"os", kOs}, {"store", kStore},
}};

const std::array<GrantSet, 10> kMainOnly = {{
    {"window", kWindowMain}, {"dialog", kDialog}, {"fs", kFs}, {"notification", kNotification},
    {"opener", kOpener}, {"process", kProcess}, {"shell", kShell}, {"vault", kVault},
    {"sql", kSql}, {"updater", kUpdater},
}};

// Keep this in byte order, or the assertion below stops the build. "core" comes before "core:app"
// because a prefix sorts first.
constexpr std::array kManifests = {
    "core"sv, "core:app"sv, "core:event"sv, "core:image"sv, "core:menu"sv, "core:path"sv,
    "core:resources"sv, "core:tray"sv, "core:webview"sv, "core:window"sv, "dialog"sv, "fs"sv,
    "http"sv, "notification"sv, "opener"sv, "os"sv, "process"sv, "shell"sv, "sql"sv,
    "store"sv, "updater"sv, "vault"sv};
static_assert(std::is_sorted(kManifests.begin(), kManifests.end()));

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: std::tolower is undefined for a negative char other than EOF, which a
    // non-ASCII byte can be.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Matches one "[...]" class at pattern[p] against c; sets `end` past it.
// Returns false with end = npos when the bracket is not closed.
bool match_class(std::string_view pattern, size_t p, char c, size_t& end) {
    size_t i = p + 1;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
    }
    bool hit = false;
    // A ']' in first place, also after '!' or '^', is a member and not the end: "[]a]" matches ']'
    // or 'a'.
    bool first = true;
    while (i < pattern.size() && (pattern[i] != ']' || first)) {
        first = false;
        char lo = pattern[i];
        char hi = lo;
        // A '-' makes a range only between two members. "[a-c]" takes 'a' to 'c' in one step,
        // while in "[a-]" the '-' stands for itself. A reversed range such as "[c-a]" matches
        // nothing.
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            hi = pattern[i + 2];
            i += 2;
        }
        // The scan goes on after a hit, since the caller also needs the place of the closing
        // bracket.
        if (lo <= c && c <= hi) hit = true;
        ++i;
    }
    if (i >= pattern.size()) {
        end = std::string_view::npos;
        return false;
    }
    end = i + 1;
    return hit != negate;
}

}  // namespace

// Matches the whole text, case-sensitively, with '*', '?', "[...]" and backslash escapes. '*'
// stops at no separator, so it also spans '/' and '.'. An empty text fits an empty pattern or one
// made of stars; an empty pattern fits only an empty text.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0;
    size_t star_p = std::string_view::npos, star_t = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            const char pc = pattern[p];
            if (pc == '*') {
                // Remembers the pattern place after the star and the text place where its run
                // starts, taking the run as empty at first. A later star overwrites both: going
                // back to the latest one is enough, as the earlier ones have already met their
                // part of the pattern.
                star_p = ++p;
                star_t = t;
                continue;
            }
            if (pc == '?') {
                ++p;
                ++t;
                continue;
            }
            if (pc == '[') {
                size_t end = 0;
                const bool hit = match_class(pattern, p, text[t], end);
                if (end == std::string_view::npos) {
                    // An unclosed bracket is a literal '['.
                    if (text[t] == '[') {
                        ++p;
                        ++t;
                        continue;
                    }
                } else if (hit) {
                    p = end;
                    ++t;
                    continue;
                }
            } else {
                size_t q = p;
                char want = pc;
                // An escaped character is compared literally, so "\*" matches a star. A backslash
                // at the very end of the pattern stands for itself.
                if (pc == '\\' && p + 1 < pattern.size()) want = pattern[++q];
                if (want == text[t]) {
                    p = q + 1;
                    ++t;
                    continue;
                }
            }
        }
        // Without a star to fall back on, a mismatch is final. Otherwise the star takes one more
        // character and matching resumes after it. With "a*c" on "abcc", the star first grows over
        // 'b', the first 'c' matches but leaves text over, so it grows again and the last 'c' ends
        // the match.
        if (star_p == std::string_view::npos) return false;
        p = star_p;
        t = ++star_t;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so whatever pattern is left after trailing stars would need more
    // characters.
    return p == pattern.size();
}

// Splits a pattern by hand, since wildcards need not form a valid URL. Only scheme and host are
// lowered, to compare with the lowered parts in matches; the other parts keep their case.
util::Expected<OriginPattern> OriginPattern::parse(std::string_view text) {
    OriginPattern out;
    out.source = std::string(text);
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
        return util::err(fmt::format("invalid URL pattern `{}`: missing scheme", text));
    }
    out.scheme = lower(text.substr(0, scheme_end));
    std::string_view rest = text.substr(scheme_end + 3);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        out.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        out.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    std::string_view authority = rest;
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        out.path = std::string(rest.substr(slash));
        authority = rest.substr(0, slash);
    }
    // Refusing '[' rules out IPv6 literals, whose colons would confuse the port split below, and
    // with them bracket classes in a host.
    if (authority.find('@') != std::string_view::npos || authority.find('[') != std::string_view::npos) {
        return util::err(fmt::format("invalid URL pattern `{}`: unsupported authority", text));
    }
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        out.port = std::string(authority.substr(colon + 1));
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return util::err(fmt::format("invalid URL pattern `{}`: missing host", text));
    out.host = lower(authority);
    return out;
}

// A URL that does not parse, has no authority or carries user info fits no pattern. Path, query
// and fragment are compared after percent-decoding.
bool OriginPattern::matches(std::string_view url) const {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    const auto& u = *parsed;
    if (!u.has_authority() || u.has_userinfo()) return false;
    if (!wildcard_match(scheme, lower(u.scheme()))) return false;
    // IP address hosts are turned away even when the host pattern is "*".
    if (u.host_type() != boost::urls::host_type::name) return false;
    if (!wildcard_match(host, lower(u.host()))) return false;
    // The port is compared as written: an empty port pattern fits only a URL that spells out no
    // port, and a scheme's default port is not filled in.
    if (!wildcard_match(port, u.port())) return false;
    // An empty path or a bare "/" in the pattern accepts any path; an empty query or fragment
    // likewise accepts any.
    if (!path.empty() && path != "/" && !wildcard_match(path, u.path())) return false;
    if (!query.empty() && !wildcard_match(query, u.query())) return false;
    if (!fragment.empty() && !wildcard_match(fragment, u.fragment())) return false;
    return true;
}

// An entry with a remote pattern serves only non-local callers, and one without it only local
// callers. After that, one fitting label is enough, of the webview or of the window; an entry with
// both lists empty admits nobody.
bool GrantEntry::admits(const CallerInfo& caller) const {
    if (remote.has_value()) {
        if (caller.local || !remote->matches(caller.url)) return false;
    } else if (!caller.local) {
        return false;
    }
    const auto any = [](const std::vector<std::string>& patterns, const std::string& label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return wildcard_match(p, label); });
    };
    return any(webviews, caller.webview) || any(windows, caller.window);
}

std::span<const GrantSet> commands_of_both_grants() { return kBoth; }
std::span<const GrantSet> commands_of_main_only() { return kMainOnly; }
std::span<const std::string_view> permission_manifests() { return kManifests; }

std::string plugin_key(std::string_view group, std::string_view command) {
    return fmt::format("plugin:{}|{}", group, command);
}

std::string not_allowed_message(std::string_view command_key) {
    return fmt::format("Command {} not allowed by ACL", command_key);
}

// A denial wins over any grant. The result is empty when nothing fits, and its pointers lead into
// allowed_commands, so they hold only while this Authority and its entries stay unchanged.
std::vector<const GrantEntry*> Authority::resolve(const CallerInfo& caller) const {
    std::vector<const GrantEntry*> out;
    if (denied_commands.find(caller.command_key) != denied_commands.end()) return out;
    const auto it = allowed_commands.find(caller.command_key);
    if (it == allowed_commands.end()) return out;
    for (const auto& entry : it->second) {
        if (entry.admits(caller)) out.push_back(&entry);
    }
    return out;
}

// Null means that the plugin has no scope recorded, which differs from a recorded scope without
// entries.
const Scope* Authority::global_scope(std::string_view plugin) const {
    for (const auto& [name, scope] : global_scopes) {
        if (name == plugin) return &scope;
    }
    return nullptr;
}

util::Expected<Authority> build_authority(std::span<const std::string> own_commands) {
    auto localhost = OriginPattern::parse(kLocalhostPattern);
    if (!localhost) return util::err(localhost.error());

    const GrantEntry main_local{std::nullopt, {std::string(kMainWindowPattern)}, {}, std::nullopt};
    const GrantEntry any_local{std::nullopt, {std::string(kAnyWindowPattern)}, {}, std::nullopt};
    const GrantEntry any_localhost{*localhost, {std::string(kAnyWindowPattern)}, {}, std::nullopt};

    Authority a;
    // Each of these commands gets three entries, and resolve keeps their order. A local caller
    // whose label fits both window patterns therefore gets two of them back.
    for (const auto& set : kBoth) {
        for (auto cmd : set.commands) {
            auto& entries = a.allowed_commands[plugin_key(set.group, cmd)];
            entries.push_back(main_local);
            entries.push_back(any_local);
            entries.push_back(any_localhost);
        }
    }
    // With no remote entry here, a localhost page asking for "plugin:fs|read" gets an empty result
    // from resolve, whatever its window label.
    for (const auto& set : kMainOnly) {
        for (auto cmd : set.commands) a.allowed_commands[plugin_key(set.group, cmd)].push_back(main_local);
    }
    // The program's own commands are keyed by their bare name, without the "plugin:" prefix.
    for (const auto& name : own_commands) a.allowed_commands[name].push_back(main_local);

    // Recorded although nothing is put in it, so global_scope("fs") returns a scope and not null.
    a.global_scopes.emplace_back("fs", Scope{});
    Scope opener;
    for (auto url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
        opener.allow.push_back(util::Json{{"url", url}});
    }
    a.global_scopes.emplace_back("opener", std::move(opener));
    a.own_commands_checked = true;
    a.manifests.assign(kManifests.begin(), kManifests.end());
    return a;
}

}  // namespace vantorel::context
