#pragma once
// The hook listener: a Unix stream socket in ~/.vantorel that the notify
// script writes one JSON line into per hook; every valid line goes to the
// page as "hook-event". Only this user may connect, lines are capped, idle
// connections are closed, at most a fixed number are open at once (a new one
// past it closes the oldest), and a socket another running instance still
// answers on is left to it.
#include "hooks/files.hpp"
#include "runtime/app.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vantorel::hooks {

// One hook report; its JSON form is the wire line and the event payload.
struct HookEvent {
    std::string cli;
    std::string event_type;
    std::string session_id;
    util::Json payload;

    util::Json to_json() const;
    // All four keys required, each at most once; other keys ignored; the
    // three texts must be strings, the payload any value. The error is the
    // reader's description.
    static util::Expected<HookEvent> parse(std::string_view line);
};

struct ListenerOptions {
    HookPaths paths;
    uid_t peer_uid = ::geteuid();  // the only user whose connections are read
    std::chrono::milliseconds idle_timeout{5000};
    std::size_t max_line = std::size_t{1} << 20;
    // Connections served at once; a new one past it closes the oldest.
    std::size_t max_connections = 64;
};

class HookListener {
public:
    static constexpr const char* kStateName = "vantorel::hooks::HookListener";
    struct Shared;

    // Creates the folder, binds the socket and starts accepting on the app's
    // executor. The app must outlive nothing but its own executor's tasks.
    static util::Expected<std::shared_ptr<HookListener>> start(runtime::App& app, ListenerOptions options);

    HookListener(std::string socket_path, std::weak_ptr<Shared> shared);
    // Stops accepting and removes the socket file.
    ~HookListener();
    HookListener(const HookListener&) = delete;
    HookListener& operator=(const HookListener&) = delete;

    const std::string& socket_path() const { return socket_path_; }

private:
    std::string socket_path_;
    std::weak_ptr<Shared> shared_;
};

// The setup step's task: starts the listener for this user's home folder on
// the app's executor and registers it as shared state; a failure is logged
// and the app runs without hooks.
void spawn_listener_task(runtime::App& app);
void spawn_listener_task(runtime::App& app, ListenerOptions options);

}  // namespace vantorel::hooks
