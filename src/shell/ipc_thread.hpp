#pragma once
// The thread that every IPC call from the page passes through: reading the
// post, the permission check, then the system's own commands or the plugin
// router. Only rows that touch nothing but memory are answered right here;
// a row that reads a file or runs a program goes to its pool, so one that
// blocks never holds the calls behind it. The window thread only queues the
// post's text.
#include "ipc/call.hpp"

#include <condition_variable>
#include <deque>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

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

// A post of the page as it left the window thread: its JSON text, the caller
// as the shell knows it, and the resolver of its held reply for a command.
struct PagePost {
    std::string text;
    ipc::Origin origin;
    runtime::AppHandle app;
    std::function<ipc::Resolver(std::string command)> resolver;
};

// The post's call; nullopt when it is none, and then it is answered with why.
std::optional<ipc::Call> read_post(PagePost& post);

// Reading a post costs time in its size (tens of MB/s): a larger one is read
// on the pool for blocking work, so it holds none of the posts behind it,
// which may then overtake it.
inline constexpr std::size_t kReadOnPoolAbove = 256 * 1024;

class IpcThread {
public:
    using Handler = std::function<void(ipc::Call&)>;

    explicit IpcThread(Handler handler);
    // Calls whose large post is still being read are then dropped, which
    // answers them.
    ~IpcThread();
    IpcThread(const IpcThread&) = delete;
    IpcThread& operator=(const IpcThread&) = delete;

    // Any thread; never waits for the call to run.
    void post(ipc::Call call);
    // Read on this thread (on the pool when large), then handled as a call.
    void post(PagePost post);

private:
    using Job = std::variant<ipc::Call, PagePost>;
    // The handler, as this thread and the readers of large posts share it.
    struct Route {
        std::mutex mu;
        bool open = true;
        Handler handler;
    };
    void push(Job job);
    void loop();

    std::shared_ptr<Route> route_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace vantorel::shell
