/*
 * Implements the commands through which a caller reaches dialogs, links, notifications, windows,
 * the process and basic system facts. Commands that need the desktop first fetch it with
 * desktop_of, then read and check their arguments. The asynchronous ones pass a start function to
 * await_desktop and resume when the desktop answers, while exit and restart call it directly. The
 * system queries answer at once without a desktop. Dialog and notification options are read
 * leniently, with ill-typed fields treated as absent, whereas arguments read through Request fail
 * the call when ill-typed.
 */
#include "plugins/desktop_commands.hpp"

#include "plugins/desktop.hpp"
#include "plugins/messages.hpp"
#include "util/paths.hpp"

#include <fmt/format.h>

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <clocale>
#include <filesystem>

namespace vantorel::plugins::desktop {

namespace {

using util::Json;

// Fails in two distinct ways: no DesktopHost is registered as shared state, or one is registered
// but holds no desktop. The returned shared pointer keeps the desktop alive while a command is
// suspended.
util::Expected<std::shared_ptr<Desktop>> desktop_of(const ipc::Request& req) {
    VANTOREL_TRY(host, req.state<DesktopHost>("desktop"));
    if (!host->desktop) return util::err(msg::kNoDesktop);
    return host->desktop;
}

// The options object of a dialog call ({options: {...}} or the fields at
// the top level).
const Json& options_of(const ipc::Request& req) {
    // The result is a reference, either into the request's payload or to this object, which is
    // static so that it outlives the call. Callers must keep the request alive while they use it.
    static const Json empty = Json::object();
    const auto& p = req.payload();
    // An "options" entry that is not an object is ignored, and the fields are then looked for at
    // the top level.
    if (p.is_object() && p.contains("options") && p.at("options").is_object()) return p.at("options");
    return p.is_object() ? p : empty;
}

std::string text_of(const Json& o, std::string_view key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; 1 and "true" read as false.
bool flag_of(const Json& o, std::string_view key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

FileDialog file_dialog(const ipc::Request& req, bool save) {
    const Json& o = options_of(req);
    FileDialog d;
    d.save = save;
    // A save dialog names a single file, so both flags are forced off for it whatever the caller
    // sent.
    d.directory = !save && flag_of(o, "directory");
    d.multiple = !save && flag_of(o, "multiple");
    d.title = text_of(o, "title");
    d.default_path = text_of(o, "defaultPath");
    if (auto f = o.find("filters"); f != o.end() && f->is_array()) {
        for (const auto& item : *f) {
            if (!item.is_object()) continue;
            // Bad entries are dropped one at a time: {"name": "Images", "extensions": ["png", 5]}
            // becomes Images with just "png". A filter left without extensions is still added.
            FileFilter filter{text_of(item, "name"), {}};
            if (auto e = item.find("extensions"); e != item.end() && e->is_array())
                for (const auto& ext : *e)
                    if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
            d.filters.push_back(std::move(filter));
        }
    }
    return d;
}

// The request is taken by value so that it lives in the coroutine's frame across the wait; a
// reference could dangle once the caller has gone on.
Task choose(ipc::Request req, bool save) {
    VANTOREL_CO_TRY(desk, desktop_of(req));
    FileDialog d = file_dialog(req, save);
    auto op = await_desktop([desk, d = std::move(d)](Done done) mutable { desk->choose_files(std::move(d), std::move(done)); });
    co_return co_await std::move(op);
}

MessageDialog message_dialog(const ipc::Request& req, MessageButtons buttons) {
    const Json& o = options_of(req);
    // The message is read beside "options", not inside it: {"message": "Delete?", "options":
    // {"title": "Confirm"}} takes one text from each level. In the flat form both references name
    // the same object.
    const Json& p = req.payload().is_object() ? req.payload() : o;
    MessageDialog d;
    d.message = text_of(p, "message");
    d.title = text_of(o, "title");
    // A missing or empty kind leaves the default "info" in place.
    if (auto kind = text_of(o, "kind"); !kind.empty()) d.kind = kind;
    d.buttons = buttons;
    d.ok_label = text_of(o, "okLabel");
    // Two spellings of each label are accepted; the second is consulted only when the first is
    // missing, empty or not a string.
    if (d.ok_label.empty()) d.ok_label = text_of(o, "okButtonLabel");
    d.cancel_label = text_of(o, "cancelLabel");
    if (d.cancel_label.empty()) d.cancel_label = text_of(o, "cancelButtonLabel");
    return d;
}

Task ask_user(ipc::Request req, MessageButtons buttons) {
    VANTOREL_CO_TRY(desk, desktop_of(req));
    MessageDialog d = message_dialog(req, buttons);
    auto op = await_desktop([desk, d = std::move(d)](Done done) mutable { desk->show_message(std::move(d), std::move(done)); });
    co_return co_await std::move(op);
}

// Without a string label in the payload, the command applies to the window the call came from.
std::string label_of(const ipc::Request& req) {
    const auto& p = req.payload();
    if (p.is_object() && p.contains("label") && p.at("label").is_string()) return p.at("label").get<std::string>();
    return req.origin().window;
}

// Fetches the whole window state and picks one field from it, giving null when the field is
// absent. The field pointer is kept across the wait, so it must name text that lives that long,
// such as the literals passed below.
Task window_field(ipc::Request req, const char* field) {
    VANTOREL_CO_TRY(desk, desktop_of(req));
    auto label = label_of(req);
    auto op = await_desktop([desk, label](Done done) { desk->window_state(label, std::move(done)); });
    auto state = co_await std::move(op);
    if (!state) co_return state;
    auto it = state->find(field);
    co_return it == state->end() ? Json(nullptr) : *it;
}

}  // namespace

bool url_allowed(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto rest = url.substr(colon + 1);
    // A control character could end the address early for the handler.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return false;
    if (scheme == "mailto" || scheme == "tel") return true;
    if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2;
    return false;
}

Task dialog_open(ipc::Request req) { return choose(std::move(req), false); }
Task dialog_save(ipc::Request req) { return choose(std::move(req), true); }

Task dialog_message(ipc::Request req) {
    auto r = co_await ask_user(std::move(req), MessageButtons::Ok);
    if (!r) co_return r;
    // The desktop's own answer is replaced by the fixed text "Ok", since this dialog has one
    // button; an error is passed on as it is.
    co_return Json("Ok");
}

Task dialog_ask(ipc::Request req) { return ask_user(std::move(req), MessageButtons::YesNo); }
Task dialog_confirm(ipc::Request req) { return ask_user(std::move(req), MessageButtons::OkCancel); }

Task open_url(ipc::Request req) {
    VANTOREL_CO_TRY(desk, desktop_of(req));
    VANTOREL_CO_TRY(url, req.text_arg<std::string>("url"));
    // The address is checked before the desktop sees it, and a refused one is quoted in the error.
    if (!url_allowed(url)) co_return util::err(fmt::format(msg::kOpenerRefused, url));
    auto op = await_desktop([desk, url](Done done) { desk->open_uri(url, std::move(done)); });
    co_return co_await std::move(op);
}

Task reveal_item_in_dir(ipc::Request req) {
    VANTOREL_CO_TRY(desk, desktop_of(req));
    std::vector<std::string> paths;
    const auto& p = req.payload();
    // The mere presence of "paths" selects the list form, so an ill-typed "paths" fails the call
    // even if a usable "path" is there too.
    if (p.is_object() && p.contains("paths")) {
        VANTOREL_CO_TRY(list, req.text_arg<std::vector<std::string>>("paths"));
        paths = std::move(list);
    } else {
        VANTOREL_CO_TRY(one, req.text_arg<std::string>("path"));
        paths.push_back(std::move(one));
    }
    // Every path is checked before the first is revealed, so a bad one late in the list does not
    // leave the earlier ones already shown.
    for (const auto& path : paths) {
        std::filesystem::path fp(path);
        if (!fp.is_absolute()) co_return util::err(fmt::format(msg::kRevealRelative, path));
        std::error_code ec;
        // The error_code overload does not throw; a path whose status cannot be read gives false
        // and is reported as missing.
        if (!std::filesystem::exists(fp, ec)) co_return util::err(fmt::format(msg::kRevealMissing, path));
    }
    // Paths are revealed one after another. The first failure ends the loop and is returned, while
    // those already revealed stay so; an empty list answers null.
    for (const auto& path : paths) {
        auto op = await_desktop([desk, path](Done done) { desk->reveal(path, std::move(done)); });
        auto r = co_await std::move(op);
        if (!r) co_return r;
    }
    co_return Json(nullptr);
}

Task notify(ipc::Request req) {
    VANTOREL_CO_TRY(desk, desktop_of(req));
    const Json& o = options_of(req);
    std::string title = text_of(o, "title");
    std::string body = text_of(o, "body");
    auto op = await_desktop([desk, title, body](Done done) { desk->notify(title, body, std::move(done)); });
    co_return co_await std::move(op);
}

// Desktop notifications need no grant on this platform.
ipc::Answer permission_granted(ipc::Request&) { return Json(true); }
// Agrees with permission_granted; the two answers must change together.
ipc::Answer permission_state(ipc::Request&) { return Json("granted"); }

Task window_title(ipc::Request req) { return window_field(std::move(req), "title"); }
Task window_is_focused(ipc::Request req) { return window_field(std::move(req), "focused"); }
Task window_is_visible(ipc::Request req) { return window_field(std::move(req), "visible"); }
Task window_is_maximized(ipc::Request req) { return window_field(std::move(req), "maximized"); }
Task window_is_minimized(ipc::Request req) { return window_field(std::move(req), "minimized"); }
Task window_is_fullscreen(ipc::Request req) { return window_field(std::move(req), "fullscreen"); }
Task window_scale_factor(ipc::Request req) { return window_field(std::move(req), "scaleFactor"); }
Task window_theme(ipc::Request req) { return window_field(std::move(req), "theme"); }
Task window_inner_size(ipc::Request req) { return window_field(std::move(req), "innerSize"); }

Task window_set_theme(ipc::Request req) {
    VANTOREL_CO_TRY(desk, desktop_of(req));
    // A missing or null value reaches the desktop as an empty optional, while a value of another
    // type fails the call.
    VANTOREL_CO_TRY(theme, req.opt_arg<std::string>("value"));
    auto label = label_of(req);
    auto op = await_desktop([desk, label, theme](Done done) { desk->set_theme(label, theme, std::move(done)); });
    co_return co_await std::move(op);
}

Task window_set_background_color(ipc::Request req) {
    VANTOREL_CO_TRY(desk, desktop_of(req));
    // Read as raw JSON, so the colour's form is not checked here; only the key's presence is
    // required.
    VANTOREL_CO_TRY(color, req.arg<Json>("color"));
    auto label = label_of(req);
    auto op = await_desktop([desk, label, color](Done done) { desk->set_background_color(label, color, std::move(done)); });
    co_return co_await std::move(op);
}

ipc::Answer process_exit(ipc::Request& req) {
    VANTOREL_TRY(desk, desktop_of(req));
    // A missing or null code means 0. An ill-typed one returns an error before exit is called, so
    // the program keeps running.
    VANTOREL_TRY(code, req.opt_arg<int>("code"));
    desk->exit(code.value_or(0), false);
    return Json(nullptr);
}

ipc::Answer process_restart(ipc::Request& req) {
    VANTOREL_TRY(desk, desktop_of(req));
    desk->exit(0, true);
    return Json(nullptr);
}

ipc::Answer os_arch(ipc::Request&) {
    // Zeroed first, so the machine name reads as an empty string if uname fails.
    struct utsname u {};
    ::uname(&u);
    std::string m = u.machine;
    // Both names denote the same architecture, so callers get one spelling; others, such as
    // "x86_64", pass unchanged.
    if (m == "arm64") m = "aarch64";
    return Json(m);
}

ipc::Answer os_exe_extension(ipc::Request&) { return Json(""); }
ipc::Answer os_family(ipc::Request&) { return Json("unix"); }
ipc::Answer os_type(ipc::Request&) { return Json("linux"); }
ipc::Answer os_platform(ipc::Request&) { return Json("linux"); }

ipc::Answer os_version(ipc::Request&) {
    struct utsname u {};
    ::uname(&u);
    std::string release = u.release;
    // The numeric part only ("6.1.0-18-amd64" -> "6.1.0").
    auto end = release.find_first_not_of("0123456789.");
    // When the release is all digits and dots, end is npos and substr keeps the whole text.
    return Json(release.substr(0, end));
}

ipc::Answer path_resolve_directory(ipc::Request& req) {
    VANTOREL_TRY(kind, req.arg<int>("directory"));
    // One directory kind is served; the error names both the kind asked for and the one available.
    if (kind != kHomeDirectory) return util::err(fmt::format(msg::kPathNotServed, kind, kHomeDirectory));
    auto home = util::home_dir();
    if (!home) return util::err(msg::kPathNoHome);
    return Json(home->string());
}

// "en_US.UTF-8" -> "en-US"; null for the C / POSIX locale.
ipc::Answer os_locale(ipc::Request&) {
    std::string value;
    // The order follows the POSIX precedence: LC_ALL overrides the category's own variable, and
    // LANG is the fallback. A variable set to an empty string counts as unset.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            value = v;
            break;
        }
    }
    // The cut comes before the comparison, so "C.UTF-8" becomes "C" and answers null, while
    // "de_DE@euro" becomes "de_DE" and then "de-DE".
    value = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || value == "C" || value == "POSIX") return Json(nullptr);
    std::replace(value.begin(), value.end(), '_', '-');
    return Json(value);
}

}  // namespace vantorel::plugins::desktop
