#pragma once
// What start-up hands to the window layer: the app with its shared state,
// the plugins in registration order, the setup step, the invoke handler and
// the run-event handler. No GTK type appears here.
#include "ipc/call.hpp"
#include "runtime/app.hpp"
#include "util/expected.hpp"

#include <functional>
#include <string>
#include <vector>

namespace vantorel::shell {

enum class RunEvent { Ready, ExitRequested, Exit };

struct PluginRegistration {
    std::string name;
    std::function<void(runtime::App&)> init;  // may register shared objects
};

struct Builder {
    runtime::AppHandle app = std::make_shared<runtime::App>();
    std::vector<PluginRegistration> plugins;
    std::function<util::Expected<void>(runtime::App&)> setup;
    std::function<bool(ipc::Call&)> invoke_handler;
    std::function<void(runtime::App&, RunEvent)> run_event_handler;

    template <class T>
    Builder& manage(std::shared_ptr<T> object) {
        runtime::manage_or_die<T>(app->state(), std::move(object));
        return *this;
    }
    Builder& plugin(std::string name, std::function<void(runtime::App&)> init = {}) {
        plugins.push_back({std::move(name), std::move(init)});
        return *this;
    }
};

}  // namespace vantorel::shell
