#pragma once
// One IPC call as the window layer hands it over: the command name, the JSON
// payload, the one-shot resolver, and the application handle.
#include "runtime/app.hpp"
#include "util/json.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace vantorel::ipc {

using util::Json;

struct Reply {
    bool ok = true;
    Json value;         // the result when ok
    std::string error;  // the rejection text otherwise
};

// Answers a call exactly once. Copies share one slot, so whichever copy
// answers first wins and every later answer is ignored. A call whose last
// copy goes away unanswered is rejected rather than left hanging.
class Resolver {
public:
    using Deliver = std::function<void(Reply)>;

    Resolver() = default;
    Resolver(std::string command, Deliver deliver);

    bool resolve(Json value);
    bool reject(std::string error);
    bool answer(Reply reply);
    bool answered() const;

private:
    struct Slot {
        std::string command;
        Deliver deliver;
        std::atomic<bool> done{false};
        ~Slot();
    };
    std::shared_ptr<Slot> slot_;
};

// Where a call came from, as the window layer itself knows it.
struct Origin {
    std::string window = "main";
    std::string webview = "main";
    bool local = true;  // served from the embedded front-end table
    std::string url;    // the page's address, for remote pages
};

struct Call {
    std::string command;
    Json payload = Json::object();
    Resolver resolver;
    runtime::AppHandle app;
    Origin origin;
};

}  // namespace vantorel::ipc
