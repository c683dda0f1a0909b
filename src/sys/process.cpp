#include "sys/process.hpp"

#include "sys/pidfd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vantorel::sys {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Reaps the children whose Child was dropped while they still ran. One
// thread for the whole process, started on first use and never stopped, so
// the state is never destroyed either.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* reaper = new Reaper();
        return *reaper;
    }

    void adopt(Fd pidfd) {
        {
            std::lock_guard lock(mu_);
            incoming_.push_back(std::move(pidfd));
        }
        const uint64_t one = 1;
        while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

private:
    Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        std::vector<Fd> watched;
        std::vector<pollfd> polled;
        for (;;) {
            {
                std::lock_guard lock(mu_);
                for (auto& fd : incoming_) watched.push_back(std::move(fd));
                incoming_.clear();
            }
            polled.assign(1, pollfd{wake_.get(), POLLIN, 0});
            for (const auto& fd : watched) polled.push_back(pollfd{fd.get(), POLLIN, 0});
            if (::poll(polled.data(), polled.size(), -1) < 0) continue;  // EINTR
            if (polled[0].revents != 0) {
                uint64_t n = 0;
                while (::read(wake_.get(), &n, sizeof n) < 0 && errno == EINTR) {
                }
            }
            std::vector<Fd> still;
            for (size_t i = 0; i < watched.size(); ++i) {
                siginfo_t info;
                if (polled[i + 1].revents == 0 || wait_pidfd(watched[i].get(), info, false) == 1)
                    still.push_back(std::move(watched[i]));
            }
            watched = std::move(still);
        }
    }

    Fd wake_;
    std::mutex mu_;
    std::vector<Fd> incoming_;
};

std::string own_path() {
    const char* p = ::getenv("PATH");
    return p ? p : "/bin:/usr/bin";
}

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// write() that never raises SIGPIPE in this process: a child that closed its
// stdin early must not take the application down.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

// Reads what is available; false once the pipe is finished (EOF or error).
bool drain_available(int fd, std::string& sink) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            sink.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// Writes what fits; false once nothing more will be written.
bool feed_available(int fd, std::string_view& pending) {
    while (!pending.empty()) {
        const ssize_t n = write_no_sigpipe(fd, pending.data(), pending.size());
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        pending.remove_prefix(static_cast<size_t>(n));
    }
    return false;
}

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Sets up child descriptor `target` (0, 1 or 2). For a pipe, `parent` gets
// our end and `child_end` keeps the child's until the spawn is done.
int plan_stdio(FileActions& fa, Stdio how, int target, Fd& parent, Fd& child_end) {
    switch (how) {
    case Stdio::Inherit:
        return 0;
    case Stdio::Null:
        return posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null",
                                                target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return errno;
        const bool child_reads = target == STDIN_FILENO;
        child_end.reset(child_reads ? p[0] : p[1]);
        parent.reset(child_reads ? p[1] : p[0]);
        return posix_spawn_file_actions_adddup2(&fa.fa, child_end.get(), target);
    }
    }
    return EINVAL;
}

void end_after_timeout(Child& child, OnTimeout how) {
    if (how == OnTimeout::Abandon) return;  // the Child's destructor hands it to the reaper
    if (!(child.has_own_group() && child.signal_group(SIGKILL))) child.signal(SIGKILL);
    (void)child.wait();
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Branches of run_async. None throws: each ends on completion, error or
// cancellation, and the caller tells which from the state it left.
asio::awaitable<void> drain_async(asio::posix::stream_descriptor* pipe, std::string* sink) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!pipe) co_return;
    std::vector<char> buf(65536);
    for (;;) {
        auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        sink->append(buf.data(), n);
        if (ec) co_return;
    }
}

asio::awaitable<void> feed_async(asio::posix::stream_descriptor* pipe, std::string_view data) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!pipe) co_return;
    for (;;) {
        if (!feed_available(pipe->native_handle(), data)) break;
        auto [ec] = co_await pipe->async_wait(asio::posix::descriptor_base::wait_write,
                                              asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    boost::system::error_code ignored;
    pipe->close(ignored);  // EOF for the child
}

asio::awaitable<void> await_readable(asio::posix::stream_descriptor* fd) {
    co_await asio::this_coro::throw_if_cancelled(false);
    (void)co_await fd->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> await_timer(asio::steady_timer* timer) {
    co_await asio::this_coro::throw_if_cancelled(false);
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

std::optional<asio::posix::stream_descriptor> async_pipe(const asio::any_io_executor& ex, Fd& fd) {
    if (!fd) return std::nullopt;
    set_nonblocking(fd.get());
    return asio::posix::stream_descriptor(ex, fd.release());
}

}  // namespace

EnvMap current_env() {
    EnvMap env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

std::string os_error_text(int err) {
    char buf[256];
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

util::Expected<std::string> find_program(std::string_view name, std::string_view path_var) {
    if (name.empty()) return util::err(os_error_text(ENOENT));
    if (name.find('/') != std::string_view::npos) return std::string(name);
    bool denied = false;
    size_t start = 0;
    for (;;) {
        const size_t end = path_var.find(':', start);
        const std::string_view dir = path_var.substr(start, end == std::string_view::npos ? end : end - start);
        std::string candidate = dir.empty() ? "." : std::string(dir);
        if (candidate.back() != '/') candidate.push_back('/');
        candidate.append(name);
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
            denied = true;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return util::err(os_error_text(denied ? EACCES : ENOENT));
}

util::Expected<Child> spawn(const SpawnOptions& opts) {
    std::string path;
    if (opts.program.find('/') != std::string::npos) {
        path = opts.program;
    } else {
        std::string search;
        if (opts.search_path) {
            search = *opts.search_path;
        } else if (opts.env && opts.env->contains("PATH")) {
            search = opts.env->at("PATH");
        } else {
            search = own_path();
        }
        auto found = find_program(opts.program, search);
        if (!found) return std::move(found).take_error();
        path = std::move(*found);
        // Found relative to our working folder, but the child starts elsewhere.
        if (opts.cwd && path.front() != '/') {
            char here[PATH_MAX];
            if (::getcwd(here, sizeof here)) path = std::string(here) + "/" + path;
        }
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(opts.program.c_str()));
    for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    if (opts.env) {
        env_strings.reserve(opts.env->size());
        for (const auto& [k, v] : *opts.env) env_strings.push_back(k + "=" + v);
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
    }

    FileActions fa;
    SpawnAttr attr;
    Fd in_parent, out_parent, err_parent, in_child, out_child, err_child;
    int rc = plan_stdio(fa, opts.in, STDIN_FILENO, in_parent, in_child);
    if (rc == 0) rc = plan_stdio(fa, opts.out, STDOUT_FILENO, out_parent, out_child);
    if (rc == 0) rc = plan_stdio(fa, opts.err, STDERR_FILENO, err_parent, err_child);
    // Whatever other code left inheritable, the child gets only 0-2.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
    if (rc == 0 && opts.cwd) rc = posix_spawn_file_actions_addchdir_np(&fa.fa, opts.cwd->c_str());
    if (rc != 0) return util::err(os_error_text(rc));

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr.attr, &none);
    posix_spawnattr_setsigdefault(&attr.attr, &all);  // no ignored SIGPIPE or handlers leak in
    if (opts.new_session) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (opts.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr.attr, 0);
    }
    posix_spawnattr_setflags(&attr.attr, flags);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, path.c_str(), &fa.fa, &attr.attr, argv.data(), opts.env ? envp.data() : environ);
    if (rc != 0) return util::err(os_error_text(rc));

    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        const int e = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return util::err(os_error_text(e));
    }

    Child child;
    child.pid_ = pid;
    child.pidfd_.reset(pidfd);
    child.in_ = std::move(in_parent);
    child.out_ = std::move(out_parent);
    child.err_ = std::move(err_parent);
    child.own_group_ = opts.new_session || opts.new_process_group;
    return child;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      status_(std::exchange(o.status_, std::nullopt)),
      own_group_(std::exchange(o.own_group_, false)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        hand_to_reaper();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::move(o.pidfd_);
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        status_ = std::exchange(o.status_, std::nullopt);
        own_group_ = std::exchange(o.own_group_, false);
    }
    return *this;
}

Child::~Child() { hand_to_reaper(); }

void Child::hand_to_reaper() noexcept {
    if (status_ || !pidfd_) return;
    siginfo_t info;
    if (wait_pidfd(pidfd_.get(), info, false) != 1) return;  // reaped now, or not ours to reap
    try {
        Reaper::instance().adopt(std::move(pidfd_));
    } catch (...) {
        // Out of memory or threads: a zombie is the lesser evil than a kill.
    }
}

util::Expected<ExitStatus> Child::wait() {
    if (status_) return *status_;
    if (!pidfd_) return util::err(os_error_text(ECHILD));
    siginfo_t info;
    if (wait_pidfd(pidfd_.get(), info, true) != 0) return util::err(os_error_text(errno));
    status_ = status_of(info);
    return *status_;
}

std::optional<ExitStatus> Child::try_wait() {
    if (status_ || !pidfd_) return status_;
    siginfo_t info;
    if (wait_pidfd(pidfd_.get(), info, false) != 0) return std::nullopt;
    status_ = status_of(info);
    return status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
    if (status_ || !pidfd_) return status_;
    const auto deadline = Clock::now() + limit;
    pollfd p{pidfd_.get(), POLLIN, 0};
    while (::poll(&p, 1, remaining_ms(deadline)) < 0 && errno == EINTR) {
    }
    return try_wait();
}

bool Child::signal(int sig) {
    if (status_ || !pidfd_) return false;
    return pidfd_send_signal(pidfd_.get(), sig);
}

bool Child::signal_group(int sig) {
    // Until we reap it the child holds its pid, so the group id is still its.
    if (status_ || !pidfd_ || !own_group_) return false;
    return ::kill(-pid_, sig) == 0;
}

util::Expected<Output> run(const SpawnOptions& opts, const RunLimits& limits) {
    SpawnOptions with_input;
    const SpawnOptions* o = &opts;
    if (limits.input && opts.in != Stdio::Pipe) {
        with_input = opts;
        with_input.in = Stdio::Pipe;
        o = &with_input;
    }
    auto spawned = spawn(*o);
    if (!spawned) return std::move(spawned).take_error();
    Child child = std::move(*spawned);

    std::optional<Clock::time_point> deadline;
    if (limits.timeout) deadline = Clock::now() + *limits.timeout;

    Output res;
    Fd in = std::move(child.stdin_pipe());
    Fd out = std::move(child.stdout_pipe());
    Fd err = std::move(child.stderr_pipe());
    std::string_view pending = limits.input ? std::string_view(*limits.input) : std::string_view();
    if (pending.empty()) in.reset();
    for (Fd* fd : {&in, &out, &err})
        if (*fd) set_nonblocking(fd->get());

    while (in || out || err) {
        pollfd polled[3];
        Fd* owners[3];
        nfds_t n = 0;
        if (in) owners[n] = &in, polled[n++] = pollfd{in.get(), POLLOUT, 0};
        if (out) owners[n] = &out, polled[n++] = pollfd{out.get(), POLLIN, 0};
        if (err) owners[n] = &err, polled[n++] = pollfd{err.get(), POLLIN, 0};
        const int rc = ::poll(polled, n, deadline ? remaining_ms(*deadline) : -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return util::err(os_error_text(errno));
        }
        if (rc == 0) {
            end_after_timeout(child, limits.on_timeout);
            return util::err(kTimedOut);
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (polled[i].revents == 0) continue;
            Fd& fd = *owners[i];
            const bool open = &fd == &in ? feed_available(fd.get(), pending)
                                         : drain_available(fd.get(), &fd == &out ? res.out : res.err);
            if (!open) fd.reset();
        }
    }

    if (deadline) {
        auto st = child.wait_for(std::chrono::milliseconds(remaining_ms(*deadline)));
        if (!st) {
            end_after_timeout(child, limits.on_timeout);
            return util::err(kTimedOut);
        }
        res.status = *st;
    } else {
        auto st = child.wait();
        if (!st) return std::move(st).take_error();
        res.status = *st;
    }
    return res;
}

// g++ 12 pairs Asio's aligned frame allocation with the sized frame delete
// after inlining and warns falsely (both go through the same allocator).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<util::Expected<Output>> run_async(SpawnOptions opts, RunLimits limits) {
    using namespace asio::experimental::awaitable_operators;
    if (limits.input) opts.in = Stdio::Pipe;
    auto spawned = spawn(opts);
    if (!spawned) co_return std::move(spawned).take_error();
    Child child = std::move(*spawned);
    auto ex = co_await asio::this_coro::executor;

    // A pidfd of our own for the reactor: it becomes readable when the child
    // ends, and its non-blocking mode does not leak into Child::wait.
    const int watch_fd = pidfd_open(child.pid());
    if (watch_fd < 0) {
        const int e = errno;
        end_after_timeout(child, OnTimeout::Kill);
        co_return util::err(os_error_text(e));
    }
    asio::posix::stream_descriptor exit_watch(ex, watch_fd);

    std::string_view input = limits.input ? std::string_view(*limits.input) : std::string_view();
    if (input.empty()) child.stdin_pipe().reset();
    auto in = async_pipe(ex, child.stdin_pipe());
    auto out = async_pipe(ex, child.stdout_pipe());
    auto err = async_pipe(ex, child.stderr_pipe());

    Output res;
    auto work = drain_async(out ? &*out : nullptr, &res.out) && drain_async(err ? &*err : nullptr, &res.err) &&
                feed_async(in ? &*in : nullptr, input) && await_readable(&exit_watch);
    bool timed_out = false;
    if (limits.timeout) {
        asio::steady_timer timer(ex, *limits.timeout);
        auto first = co_await (std::move(work) || await_timer(&timer));
        timed_out = first.index() == 1;
    } else {
        co_await std::move(work);
    }

    if (timed_out) {
        if (limits.on_timeout == OnTimeout::Kill) {
            if (!(child.has_own_group() && child.signal_group(SIGKILL))) child.signal(SIGKILL);
            co_await await_readable(&exit_watch);
            (void)child.wait();
        }
        co_return util::err(kTimedOut);
    }
    auto st = child.try_wait();
    if (!st) {
        // Still running: the caller cancelled us. Waiting here would block a
        // thread of the executor, so the reaper takes the child instead.
        const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
        if (cancel.cancelled() != asio::cancellation_type::none) co_return util::err(os_error_text(ECANCELED));
        auto waited = child.wait();
        if (!waited) co_return std::move(waited).take_error();
        st = *waited;
    }
    res.status = *st;
    co_return res;
}
#pragma GCC diagnostic pop

}  // namespace vantorel::sys
