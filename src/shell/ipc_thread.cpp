#include "shell/ipc_thread.hpp"

#include "bridge/protocol.hpp"
#include "context/acl.hpp"
#include "ipc/commands.hpp"
#include "util/blocking.hpp"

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

std::optional<ipc::Call> read_post(PagePost& post) {
    auto message = bridge::parse_message(post.text);
    std::string().swap(post.text);  // the text may be large: not kept while the call runs
    if (!message) {
        post.resolver("").reject(message.error());
        return std::nullopt;
    }
    ipc::Call call;
    call.resolver = post.resolver(message->command);
    call.command = std::move(message->command);
    call.payload = std::move(message->args);
    call.app = std::move(post.app);
    call.origin = std::move(post.origin);
    return call;
}

namespace {

// The handler takes the call over; a copy of its resolver answers a handler
// that throws, by the same path as every command. Dropping the last copy of
// an unanswered resolver rejects the call, so nothing is left hanging even
// if a handler forgot to answer.
void hand_over(const IpcThread::Handler& handler, ipc::Call& call) {
    ipc::Resolver resolver = call.resolver;
    const std::string command = call.command;
    auto handled = ipc::guarded(command, [&]() -> ipc::Answer {
        handler(call);
        return util::Json(nullptr);
    });
    if (!handled) ipc::complete(resolver, std::move(handled));
}

}  // namespace

IpcThread::IpcThread(Handler handler)
    : route_(std::make_shared<Route>()), thread_([this] { loop(); }) {
    route_->handler = std::move(handler);
    pthread_setname_np(thread_.native_handle(), "vantorel-ipc");
}

IpcThread::~IpcThread() {
    {
        std::lock_guard l(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    std::lock_guard l(route_->mu);
    route_->open = false;
}

void IpcThread::post(ipc::Call call) { push(std::move(call)); }

void IpcThread::post(PagePost post) { push(std::move(post)); }

void IpcThread::push(Job job) {
    {
        std::lock_guard l(mu_);
        queue_.push_back(std::move(job));
    }
    cv_.notify_one();
}

void IpcThread::loop() {
    for (;;) {
        Job job;
        {
            std::unique_lock l(mu_);
            cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        if (auto* post = std::get_if<PagePost>(&job)) {
            if (post->text.size() > kReadOnPoolAbove) {
                boost::asio::post(util::blocking_executor(), [route = route_, post = std::move(*post)]() mutable {
                    auto read = read_post(post);
                    if (!read) return;
                    std::lock_guard l(route->mu);
                    if (route->open) hand_over(route->handler, *read);
                });
                continue;
            }
            auto read = read_post(*post);
            if (!read) continue;
            job = std::move(*read);
        }
        // The route's lock is only contended by a large post's reader.
        std::lock_guard l(route_->mu);
        hand_over(route_->handler, std::get<ipc::Call>(job));
    }
}

}  // namespace vantorel::shell
