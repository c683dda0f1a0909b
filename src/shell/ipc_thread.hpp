#pragma once
// The thread that every IPC call from the page passes through: the
// permission check, then the system's own commands (synchronous ones run
// right here) or the plugin router. The window thread only queues calls.
#include "ipc/call.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vantorel::context {
class Authority;
}

namespace vantorel::shell {

// The refusal text for a call that may not run, nullopt when it may.
using CallGate = std::function<std::optional<std::string>(const ipc::Call&)>;
// The permission tables' check with the caller the shell recorded in the
// call's origin; the authority must outlive the gate.
CallGate authority_gate(const context::Authority& authority);

// Answers a "plugin:NAME|command" call, exactly once.
using PluginHandler = std::function<void(ipc::Call&)>;
// The system's own commands: false for a name that is none of them.
using InvokeHandler = std::function<bool(ipc::Call&)>;

// Check first, then hand over; every call ends answered (by now or later).
void route_call(ipc::Call& call, const CallGate& gate, const InvokeHandler& invoke, const PluginHandler& plugins);

class IpcThread {
public:
    using Handler = std::function<void(ipc::Call&)>;

    explicit IpcThread(Handler handler);
    ~IpcThread();
    IpcThread(const IpcThread&) = delete;
    IpcThread& operator=(const IpcThread&) = delete;

    // Any thread; never waits for the call to run.
    void post(ipc::Call call);

private:
    void loop();

    Handler handler_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ipc::Call> queue_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace vantorel::shell
