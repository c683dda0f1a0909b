#pragma once
// Answers the page's "plugin:NAME|command" calls once the permission check
// has let them through. No window-system type appears here.
#include "ipc/call.hpp"
#include "shell/events.hpp"

#include <memory>
#include <optional>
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
};

class Router {
public:
    Router(AppInfo info, std::shared_ptr<shell::EventHub> events);

    // Takes the call over and answers it exactly once (now or from a task).
    void handle(ipc::Call& call);

private:
    void app(const PluginKey& key, ipc::Call& call);
    void event(const PluginKey& key, ipc::Call& call);
    void sql(const PluginKey& key, ipc::Call& call);

    AppInfo info_;
    std::shared_ptr<shell::EventHub> events_;
};

}  // namespace vantorel::plugins
