#include "pty/session.hpp"

#include "pty/messages.hpp"
#include "sys/bulk_thread.hpp"
#include "sys/io.hpp"
#include "sys/proc.hpp"
#include "util/memory.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <system_error>

namespace vantorel::pty::session {

namespace {

using Clock = std::chrono::steady_clock;

// How long a hung-up child may take to leave before its group is killed.
constexpr std::chrono::milliseconds kHangupGrace{100};
// How long the closer waits for the end of output before stopping the
// reader: a process that left the child's group may still hold the terminal.
constexpr std::chrono::milliseconds kCloseGrace{1000};
// After a program's end, how long the terminal may stay quiet before its
// output counts as done, and the bounds of what is still read.
constexpr std::chrono::milliseconds kExitDrainQuiet{100};
constexpr std::chrono::milliseconds kExitDrainBound{1000};
constexpr std::size_t kExitDrainBytes = 1u << 20;
// How long the closer waits for a killed child to be reapable before
// leaving it to the reaper (one that ignores our signals never is).
constexpr std::chrono::milliseconds kReapGrace{200};

std::string login_shell() {
    const char* shell = std::getenv("SHELL");
    if (shell && util::is_valid_utf8(shell)) return shell;
    return "/bin/zsh";
}

std::vector<std::pair<std::string, std::string>> terminal_env(const sys::EnvMap& env) {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("TERM", "xterm-256color");
    for (const auto& kv : env) out.push_back(kv);
    return out;
}

bool kill_group(pid_t pgid, int sig) { return ::kill(-pgid, sig) == 0; }

std::atomic<GroupSignal> g_group_signal{kill_group};

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

void set_group_signal(GroupSignal send) { g_group_signal = send ? send : kill_group; }

struct ReaderControl {
    sys::Fd stop;    // an eventfd the reader polls beside the terminal
    sys::Fd resume;  // posted when the page has drained the reader's backlog
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // Set by the release before it signals a child that was still running:
    // the program was ended by us, whatever status it chose to leave with.
    std::atomic<bool> killed{false};

    void finish() {
        {
            std::lock_guard l(mu);
            done = true;
        }
        cv.notify_all();
    }
    bool wait_done(std::chrono::milliseconds limit) {
        std::unique_lock l(mu);
        return cv.wait_for(l, limit, [&] { return done; });
    }
    void request_stop() { sys::post_eventfd(stop.get()); }
};

util::Expected<void> WriteTicket::wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return answered_; });
    return result_;
}

void WriteTicket::on_answer(std::function<void()> fn) {
    {
        std::lock_guard l(mu_);
        if (!answered_) {
            notify_ = std::move(fn);
            return;
        }
    }
    fn();
}

util::Expected<void> WriteTicket::result() {
    std::lock_guard l(mu_);
    return result_;
}

void WriteTicket::answer(util::Expected<void> r) {
    std::function<void()> notify;
    {
        std::lock_guard l(mu_);
        if (answered_) return;
            answered_ = true;
        result_ = std::move(r);
        notify = std::move(notify_);
    }
    cv_.notify_all();
    if (notify) notify();
}

// The writes of one session not yet taken by the terminal, in call order,
// and the thread that feeds them to the master as the child reads.
struct InputQueue {
    struct Pending {
        std::string bytes;
        size_t taken = 0;
        Clock::time_point queued;
        std::shared_ptr<WriteTicket> ticket;
    };

    sys::Fd writer;  // the master's open file, or the child's input pipe; non-blocking
    sys::Fd wake;    // eventfd: new input or stop
    std::mutex mu;
    std::deque<Pending> pending;
    Clock::time_point last_progress{};
    bool stopped = false;
    // A conversation's messages: how many were queued and how many the
    // program said it read; once a turn ends with every one read, the input
    // is closed behind what is queued and no message is taken after.
    uint64_t messages_sent = 0;
    uint64_t messages_read = 0;
    bool ending = false;

    std::shared_ptr<WriteTicket> submit(std::string bytes, bool message = false) {
        auto ticket = std::make_shared<WriteTicket>();
        std::unique_lock l(mu);
        if (stopped || ending) {
            l.unlock();
            const char* why = ending && !stopped ? msg::kInputEnded : msg::kWriteClosed;
            ticket->answer(util::err(fmt::format(fmt::runtime(why), bytes.size(), bytes.size())));
            return ticket;
        }
        if (message) ++messages_sent;
        if (bytes.empty()) {
            l.unlock();
            ticket->answer({});
            return ticket;
        }
        pending.push_back(Pending{std::move(bytes), 0, Clock::now(), ticket});
        l.unlock();
        sys::post_eventfd(wake.get());
        return ticket;
    }

    void stop() {
        {
            std::lock_guard l(mu);
            stopped = true;
        }
        sys::post_eventfd(wake.get());
    }

    void message_read() {
        std::lock_guard l(mu);
        ++messages_read;
    }

    bool turn_ended() {
        {
            std::lock_guard l(mu);
            if (ending || messages_read < messages_sent) return false;
            ending = true;
        }
        sys::post_eventfd(wake.get());
        return true;
    }

    // A write is stalled once the terminal took nothing for kInputStall,
    // counted from when it was queued or from the last byte taken.
    Clock::time_point stall_at(const Pending& p) const { return std::max(p.queued, last_progress) + kInputStall; }

    // Feeds the head writes until the terminal is full for now.
    void feed() {
        while (!pending.empty()) {
            Pending& head = pending.front();
            const ssize_t n = sys::retry_eintr([&] {
                return ::write(writer.get(), head.bytes.data() + head.taken, head.bytes.size() - head.taken);
            });
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0) {
                head.ticket->answer(util::err(fmt::format(msg::kWriteFailed, sys::os_error_text(errno))));
                pending.pop_front();
                continue;
            }
            head.taken += static_cast<size_t>(n);
            last_progress = Clock::now();
            if (head.taken == head.bytes.size()) {
                            head.ticket->answer({});
                pending.pop_front();
            }
        }
    }

    void expire(Clock::time_point now) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kInputStall).count();
        std::erase_if(pending, [&](Pending& p) {
            if (stall_at(p) > now) return false;
            p.ticket->answer(util::err(fmt::format(msg::kWriteStalled, seconds, p.bytes.size() - p.taken, p.bytes.size())));
            return true;
        });
    }

    void loop() {
        // A program that closed its input pipe must not end ours by SIGPIPE:
        // the write fails with EPIPE instead, on this thread alone.
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
        for (;;) {
            sys::Deadline deadline;
            bool want_out = false;
            {
                std::lock_guard l(mu);
                if (stopped) break;
                // The input ends once what was queued before its end is taken.
                if (ending && pending.empty()) writer.reset();
                if (!pending.empty() && writer) {
                    want_out = true;
                    Clock::time_point first = Clock::time_point::max();
                    for (const auto& p : pending) first = std::min(first, stall_at(p));
                    deadline = first;
                }
            }
            std::array<pollfd, 2> fds{{{wake.get(), POLLIN, 0}, {writer ? writer.get() : -1, POLLOUT, 0}}};
            if (sys::poll_until(fds.data(), want_out ? 2 : 1, deadline) < 0 && errno != EINTR) break;
            if (fds[0].revents != 0) sys::clear_eventfd(wake.get());
            std::lock_guard l(mu);
            if (stopped) break;
            if (want_out && fds[1].revents != 0) feed();
            expire(Clock::now());
        }
        // Released: what was not taken is dropped, and every write is answered.
        std::lock_guard l(mu);
        stopped = true;
        for (auto& p : pending)
            p.ticket->answer(util::err(fmt::format(msg::kWriteClosed, p.bytes.size() - p.taken, p.bytes.size())));
        pending.clear();
    }
};

util::Expected<std::shared_ptr<PtySession>> PtySession::spawn(const std::string& cwd,
                                                              const sys::EnvMap& env,
                                                              uint16_t cols, uint16_t rows, OutputCallback on_output) {
    CommandSpec spec{login_shell(), {"-l"}, cwd, terminal_env(env)};
    return start(spec, cols, rows, msg::kShellFailed, std::move(on_output), nullptr);
}

util::Expected<std::shared_ptr<PtySession>> PtySession::spawn_command(const std::string& program,
                                                                      const std::vector<std::string>& args,
                                                                      const std::string& cwd,
                                                                      const sys::EnvMap& env,
                                                                      uint16_t cols, uint16_t rows,
                                                                      OutputCallback on_output, ExitCallback on_exit,
                                                                      CommandOptions options) {
    CommandSpec spec{program, args, cwd, terminal_env(env)};
    spec.owner = options.agent ? sys::Owner::Program : sys::Owner::UserTerminal;
    spec.input_pipe = options.input_pipe;
    if (!on_exit) on_exit = [](int32_t) {};
    return start(spec, cols, rows, msg::kCommandFailed, std::move(on_output), std::move(on_exit), options);
}

util::Expected<std::shared_ptr<PtySession>> PtySession::start(const CommandSpec& spec, uint16_t cols, uint16_t rows,
                                                              const char* spawn_failure, OutputCallback on_output,
                                                              ExitCallback on_exit, CommandOptions options) {
    auto pair = open_pty(WinSize{rows, cols, 0, 0});
    if (!pair) return util::err(fmt::format(msg::kOpenFailed, pair.error()));
    if (options.raw_input) {
        if (auto raw = set_raw_input(pair->peer.get()); !raw) return util::err(fmt::format(msg::kOpenFailed, raw.error()));
    }

    // From here on, dropping the half-made session ends whatever was started.
    std::shared_ptr<PtySession> s(new PtySession());
    auto child = spawn_on(pair->peer.get(), spec);
    pair->peer.reset();  // the child's side now belongs to the child alone
    if (!child) return util::err(fmt::format(msg::kStartFailed, spawn_failure, child.error()));
    s->child_ = std::move(*child);
    s->master_ = std::move(pair->master);
    s->program_ = static_cast<bool>(on_exit);
    s->agent_ = options.agent;

    s->messages_ = options.messages;
    auto input = std::make_shared<InputQueue>();
    // Input through a pipe when the program takes it so: closing it is the end.
    auto writer = options.input_pipe ? util::Expected<sys::Fd>(std::move(s->child_->stdin_pipe()))
                                     : clone_fd(s->master_.get());
    if (!writer) return util::err(fmt::format(msg::kWriterFailed, writer.error()));
    const int flags = ::fcntl(writer->get(), F_GETFL);
    if (flags < 0 || ::fcntl(writer->get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return util::err(fmt::format(msg::kWriterFailed, sys::os_error_text(errno)));
    input->writer = std::move(*writer);
    input->wake = sys::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!input->wake) return util::err(fmt::format(msg::kWriterThreadFailed, sys::os_error_text(errno)));
    s->input_ = input;
    try {
        s->writer_thread_ = std::thread([input] { input->loop(); });
    } catch (const std::system_error& e) {
        return util::err(fmt::format(msg::kWriterThreadFailed, e.what()));
    }

    auto reader = clone_fd(s->master_.get());
    if (!reader) return util::err(fmt::format(msg::kReaderFailed, reader.error()));

    auto control = std::make_shared<ReaderControl>();
    control->stop = sys::Fd(::eventfd(0, EFD_CLOEXEC));
    if (!control->stop) return util::err(fmt::format(msg::kReaderThreadFailed, sys::os_error_text(errno)));
    control->resume = sys::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!control->resume) return util::err(fmt::format(msg::kReaderThreadFailed, sys::os_error_text(errno)));
    s->control_ = control;
    // Queued events may outlive the session: the backlog keeps what it posts to.
    auto backlog = std::make_shared<runtime::Backlog>([control] { sys::post_eventfd(control->resume.get()); });

    std::shared_ptr<sys::Child> waited = s->program_ ? s->child_ : nullptr;
    try {
        s->reader_thread_ = std::thread([reader = std::move(*reader), control, backlog, waited,
                                         on_output = std::move(on_output), on_exit = std::move(on_exit)]() mutable {
            (void)sys::run_as_bulk();
            const bool dropped = reader_loop(std::move(reader), on_output, control->stop.get(),
                                             Pacing{backlog, control->resume.get()}, waited ? waited->pidfd() : -1);
            if (waited) {
                // The child's end, unless the release stops us first: a child
                // it could not end is left to the reaper, never waited for.
                std::array<pollfd, 2> fds{{{waited->pidfd(), POLLIN, 0}, {control->stop.get(), POLLIN, 0}}};
                (void)sys::poll_until(fds.data(), 2, std::nullopt);
                std::optional<util::Expected<sys::ExitStatus>> status;
                if (fds[0].revents != 0 || fds[1].revents == 0) status = waited->wait();
                int32_t code = 1;
                if (status && !*status) code = -1;
                else if (status && (*status)->success() && !control->killed) code = 0;
                try {
                    on_exit(ProgramEnd{code, dropped});
                } catch (...) {
                }
            }
            control->finish();
            util::trim_heap_soon();
        });
    } catch (const std::system_error& e) {
        return util::err(fmt::format(msg::kReaderThreadFailed, e.what()));
    }
    return s;
}

namespace {

// Once the program has ended: what it wrote is in the terminal by now, and
// is read until the terminal stays quiet a moment, within a bound of time
// and bytes; a child it left may hold the terminal and write on for ever.
// True when reading stops while the terminal is still held open (nothing
// hung it up): what comes after is not read.
bool drain_after_exit(int reader, const OutputCallback& on_output, int stop_fd,
                      const std::shared_ptr<runtime::Backlog>& backlog) {
    std::array<char, kReadChunk> buf;
    const auto bound = Clock::now() + kExitDrainBound;
    std::size_t taken = 0;
    while (taken < kExitDrainBytes) {
        std::array<pollfd, 2> fds{{{reader, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
        const auto quiet = std::min(Clock::now() + kExitDrainQuiet, bound);
        const int ready = sys::poll_until(fds.data(), fds.size(), quiet);
        if (ready < 0 || fds[1].revents != 0) return false;
        if (ready == 0) return true;
        const ssize_t n = sys::retry_eintr([&] { return ::read(reader, buf.data(), buf.size()); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;  // hung up: nothing holds the terminal any more
        taken += static_cast<std::size_t>(n);
        try {
            runtime::Backlog::Scope charged(backlog);
            on_output(std::string_view(buf.data(), static_cast<size_t>(n)));
        } catch (...) {
        }
        if (Clock::now() >= bound) return true;
    }
    return true;
}

}  // namespace

bool PtySession::reader_loop(sys::Fd reader, const OutputCallback& on_output, int stop_fd, const Pacing& pacing,
                             int exit_fd) {
    std::array<char, kReadChunk> buf;
    // poll skips the entries whose descriptor is -1.
    std::array<pollfd, 4> fds{{{reader.get(), POLLIN, 0},
                               {stop_fd, POLLIN, 0},
                               {pacing.resume_fd, POLLIN, 0},
                               {exit_fd, POLLIN, 0}}};
    // While output keeps coming it is read at once, the other descriptors
    // looked at every few reads: a poll before each read doubled the system
    // calls of a flood. That needs reads that never block.
    const int flags = ::fcntl(reader.get(), F_GETFL);
    const bool read_ahead = flags >= 0 && ((flags & O_NONBLOCK) != 0 ||
                                           ::fcntl(reader.get(), F_SETFL, flags | O_NONBLOCK) == 0);
    int reads_ahead = kReadsBetweenPolls;  // looks at everything first
    // A flood's read returns what the terminal holds, about 4 KiB: the
    // reads that find more at once fill the rest of the buffer, so each
    // chunk's work downstream (its frame, its locks, the page's share) is
    // done once per buffer. A quiet terminal's next read finds nothing and
    // its chunk goes on at once.
    auto deliver = [&](ssize_t n) {
        auto have = static_cast<std::size_t>(n);
        while (read_ahead && have < buf.size() && reads_ahead < kReadsBetweenPolls) {
            const ssize_t more =
                sys::retry_eintr([&] { return ::read(reader.get(), buf.data() + have, buf.size() - have); });
            if (more <= 0) break;  // an end or error is met again by the next read
            have += static_cast<std::size_t>(more);
            ++reads_ahead;
        }
        try {
            runtime::Backlog::Scope charged(pacing.backlog);
            on_output(std::string_view(buf.data(), have));
        } catch (...) {
        }
    };
    bool hung_up = false;  // the child's side is closed: what is left is drained whatever the page holds
    for (;;) {
        const bool paused = pacing.backlog && !hung_up && pacing.backlog->paused();
        if (read_ahead && !paused && reads_ahead < kReadsBetweenPolls) {
            const ssize_t n = sys::retry_eintr([&] { return ::read(reader.get(), buf.data(), buf.size()); });
            if (n > 0) {
                ++reads_ahead;
                deliver(n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        }
        reads_ahead = 0;
        // Paused, the terminal is watched only for its hang-up.
        fds[0].events = paused ? 0 : POLLIN;
        if (sys::poll_until(fds.data(), fds.size(), std::nullopt) < 0) return false;
        if (fds[1].revents != 0) return false;
        if (fds[2].revents != 0) sys::clear_eventfd(pacing.resume_fd);
        if (fds[3].revents != 0) {
            // The program ended: its run ends now, not when what it left behind lets go of the terminal.
            return drain_after_exit(reader.get(), on_output, stop_fd, pacing.backlog);
        }
        if (fds[0].revents == 0) continue;
        if (paused) {
            hung_up = (fds[0].revents & (POLLHUP | POLLERR)) != 0;
            continue;
        }
        const ssize_t n = sys::retry_eintr([&] { return ::read(reader.get(), buf.data(), buf.size()); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;  // end of output (EIO once the child's side is closed) or a read error
        deliver(n);
    }
}

std::shared_ptr<WriteTicket> PtySession::submit(std::string bytes) { return input_->submit(std::move(bytes)); }

std::shared_ptr<WriteTicket> PtySession::submit_message(std::string bytes) {
    return input_->submit(std::move(bytes), true);
}

void PtySession::message_read() { input_->message_read(); }

bool PtySession::turn_ended() { return input_->turn_ended(); }

util::Expected<void> PtySession::write(std::string_view bytes) { return submit(std::string(bytes))->wait(); }

util::Expected<void> PtySession::resize(uint16_t cols, uint16_t rows) {
    return pty::resize(master_.get(), WinSize{rows, cols, 0, 0});
}

void PtySession::stop_input() {
    if (!input_) return;
    input_->stop();
    if (writer_thread_.joinable()) writer_thread_.join();
}

// Every group of the terminal's session: the child's own, the terminal's
// foreground job, and the other jobs. Only while the child, which leads the
// session, is unreaped: until then none of these ids can have been reused.
void PtySession::end_processes(int sig, const std::vector<sys::ProcInfo>& table) {
    if (!child_) return;
    if (control_ && sig == SIGHUP && !child_->exited_within(std::chrono::milliseconds(0))) control_->killed = true;
    const GroupSignal send = g_group_signal;
    (void)child_->while_unreaped([&](pid_t sid) {
        std::set<pid_t> groups{sid};
        if (master_) {
            const pid_t fg = ::tcgetpgrp(master_.get());
            if (fg > 0) groups.insert(fg);
        }
        for (const auto& p : table)
            if (p.session == sid && p.state != 'Z') groups.insert(p.pgrp);
        // In a user's terminal, what ignores the hang-up (nohup) asked to
        // outlive it, as under a terminal emulator: only the others of its
        // group are killed. The terminal's own program always ends.
        std::map<pid_t, std::vector<sys::ProcInfo>> spared_groups;
        if (sig == SIGKILL && !agent_) {
            std::vector<sys::ProcInfo> members;
            std::set<pid_t> with_nohup;
            for (const auto& p : table) {
                if (p.session != sid || p.state == 'Z') continue;
                members.push_back(p);
                if (p.pid != sid && sys::ignores_hangup(p.pid)) with_nohup.insert(p.pgrp);
            }
            for (const auto& p : members)
                if (with_nohup.count(p.pgrp) && (p.pid == sid || !sys::ignores_hangup(p.pid)))
                    spared_groups[p.pgrp].push_back(p);
            for (pid_t g : with_nohup) spared_groups.try_emplace(g);
        }
        for (pid_t g : groups) {
            if (g <= 1) continue;
            if (auto it = spared_groups.find(g); it != spared_groups.end()) {
                for (const auto& p : it->second) (void)sys::signal_exact(p, sig);
                continue;
            }
            (void)send(g, sig);
        }
    });
}

void PtySession::stop_reader(Clock::time_point deadline) {
    if (!reader_thread_.joinable()) return;
    if (reader_thread_.get_id() == std::this_thread::get_id()) {
        reader_thread_.detach();  // released from its own callback
        return;
    }
    if (!control_->wait_done(left_until(deadline))) control_->request_stop();
    reader_thread_.join();
}

void PtySession::close(Clock::time_point deadline) {
    // Our side closed last of all hangs the terminal up.
    master_.reset();
    input_.reset();
    if (child_) {
        if (!child_->wait_for(left_until(deadline))) child_->hand_to_reaper();
        child_.reset();
    }
}

void PtySession::release() {
    release_all({std::shared_ptr<PtySession>(this, [](PtySession*) {})});
}

void PtySession::release_all(const std::vector<std::shared_ptr<PtySession>>& sessions) {
    std::vector<PtySession*> todo;
    for (const auto& s : sessions)
        if (s && !s->released_.exchange(true)) todo.push_back(s.get());
    if (todo.empty()) return;
    // 1. No more input; hang every terminal up as a closed window would.
    for (auto* s : todo) s->stop_input();
    const auto before = sys::all_processes();
    for (auto* s : todo) s->end_processes(SIGHUP, before);
    // 2. One grace for all, then kill what is left of their sessions.
    const auto hung_up = Clock::now() + kHangupGrace;
    for (auto* s : todo)
        if (s->child_) (void)s->child_->exited_within(left_until(hung_up));
    const auto after = sys::all_processes();
    for (auto* s : todo) s->end_processes(SIGKILL, after);
    // 3. The readers, within one bound; then our side of each terminal.
    const auto readers = Clock::now() + kCloseGrace;
    for (auto* s : todo) s->stop_reader(readers);
    const auto reaped = Clock::now() + kReapGrace;
    for (auto* s : todo) s->close(reaped);
    util::trim_heap_soon();  // what their output held is free now
}

PtySession::~PtySession() {
    release();
}

}  // namespace vantorel::pty::session
