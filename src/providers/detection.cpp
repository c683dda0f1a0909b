/*
 * Finds out which agent tools hold a login by reading the files the tools keep, and lists the AWS
 * profiles. The detect functions build a path from HomeEnv or a given folder, fetch the text under
 * the size cap, and pass it to a reader that works on text alone and decides whether it shows a
 * login. Readers report failure as nullopt, and the detect functions turn that into a default
 * result or an empty list, so a caller sees no difference between a broken file and a missing one.
 * Nothing is cached: each call reads the files afresh.
 */
#include "providers/detection.hpp"

#include "providers/messages.hpp"
#include "shell_env/shell_env.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/outside_file.hpp"
#include "util/paths.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>

namespace vantorel::providers {

namespace fs = std::filesystem;
using util::Json;
using util::strict_json::ObjectReader;

namespace {

// An absent value becomes JSON null, so the key is present in the answer either way.
Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The empty string counts as blank too, so callers need no test of their own for it.
bool blank(std::string_view s) { return util::trim_unicode(s).empty(); }

// Path components without empty and "." pieces, so "a//b/", "a/./b" and
// "a/b" compare equal.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& piece : p) {
        const auto s = piece.string();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

// An opencode entry's own login: a non-blank string under one of the token keys.
std::optional<OpencodeDetection> opencode_entry(const std::string& name, const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    // Which key matched is not recorded, so the order of this list does not change the result.
    static constexpr std::array<std::string_view, 5> kTokenKeys{"token", "access", "key", "access_token", "api_key"};
    for (auto key : kTokenKeys) {
        auto it = entry.find(key);
        // An unusable value does not end the search: {"token":"","key":"k"} still counts, through
        // "key".
        if (it == entry.end() || !it->is_string() || blank(it->get_ref<const std::string&>())) continue;
        OpencodeDetection d{true, std::nullopt, name};
        auto email = entry.find("email");
        // A missing or non-string email leaves the login standing, just without an address.
        if (email != entry.end() && email->is_string()) d.email = email->get<std::string>();
        return d;
    }
    return std::nullopt;
}

}  // namespace

HomeEnv HomeEnv::from_process() { return HomeEnv{util::home_dir(), shell_env::env_var("XDG_DATA_HOME")}; }

std::optional<fs::path> HomeEnv::data_dir() const {
    // A relative value is passed over, and so is an empty one: with home /h and the variable set
    // to "data", the result is /h/.local/share.
    if (xdg_data_home && fs::path(*xdg_data_home).is_absolute()) return fs::path(*xdg_data_home);
    if (home) return *home / ".local" / "share";
    return std::nullopt;
}

Json ClaudeDetection::to_json() const {
    Json j = Json::object();
    j["detected"] = detected;
    j["email"] = opt(email);
    j["org_name"] = opt(org_name);
    return j;
}

Json CodexDetection::to_json() const {
    Json j = Json::object();
    j["detected"] = detected;
    j["email"] = opt(email);
    j["account_id"] = opt(account_id);
    return j;
}

Json CursorDetection::to_json() const {
    Json j = Json::object();
    j["detected"] = detected;
    j["email"] = opt(email);
    return j;
}

Json OpencodeDetection::to_json() const {
    Json j = Json::object();
    j["detected"] = detected;
    j["email"] = opt(email);
    j["provider"] = opt(provider);
    return j;
}

Json ConfigDirDetection::to_json() const {
    Json j = Json::object();
    j["detected"] = detected;
    // A plain string, so without a login it reads as "" where the optional fields read as null.
    j["provider"] = provider;
    j["email"] = opt(email);
    j["org_name"] = opt(org_name);
    j["config_dir"] = config_dir;
    // Tied to detected, so the answer carries an error text exactly when no login was found.
    j["error"] = detected ? Json(nullptr) : Json(msg::kNoCliAuth);
    return j;
}

std::optional<std::string> read_utf8_file(const fs::path& file) {
    auto text = util::read_outside_file(file, kMaxLoginFile);
    // A read error and bad UTF-8 end in the same nullopt; a caller that must tell them apart
    // cannot use this function.
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> extract_email_from_jwt(std::string_view token) {
    // Exactly two dots are required, which also means both searches below succeed. In "aa.bbb.c"
    // first is 2 and second is 6, so the payload is substr(3, 3), "bbb".
    if (std::count(token.begin(), token.end(), '.') != 2) return std::nullopt;
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    auto payload = util::base64url_decode(token.substr(first + 1, second - first - 1));
    if (!payload) return std::nullopt;
    auto doc = util::strict_json::parse(*payload);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto email = doc->find("email");
    if (email == doc->end() || !email->is_string()) return std::nullopt;
    return email->get<std::string>();
}

// A false result does not say that the file is sound, since a wrong type is recorded in root
// instead. Callers therefore test root.usable() after this call, not before it.
bool claude_key_approved(ObjectReader& root) {
    const Json* responses = root.object("customApiKeyResponses");
    if (!responses) return false;
    ObjectReader fields(*responses);
    const Json* approved = fields.array("approved");
    // Carries a problem found inside the nested object up to root, which the caller tests.
    root.require(fields.usable());
    // One non-blank string is enough; entries of another type are skipped and do not spoil the
    // file.
    return approved && std::any_of(approved->begin(), approved->end(), [](const Json& k) {
               return k.is_string() && !blank(k.get_ref<const std::string&>());
           });
}

bool codex_key_saved(ObjectReader& root) {
    auto key = root.string("OPENAI_API_KEY");
    // A blank key reads as no key, so saved tokens can still make the login on their own.
    return key && !blank(*key);
}

std::optional<ClaudeLogin> read_claude_json(std::string_view text) {
    auto doc = util::strict_json::parse(text);
    if (!doc) return std::nullopt;
    ObjectReader root(*doc);
    ClaudeLogin login;
    if (const Json* account = root.object("oauthAccount")) {
        ObjectReader fields(*account);
        // The object's presence is the login. With {"oauthAccount":{}} account is true while email
        // and org_name stay empty.
        login.account = true;
        login.email = fields.string("emailAddress");
        login.org_name = fields.string("organizationName");
        root.require(fields.usable());
    }
    // Runs even when an account was found, because it may mark root unusable and the test below
    // has to see that.
    login.api_key = claude_key_approved(root);
    if (!root.usable()) return std::nullopt;
    return login;
}

// Collects all fields first and asks root.usable() once at the end, so one bad field among those
// read rejects the whole file. A sound file with neither tokens nor a key still yields a
// CodexLogin, which is why callers also ask signed_in().
std::optional<CodexLogin> read_codex_auth(std::string_view text) {
    auto doc = util::strict_json::parse(text);
    if (!doc) return std::nullopt;
    ObjectReader root(*doc);
    CodexLogin login;
    if (const Json* tokens = root.object("tokens")) {
        ObjectReader fields(*tokens);
        login.tokens = true;
        login.id_token = fields.string("id_token");
        login.account_id = fields.string("account_id");
        root.require(fields.usable());
    }
    login.api_key = codex_key_saved(root);
    if (!root.usable()) return std::nullopt;
    return login;
}

std::optional<CursorDetection> read_cursor_config(std::string_view text) {
    auto doc = util::strict_json::parse(text);
    if (!doc) return std::nullopt;
    ObjectReader root(*doc);
    auto email = root.string("email");
    auto access = root.string("accessToken");
    std::optional<std::string> info_email, info_id;
    if (const Json* info = root.object("authInfo")) {
        ObjectReader fields(*info);
        info_email = fields.string("email");
        info_id = fields.string("authId");
        root.require(fields.usable());
    }
    if (!root.usable()) return std::nullopt;
    // authInfo goes first, and only its own email is reported: with a top-level email and an
    // authInfo holding just authId, the login is detected without an address. The top-level pair
    // counts when authInfo gave neither value.
    if (info_email || info_id) return CursorDetection{true, info_email};
    if (email || access) return CursorDetection{true, email};
    return std::nullopt;
}

std::optional<OpencodeDetection> read_opencode_auth(std::string_view text) {
    auto doc = util::strict_json::parse(text);
    // Read as plain JSON, not through ObjectReader: a value of an unexpected type is passed over
    // here and does not make the file unusable.
    if (!doc || !doc->is_object()) return std::nullopt;
    const Json& root = *doc;
    auto string_at = [&](const char* key) -> std::optional<std::string> {
        auto it = root.find(key);
        if (it == root.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto email = string_at("email");
    auto token = string_at("token");
    // A top-level login beats the entries below. The token must be non-blank, but any string as
    // email suffices, even beside a blank token.
    if ((token && !blank(*token)) || email) return OpencodeDetection{true, email, string_at("provider")};
    // These names are tried in this order wherever they stand in the file: with logins under both
    // "anthropic" and "openai", openai is reported.
    for (const char* name : {"opencode", "openai", "anthropic", "github-copilot", "openrouter"}) {
        auto it = root.find(name);
        if (it == root.end()) continue;
        if (auto d = opencode_entry(name, *it)) return d;
    }
    // The object keeps the file's order; this step goes by byte order.
    std::vector<std::string> keys;
    for (auto it = root.begin(); it != root.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    // Names from the list above come round again, but they have already failed and fail again, so
    // they need no exclusion. Sorting keeps the answer independent of the order in which the
    // entries were written.
    for (const auto& key : keys) {
        if (auto d = opencode_entry(key, root.at(key))) return d;
    }
    return std::nullopt;
}

// One pass over the lines with at most one open profile: a header stores it, a region line fills
// it, and the end of the text stores the last one. Profiles come out in file order, and a name
// that occurs twice is listed twice.
std::vector<AwsProfile> parse_aws_config(std::string_view text) {
    std::vector<AwsProfile> profiles;
    std::optional<AwsProfile> current;
    auto trim = [](std::string_view s) {
        const char* ws = " \t\r\n\v\f";
        const auto b = s.find_first_not_of(ws);
        if (b == std::string_view::npos) return std::string_view();
        return s.substr(b, s.find_last_not_of(ws) - b + 1);
    };
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // On the last line nl is npos, so line has taken all that was left; emptying text is what
        // ends the loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        // A header may carry a comment after it: "[profile dev] # note".
        std::string_view header;
        bool is_header = false;
        if (line.starts_with('[')) {
            if (line.ends_with(']')) {
                is_header = true;
                header = line.substr(1, line.size() - 2);
            } else {
                // For "[profile dev] # note" close is 12 and the header is substr(1, 11), "profile
                // dev". A bracket with no comment mark after it is skipped and the search goes on
                // to the next one.
                for (auto close = line.find(']'); close != std::string_view::npos; close = line.find(']', close + 1)) {
                    const auto rest = trim(line.substr(close + 1));
                    if (rest.starts_with('#') || rest.starts_with(';')) {
                        is_header = true;
                        header = line.substr(1, close - 1);
                        break;
                    }
                }
            }
        }
        if (is_header) {
            if (current) profiles.push_back(std::move(*current));
            // Needed for sections that are not profiles: without it, a region under "[sso-session
            // corp]" would land in the profile before it.
            current.reset();
            if (header == "default") {
                current = AwsProfile{"default", std::nullopt};
            } else if (header.starts_with("profile ")) {
                // Eight is the length of "profile " with its space, so "profile dev" gives "dev".
                current = AwsProfile{std::string(header.substr(8)), std::nullopt};
            }
            continue;
        }
        if (!current) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The first = splits the line. A later region in the same section replaces an earlier one,
        // and "region =" gives an empty string, not an absent value.
        if (trim(line.substr(0, eq)) == "region") current->region = std::string(trim(line.substr(eq + 1)));
    }
    if (current) profiles.push_back(std::move(*current));
    return profiles;
}

ClaudeDetection detect_claude_login(const HomeEnv& env) {
    if (!env.home) return {};
    auto text = read_utf8_file(*env.home / ".claude.json");
    if (!text) return {};
    auto login = read_claude_json(*text);
    // Both tests are needed: a file can be read without trouble and still hold no login.
    if (!login || !login->signed_in()) return {};
    return {true, login->email, login->org_name};
}

CodexDetection detect_codex_login(const HomeEnv& env) {
    if (!env.home) return {};
    auto text = read_utf8_file(*env.home / ".codex" / "auth.json");
    if (!text) return {};
    auto login = read_codex_auth(*text);
    if (!login || !login->signed_in()) return {};
    std::optional<std::string> email;
    // If the token cannot be decoded the email stays empty, but the login still counts.
    if (login->id_token) email = extract_email_from_jwt(*login->id_token);
    return {true, email, login->account_id};
}

CursorDetection detect_cursor_login(const HomeEnv& env) {
    if (!env.home) return {};
    auto text = read_utf8_file(*env.home / ".cursor" / "cli-config.json");
    if (!text) return {};
    return read_cursor_config(*text).value_or(CursorDetection{});
}

std::vector<fs::path> opencode_candidates(const HomeEnv& env) {
    std::vector<fs::path> all;
    if (env.xdg_data_home && !blank(*env.xdg_data_home)) all.push_back(fs::path(*env.xdg_data_home) / "opencode" / "auth.json");
    if (env.home) all.push_back(*env.home / ".local" / "share" / "opencode" / "auth.json");
    // With the variable unset, this repeats the home path just added, and the loop below drops it,
    // leaving two candidates. With it set to /x, the /x path comes back after the home path; it is
    // no neighbour of its first copy, so all four stay.
    if (auto data = env.data_dir()) {
        all.push_back(*data / "opencode" / "auth.json");
        all.push_back(*data / "ai.opencode.desktop" / "auth.json");
    }
    std::vector<fs::path> out;
    for (auto& p : all) {
        if (!out.empty() && components(out.back()) == components(p)) continue;
        out.push_back(std::move(p));
    }
    return out;
}

OpencodeDetection detect_opencode_login(const HomeEnv& env) {
    for (const auto& file : opencode_candidates(env)) {
        auto text = read_utf8_file(file);
        if (!text) continue;
        // The first file that shows a login wins; an unreadable one, or one without a login, lets
        // the search go on.
        if (auto d = read_opencode_auth(*text)) return *d;
    }
    return {};
}

std::vector<AwsProfile> detect_aws_profiles(const HomeEnv& env) {
    if (!env.home) return {};
    const fs::path file = *env.home / ".aws" / "config";
    // Opened directly because read_utf8_file gives a bare nullopt, while the log line below needs
    // the file's size.
    auto opened = util::OutsideFile::open_if_present(file);
    if (!opened || !*opened) return {};
    // The answer has no room for why the list is empty; the log says it
    // when the file is there but too large to read.
    if ((*opened)->size() > kMaxLoginFile) {
        util::log(msg::kLogAwsConfigTooLarge, util::lossy_utf8(file.string()), (*opened)->size(),
                  util::too_large_text(kMaxLoginFile));
        return {};
    }
    // The size above was taken before the read; passing the cap again keeps the limit even if the
    // file has grown since.
    auto text = (*opened)->read_all(kMaxLoginFile);
    if (!text || !util::is_valid_utf8(*text)) return {};
    return parse_aws_config(*text);
}

ConfigDirDetection detect_login_from_config_dir(const std::string& path) {
    const fs::path dir(path);
    ConfigDirDetection d;
    // Set before the lookups, so the answer names the folder as given even when nothing is found.
    d.config_dir = path;
    // Files are looked for directly in the folder, without the .codex or .cursor step of the home
    // lookups. The first login wins in the order anthropic, openai, cursor; a file without one
    // lets the next be tried.
    if (auto text = read_utf8_file(dir / ".claude.json")) {
        auto login = read_claude_json(*text);
        if (login && login->signed_in()) {
            d.detected = true;
            d.provider = "anthropic";
            d.email = login->email;
            d.org_name = login->org_name;
            return d;
        }
    }
    if (auto text = read_utf8_file(dir / "auth.json")) {
        auto login = read_codex_auth(*text);
        if (login && login->signed_in()) {
            d.detected = true;
            d.provider = "openai";
            if (login->id_token) d.email = extract_email_from_jwt(*login->id_token);
            return d;
        }
    }
    if (auto text = read_utf8_file(dir / "cli-config.json")) {
        if (auto login = read_cursor_config(*text)) {
            d.detected = true;
            d.provider = "cursor";
            d.email = login->email;
            return d;
        }
    }
    return d;
}

Json aws_profiles_json(const std::vector<AwsProfile>& profiles) {
    // Starts as an array, so no profiles gives {"profiles":[]} and not null.
    Json list = Json::array();
    for (const auto& p : profiles) {
        Json j = Json::object();
        j["name"] = p.name;
        j["region"] = opt(p.region);
        list.push_back(std::move(j));
    }
    Json j = Json::object();
    j["profiles"] = std::move(list);
    return j;
}

// The lookups are independent and run one after another on the calling thread, so a broken file of
// one tool leaves the other results as they are.
Json detect_all_logins_json(const HomeEnv& env) {
    Json j = Json::object();
    j["claude"] = detect_claude_login(env).to_json();
    j["codex"] = detect_codex_login(env).to_json();
    j["cursor"] = detect_cursor_login(env).to_json();
    j["opencode"] = detect_opencode_login(env).to_json();
    j["aws"] = aws_profiles_json(detect_aws_profiles(env));
    return j;
}

}  // namespace vantorel::providers
