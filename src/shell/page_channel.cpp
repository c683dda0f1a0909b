/*
 * Moves the page's calls in, and replies and event batches out, over one socket that is replaced
 * whenever a new page opens. The pump thread adopts the socket, reads it and closes it; writing is
 * done by send_some under mu_, from the pump or from the thread that answers. A call goes from
 * read_frames to post_ with a resolver, and its answer comes back through Replies to queue_reply.
 * Calls and replies carry a channel number, so an answer meant for an earlier page is dropped.
 * Charges of ended or handled batches collect in to_settle_ and are let go outside mu_.
 */
#include "shell/page_channel.hpp"

#include "bridge/protocol.hpp"
#include "bridge/reply_pieces.hpp"
#include "shell/page_frames.hpp"
#include "util/io.hpp"
#include "util/log.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vantorel::shell {



namespace {

// What one wake reads of the page's calls at most, so a huge post holds
// the replies behind it no longer than a read.
constexpr std::size_t kReadAtOnce = 1u << 20;

std::string frame(char kind, std::uint32_t id, std::string_view payload) {
    std::string out;
    out.reserve(page_frames::kHeader + payload.size());
    page_frames::append_frame(out, kind, id, payload);
    return out;
}

// `text` as frames of `part` of at most a piece each and a last one of
// `last`, so what is to go before it waits for a part at most.
template <class Sink>
void in_parts(char part, char last, std::uint32_t id, std::string_view text, Sink&& sink) {
    // The comparison is strict, so a text of exactly kPieceBytes goes as the one last frame, and
    // an empty text still sends a last frame. A text of 600 KiB becomes parts of 256 and 256 KiB
    // and a last frame of 88 KiB.
    while (text.size() > kPieceBytes) {
        sink(frame(part, id, text.substr(0, kPieceBytes)));
        text.remove_prefix(kPieceBytes);
    }
    sink(frame(last, id, text));
}

}  // namespace

// What an answering thread reaches the channel through: a reply that comes
// after the channel is gone finds nothing.
struct PageChannel::Replies {
    // Held for the whole of queue_reply, so the channel cannot go away under a reply being queued.
    // It is taken before PageChannel::mu_, not after.
    std::mutex mu;
    PageChannel* channel = nullptr;
};

// No thread starts here: the pump begins with the first open().
PageChannel::PageChannel(EventHub& events, runtime::AppHandle app, Post post, KeepsOrder keeps_order)
    : events_(events),
      app_(std::move(app)),
      post_(std::move(post)),
      keeps_order_(std::move(keeps_order)),
      replies_(std::make_shared<Replies>()),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    replies_->channel = this;
}

PageChannel::~PageChannel() {
    {
        // Taking this lock waits out a reply that is in queue_reply right now; later ones find
        // null and are dropped.
        std::lock_guard l(replies_->mu);
        replies_->channel = nullptr;
    }
    {
        std::lock_guard l(mu_);
        stop_ = true;
        end_current();
    }
    // The pump may be in a poll without a timeout, so stop_ has to be followed by a wake or the
    // join would hang.
    poke();
    if (pump_.joinable()) pump_.join();
    // Cleared after the join, because until then the pump may still add to it or swap it out.
    to_settle_.clear();
}

// The eventfd sums its writes, so several pokes before the pump looks make one wake. A failed
// write is ignored: if the counter is full, the descriptor is readable already.
void PageChannel::poke() const {
    const std::uint64_t one = 1;
    (void)util::retry_eintr([&] { return ::write(wake_.get(), &one, sizeof one); });
}

// Numbers start at 1, since 0 means that none is open. The old charges are swapped into a local
// declared outside the lock's block, so they are destroyed after mu_ is released.
std::uint64_t PageChannel::open(util::Fd socket, ipc::Origin origin) {
    std::uint64_t id = 0;
    std::vector<runtime::Charge> dropped;
    {
        std::lock_guard l(mu_);
        end_current();
        dropped.swap(to_settle_);
        id = current_ = ++last_;
        // Replaces a socket the pump has not taken yet: when two pages open in quick succession,
        // the first one's socket is never read.
        incoming_.emplace(id, std::move(socket), std::move(origin));
        if (!pump_.joinable()) pump_ = std::thread([this] { pump(); });
    }
    poke();
    return id;
}

// A number that is no longer current changes nothing, so a late close for an old page cannot end
// its successor. The socket itself is closed by the pump, which the poke wakes.
void PageChannel::close(std::uint64_t channel) {
    std::vector<runtime::Charge> dropped;
    {
        std::lock_guard l(mu_);
        if (current_ == 0 || (channel != 0 && channel != current_)) return;
        end_current();
        dropped.swap(to_settle_);
    }
    poke();
}

bool PageChannel::open_now() const {
    std::lock_guard l(mu_);
    return current_ != 0;
}

std::size_t PageChannel::batches_in_flight() const {
    std::lock_guard l(mu_);
    return batches_.size();
}

// Expects mu_ to be held. Clearing live_ stops writes from other threads at once, while the
// descriptor stays open until the pump drops it. The rest of a half-sent frame can be thrown away
// because nothing more is written to that socket. next_batch_ runs on, so a late acknowledgement
// from the old page does not match a batch of the new one.
void PageChannel::end_current() {
    current_ = 0;
    live_ = -1;
    urgent_.clear();
    events_out_.clear();
    bulk_.clear();
    ordered_in_bulk_ = 0;
    partial_.clear();
    partial_at_ = 0;
    want_out_ = false;
    // The page's listeners go with it; what it was sent, or would have
    // been, is settled.
    events_waiting_ = false;
    for (auto& [id, sent] : batches_)
        for (auto& c : sent.charges) to_settle_.push_back(std::move(c));
    batches_.clear();
    untaken_ = 0;
}

// The first event since the last take records the time and wakes the pump; those that follow find
// the flag set and cost nothing more. events_since_ is thus the age of the oldest event waiting.
void PageChannel::wake_events() {
    bool wake = false;
    {
        std::lock_guard l(mu_);
        if (current_ == 0) return;
        if (!events_waiting_) {
            events_waiting_ = true;
            events_since_ = std::chrono::steady_clock::now();
            wake = true;
        }
    }
    if (wake) poke();
}

ipc::Resolver PageChannel::resolver(std::uint64_t channel, std::uint32_t id, std::string command) const {
    // Decided while the command's name is at hand, since the name is moved into the resolver on
    // the next line.
    const bool ordered = keeps_order_ && keeps_order_(command);
    return ipc::Resolver(std::move(command), [replies = replies_, channel, id, ordered](ipc::Reply answer) {
        // Made on the answering thread, before any lock: a large reply's
        // text and pieces take a while, and hold no other reply meanwhile.
        bool bulk = false;
        auto frames = reply_frames(id, answer, bulk);
        std::lock_guard l(replies->mu);
        if (replies->channel) replies->channel->queue_reply(channel, std::move(frames), bulk, ordered);
    });
}

// Sizes are those of the encoded text. Up to 1 MiB the reply counts as small, though above 256 KiB
// it still goes in parts. Beyond that it is bulk: in pieces when split_reply finds something to
// split, otherwise in parts.
std::vector<std::string> PageChannel::reply_frames(std::uint32_t id, const ipc::Reply& answer, bool& bulk) {
    const std::string text = bridge::encode_reply(answer);
    std::vector<std::string> out;
    bulk = false;
    if (text.size() > kPiecesAbove) {
        bulk = true;
        if (auto pieces = bridge::split_reply(text, kPieceBytes)) {
            // Two more than the pieces: the head and the end.
            out.reserve(pieces->pieces.size() + 2);
            std::string head = std::move(pieces->path_json);
            head += '\n';
            head += pieces->skeleton;
            out.push_back(frame(page_frames::kReplyHead, id, head));
            for (const auto& piece : pieces->pieces) out.push_back(frame(page_frames::kReplyPiece, id, piece));
            out.push_back(frame(page_frames::kReplyEnd, id, {}));
            return out;
        }
    }
    in_parts(page_frames::kReplyPart, page_frames::kReply, id, text, [&](std::string f) { out.push_back(std::move(f)); });
    return out;
}

// Queues the frames and tries to send them on the answering thread, so a socket with room costs
// the pump no wake. A reply whose channel has been replaced is dropped here.
void PageChannel::queue_reply(std::uint64_t channel, std::vector<std::string> out, bool bulk, bool ordered) {
    bool more = false;
    {
        std::lock_guard l(mu_);
        if (channel != current_) return;
        // A small ordered reply joins the bulk queue while an ordered one is still in it. With
        // ordered A of 3 MiB queued, ordered B of 1 KiB goes behind A's last frame, while an
        // unordered C goes to urgent_ and passes both.
        if (ordered && ordered_in_bulk_ > 0) bulk = true;
        auto& queue = bulk ? bulk_ : urgent_;
        for (auto& bytes : out) queue.push_back(Out{std::move(bytes), false});
        if (bulk && ordered) {
            // The mark sits on the reply's last frame alone, so the count falls once the whole
            // reply has left the queue.
            queue.back().ordered = true;
            ++ordered_in_bulk_;
        }
        send_some();
        // Whatever is left needs the pump, which can wait for room in the socket; an answering
        // thread does not wait.
        more = live_ < 0 || !partial_.empty() || !urgent_.empty() || !events_out_.empty() || !bulk_.empty();
    }
    if (more) poke();
}

// Expects mu_ to be held, which keeps frames from two threads from mixing. MSG_DONTWAIT keeps the
// lock from being held over a full socket, and MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE.
void PageChannel::send_some() {
    if (live_ < 0) return;
    for (;;) {
        // A frame already begun is finished before another is chosen, or the reader would take the
        // next header for payload.
        if (partial_at_ < partial_.size()) {
            const ssize_t sent = ::send(live_, partial_.data() + partial_at_, partial_.size() - partial_at_,
                                        MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                partial_at_ += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            // Full: the pump waits until the page read; gone: the pump sees it.
            want_out_ = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            return;
        }
        partial_.clear();
        partial_at_ = 0;
        Out next;
        // Small replies first; then batches of events and the pieces of
        // large replies by turns, so neither holds the other off.
        const bool events_turn = !events_out_.empty() && (bulk_.empty() || !bulk_turn_);
        if (!urgent_.empty()) {
            next = std::move(urgent_.front());
            urgent_.pop_front();
        } else if (events_turn) {
            next = std::move(events_out_.front());
            events_out_.pop_front();
            bulk_turn_ = true;
        } else if (!bulk_.empty()) {
            next = std::move(bulk_.front());
            bulk_.pop_front();
            bulk_turn_ = false;
            // Counting down before the bytes are out keeps the order, because partial_ is sent in
            // full before a later ordered reply from urgent_.
            if (next.ordered) --ordered_in_bulk_;
        } else {
            want_out_ = false;
            return;
        }
        partial_ = std::move(next.bytes);
    }
}

// Handles the whole frames in `in` and leaves an unfinished one for the next read. `skip` carries
// over the bytes of a refused call still to come: with skip 1000 and 300 bytes here, all 300 are
// passed over and 700 remain.
bool PageChannel::read_frames(std::string& in, std::size_t& skip, std::uint64_t channel,
                              const ipc::Origin& origin) {
    std::size_t at = 0;
    if (skip) {
        const std::size_t n = std::min(skip, in.size());
        skip -= n;
        at = n;
    }
    while (in.size() - at >= page_frames::kHeader) {
        const page_frames::Frame f = page_frames::read_header(in.data() + at);
        if (f.kind == page_frames::kBatchDone || f.kind == page_frames::kBatchTaken) {
            std::lock_guard l(mu_);
            if (auto it = batches_.find(f.id); it != batches_.end()) {
                // A batch leaves the untaken count once, whether the page reports it taken first
                // or goes straight to done. An unknown or repeated number is ignored.
                if (!it->second.taken) --untaken_;
                it->second.taken = true;
                if (f.kind == page_frames::kBatchDone) {
                    for (auto& c : it->second.charges) to_settle_.push_back(std::move(c));
                    batches_.erase(it);
                }
            }
            at += page_frames::kHeader;
            continue;
        }
        if (f.kind != page_frames::kCall) return false;
        if (f.size > bridge::kMaxMessageBytes) {
            // Refused unread: its bytes are passed over as they come.
            resolver(channel, f.id, "").reject(bridge::message_too_large_message(f.size));
            at += page_frames::kHeader;
            const std::size_t n = std::min<std::size_t>(f.size, in.size() - at);
            at += n;
            skip = f.size - n;
            continue;
        }
        // The header stays in the buffer too and is read again when more bytes have come.
        if (in.size() - at - page_frames::kHeader < f.size) break;
        PagePost post;
        post.text.assign(in, at + page_frames::kHeader, f.size);
        post.origin = origin;
        post.app = app_;
        post.resolver = [this, channel, id = f.id](std::string command) {
            return resolver(channel, id, std::move(command));
        };
        at += page_frames::kHeader + f.size;
        // Called without mu_: the handler may answer on this very thread, and the answer locks mu_
        // in queue_reply.
        post_(std::move(post));
    }
    // One erase after the loop, so the buffer is not shifted for each frame.
    in.erase(0, at);
    return true;
}

// The hub is asked before mu_ is taken, so the page may change in between. The batch is then not
// sent, and its charges wait for the pump's next round.
void PageChannel::take_events(std::uint64_t channel) {
    EventBatch batch = events_.take_next_batch();
    std::lock_guard l(mu_);
    if (channel != current_) {
        for (auto& c : batch.charges) to_settle_.push_back(std::move(c));
        return;
    }
    if (batch.more && !events_waiting_) {
        // The rest goes as soon as the page takes what it was sent.
        events_waiting_ = true;
        // Backdated by the full 8 ms, so the pump's check of the waiting time passes the next time
        // it looks.
        events_since_ = std::chrono::steady_clock::now() - kEventCoalesce;
    }
    if (batch.count == 0) return;
    const std::uint32_t id = ++next_batch_;
    in_parts(page_frames::kEventsPart, page_frames::kEvents, id, batch.text,
             [&](std::string f) { events_out_.push_back(Out{std::move(f), false}); });
    // Recorded before mu_ is released, and frames are sent under mu_, so an acknowledgement finds
    // its batch.
    batches_.emplace(id, Sent{std::move(batch.charges)});
    ++untaken_;
}

// The channel's thread: takes a new page's socket, reads the page's calls
// and acknowledgements, sends batches of events and what the answering
// threads could not send at once.
void PageChannel::pump() {
    util::Fd socket;
    std::uint64_t channel = 0;
    ipc::Origin origin;
    std::string in;
    std::size_t skip = 0;
    for (;;) {
        std::vector<runtime::Charge> settle;
        bool take = false;
        int timeout = -1;
        bool want_out = false;
        {
            std::lock_guard l(mu_);
            if (stop_) return;
            if (incoming_) {
                auto& [id, fd, from] = *incoming_;
                channel = id;
                socket = std::move(fd);
                origin = std::move(from);
                incoming_.reset();
                in.clear();
                skip = 0;
                // If the page was closed before the pump got here, live_ stays -1 and the next
                // step closes the socket.
                if (channel == current_) live_ = socket.get();
            }
            // Dropping the socket under mu_, after end_current cleared live_, means no answering
            // thread can write to a descriptor number that has since been reused.
            if (socket && channel != current_) socket.reset();
            // With four batches untaken no timeout is set either: the page's next acknowledgement
            // wakes the poll and brings the loop back here.
            if (socket && events_waiting_ && untaken_ < kBatchesAhead) {
                const auto waited = std::chrono::steady_clock::now() - events_since_;
                // An idle page gets each event at once, a busy one what came meanwhile.
                if (batches_.empty() || waited >= kEventCoalesce) {
                    events_waiting_ = false;
                    take = true;
                } else {
                    // Rounded up, so the pump does not wake early and spin: after 7.4 ms of
                    // waiting the remaining 0.6 ms becomes 1 ms.
                    timeout = static_cast<int>(
                        std::chrono::ceil<std::chrono::milliseconds>(kEventCoalesce - waited).count());
                }
            }
            settle.swap(to_settle_);
        }
        settle.clear();
        if (take) take_events(channel);
        {
            std::lock_guard l(mu_);
            if (socket && channel == current_) send_some();
            want_out = want_out_;
            // What the batch just taken left behind goes without a wait.
            if (take && events_waiting_ && untaken_ < kBatchesAhead) timeout = 0;
        }
        const int revents = util::wait_beside_wake(wake_.get(), socket ? socket.get() : -1,
                                                   static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), timeout);
        if (revents < 0) continue;
        if (!socket) continue;
        bool gone = false;
        // Room to write needs no branch of its own, since the next round calls send_some.
        if (revents & POLLIN) {
            std::size_t read = 0;
            char buf[64 << 10];
            while (read < kReadAtOnce) {
                const ssize_t got = util::retry_eintr([&] { return ::recv(socket.get(), buf, sizeof buf, MSG_DONTWAIT); });
                if (got > 0) {
                    in.append(buf, static_cast<std::size_t>(got));
                    read += static_cast<std::size_t>(got);
                    continue;
                }
                // Bytes read before the end are still passed to read_frames, so calls sent just
                // before the page went are handed over.
                if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) gone = true;
                break;
            }
            if (!read_frames(in, skip, channel, origin)) {
                util::log("[vantorel] the page's call socket sent what is not a call; it is closed");
                gone = true;
            }
        } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            gone = true;
        }
        if (gone) {
            // Ended before the socket closes, so a page that sees it closed
            // finds the channel ended.
            close(channel);
            {
                std::lock_guard l(mu_);
                if (live_ == socket.get()) live_ = -1;
            }
            socket.reset();
        }
    }
}

}  // namespace vantorel::shell
