#include "plugins/router.hpp"

#include "ipc/request.hpp"
#include "plugins/sql/commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <exception>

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

Router::Router(AppInfo info, std::shared_ptr<shell::EventHub> events)
    : info_(std::move(info)), events_(std::move(events)) {}

void Router::handle(ipc::Call& call) {
    auto key = parse_plugin_key(call.command);
    if (!key) {
        call.resolver.reject(plugin_command_unavailable_message(call.command));
    } else if (key->plugin == "app") {
        app(*key, call);
    } else if (key->plugin == "event") {
        event(*key, call);
    } else if (key->plugin == "sql") {
        sql(*key, call);
    } else {
        call.resolver.reject(plugin_unavailable_message(key->plugin));
    }
}

namespace {

// One task per call on the executor, answered with its result.
boost::asio::awaitable<void> run_plugin_task(ipc::AsyncFn fn, ipc::Request req) {
    ipc::Answer result = util::err("");
    try {
        result = co_await fn(req);
    } catch (const std::exception& e) {
        result = util::err(fmt::format("Command {} failed: {}", req.command(), e.what()));
    }
    if (result) {
        req.resolver().resolve(std::move(*result));
    } else {
        req.resolver().reject(result.error());
    }
}

}  // namespace

void Router::sql(const PluginKey& key, ipc::Call& call) {
    ipc::AsyncFn fn = nullptr;
    if (key.command == "load") fn = &plugins::sql::load;
    if (key.command == "execute") fn = &plugins::sql::execute;
    if (key.command == "select") fn = &plugins::sql::select;
    if (key.command == "close") fn = &plugins::sql::close;
    if (!fn || !call.app) {
        call.resolver.reject(plugin_command_unavailable_message(call.command));
        return;
    }
    auto ex = call.app->executor();
    boost::asio::co_spawn(ex, run_plugin_task(fn, ipc::Request(std::move(call))), boost::asio::detached);
}

void Router::app(const PluginKey& key, ipc::Call& call) {
    const std::string* value = nullptr;
    if (key.command == "version") value = &info_.version;
    if (key.command == "name") value = &info_.name;
    if (key.command == "identifier") value = &info_.identifier;
    if (value) {
        call.resolver.resolve(*value);
    } else {
        call.resolver.reject(plugin_command_unavailable_message(call.command));
    }
}

namespace {

ipc::Answer event_call(const PluginKey& key, ipc::Request& req, shell::EventHub& hub) {
    if (key.command == "listen") {
        VANTOREL_TRY(event, req.arg<std::string>("event"));
        hub.listen(event);
        return util::Json(nullptr);
    }
    if (key.command == "unlisten") {
        VANTOREL_TRY(event, req.arg<std::string>("event"));
        hub.unlisten(event);
        return util::Json(nullptr);
    }
    if (key.command == "emit" || key.command == "emit_to") {
        // Only the main window has a page that can listen; other targets
        // (preview windows) receive nothing.
        std::string target = "main";
        if (key.command == "emit_to") {
            VANTOREL_TRY(t, req.arg<std::string>("target"));
            target = std::move(t);
        }
        VANTOREL_TRY(event, req.arg<std::string>("event"));
        util::Json payload = req.payload().is_object() && req.payload().contains("payload")
                                 ? req.payload().at("payload")
                                 : util::Json(nullptr);
        if (target == "main") hub.emit(event, payload);
        return util::Json(nullptr);
    }
    return util::err(plugin_command_unavailable_message(req.command()));
}

}  // namespace

void Router::event(const PluginKey& key, ipc::Call& call) {
    ipc::Request req(std::move(call));
    auto answer = event_call(key, req, *events_);
    if (answer) {
        req.resolver().resolve(std::move(*answer));
    } else {
        req.resolver().reject(answer.error());
    }
}

}  // namespace vantorel::plugins
