#include "shell/ipc_thread.hpp"

#include "context/acl.hpp"
#include "ipc/commands.hpp"

#include <pthread.h>

#include <exception>

namespace vantorel::shell {

CallGate authority_gate(const context::Authority& authority) {
    return [&authority](const ipc::Call& c) -> std::optional<std::string> {
        context::CallerInfo caller{c.command, c.origin.window, c.origin.webview, c.origin.local, c.origin.url};
        if (authority.allowed(caller)) return std::nullopt;
        return context::not_allowed_message(c.command);
    };
}

void route_call(ipc::Call& call, const CallGate& gate, const InvokeHandler& invoke, const PluginHandler& plugins) {
    if (auto refusal = gate(call)) {
        call.resolver.reject(std::move(*refusal));
        return;
    }
    if (call.command.starts_with("plugin:")) {
        plugins(call);
        return;
    }
    if (!invoke || !invoke(call)) call.resolver.reject(ipc::not_found_message(call.command));
}

IpcThread::IpcThread(Handler handler) : handler_(std::move(handler)), thread_([this] { loop(); }) {
    pthread_setname_np(thread_.native_handle(), "vantorel-ipc");
}

IpcThread::~IpcThread() {
    {
        std::lock_guard l(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void IpcThread::post(ipc::Call call) {
    {
        std::lock_guard l(mu_);
        queue_.push_back(std::move(call));
    }
    cv_.notify_one();
}

void IpcThread::loop() {
    for (;;) {
        ipc::Call call;
        {
            std::unique_lock l(mu_);
            cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            call = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            handler_(call);
        } catch (const std::exception& e) {
            call.resolver.reject(ipc::failure_message(call.command, e.what()));
        }
        // Dropping the last copy of an unanswered resolver rejects the call,
        // so nothing is left hanging even if a handler forgot to answer.
    }
}

}  // namespace vantorel::shell
