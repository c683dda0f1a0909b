#pragma once
// What start-up hands to the window layer: the app with its shared state,
// the plugins in registration order, the setup step, the invoke handler and
// the run-event handler. No GTK type appears here.
#include "ipc/call.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"

#include <functional>
#include <string>
#include <vector>

namespace vantorel::shell {

enum class RunEvent { Ready, ExitRequested, Exit };

struct PluginRegistration {
    std::string name;
    std::function<void(App&)> init;  // may register shared objects
};

struct Builder {
    AppHandle app = std::make_shared<App>();
    std::vector<PluginRegistration> plugins;
    std::function<util::Expected<void>(App&)> setup;
    std::function<bool(ipc::Call&)> invoke_handler;
    std::function<void(App&, RunEvent)> run_event_handler;

    template <class T>
    Builder& manage(std::shared_ptr<T> object) {
        manage_or_die<T>(app->state(), std::move(object));
        return *this;
    }
    Builder& plugin(std::string name, std::function<void(App&)> init = {}) {
        plugins.push_back({std::move(name), std::move(init)});
        return *this;
    }
};

}  // namespace vantorel::shell
