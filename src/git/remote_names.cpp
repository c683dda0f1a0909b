/*
 * Collects remote names from configuration texts already in memory and joins them, one per line,
 * into what the listing would print. The entry point first works out from the environment which of
 * the given files count, then runs a strict line reader over each of them in turn. All files add
 * to one shared set, which removes duplicates and sorts. Doubt about any file that counts gives up
 * the whole answer, since a partial list would look complete.
 */
#include "git/remote_names.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <set>
#include <string_view>

namespace vantorel::git::remote_names {

namespace {

// Only what git itself skips between the parts of a line.
bool blank(char c) { return c == ' ' || c == '\t'; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool alnum(char c) { return alpha(c) || (c >= '0' && c <= '9'); }

// Folds ASCII letters only, so the locale has no say. Section and key names are compared this way,
// but the quoted remote name is kept as written: "Origin" and "origin" are two remotes.
bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view skip_blanks(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    return s;
}

// A key on the same line as its header, as in [remote "a"] url = x, fails here and leaves the file
// to git.
bool ends_line(std::string_view rest) {
    rest = skip_blanks(rest);
    return rest.empty() || rest.front() == '#' || rest.front() == ';';
}

// A value after '=' git reads on this line alone: quotes closed, only the
// escapes it knows, no continuation.
bool plain_value(std::string_view v) {
    // Quotes may open and close anywhere in a value: in a "b;c" d the semicolon is text, because
    // it falls inside them.
    bool quoted = false;
    for (size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\') {
            if (i + 1 >= v.size()) return false;
            const char e = v[++i];
            if (e != 'n' && e != 't' && e != 'b' && e != '"' && e != '\\') return false;
        } else if (!quoted && (c == '#' || c == ';')) {
            // The rest is a comment, so a lone quote in it does not matter.
            return true;
        }
    }
    return !quoted;
}

// Keys whose value git parses as a boolean while listing remotes.
bool boolean_key(std::string_view key) {
    for (std::string_view k : {"mirror", "skipdefaultupdate", "skipfetchall", "prune", "prunetags"})
        if (same_word(key, k)) return true;
    return false;
}

enum class Kind { None, Remote, Branch, Url, Other };

// Adds the remotes one file names to `names`; false where git might read
// the file otherwise.
bool read_file(std::string_view text, std::set<std::string>& names) {
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != text.npos) return false;
    Kind kind = Kind::None;
    std::string sub;
    bool has_sub = false;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == text.npos ? text.size() : nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Checked before comments are skipped, so even a comment line ending in a backslash gives
        // the file up.
        if (line.find('\r') != line.npos || line.ends_with('\\')) return false;
        line = skip_blanks(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            line.remove_prefix(1);
            size_t n = 0;
            while (n < line.size() && (alnum(line[n]) || line[n] == '-' || line[n] == '.')) ++n;
            const std::string_view section = line.substr(0, n);
            if (section.empty() || section.find('.') != section.npos) return false;
            line.remove_prefix(n);
            // Cleared for each header, or a bare [remote] after [remote "a"] would still count as
            // "a".
            has_sub = false;
            sub.clear();
            if (!line.empty() && blank(line.front())) {
                line = skip_blanks(line);
                if (line.empty() || line.front() != '"') return false;
                line.remove_prefix(1);
                // The first quote ends the name, even an escaped one: a\"b is cut to a\, and the
                // backslash left in it is then refused.
                const size_t close = line.find('"');
                if (close == line.npos) return false;
                sub = std::string(line.substr(0, close));
                if (sub.find('\\') != sub.npos) return false;
                has_sub = true;
                line.remove_prefix(close + 1);
            }
            if (line.empty() || line.front() != ']' || !ends_line(line.substr(1))) return false;
            kind = same_word(section, "remote")   ? Kind::Remote
                   : same_word(section, "branch") ? Kind::Branch
                   : same_word(section, "url")    ? Kind::Url
                                                  : Kind::Other;
            if (kind != Kind::Other && has_sub && (sub.empty() || sub.front() == '/')) return false;
            continue;
        }
        // A key before the first header belongs to no section.
        if (kind == Kind::None || !alpha(line.front())) return false;
        size_t n = 1;
        while (n < line.size() && (alnum(line[n]) || line[n] == '-')) ++n;
        const std::string_view key = line.substr(0, n);
        std::string_view rest = skip_blanks(line.substr(n));
        const bool has_value = !rest.empty() && rest.front() == '=';
        if (has_value) {
            if (!plain_value(rest.substr(1))) return false;
        } else if (!rest.empty()) {
            return false;
        }
        // Lines of other sections still had to pass the form checks above; only here are they free
        // to lack a value.
        if (kind == Kind::Other) continue;
        // A key without a value is an error for what the listing reads.
        if (!has_value) return false;
        if (kind == Kind::Remote && has_sub) {
            if (boolean_key(key)) return false;
            // A name comes from a key, not from the header: [remote "x"] with nothing under it
            // adds none.
            names.insert(sub);
        }
    }
    return true;
}

// Unset and empty look alike here; where the difference counts, the caller asks the map itself.
std::string value_of(const sys::EnvMap& env, const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

// GIT_CONFIG_NOSYSTEM as git reads a boolean; nullopt for a value it
// reads as a number other than these, or refuses.
std::optional<bool> skips_system(const sys::EnvMap& env) {
    auto it = env.find("GIT_CONFIG_NOSYSTEM");
    if (it == env.end()) return false;
    const std::string& v = it->second;
    if (v.empty() || v == "0" || same_word(v, "false") || same_word(v, "no") || same_word(v, "off")) return false;
    if (v == "1" || same_word(v, "true") || same_word(v, "yes") || same_word(v, "on")) return true;
    return std::nullopt;
}

// The slash check keeps /r/.git2/config from counting as under /r/.git. A folder given with a
// trailing slash would match nothing ordinary.
bool under(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

std::optional<std::string> listed(const std::vector<std::pair<std::string, std::optional<std::string>>>& files,
                                  const sys::EnvMap& env, const std::string& own, const std::string& common) {
    const auto no_system = skips_system(env);
    if (!no_system) return std::nullopt;
    // The user's own files git reads in this environment; the one in the
    // home folder that the XDG folder's replaces it does not.
    std::set<std::string> global;
    std::string unread;
    // Set but empty means no user file at all, so the home and XDG paths are not tried.
    if (env.contains("GIT_CONFIG_GLOBAL")) {
        if (auto g = value_of(env, "GIT_CONFIG_GLOBAL"); !g.empty()) global.insert(g);
    } else {
        const std::string xdg = value_of(env, "XDG_CONFIG_HOME"), home = value_of(env, "HOME");
        if (!xdg.empty()) global.insert(xdg + "/git/config");
        if (!home.empty()) {
            if (xdg.empty()) global.insert(home + "/.config/git/config");
            else unread = home + "/.config/git/config";
            global.insert(home + "/.gitconfig");
        }
    }
    std::set<std::string> names;
    for (const auto& [path, bytes] : files) {
        if (!bytes) continue;
        const bool repository = under(path, own) || under(path, common);
        // Read only with an extension turned on.
        if (repository && path.ends_with("/config.worktree")) return std::nullopt;
        // A path that is neither the repository's nor the user's is taken for the system file.
        // With XDG_CONFIG_HOME=/x and HOME=/h, /h/.config/git/config is skipped; with
        // XDG_CONFIG_HOME=/h/.config the same path is in the global set and is read.
        if (!repository && !global.contains(path) && (path == unread || *no_system)) continue;
        if (!read_file(*bytes, names)) return std::nullopt;
    }
    // Sorted byte-wise, as git sorts them.
    std::string out;
    for (const auto& name : names) {
        out += name;
        out += '\n';
    }
    // No remotes gives an empty string, a real answer unlike nullopt.
    return out;
}

}  // namespace vantorel::git::remote_names
