/*
 * Runs the page's calls one at a time. Work enters through the inbox and is taken by loop(), or by
 * the caller of post_or_handle() when nothing is ahead of it. The inbox's `busy` flag lets just
 * one of them handle a job, and so also protects held_ and next_seq_, which have no lock of their
 * own. Large posts are parsed on a pool and return as Read jobs; held_ keeps their place, so calls
 * that need order wait behind them.
 */
#include "shell/ipc_thread.hpp"

#include "bridge/protocol.hpp"
#include "context/acl.hpp"
#include "ipc/commands.hpp"
#include "util/blocking.hpp"

#include <pthread.h>

#include <exception>

namespace vantorel::shell {

CallGate authority_gate(const context::Authority& authority) {
    // Holds a reference, so the authority must outlive the gate.
    return [&authority](const ipc::Call& c) -> std::optional<std::string> {
        context::CallerInfo caller{c.command, c.origin.window, c.origin.webview, c.origin.local, c.origin.url};
        if (authority.allowed(caller)) return std::nullopt;
        return context::not_allowed_message(c.command);
    };
}

void route_call(ipc::Call& call, const CallGate& gate, const InvokeHandler& invoke, const PluginHandler& plugins) {
    // The gate comes before the split, so plugin commands pass it too.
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
    // The resolver needs the command name, which the next line moves away.
    call.resolver = post.resolver(message->command);
    call.command = std::move(message->command);
    call.payload = std::move(message->args);
    call.app = std::move(post.app);
    call.origin = std::move(post.origin);
    return call;
}

// The handler takes the call over; a copy of its resolver answers a handler
// that throws, by the same path as every command. Dropping the last copy of
// an unanswered resolver rejects the call, so nothing is left hanging even
// if a handler forgot to answer.
void IpcThread::hand_over(ipc::Call& call) {
    // Copied first, because the handler may move the call's contents out before it throws.
    ipc::Resolver resolver = call.resolver;
    const std::string command = call.command;
    auto handled = ipc::guarded(command, [&]() -> ipc::Answer {
        handler_(call);
        return util::Json(nullptr);
    });
    if (!handled) ipc::complete(resolver, std::move(handled));
}

IpcThread::IpcThread(Handler handler, KeepsOrder keeps_order)
    : handler_(std::move(handler)),
      keeps_order_(std::move(keeps_order)),
      inbox_(std::make_shared<Inbox>()),
      thread_([this] { loop(); }) {
    // Linux allows 15 characters here; this name has 12.
    pthread_setname_np(thread_.native_handle(), "vantorel-ipc");
}

IpcThread::~IpcThread() {
    {
        std::lock_guard l(inbox_->mu);
        // loop() still works off what is queued before it ends, so join() waits for those calls.
        inbox_->stop = true;
    }
    inbox_->cv.notify_all();
    thread_.join();
}

void IpcThread::post(ipc::Call call) { inbox_->push(std::move(call)); }

void IpcThread::post(PagePost post) { inbox_->push(std::move(post)); }

void IpcThread::Inbox::push(Job job) {
    {
        std::lock_guard l(mu);
        if (stop && std::holds_alternative<Read>(job)) return;  // dropped here, with no lock held
        queue.push_back(std::move(job));
    }
    cv.notify_one();
}

void IpcThread::post_or_handle(PagePost post) {
    {
        std::unique_lock l(inbox_->mu);
        // Anything queued, running or held must go first, so the post is handled here only when
        // all of that is empty. Setting `busy` under the same lock keeps the thread from starting
        // a job in between.
        if (inbox_->stop || inbox_->busy || !inbox_->queue.empty() || !held_.empty() ||
            post.text.size() > kReadOnPoolAbove) {
            inbox_->queue.push_back(std::move(post));
            l.unlock();
            inbox_->cv.notify_one();
            return;
        }
        inbox_->busy = true;
    }
    // Done, even if the handling threw: the thread then takes what queued meanwhile.
    struct Done {
        Inbox& inbox;
        ~Done() {
            {
                std::lock_guard l(inbox.mu);
                inbox.busy = false;
            }
            inbox.cv.notify_one();
        }
    } done{*inbox_};
    handle(std::move(post));
}

void IpcThread::loop() {
    for (;;) {
        Job job;
        {
            std::unique_lock l(inbox_->mu);
            inbox_->cv.wait(l, [&] {
                return (inbox_->stop && inbox_->queue.empty()) || (!inbox_->queue.empty() && !inbox_->busy);
            });
            if (inbox_->queue.empty()) return;
            job = std::move(inbox_->queue.front());
            inbox_->queue.pop_front();
            inbox_->busy = true;
        }
        handle(std::move(job));
        std::lock_guard l(inbox_->mu);
        inbox_->busy = false;
    }
}

void IpcThread::handle(Job job) {
    if (auto* read = std::get_if<Read>(&job)) {
        read_back(std::move(*read));
        return;
    }
    if (auto* post = std::get_if<PagePost>(&job)) {
        if (post->text.size() > kReadOnPoolAbove) {
            const std::uint64_t seq = next_seq_++;
            held_.push_back(Held{seq, true, std::nullopt});
            // The task holds the inbox, not `this`, because it may finish after the IpcThread is
            // gone; push() then drops the result.
            boost::asio::post(util::blocking_executor(), [inbox = inbox_, seq, post = std::move(*post)]() mutable {
                inbox->push(Read{seq, read_post(post)});
            });
            return;
        }
        auto read = read_post(*post);
        if (!read) return;
        job = std::move(*read);
    }
    admit(std::move(std::get<ipc::Call>(job)));
}

void IpcThread::admit(ipc::Call call) {
    // With no large post pending there is nothing to wait for.
    if (held_.empty() || !keeps_order_ || !keeps_order_(call)) {
        hand_over(call);
        return;
    }
    held_.push_back(Held{0, false, std::move(call)});
}

void IpcThread::read_back(Read read) {
    auto it = held_.begin();
    while (it != held_.end() && !(it->reading && it->seq == read.seq)) ++it;
    if (it == held_.end()) return;
    it->reading = false;
    // A call that needs no order goes at once, even past an earlier large post.
    if (read.call && (it == held_.begin() || !keeps_order_ || !keeps_order_(*read.call))) {
        held_.erase(it);
        hand_over(*read.call);
    } else {
        // Keeps its place until the earlier posts are read. A post that failed to parse stores no
        // call here, and release() just removes it.
        it->call = std::move(read.call);
    }
    release();
}

// Hands over, in order, what waits for no large post any more.
void IpcThread::release() {
    // Example: large posts 0 and 1 are being read and call A waits behind them. If 1 returns first
    // and needs order, it is stored; when 0 returns it is handed over, then 1 and A follow here.
    while (!held_.empty() && !held_.front().reading) {
        auto call = std::move(held_.front().call);
        held_.pop_front();
        if (call) hand_over(*call);
    }
}

}  // namespace vantorel::shell
