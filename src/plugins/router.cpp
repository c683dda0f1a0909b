#include "plugins/router.hpp"

#include "plugins/sql/commands.hpp"

#include <fmt/format.h>

#include <array>
#include <set>

namespace vantorel::plugins {

std::optional<PluginKey> parse_plugin_key(std::string_view key) {
    constexpr std::string_view prefix = "plugin:";
    if (!key.starts_with(prefix)) return std::nullopt;
    key.remove_prefix(prefix.size());
    auto bar = key.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size()) return std::nullopt;
    return PluginKey{std::string(key.substr(0, bar)), std::string(key.substr(bar + 1))};
}

std::string plugin_unavailable_message(std::string_view plugin) {
    return fmt::format("Plugin {} is not available yet", plugin);
}

std::string plugin_command_unavailable_message(std::string_view key) {
    return fmt::format("Plugin command {} is not available yet", key);
}

void register_plugin_context(runtime::App& app, AppInfo info, std::shared_ptr<shell::EventHub> events) {
    runtime::manage_or_die(app.state(), std::make_shared<PluginContext>(PluginContext{std::move(info), std::move(events)}));
}

namespace {

using ipc::Answer;
using ipc::CommandEntry;
using ipc::CommandMode;
using ipc::Request;

Answer app_version(Request& req) {
    VANTOREL_TRY(ctx, req.state<PluginContext>("context"));
    return util::Json(ctx->info.version);
}

Answer app_name(Request& req) {
    VANTOREL_TRY(ctx, req.state<PluginContext>("context"));
    return util::Json(ctx->info.name);
}

Answer app_identifier(Request& req) {
    VANTOREL_TRY(ctx, req.state<PluginContext>("context"));
    return util::Json(ctx->info.identifier);
}

util::Expected<std::shared_ptr<shell::EventHub>> event_hub(const Request& req) {
    VANTOREL_TRY(ctx, req.state<PluginContext>("context"));
    return ctx->events;
}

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

Answer emit_to_target(Request& req, const std::string& target) {
    VANTOREL_TRY(hub, event_hub(req));
    VANTOREL_TRY(event, req.arg<std::string>("event"));
    util::Json payload = req.payload().is_object() && req.payload().contains("payload") ? req.payload().at("payload")
                                                                                        : util::Json(nullptr);
    // Only the main window has a page that can listen; other targets
    // (preview windows) receive nothing.
    if (target == "main") hub->emit(event, payload);
    return util::Json(nullptr);
}

Answer event_emit(Request& req) { return emit_to_target(req, "main"); }

Answer event_emit_to(Request& req) {
    VANTOREL_TRY(target, req.arg<std::string>("target"));
    return emit_to_target(req, target);
}

constexpr auto kPluginCommands = std::to_array<CommandEntry>({
    {"plugin:app|version", CommandMode::Sync, &app_version, nullptr},
    {"plugin:app|name", CommandMode::Sync, &app_name, nullptr},
    {"plugin:app|identifier", CommandMode::Sync, &app_identifier, nullptr},
    {"plugin:event|listen", CommandMode::Sync, &event_listen, nullptr},
    {"plugin:event|unlisten", CommandMode::Sync, &event_unlisten, nullptr},
    {"plugin:event|emit", CommandMode::Sync, &event_emit, nullptr},
    {"plugin:event|emit_to", CommandMode::Sync, &event_emit_to, nullptr},
    {"plugin:sql|load", CommandMode::Async, nullptr, &sql::load},
    {"plugin:sql|execute", CommandMode::Async, nullptr, &sql::execute},
    {"plugin:sql|select", CommandMode::Async, nullptr, &sql::select},
    {"plugin:sql|close", CommandMode::Async, nullptr, &sql::close},
});

const ipc::CommandTable& table() {
    static const ipc::CommandTable t(kPluginCommands);
    return t;
}

// The plugins that answer at least one command.
const std::set<std::string, std::less<>>& served_plugins() {
    static const auto names = [] {
        std::set<std::string, std::less<>> out;
        for (const auto& row : kPluginCommands) out.insert(parse_plugin_key(row.name)->plugin);
        return out;
    }();
    return names;
}

}  // namespace

std::span<const ipc::CommandEntry> plugin_table() { return kPluginCommands; }

void handle_plugin_call(ipc::Call& call) {
    auto key = parse_plugin_key(call.command);
    if (key && !served_plugins().contains(key->plugin)) {
        call.resolver.reject(plugin_unavailable_message(key->plugin));
        return;
    }
    const CommandEntry* row = key ? table().find(call.command) : nullptr;
    // Tasks need the application's executor; a call without one is refused.
    if (!row || (row->mode == CommandMode::Async && !call.app)) {
        call.resolver.reject(plugin_command_unavailable_message(call.command));
        return;
    }
    ipc::run_command(*row, call);
}

}  // namespace vantorel::plugins
