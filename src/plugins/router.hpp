#pragma once
// Answers the page's "plugin:NAME|command" calls once the permission check
// has let them through. Plugin commands are rows of the same kind as the
// system's own, keyed by their full name. No window-system type appears here.
#include "ipc/commands.hpp"
#include "plugins/desktop.hpp"
#include "shell/events.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantorel::plugins {

struct PluginKey {
    std::string plugin;
    std::string command;
};

// "plugin:NAME|command" -> its two parts; nullopt for any other shape.
std::optional<PluginKey> parse_plugin_key(std::string_view key);

std::string plugin_unavailable_message(std::string_view plugin);
std::string plugin_command_unavailable_message(std::string_view key);

struct AppInfo {
    std::string name;
    std::string version;
    std::string identifier;
    std::string shell_version;
};

// What the app and event plugins answer from; the window layer registers it
// in the application's shared state before the first call.
struct PluginContext {
    static constexpr const char* kStateName = "vantorel::plugins::PluginContext";
    AppInfo info;
    std::shared_ptr<shell::EventHub> events;
    util::Json updater_config = util::Json::object();  // the context's "updater" settings
};

void register_plugin_context(runtime::App& app, AppInfo info, std::shared_ptr<shell::EventHub> events,
                             util::Json updater_config = util::Json::object());

// The vault, store and desktop state, over the per-user data folder.
util::Expected<void> register_shell_plugins(runtime::App& app, std::shared_ptr<Desktop> desktop);

// The updater, the twelfth plugin, registered on the running application by
// the setup step, from the plugin context's settings and version. An error
// when there is no plugin context or an updater is registered already.
util::Expected<void> register_updater(runtime::App& app);

// Every plugin command that answers.
std::span<const ipc::CommandEntry> plugin_table();

// Takes the call over and answers it exactly once (now or from a task).
void handle_plugin_call(ipc::Call& call);

// Whether the call runs in a lane behind the earlier calls over its file,
// so it may not overtake an earlier post on its way here.
bool keeps_order(const ipc::Call& call);
bool command_keeps_order(std::string_view command);

}  // namespace vantorel::plugins
