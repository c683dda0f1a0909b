#include "pty/session.hpp"

#include "pty/messages.hpp"
#include "sys/io.hpp"
#include "util/text.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <system_error>

namespace vantorel::pty::session {

namespace {

// How long a hung-up child may take to leave before its group is killed.
constexpr std::chrono::milliseconds kHangupGrace{100};
// How long the closer waits for the end of output before stopping the
// reader: a process that left the child's group may still hold the terminal.
constexpr std::chrono::milliseconds kCloseGrace{1000};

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

}  // namespace

struct ReaderControl {
    sys::Fd stop;    // an eventfd the reader polls beside the terminal
    sys::Fd resume;  // posted when the page has drained the reader's backlog
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;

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
                                                                      OutputCallback on_output, ExitCallback on_exit) {
    CommandSpec spec{program, args, cwd, terminal_env(env)};
    if (!on_exit) on_exit = [](int32_t) {};
    return start(spec, cols, rows, msg::kCommandFailed, std::move(on_output), std::move(on_exit));
}

util::Expected<std::shared_ptr<PtySession>> PtySession::start(const CommandSpec& spec, uint16_t cols, uint16_t rows,
                                                              const char* spawn_failure, OutputCallback on_output,
                                                              ExitCallback on_exit) {
    auto pair = open_pty(WinSize{rows, cols, 0, 0});
    if (!pair) return util::err(fmt::format(msg::kOpenFailed, pair.error()));

    // From here on, dropping the half-made session ends whatever was started.
    std::shared_ptr<PtySession> s(new PtySession());
    auto child = spawn_on(pair->peer.get(), spec);
    pair->peer.reset();  // the child's side now belongs to the child alone
    if (!child) return util::err(fmt::format(msg::kStartFailed, spawn_failure, child.error()));
    s->child_ = std::move(*child);
    s->master_ = std::move(pair->master);
    s->program_ = static_cast<bool>(on_exit);

    auto writer = clone_fd(s->master_.get());
    if (!writer) return util::err(fmt::format(msg::kWriterFailed, writer.error()));
    **s->writer_.lock() = std::move(*writer);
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
            reader_loop(std::move(reader), on_output, control->stop.get(), Pacing{backlog, control->resume.get()});
            if (waited) {
                auto status = waited->wait();
                const int32_t code = !status ? -1 : status->success() ? 0 : 1;
                try {
                    on_exit(code);
                } catch (...) {
                }
            }
            control->finish();
        });
    } catch (const std::system_error& e) {
        return util::err(fmt::format(msg::kReaderThreadFailed, e.what()));
    }
    return s;
}

void PtySession::reader_loop(sys::Fd reader, const OutputCallback& on_output, int stop_fd, const Pacing& pacing) {
    std::array<char, kReadChunk> buf;
    // poll skips the entries whose descriptor is -1.
    std::array<pollfd, 3> fds{{{reader.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}, {pacing.resume_fd, POLLIN, 0}}};
    bool hung_up = false;  // the child's side is closed: what is left is drained whatever the page holds
    for (;;) {
        const bool paused = pacing.backlog && !hung_up && pacing.backlog->paused();
        // Paused, the terminal is watched only for its hang-up.
        fds[0].events = paused ? 0 : POLLIN;
        if (sys::poll_until(fds.data(), fds.size(), std::nullopt) < 0) return;
        if (fds[1].revents != 0) return;
        if (fds[2].revents != 0) sys::clear_eventfd(pacing.resume_fd);
        if (fds[0].revents == 0) continue;
        if (paused) {
            hung_up = (fds[0].revents & (POLLHUP | POLLERR)) != 0;
            continue;
        }
        const ssize_t n = sys::retry_eintr([&] { return ::read(reader.get(), buf.data(), buf.size()); });
        if (n <= 0) return;  // end of output (EIO once the child's side is closed) or a read error
        try {
            runtime::Backlog::Scope charged(pacing.backlog);
            on_output(std::string_view(buf.data(), static_cast<size_t>(n)));
        } catch (...) {
        }
    }
}

util::Expected<void> PtySession::write(std::string_view bytes) {
    auto writer = writer_.lock();
    if (!writer) return util::err(fmt::format(msg::kWriterLockFailed, writer.error()));
    if (auto written = sys::write_all((**writer).get(), bytes); !written)
        return util::err(fmt::format(msg::kWriteFailed, written.error()));
    // Nothing to flush: the descriptor keeps no buffer of ours.
    return {};
}

util::Expected<void> PtySession::resize(uint16_t cols, uint16_t rows) {
    return pty::resize(master_.get(), WinSize{rows, cols, 0, 0});
}

PtySession::~PtySession() {
    // 1. End the child: hang it up like a closed terminal, then kill whatever
    // of its group is left.
    if (child_) {
        (void)child_->signal_group(SIGHUP);
        (void)child_->exited_within(kHangupGrace);
        (void)child_->signal_group(SIGKILL);
    }
    // 2. Wait for the reader; stop it when the output does not end.
    if (reader_thread_.joinable()) {
        if (reader_thread_.get_id() == std::this_thread::get_id()) {
            reader_thread_.detach();  // released from its own callback
        } else {
            if (!control_->wait_done(kCloseGrace)) control_->request_stop();
            reader_thread_.join();
        }
    }
    // 3. Close master, writer and child; the child is reaped first (a shell
    // session's thread never waits for it).
    if (child_) (void)child_->wait();
    master_.reset();
    if (auto writer = writer_.lock()) (**writer).reset();
    child_.reset();
}

}  // namespace vantorel::pty::session
