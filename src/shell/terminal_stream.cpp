#include "shell/terminal_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vantorel::shell {

namespace {

// A buffer drained after a burst keeps no more than this for the next one.
constexpr std::size_t kKeptCapacity = 1u << 20;
// The open frame's payload: enough for what WebKit reads of a body before
// it answers with its headers.
constexpr std::size_t kOpenPadding = 1024;

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void release_if_large(std::string& buffer) {
    if (buffer.capacity() > kKeptCapacity) std::string().swap(buffer);
    else buffer.clear();
}

}  // namespace

std::uint64_t TerminalStream::open(Wake wake) {
    std::map<std::string, Owed, std::less<>> dropped;
    Wake old;
    std::uint64_t id = 0;
    {
        std::lock_guard l(mu_);
        old = reader_waits_ ? wake_ : Wake();
        dropped = end_current();
        id = current_ = ++last_;
        wake_ = std::move(wake);
        append_frame(kFrameOpen, {}, std::string(kOpenPadding, ' '));
    }
    settle(dropped);
    if (old) old();  // the earlier reader learns its stream ended
    return id;
}

void TerminalStream::close(std::uint64_t stream) {
    std::map<std::string, Owed, std::less<>> dropped;
    Wake wake;
    {
        std::lock_guard l(mu_);
        if (current_ == 0 || (stream != 0 && stream != current_)) return;
        if (reader_waits_) wake = wake_;
        dropped = end_current();
        wake_ = nullptr;
    }
    settle(dropped);
    if (wake) wake();
}

bool TerminalStream::open_now() const {
    std::lock_guard l(mu_);
    return current_ != 0;
}

std::map<std::string, TerminalStream::Owed, std::less<>> TerminalStream::end_current() {
    current_ = 0;
    reader_waits_ = false;
    release_if_large(queued_);
    release_if_large(reading_);
    at_ = 0;
    return std::exchange(owed_, {});
}

void TerminalStream::settle(std::map<std::string, Owed, std::less<>>& owed) {
    for (auto& [session, o] : owed)
        if (o.backlog) o.backlog->settle(o.bytes);
    owed.clear();
}

TerminalStream::Read TerminalStream::read(std::uint64_t stream, char* out, std::size_t size) {
    std::lock_guard l(mu_);
    if (stream != current_) return {0, true};
    if (at_ == reading_.size()) {
        reading_.swap(queued_);
        release_if_large(queued_);
        at_ = 0;
    }
    const std::size_t n = std::min(size, reading_.size() - at_);
    if (n == 0) {
        reader_waits_ = true;
        return {};
    }
    std::memcpy(out, reading_.data() + at_, n);
    at_ += n;
    return {n, false};
}

void TerminalStream::append_frame(char kind, std::string_view session, std::string_view payload) {
    queued_ += kind;
    queued_ += static_cast<char>(session.size());
    put_u32(queued_, static_cast<std::uint32_t>(payload.size()));
    queued_ += session;
    queued_ += payload;
}

bool TerminalStream::push_bytes(std::string_view session, std::string_view bytes) {
    if (session.size() > 255 || bytes.size() > UINT32_MAX) return false;
    auto backlog = runtime::Backlog::current();
    Wake wake;
    {
        std::lock_guard l(mu_);
        if (current_ == 0) return false;
        if (bytes.empty()) return true;
        append_frame(kFrameBytes, session, bytes);
        if (backlog) {
            auto it = owed_.find(session);
            if (it == owed_.end()) {
                it = owed_.emplace(std::string(session), Owed{backlog, 0}).first;
                backlog->set_marks(kStreamHighWater, kStreamLowWater);
            }
            it->second.backlog = backlog;
            it->second.bytes += bytes.size();
            // Under our lock, so an acknowledgement never comes before its charge;
            // a backlog calls nothing of ours under its own.
            backlog->add(bytes.size());
        }
        if (std::exchange(reader_waits_, false)) wake = wake_;
    }
    if (wake) wake();
    return true;
}

void TerminalStream::push_end(std::string_view session, std::string_view end_json) {
    if (session.size() > 255 || end_json.size() > UINT32_MAX) return;
    Wake wake;
    {
        std::lock_guard l(mu_);
        if (current_ == 0) return;
        append_frame(kFrameEnd, session, end_json);
        if (std::exchange(reader_waits_, false)) wake = wake_;
    }
    if (wake) wake();
}

void TerminalStream::ack(std::string_view session, std::size_t bytes) {
    std::shared_ptr<runtime::Backlog> backlog;
    std::size_t settled = 0;
    {
        std::lock_guard l(mu_);
        auto it = owed_.find(session);
        if (it == owed_.end()) return;
        settled = std::min(bytes, it->second.bytes);
        it->second.bytes -= settled;
        backlog = it->second.backlog;
        if (it->second.bytes == 0) owed_.erase(it);
    }
    if (backlog && settled) backlog->settle(settled);
}

std::size_t TerminalStream::owed(std::string_view session) const {
    std::lock_guard l(mu_);
    auto it = owed_.find(session);
    return it == owed_.end() ? 0 : it->second.bytes;
}

}  // namespace vantorel::shell
