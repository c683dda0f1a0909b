/*
 * Carries terminal output to the page over one socket and uses the page's acknowledgements to
 * settle what each session owes its backlog. push_bytes copies a chunk into the session's lane
 * under the lane's own lock and lists the lane in ready_; the pump moves the listed lanes' blocks
 * through queued_ into its private list and sends them without holding a lock. Ends and replays go
 * straight into queued_, after whatever their lane had gathered. Where both locks are needed, mu_
 * comes before a lane's. Buffers return to spare_, and opening or closing a stream settles the
 * debts of the one before.
 */
#include "shell/terminal_stream.hpp"

#include "shell/terminal_frames.hpp"
#include "sys/bulk_thread.hpp"
#include "util/io.hpp"
#include "util/log.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vantorel::shell {

namespace {

// The capacity of one buffer. Blocks may travel partly filled, so the number of bytes to send is
// Block::size, not this.
constexpr std::size_t kBlock = 64u << 10;
// What a burst leaves kept for the next one: a block being gathered for
// each of many sessions, and the queue's.
constexpr std::size_t kSpareBlocks = 40;
// Blocks handed to one send.
constexpr std::size_t kBlocksPerSend = 64;
// The pump takes what was gathered once less than this is left to send:
// while the page's process is behind, each session's chunks gather into
// one frame instead of being framed one by one.
constexpr std::size_t kTakeBelow = 64u << 10;
// The most one frame of gathered bytes holds.
constexpr std::size_t kMaxFrame = 1u << 20;
// Less than this waits up to kGatherTime for more before it is sent.
constexpr std::size_t kGatherBytes = 64u << 10;
// Counted from when an empty send list first filled; later chunks do not extend it.
constexpr auto kGatherTime = std::chrono::milliseconds(1);
// What the kernel may hold of the stream on its way to the page.
constexpr int kSocketBuffer = 1 << 20;

}  // namespace

TerminalStream::TerminalStream() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

// The debts are settled after the join and outside mu_, so sessions are not left charged for bytes
// that no page will acknowledge.
TerminalStream::~TerminalStream() {
    OwedMap dropped;
    {
        std::lock_guard l(mu_);
        stop_ = true;
        dropped = end_current();
    }
    poke();
    if (pump_.joinable()) pump_.join();
    settle(dropped);
}

void TerminalStream::poke() const {
    const std::uint64_t one = 1;
    (void)util::retry_eintr([&] { return ::write(wake_.get(), &one, sizeof one); });
}

// Expects mu_ to be held. Yields true once for each time the pump went to wait with nothing to
// send, so the first push wakes it and the rest of a burst does not. A pump with bytes in hand
// comes back round by itself.
bool TerminalStream::take_idle() { return std::exchange(idle_, false); }

std::uint64_t TerminalStream::open(util::Fd socket) {
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    OwedMap dropped;
    std::uint64_t id = 0;
    {
        std::lock_guard l(mu_);
        dropped = end_current();
        id = current_ = ++last_;
        // Replaces a socket the pump has not taken yet, so the newest page wins.
        incoming_.emplace(id, std::move(socket));
        if (!pump_.joinable()) {
            pump_ = std::thread([this] { pump(); });
            // Linux allows 15 characters for a thread's name; this one has 13.
            pthread_setname_np(pump_.native_handle(), "vantorel-term");
        }
    }
    settle(dropped);
    poke();
    return id;
}

// 0 ends whichever stream is open; another number ends just that stream, so the pump's close of an
// old one leaves a newer page alone.
void TerminalStream::close(std::uint64_t stream) {
    OwedMap dropped;
    {
        std::lock_guard l(mu_);
        if (current_ == 0 || (stream != 0 && stream != current_)) return;
        dropped = end_current();
    }
    settle(dropped);
    poke();
}

bool TerminalStream::open_now() const {
    std::lock_guard l(mu_);
    return current_ != 0;
}

// Expects mu_ to be held, and hands the debts back so that the caller can settle them after
// unlocking.
TerminalStream::OwedMap TerminalStream::end_current() {
    current_ = 0;
    recycle(queued_);
    for (auto& [session, lane] : lanes_) {
        // A push_bytes that got this lane earlier may be filling it right now without mu_, holding
        // the lane alive through its own pointer.
        std::lock_guard l(lane->mu);
        recycle(lane->blocks);
    }
    lanes_.clear();
    ready_.clear();
    return std::exchange(owed_, {});
}

// Expects mu_ to be held, which guards spare_. At most 40 blocks, 2.5 MiB, are kept; further ones
// are freed.
void TerminalStream::recycle(Blocks& blocks) {
    for (auto& b : blocks)
        if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(b.data));
    blocks.clear();
}

// Tops up the last block before starting another: 100 KiB into an empty list makes 64 and 36 KiB,
// and 30 KiB more puts 28 into the second block and 2 into a third. The caller supplies new
// buffers through `fresh`, because spare_ may be used under mu_ alone and push_bytes fills its
// lane without it.
template <class Fresh>
void TerminalStream::fill(Blocks& blocks, std::string_view bytes, Fresh fresh) {
    while (!bytes.empty()) {
        if (blocks.empty() || blocks.back().size == kBlock) {
            Block b;
            b.data = fresh();
            blocks.push_back(std::move(b));
        }
        Block& tail = blocks.back();
        const std::size_t n = std::min(bytes.size(), kBlock - tail.size);
        std::memcpy(tail.data.get() + tail.size, bytes.data(), n);
        tail.size += n;
        bytes.remove_prefix(n);
    }
}

void TerminalStream::append_to(Blocks& blocks, std::string_view bytes) {
    fill(blocks, bytes, [this] {
        // The buffer is left uninitialised, which is fine as sending goes by the block's size.
        if (spare_.empty()) return std::make_unique_for_overwrite<char[]>(kBlock);
        auto b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    });
}

// A session whose backlog is gone has nobody left to settle with, so its entry is just dropped.
void TerminalStream::settle(OwedMap& owed) {
    for (auto& [session, o] : owed)
        if (auto backlog = o.backlog.lock()) backlog->settle(o.bytes);
    owed.clear();
}

// Expects mu_ to be held. Clears up after sessions that went away without a push_end, so the maps
// do not grow with each of them.
void TerminalStream::forget_ended() {
    std::erase_if(owed_, [](const auto& e) { return e.second.backlog.expired(); });
    std::erase_if(lanes_, [&](const auto& e) {
        const Lane& lane = *e.second;
        // A lane that never had a backlog looks expired too, hence the `paced` flag; such a lane
        // stays until push_end or the end of the stream. A lane with bytes in it stays as well,
        // since they have yet to be sent.
        if (!lane.paced || !lane.backlog.expired()) return false;
        std::lock_guard l(e.second->mu);
        return lane.blocks.empty();
    });
}

void TerminalStream::append_frame(char kind, std::string_view session, std::string_view payload) {
    // The session's gathered bytes go first, or its end would overtake its last output. The lane
    // may remain in ready_; the pump then finds it empty, or with newer bytes, and both are fine.
    if (auto it = lanes_.find(session); it != lanes_.end()) {
        std::lock_guard l(it->second->mu);
        take_lane(session, *it->second, queued_);
    }
    char header[frames::kHeader + frames::kMaxId];
    append(std::string_view(header, frames::write_header(header, kind, session, static_cast<std::uint32_t>(payload.size()))));
    append(payload);
}

// Expects both mu_ and the lane's lock to be held. The blocks are moved, not copied; just the
// header is written into `into`.
void TerminalStream::take_lane(std::string_view session, Lane& lane, Blocks& into) {
    // The lane's blocks themselves join `into`, up to kMaxFrame a frame: a
    // partly filled one is sent as far as it is filled, and what follows it
    // goes on in it.
    while (!lane.blocks.empty()) {
        std::size_t size = 0, count = 0;
        for (const auto& b : lane.blocks) {
            // The size stands in the header, so the blocks are counted before they are moved.
            // Twenty full blocks make a frame of 16 (1 MiB exactly) and one of 4 (256 KiB).
            if (count > 0 && size + b.size > kMaxFrame) break;
            size += b.size;
            ++count;
        }
        char header[frames::kHeader + frames::kMaxId];
        append_to(into, std::string_view(header, frames::write_header(header, frames::kBytes, session,
                                                                      static_cast<std::uint32_t>(size))));
        for (; count > 0; --count) {
            into.push_back(std::move(lane.blocks.front()));
            lane.blocks.pop_front();
        }
    }
    // The next push has to list the lane again, or its bytes would stay there unseen.
    lane.listed = false;
    // Done here because mu_ is held: the next push can then start a block without taking mu_ or
    // allocating.
    if (!lane.spare && !spare_.empty()) {
        lane.spare = std::move(spare_.back());
        spare_.pop_back();
    }
}

// False means the bytes were not taken: no stream is open, or the id or size does not fit a frame.
// The work goes in three steps: find the lane and charge the bytes under mu_, copy under the
// lane's lock, then list the lane under mu_ if it was not listed. Copying a large chunk therefore
// does not hold up other sessions.
bool TerminalStream::push_bytes(std::string_view session, std::string_view bytes) {
    if (session.size() > frames::kMaxId || bytes.size() > UINT32_MAX) return false;
    auto backlog = runtime::Backlog::current();
    std::shared_ptr<Lane> lane;
    std::uint64_t stream = 0;
    {
        std::lock_guard l(mu_);
        if (current_ == 0) return false;
        if (bytes.empty()) return true;
        stream = current_;
        auto it = lanes_.find(session);
        if (it == lanes_.end()) it = lanes_.emplace(std::string(session), std::make_shared<Lane>()).first;
        lane = it->second;
        if (backlog) {
            lane->backlog = backlog;
            lane->paced = true;
            auto owed = owed_.find(session);
            if (owed == owed_.end()) {
                // Swept when a session starts to owe, not on each chunk, so the steady case pays
                // nothing for it.
                forget_ended();
                owed = owed_.emplace(std::string(session), Owed{backlog, 0}).first;
                backlog->set_marks(kStreamHighWater, kStreamLowWater);
            }
            owed->second.backlog = backlog;
            owed->second.bytes += bytes.size();
            // Before the bytes can be sent, so an acknowledgement never comes
            // before its charge; a backlog calls nothing of ours under its own.
            backlog->add(bytes.size());
        }
    }
    bool list = false;
    {
        std::lock_guard l(lane->mu);
        fill(lane->blocks, bytes, [&] {
            // The move leaves the spare null, so a second new block in the same push is allocated.
            return lane->spare ? std::move(lane->spare) : std::make_unique_for_overwrite<char[]>(kBlock);
        });
        // Among pushes that come together, one finds the lane unlisted and goes on to list it; the
        // others are done.
        list = !std::exchange(lane->listed, true);
    }
    if (!list) return true;  // the pump takes it with what came before
    bool wake = false;
    {
        std::lock_guard l(mu_);
        // mu_ was free during the copy, so the stream or the lane may have been replaced. Listing
        // the old lane now could send an earlier page's bytes to a new one.
        auto it = lanes_.find(session);
        if (current_ != stream || it == lanes_.end() || it->second != lane) {
            // The stream ended meanwhile: what it owed was settled with it.
            std::lock_guard ll(lane->mu);
            recycle(lane->blocks);
            return true;
        }
        ready_.emplace_back(std::string(session), std::move(lane));
        wake = take_idle();
    }
    if (wake) poke();
    return true;
}

// Without an open stream the end is dropped.
void TerminalStream::push_end(std::string_view session, std::string_view end_json) {
    if (session.size() > frames::kMaxId || end_json.size() > UINT32_MAX) return;
    bool wake = false;
    {
        std::lock_guard l(mu_);
        if (current_ == 0) return;
        append_frame(frames::kEnd, session, end_json);
        // append_frame has emptied the lane, and a session that reuses the id gets a fresh one.
        // The debt stays in owed_, as the page still has to acknowledge the bytes sent.
        if (auto it = lanes_.find(session); it != lanes_.end()) lanes_.erase(it);
        wake = take_idle();
    }
    if (wake) poke();
}

// Replayed bytes are not added to owed_ or a backlog, in keeping with the page not acknowledging
// them.
bool TerminalStream::push_replay(std::string_view session, std::string_view bytes) {
    if (session.size() > frames::kMaxId || bytes.size() > UINT32_MAX) return false;
    bool wake = false;
    {
        std::lock_guard l(mu_);
        if (current_ == 0) return false;
        append_frame(frames::kReplay, session, bytes);
        wake = take_idle();
    }
    if (wake) poke();
    return true;
}

// Settles no more than is owed: with 100 bytes owed, an acknowledgement of 150 settles 100 and
// removes the entry. An unknown session is ignored. The backlog is called after mu_ is released.
void TerminalStream::ack(std::string_view session, std::size_t bytes) {
    std::shared_ptr<runtime::Backlog> backlog;
    std::size_t settled = 0;
    {
        std::lock_guard l(mu_);
        forget_ended();
        auto it = owed_.find(session);
        if (it == owed_.end()) return;
        settled = std::min(bytes, it->second.bytes);
        it->second.bytes -= settled;
        backlog = it->second.backlog.lock();
        if (it->second.bytes == 0) owed_.erase(it);
    }
    if (backlog && settled) backlog->settle(settled);
}

std::size_t TerminalStream::owed(std::string_view session) const {
    std::lock_guard l(mu_);
    auto it = owed_.find(session);
    return it == owed_.end() || it->second.backlog.expired() ? 0 : it->second.bytes;
}

// Counts entries whose backlog has gone too, until the next sweep by forget_ended.
std::size_t TerminalStream::owing() const {
    std::lock_guard l(mu_);
    return owed_.size();
}

// An acknowledgement's size field is a count, not a payload length, so a frame ends after its id:
// 10 bytes for an id of 4. An unfinished frame stays in `in`; another kind or an empty id makes it
// return false.
bool TerminalStream::read_acks(std::string& in) {
    std::size_t at = 0;
    while (in.size() - at >= frames::kHeader) {
        const char* frame = in.data() + at;
        // Read as unsigned, because an id longer than 127 bytes would turn negative where char is
        // signed.
        const std::size_t id = static_cast<unsigned char>(frame[1]);
        if (frame[0] != frames::kAck || id == 0) return false;
        if (in.size() - at < frames::kHeader + id) break;
        ack(std::string_view(frame + frames::kHeader, id), frames::size_of(frame));
        at += frames::kHeader + id;
    }
    in.erase(0, at);
    return true;
}

// The stream's thread: writes what is queued to the current page's socket
// as fast as the page's process takes it, and reads its acknowledgements.
// Only this thread touches the socket.
void TerminalStream::pump() {
    (void)sys::run_as_bulk();
    util::Fd socket;
    std::uint64_t stream = 0;
    // Private to this thread, so sending needs no lock and the sessions can go on pushing
    // meanwhile.
    Blocks sending;      // taken from the queue, sent from `at` of the first
    std::size_t at = 0;
    std::size_t unsent = 0;  // bytes of `sending` from `at`
    std::chrono::steady_clock::time_point since;  // when `sending` last filled
    std::string in;  // acknowledgements not yet whole
    for (;;) {
        {
            std::lock_guard l(mu_);
            if (stop_) return;
            if (incoming_) {
                stream = incoming_->first;
                socket = std::move(incoming_->second);
                incoming_.reset();
                // The unsent rest belonged to the old page; the new socket has to begin at the
                // start of a frame.
                recycle(sending);
                at = 0;
                unsent = 0;
                in.clear();
            }
            if (socket && stream != current_) socket.reset();
            if (!socket) {
                recycle(sending);
                at = 0;
                unsent = 0;
            } else if (unsent < kTakeBelow) {
                // What was queued comes before what the lanes gathered since.
                for (auto& [session, lane] : ready_) {
                    std::lock_guard ll(lane->mu);
                    take_lane(session, *lane, queued_);
                }
                ready_.clear();
                // Set only when the list was empty, so a steady trickle cannot put off sending
                // again and again.
                if (sending.empty() && !queued_.empty()) since = std::chrono::steady_clock::now();
                for (auto& b : queued_) {
                    unsent += b.size;
                    sending.push_back(std::move(b));
                }
                queued_.clear();
            }
            // Set under the lock that covered the look at the queue, so a push that comes after it
            // sees the flag and wakes the pump.
            idle_ = sending.empty();
        }
        // What comes in a trickle is gathered a moment, so the page's
        // process wakes for one read of many chunks rather than one each.
        int timeout = -1;
        bool send_now = !sending.empty();
        // With 10 KiB gathered for 0.4 ms, the poll waits the remaining 0.6 ms rounded up to 1;
        // from 64 KiB on it sends at once. The timeout is needed, as pushes do not poke while
        // bytes are in hand.
        if (send_now && unsent < kGatherBytes) {
            const auto waited = std::chrono::steady_clock::now() - since;
            if (waited < kGatherTime) {
                send_now = false;
                timeout = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(kGatherTime - waited).count());
            }
        }
        // Asking for POLLOUT with nothing to send would end the poll at once on a writable socket
        // and keep the thread spinning.
        const int revents = util::wait_beside_wake(wake_.get(), socket ? socket.get() : -1,
                                                   static_cast<short>(POLLIN | (send_now ? POLLOUT : 0)), timeout);
        if (revents < 0) continue;
        if (!socket) continue;
        bool gone = false;
        if (revents & POLLIN) {
            char buf[4096];
            const ssize_t got = util::retry_eintr([&] { return ::recv(socket.get(), buf, sizeof buf, MSG_DONTWAIT); });
            if (got > 0) {
                in.append(buf, static_cast<std::size_t>(got));
                if (!read_acks(in)) {
                    util::log("[vantorel] the page's terminal stream sent what is not an acknowledgement; it is closed");
                    gone = true;
                }
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                gone = true;
            }
        } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            gone = true;
        }
        if (!gone && send_now && (revents & POLLOUT)) {
            iovec iov[kBlocksPerSend];
            std::size_t count = 0;
            for (auto& b : sending) {
                if (count == kBlocksPerSend) break;
                // Only the first block can be partly sent, so `at` applies to it alone.
                const std::size_t from = count == 0 ? at : 0;
                iov[count++] = {b.data.get() + from, b.size - from};
            }
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = count;
            const ssize_t sent = util::retry_eintr([&] { return ::sendmsg(socket.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT); });
            if (sent > 0) {
                std::size_t left = static_cast<std::size_t>(sent);
                unsent -= left;
                Blocks done;
                // Walks the sent bytes over the blocks. With `at` 10 in a block of 100 and 150
                // bytes sent, 90 finish that block and the next one continues from 60. A block
                // sent to its end is removed, so `at` stays below the first block's size.
                while (left > 0) {
                    const std::size_t rest = sending.front().size - at;
                    if (left < rest) {
                        at += left;
                        break;
                    }
                    left -= rest;
                    at = 0;
                    done.push_back(std::move(sending.front()));
                    sending.pop_front();
                }
                // Finished blocks are collected first, so mu_ is taken once for a send, and not at
                // all when no block was completed.
                if (!done.empty()) {
                    std::lock_guard l(mu_);
                    recycle(done);
                }
            } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                gone = true;
            }
        }
        if (gone) {
            // What was left in `sending` is recycled in the next round, which finds no socket.
            socket.reset();
            close(stream);
        }
    }
}

}  // namespace vantorel::shell
