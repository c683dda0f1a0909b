/*
 * Routes a page's plugin call to its handler and sets up the shared state those handlers read.
 * handle_plugin_call splits the command name, looks it up in one constant table and passes the row
 * to ipc::run_command, or rejects the call with a message. A row's mode decides how it runs: Sync
 * rows get a lane chosen by the file they work on, the others get none. The plugin context has to
 * be registered before register_updater, which takes its settings and version from it.
 */
#include "plugins/router.hpp"

#include "plugins/desktop_commands.hpp"
#include "plugins/messages.hpp"
#include "plugins/sql/commands.hpp"
#include "plugins/store.hpp"
#include "plugins/updater.hpp"
#include "plugins/vault.hpp"
#include "util/paths.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace vantorel::plugins {

std::optional<PluginKey> parse_plugin_key(std::string_view key) {
    constexpr std::string_view prefix = "plugin:";
    if (!key.starts_with(prefix)) return std::nullopt;
    key.remove_prefix(prefix.size());
    auto bar = key.find('|');
    // Both parts must be non-empty: "plugin:app|version" gives "app" and "version", while
    // "plugin:|version" and "plugin:app|" give nullopt. Only the first bar splits, so later ones
    // stay in the command and simply match no row.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size()) return std::nullopt;
    return PluginKey{std::string(key.substr(0, bar)), std::string(key.substr(bar + 1))};
}

// For a plugin without a single row in the table; a known plugin with an unknown command gets the
// message below, which quotes the full key.
std::string plugin_unavailable_message(std::string_view plugin) {
    return fmt::format("Plugin {} is not available yet", plugin);
}

std::string plugin_command_unavailable_message(std::string_view key) {
    return fmt::format("Plugin command {} is not available yet", key);
}

void register_plugin_context(runtime::App& app, AppInfo info, std::shared_ptr<shell::EventHub> events,
                             util::Json updater_config) {
    // The context is filled completely before it is shared, since the app and event handlers and
    // register_updater fetch it from the state by its type.
    runtime::manage_or_die(app.state(), std::make_shared<PluginContext>(PluginContext{
                                            std::move(info), std::move(events), std::move(updater_config)}));
}

util::Expected<void> register_shell_plugins(runtime::App& app, std::shared_ptr<Desktop> desktop) {
    // The folder is resolved before anything is registered, so a failure here leaves none of the
    // three states behind. The vault is a single file in that folder and the stores have a
    // subfolder of their own.
    VANTOREL_TRY(data, util::data_dir());
    auto& state = app.state();
    runtime::manage_or_die(state, std::make_shared<vault::VaultState>(
                                      vault::VaultState{std::make_shared<vault::Vault>(data / "vault.hold")}));
    runtime::manage_or_die(state, std::make_shared<store::StoreState>(
                                      store::StoreState{std::make_shared<store::Stores>(data / "stores")}));
    runtime::manage_or_die(state, std::make_shared<DesktopHost>(DesktopHost{std::move(desktop)}));
    return {};
}

util::Expected<void> register_updater(runtime::App& app) {
    auto& state = app.state();
    // A missing context is reported as an error to the setup step, because without it there are
    // neither settings nor a current version to compare with.
    auto ctx = state.try_get<PluginContext>();
    if (!ctx) return util::err(fmt::format(msg::kUpdaterNoContext, PluginContext::kStateName));
    // The version is the same field that "plugin:app|version" answers with, so the updater and the
    // page agree on what is running.
    auto updater = std::make_shared<updater::Updater>(updater::settings_from(ctx->updater_config), ctx->info.version,
                                                      updater::https_fetch());
    // manage refuses a second state of the same type; that refusal becomes the returned error.
    if (!state.manage(std::make_shared<updater::UpdaterState>(updater::UpdaterState{std::move(updater)})))
        return util::err(runtime::StateRegistry::already_managed_message<updater::UpdaterState>());
    return {};
}

namespace {

using ipc::Answer;
using ipc::CommandEntry;
using ipc::CommandMode;
using ipc::Request;

// The four app answers work alike: fetch the shared context, return its error if that fails, else
// answer with a copy of one field.
Answer app_version(Request& req) {
    VANTOREL_TRY(ctx, req.state<PluginContext>("context"));
    return util::Json(ctx->info.version);
}

Answer app_name(Request& req) {
    VANTOREL_TRY(ctx, req.state<PluginContext>("context"));
    return util::Json(ctx->info.name);
}

Answer app_shell_version(Request& req) {
    VANTOREL_TRY(ctx, req.state<PluginContext>("context"));
    return util::Json(ctx->info.shell_version);
}

Answer app_identifier(Request& req) {
    VANTOREL_TRY(ctx, req.state<PluginContext>("context"));
    return util::Json(ctx->info.identifier);
}

// Returns a shared pointer, so the hub stays alive while the handler uses it. The callers use it
// without a null test, so the context must be registered with a hub.
util::Expected<std::shared_ptr<shell::EventHub>> event_hub(const Request& req) {
    VANTOREL_TRY(ctx, req.state<PluginContext>("context"));
    return ctx->events;
}

// The hub is told the event name alone; no handler id is passed, here or in event_unlisten.
Answer event_listen(Request& req) {
    VANTOREL_TRY(hub, event_hub(req));
    VANTOREL_TRY(event, req.arg<std::string>("event"));
    hub->listen(event);
    return util::Json(nullptr);
}

Answer event_unlisten(Request& req) {
    VANTOREL_TRY(hub, event_hub(req));
    VANTOREL_TRY(event, req.arg<std::string>("event"));
    hub->unlisten(event);
    return util::Json(nullptr);
}

// Common body of emit and emit_to. The event name is read before the target is looked at, so a
// call without one fails for other targets too.
Answer emit_to_target(Request& req, const std::string& target) {
    VANTOREL_TRY(hub, event_hub(req));
    VANTOREL_TRY(event, req.arg<std::string>("event"));
    // A call without a payload sends null. The two tests come first because at() throws on a value
    // that is no object or lacks the key.
    util::Json payload = req.payload().is_object() && req.payload().contains("payload") ? req.payload().at("payload")
                                                                                        : util::Json(nullptr);
    // Only the main window has a page that can listen; other targets
    // (preview windows) receive nothing.
    if (target == "main") hub->emit(event, payload);
    // Null is also the answer when the target was not the main window, so success does not tell
    // the page that anything was delivered.
    return util::Json(nullptr);
}

Answer event_emit(Request& req) { return emit_to_target(req, "main"); }

Answer event_emit_to(Request& req) {
    VANTOREL_TRY(target, req.arg<std::string>("target"));
    return emit_to_target(req, target);
}

// One row per command: full name, mode, plain handler, coroutine handler. Inline and Sync rows
// fill the first handler and Async rows the second, with the other left null. Each name must have
// the "plugin:NAME|command" form, as served_plugins relies on it. Handlers whose calls must keep
// their order over one file belong under Sync, since only those get a lane. Several names may
// share a handler, as notify and show do.
constexpr auto kPluginCommands = std::to_array<CommandEntry>({
    {"plugin:app|version", CommandMode::Inline, &app_version, nullptr},
    {"plugin:app|name", CommandMode::Inline, &app_name, nullptr},
    {"plugin:app|identifier", CommandMode::Inline, &app_identifier, nullptr},
    {"plugin:app|shell_version", CommandMode::Inline, &app_shell_version, nullptr},
    {"plugin:event|listen", CommandMode::Inline, &event_listen, nullptr},
    {"plugin:event|unlisten", CommandMode::Inline, &event_unlisten, nullptr},
    {"plugin:event|emit", CommandMode::Inline, &event_emit, nullptr},
    {"plugin:event|emit_to", CommandMode::Inline, &event_emit_to, nullptr},
    {"plugin:sql|load", CommandMode::Async, nullptr, &sql::load},
    {"plugin:sql|execute", CommandMode::Async, nullptr, &sql::execute},
    {"plugin:sql|select", CommandMode::Async, nullptr, &sql::select},
    {"plugin:sql|close", CommandMode::Async, nullptr, &sql::close},
    {"plugin:vault|initialize", CommandMode::Sync, &vault::initialize, nullptr},
    {"plugin:vault|create_client", CommandMode::Sync, &vault::create_client, nullptr},
    {"plugin:vault|load_client", CommandMode::Sync, &vault::load_client, nullptr},
    {"plugin:vault|get_store_record", CommandMode::Sync, &vault::get_store_record, nullptr},
    {"plugin:vault|save_store_record", CommandMode::Sync, &vault::save_store_record, nullptr},
    {"plugin:vault|save_secret", CommandMode::Sync, &vault::save_secret, nullptr},
    {"plugin:vault|execute_procedure", CommandMode::Sync, &vault::execute_procedure, nullptr},
    {"plugin:vault|save", CommandMode::Sync, &vault::save, nullptr},
    {"plugin:store|load", CommandMode::Sync, &store::load, nullptr},
    {"plugin:store|get_store", CommandMode::Sync, &store::get_store, nullptr},
    {"plugin:store|set", CommandMode::Sync, &store::set, nullptr},
    {"plugin:store|get", CommandMode::Sync, &store::get, nullptr},
    {"plugin:store|has", CommandMode::Sync, &store::has, nullptr},
    {"plugin:store|delete", CommandMode::Sync, &store::remove, nullptr},
    {"plugin:store|clear", CommandMode::Sync, &store::clear, nullptr},
    {"plugin:store|reset", CommandMode::Sync, &store::reset, nullptr},
    {"plugin:store|keys", CommandMode::Sync, &store::keys, nullptr},
    {"plugin:store|values", CommandMode::Sync, &store::values, nullptr},
    {"plugin:store|entries", CommandMode::Sync, &store::entries, nullptr},
    {"plugin:store|length", CommandMode::Sync, &store::length, nullptr},
    {"plugin:store|reload", CommandMode::Sync, &store::reload, nullptr},
    {"plugin:store|save", CommandMode::Sync, &store::save, nullptr},
    {"plugin:dialog|open", CommandMode::Async, nullptr, &desktop::dialog_open},
    {"plugin:dialog|save", CommandMode::Async, nullptr, &desktop::dialog_save},
    {"plugin:dialog|message", CommandMode::Async, nullptr, &desktop::dialog_message},
    {"plugin:dialog|ask", CommandMode::Async, nullptr, &desktop::dialog_ask},
    {"plugin:dialog|confirm", CommandMode::Async, nullptr, &desktop::dialog_confirm},
    {"plugin:opener|open_url", CommandMode::Async, nullptr, &desktop::open_url},
    {"plugin:opener|reveal_item_in_dir", CommandMode::Async, nullptr, &desktop::reveal_item_in_dir},
    {"plugin:notification|notify", CommandMode::Async, nullptr, &desktop::notify},
    {"plugin:notification|show", CommandMode::Async, nullptr, &desktop::notify},
    {"plugin:notification|is_permission_granted", CommandMode::Inline, &desktop::permission_granted, nullptr},
    {"plugin:notification|request_permission", CommandMode::Inline, &desktop::permission_state, nullptr},
    {"plugin:notification|permission_state", CommandMode::Inline, &desktop::permission_state, nullptr},
    {"plugin:notification|check_permissions", CommandMode::Inline, &desktop::permission_state, nullptr},
    {"plugin:window|title", CommandMode::Async, nullptr, &desktop::window_title},
    {"plugin:window|is_focused", CommandMode::Async, nullptr, &desktop::window_is_focused},
    {"plugin:window|is_visible", CommandMode::Async, nullptr, &desktop::window_is_visible},
    {"plugin:window|is_maximized", CommandMode::Async, nullptr, &desktop::window_is_maximized},
    {"plugin:window|is_minimized", CommandMode::Async, nullptr, &desktop::window_is_minimized},
    {"plugin:window|is_fullscreen", CommandMode::Async, nullptr, &desktop::window_is_fullscreen},
    {"plugin:window|scale_factor", CommandMode::Async, nullptr, &desktop::window_scale_factor},
    {"plugin:window|theme", CommandMode::Async, nullptr, &desktop::window_theme},
    {"plugin:window|inner_size", CommandMode::Async, nullptr, &desktop::window_inner_size},
    {"plugin:window|set_theme", CommandMode::Async, nullptr, &desktop::window_set_theme},
    {"plugin:window|set_background_color", CommandMode::Async, nullptr, &desktop::window_set_background_color},
    {"plugin:process|exit", CommandMode::Inline, &desktop::process_exit, nullptr},
    {"plugin:process|restart", CommandMode::Inline, &desktop::process_restart, nullptr},
    {"plugin:os|arch", CommandMode::Inline, &desktop::os_arch, nullptr},
    {"plugin:os|exe_extension", CommandMode::Inline, &desktop::os_exe_extension, nullptr},
    {"plugin:os|family", CommandMode::Inline, &desktop::os_family, nullptr},
    {"plugin:os|locale", CommandMode::Inline, &desktop::os_locale, nullptr},
    {"plugin:os|os_type", CommandMode::Inline, &desktop::os_type, nullptr},
    {"plugin:os|platform", CommandMode::Inline, &desktop::os_platform, nullptr},
    {"plugin:os|version", CommandMode::Inline, &desktop::os_version, nullptr},
    {"plugin:path|resolve_directory", CommandMode::Sync, &desktop::path_resolve_directory, nullptr},
    {"plugin:updater|check", CommandMode::Async, nullptr, &updater::check},
    {"plugin:updater|download", CommandMode::Async, nullptr, &updater::download},
    {"plugin:updater|install", CommandMode::Inline, &updater::install, nullptr},
    {"plugin:updater|download_and_install", CommandMode::Inline, &updater::install, nullptr},
});

// Built on first use and then shared; initialization of a local static is thread-safe.
const ipc::CommandTable& table() {
    static const ipc::CommandTable t(kPluginCommands);
    return t;
}

// The plugins that answer at least one command.
const std::set<std::string, std::less<>>& served_plugins() {
    // Derived from the table, so a new plugin needs no second list. The parse result is used
    // without a test, so a malformed row name would be undefined behaviour. Repeats collapse: the
    // eight vault rows leave one "vault".
    static const auto names = [] {
        std::set<std::string, std::less<>> out;
        for (const auto& row : kPluginCommands) out.insert(parse_plugin_key(row.name)->plugin);
        return out;
    }();
    return names;
}

// The file a store call works on, or nullopt when it names none (its error
// is then answered from memory).
std::optional<std::filesystem::path> store_file(const ipc::Call& call) {
    // Runs before the handler has checked any argument, so the application, the state and the
    // payload's shape are all tested here.
    auto state = call.app ? call.app->state().try_get<store::StoreState>() : nullptr;
    if (!state || !call.payload.is_object()) return std::nullopt;
    const auto& p = call.payload;
    // A rid takes precedence over a path, and a bad rid does not fall back to it. The sign is
    // tested before the unsigned read, as -1 would otherwise turn into a huge id. Finding the file
    // from either key lets a load by path and a later set by rid share a lane.
    if (auto rid = p.find("rid"); rid != p.end()) {
        if (!rid->is_number_integer() || rid->get<int64_t>() < 0) return std::nullopt;
        return state->stores->file_of(rid->get<uint64_t>());
    }
    if (auto path = p.find("path"); path != p.end() && path->is_string())
        return state->stores->file_of(path->get<std::string>());
    return std::nullopt;
}

// Sync rows over one file keep the page's order among themselves (a store's
// set before its get, the vault's unlock before its reads): one lane per
// store file and one for the vault's file, so a long save or a stuck file
// holds only the calls over that file. Other Sync rows share their plugin's.
std::string lane_name(const ipc::Call& call, std::string_view plugin) {
    // The prefix keeps file lanes apart from the lanes named after a plugin. A store call that
    // names no file goes to the lane "store", and resolve_directory goes to "path".
    if (plugin == "store") {
        if (auto file = store_file(call)) return "store:" + file->string();
    } else if (plugin == "vault") {
        // The name comes from the vault's own file, not from the payload, so all vault calls of
        // one application meet in the same lane.
        if (auto state = call.app ? call.app->state().try_get<vault::VaultState>() : nullptr)
            return "vault:" + state->vault->file().string();
    }
    return std::string(plugin);
}

// Lanes are made as files are named and kept: a few per store the page
// opens. Never destroyed, as work may still be queued in them at exit.
util::Lane& lane_named(const std::string& name) {
    // The mutex guards only the lookup and insertion, not the work queued in a lane, so a busy
    // lane does not delay finding another.
    static auto* mu = new std::mutex();
    static auto* lanes = new std::map<std::string, util::Lane, std::less<>>();
    std::lock_guard lock(*mu);
    // try_emplace builds the lane in place only when the name is new. Map nodes do not move, so
    // the reference stays valid after the lock is released and while other lanes are added.
    return lanes->try_emplace(name).first->second;
}

}  // namespace

// The span views a constant with static lifetime, so callers may keep it.
std::span<const ipc::CommandEntry> plugin_table() { return kPluginCommands; }

void handle_plugin_call(ipc::Call& call) {
    auto key = parse_plugin_key(call.command);
    // "plugin:foo|x" is answered with "Plugin foo is not available yet". A name that does not
    // parse skips this test and is rejected below with its full text.
    if (key && !served_plugins().contains(key->plugin)) {
        call.resolver.reject(plugin_unavailable_message(key->plugin));
        return;
    }
    // The lookup uses the full name, so "plugin:app|foo" finds no row although the plugin is
    // served.
    const CommandEntry* row = key ? table().find(call.command) : nullptr;
    // Tasks need the application's executor; a call without one is refused.
    if (!row || (row->mode == CommandMode::Async && !call.app)) {
        call.resolver.reject(plugin_command_unavailable_message(call.command));
        return;
    }
    // A row exists only if the key parsed, so key can be used here without a test. The lane is
    // worked out only for Sync rows, which spares the others the payload lookup and the lock.
    ipc::run_command(*row, call, row->mode == CommandMode::Sync ? &lane_named(lane_name(call, key->plugin)) : nullptr);
}

bool keeps_order(const ipc::Call& call) { return command_keeps_order(call.command); }

// Decided by the row's mode alone, without the payload: "plugin:store|set" gives true and
// "plugin:sql|execute" false. An unknown command gives false, as it is rejected without entering a
// lane.
bool command_keeps_order(std::string_view command) {
    const CommandEntry* row = table().find(command);
    return row && row->mode == CommandMode::Sync;
}

}  // namespace vantorel::plugins
