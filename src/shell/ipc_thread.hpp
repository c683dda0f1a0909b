#pragma once
// The thread that IPC calls from the page pass through: reading the
// post, the permission check, then the system's own commands or the plugin
// router. Only rows that touch nothing but memory are answered right here;
// a row that reads a file or runs a program goes to its pool, so one that
// blocks never holds the calls behind it. The window thread only queues the
// post's text; the page's call socket hands a small call that finds nothing
// before it over on its own thread, with the same steps, in the same order.
#include "ipc/call.hpp"

#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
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
// except those that must keep the page's order.
inline constexpr std::size_t kReadOnPoolAbove = 256 * 1024;

class IpcThread {
public:
    using Handler = std::function<void(ipc::Call&)>;
    // Whether a call may not overtake an earlier post (it runs in a lane
    // behind the earlier calls over its file). Such a call waits while an
    // earlier large post is still being read, and is then handed over after
    // it; every other call is handed over as soon as it is read.
    using KeepsOrder = std::function<bool(const ipc::Call&)>;

    explicit IpcThread(Handler handler, KeepsOrder keeps_order = {});
    // Calls whose large post is still being read, and those waiting behind
    // one, are then dropped, which answers them.
    ~IpcThread();
    IpcThread(const IpcThread&) = delete;
    IpcThread& operator=(const IpcThread&) = delete;

    // Any thread; never waits for the call to run.
    void post(ipc::Call call);
    // Read on this thread (on the pool when large), then handled as a call.
    void post(PagePost post);
    // The same, but read and handed over on the caller's thread when it is
    // small and nothing is before it here (nothing queued, being handled or
    // held behind a large post): the call then costs no wake-up of this
    // thread, which in a flood waited its turn for a core.
    void post_or_handle(PagePost post);

private:
    // A large post's call as its reader on the pool hands it back, under
    // its place in the order; nullopt when the post was refused.
    struct Read {
        std::uint64_t seq = 0;
        std::optional<ipc::Call> call;
    };
    using Job = std::variant<ipc::Call, PagePost, Read>;
    // Shared with the readers on the pool, which may finish after the
    // thread is gone: what they hand back then is dropped.
    struct Inbox {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Job> queue;
        bool stop = false;
        // A job is being handled, here or on a caller's thread: the other
        // waits, so the calls keep their order.
        bool busy = false;
        void push(Job job);
    };
    // From the oldest large post still being read on: each such post in
    // its place, and the calls that keep order waiting behind it.
    struct Held {
        std::uint64_t seq = 0;
        bool reading = true;
        std::optional<ipc::Call> call;
    };
    void loop();
    void handle(Job job);
    void admit(ipc::Call call);
    void read_back(Read read);
    void release();
    void hand_over(ipc::Call& call);

    Handler handler_;
    KeepsOrder keeps_order_;
    std::shared_ptr<Inbox> inbox_;
    // Touched only by whoever handles a job (see Inbox::busy).
    std::deque<Held> held_;
    std::uint64_t next_seq_ = 0;
    std::thread thread_;
};

}  // namespace vantorel::shell
