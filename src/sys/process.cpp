#include "sys/process.hpp"

#include "sys/bulk_thread.hpp"
#include "sys/io.hpp"
#include "sys/pidfd.hpp"
#include "sys/owner_watch.hpp"
#include "sys/ownership.hpp"
#include "sys/proc.hpp"
#include "sys/run_record.hpp"
#include "sys/start_slice.hpp"
#include "sys/working_folder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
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
#include <map>
#include <mutex>
#include <poll.h>
#include <shared_mutex>
#include <signal.h>
#include <spawn.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vantorel::sys {
namespace {

namespace asio = boost::asio;

// Children with a group of their own that a Child (or the reaper thread)
// will reap: the sweep of adopted orphans never takes them. A spawn holds
// `spawning` shared from before the child exists until it is noted, the
// sweep holds it exclusively, so a child that ends at once is never swept.
struct OwnChildren {
    std::shared_mutex spawning;
    std::mutex mu;
    std::map<pid_t, int> pids;  // counted: a reaped pid may come back before it is forgotten
    // Those of them that are the program's own runs (agents, dev servers, its
    // own tools): while one lives, an orphan carrying our marker may be its.
    std::map<pid_t, int> runs;
};

OwnChildren& own_children() {
    static OwnChildren* o = new OwnChildren();
    return *o;
}

void note_own(pid_t pid, bool run) {
    std::lock_guard lock(own_children().mu);
    ++own_children().pids[pid];
    if (run) ++own_children().runs[pid];
}

void note_reaped(pid_t pid) {
    std::lock_guard lock(own_children().mu);
    for (auto* counted : {&own_children().pids, &own_children().runs})
        if (auto it = counted->find(pid); it != counted->end() && --it->second <= 0) counted->erase(it);
}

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
        post_eventfd(wake_.get());
    }

    // From now on the same thread also reaps the orphans a child subreaper
    // adopts: about once a second while a child of ours runs or one outside
    // our group is there, and not at all while only the web views' helpers
    // (which stay in our group) are, until the next spawn.
    void sweep_orphans() {
        sweep_.store(true);
        sweeping_anywhere().store(true);
        post_eventfd(wake_.get());
    }

    void child_started() {
        due_.store(true);
        post_eventfd(wake_.get());
    }

    static std::atomic<bool>& sweeping_anywhere() {
        static std::atomic<bool> on{false};
        return on;
    }

    std::size_t sweeps() const { return sweeps_.load(); }

private:
    Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        ::pthread_setname_np(::pthread_self(), "vantorel-reaper");
        std::vector<Fd> watched;
        std::vector<pollfd> polled;
        auto next_sweep = std::chrono::steady_clock::now();
        for (;;) {
            {
                std::lock_guard lock(mu_);
                for (auto& fd : incoming_) watched.push_back(std::move(fd));
                incoming_.clear();
            }
            polled.assign(1, pollfd{wake_.get(), POLLIN, 0});
            for (const auto& fd : watched) polled.push_back(pollfd{fd.get(), POLLIN, 0});
            const bool sweeping = sweep_.load();
            // The owner watch, while we are a subreaper: one that ends is replaced.
            const int watch = sweeping ? detail::watch_pidfd() : -1;
            polled.push_back(pollfd{watch, POLLIN, 0});
            if (sweeping && due_.load() && std::chrono::steady_clock::now() >= next_sweep) {
                due_.store(false);
                ++sweeps_;
                if (detail::reap_adopted_zombies()) due_.store(true);
                detail::record_adopted_groups();
                detail::end_orphans_of_ended_runs(kOrphanGrace);
                detail::poke_watch();  // it notes our descendants while we have some to note
                if (detail::servers_unhanded()) detail::hand_servers_again();
                next_sweep = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            }
            const Deadline until = sweeping && due_.load() ? Deadline(next_sweep) : std::nullopt;
            if (poll_until(polled.data(), polled.size(), until) < 0) continue;
            if (polled[0].revents != 0) clear_eventfd(wake_.get());
            if (polled.back().revents != 0) detail::replace_ended_watch();
            std::vector<Fd> still;
            for (size_t i = 0; i < watched.size(); ++i) {
                siginfo_t info;
                if (polled[i + 1].revents == 0 || wait_pidfd(watched[i].get(), info, false) == 1)
                    still.push_back(std::move(watched[i]));
                else
                    note_reaped(info.si_pid);
            }
            watched = std::move(still);
        }
    }

    Fd wake_;
    std::mutex mu_;
    std::vector<Fd> incoming_;
    std::atomic<bool> sweep_{false};
    std::atomic<bool> due_{true};  // a sweep is wanted once the second since the last is up
    std::atomic<std::size_t> sweeps_{0};
};

// A child now runs that may leave orphans: the sweep takes up its pace again.
void note_child_started() {
    if (Reaper::sweeping_anywhere().load()) Reaper::instance().child_started();
}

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
    const ssize_t n = retry_eintr([&] { return ::write(fd, data, size); });
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        const timespec zero{0, 0};
        (void)retry_eintr([&] { return sigtimedwait(&pipe_set, nullptr, &zero); });
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

// Reads what is available; false once the pipe is finished (EOF or error).
bool drain_available(int fd, std::string& sink, std::size_t limit = SIZE_MAX) {
    char buf[65536];
    while (sink.size() <= limit) {
        const ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
        if (n > 0) {
            sink.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    return true;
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

// Owned strings and the null-terminated array of pointers into them that
// execve takes: the one builder of argv and envp.
class CStrings {
public:
    void add(std::string s) { strings_.push_back(std::move(s)); }
    char* const* get() {
        ptrs_.clear();
        for (auto& s : strings_) ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
        return ptrs_.data();
    }

private:
    std::vector<std::string> strings_;
    std::vector<char*> ptrs_;
};

CStrings make_argv(const std::string& arg0, const std::vector<std::string>& args) {
    CStrings argv;
    argv.add(arg0);
    for (const auto& a : args) argv.add(a);
    return argv;
}

CStrings make_envp(const EnvMap& env) {
    CStrings envp;
    for (const auto& [k, v] : env) envp.add(k + "=" + v);
    return envp;
}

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

// The terminal becomes 0, 1 and 2 by opening its path in the new session: a
// session leader without a controlling tty takes the first terminal it opens
// without O_NOCTTY, while dup2 of an inherited descriptor would not make it
// controlling. tcsetpgrp then fails (ENOTTY) if the open did not, which is
// when the terminal already belongs to another session.
int plan_terminal(FileActions& fa, const char* tty) {
    int rc = posix_spawn_file_actions_addopen(&fa.fa, STDIN_FILENO, tty, O_RDWR, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addtcsetpgrp_np(&fa.fa, STDIN_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.fa, STDIN_FILENO, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.fa, STDIN_FILENO, STDERR_FILENO);
    return rc;
}

bool can_enter(const std::string& dir) {
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) == 0;
}

// posix_spawn reports only the child's errno. Its step is found by trying
// the terminal and the working folder again from here, in the child's
// order; a start that passes both was refused by execve.
StartStep failed_step(int error, const char* tty, const std::optional<std::string>& cwd) {
    if (tty) {
        if (error == ENOTTY) return StartStep::Terminal;  // opened, but not made controlling
        if (!Fd(::open(tty, O_RDWR | O_NOCTTY | O_CLOEXEC))) return StartStep::Terminal;
    }
    if (cwd && !can_enter(*cwd)) return StartStep::Chdir;
    return StartStep::Exec;
}

// The group when the child has one, else the child alone.
void kill_group_or_child(Child& child) {
    if (!(child.has_own_group() && child.signal_group(SIGKILL))) child.signal(SIGKILL);
}

void end_after_timeout(Child& child, OnTimeout how) {
    if (how == OnTimeout::Abandon) return;  // the Child's destructor hands it to the reaper
    kill_group_or_child(child);
    (void)child.wait();
}

// Branches of run_async. None throws: each ends on completion, error or
// cancellation, and the caller tells which from the state it left.
// `child_end` is a pidfd of the branch's own, readable once the child ended.
using Descriptor = asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

// True when the wait did not complete normally: cancelled or failed.
template <class... Waits>
bool broken(const std::variant<Waits...>& first) {
    return std::visit([](const auto& t) { return bool(std::get<0>(t)); }, first);
}

// Whether the child has ended, from the state of its pidfd now: which of a
// race of waits won is no proof of it.
bool has_ended(Descriptor* child_end) {
    return wait_readable(child_end->native_handle(), std::chrono::steady_clock::now()) > 0;
}

// Closes our end of a pipe once we stop using it: a child still writing or
// reading is told (EPIPE, end of input) instead of waiting on us for good.
struct CloseWhenDone {
    Descriptor* pipe;
    ~CloseWhenDone() {
        boost::system::error_code ignored;
        pipe->close(ignored);
    }
};

// Reads until end-of-file; once the child has ended, until `grace` passes
// without new data. Only readiness is awaited and the reading is done here,
// so a wait that loses a race never takes bytes with it.
asio::awaitable<void> drain_async(Descriptor* pipe, std::string* sink, Descriptor* child_end,
                                  std::chrono::milliseconds grace) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!pipe) co_return;
    CloseWhenDone closing{pipe};
    asio::steady_timer quiet(pipe->get_executor());
    bool ended = false;
    for (;;) {
        if (!drain_available(pipe->native_handle(), *sink)) co_return;
        auto readable = pipe->async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (!ended) {
            auto first = co_await (std::move(readable) ||
                                   child_end->async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable)));
            if (broken(first)) co_return;
            ended = first.index() == 1 && has_ended(child_end);
        } else {
            quiet.expires_after(grace);
            auto first = co_await (std::move(readable) || quiet.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (first.index() == 1) {
                (void)drain_available(pipe->native_handle(), *sink);  // what came in the last instant
                co_return;
            }
            if (broken(first)) co_return;
        }
    }
}

// Writes the input; stops early when the child ends or the pipe fails.
asio::awaitable<void> feed_async(Descriptor* pipe, std::string_view data, Descriptor* child_end) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!pipe) co_return;
    CloseWhenDone closing{pipe};  // EOF for the child
    for (;;) {
        if (!feed_available(pipe->native_handle(), data)) break;
        auto first = co_await (pipe->async_wait(Descriptor::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                               child_end->async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable)));
        if (broken(first) || (first.index() == 1 && has_ended(child_end))) break;
    }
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

// A copy of the pidfd `watch` for one branch of run_async (each waits on
// its own descriptor); nullopt when the copy could not be made.
std::optional<Descriptor> end_watch(const asio::any_io_executor& ex, int watch) {
    const int copy = ::fcntl(watch, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    return Descriptor(ex, copy);
}

}  // namespace

namespace {
// Written once at start, before other threads; read by every spawn after.
std::vector<std::string>& own_variables() {
    static std::vector<std::string> names;
    return names;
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
    for (const auto& name : own_variables()) env.erase(name);
    return env;
}

void set_for_own_processes(const std::string& name, const std::string& value) {
    if (::getenv(name.c_str())) return;
    if (::setenv(name.c_str(), value.c_str(), 0) == 0) own_variables().push_back(name);
}

std::vector<std::string_view> split_path_list(std::string_view list) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const size_t end = list.find(':');
        pieces.push_back(list.substr(0, end));
        if (end == std::string_view::npos) return pieces;
        list.remove_prefix(end + 1);
    }
}

namespace {

// find_program with the errno of the failure.
std::optional<std::string> lookup(std::string_view name, std::string_view path_var, int& error) {
    error = ENOENT;
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) return std::string(name);
    for (const std::string_view dir : split_path_list(path_var)) {
        std::string candidate = dir.empty() ? "." : std::string(dir);
        if (candidate.back() != '/') candidate.push_back('/');
        candidate.append(name);
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
            error = EACCES;
        }
    }
    return std::nullopt;
}

}  // namespace

util::Expected<std::string> find_program(std::string_view name, std::string_view path_var) {
    int error = 0;
    auto found = lookup(name, path_var, error);
    if (!found) return util::err(os_error_text(error));
    return std::move(*found);
}

namespace {

// The program's file: a path as it is, a bare name along the search path.
std::variant<std::string, StartFailure> program_path(const SpawnOptions& opts) {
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
        int error = 0;
        auto found = lookup(opts.program, search, error);
        if (!found) return StartFailure{StartStep::Lookup, error};
        path = std::move(*found);
        // Found relative to our working folder, but the child starts elsewhere.
        if (opts.cwd && path.front() != '/') {
            char here[PATH_MAX];
            if (::getcwd(here, sizeof here)) path = std::string(here) + "/" + path;
        }
    }
    return path;
}

// The child's environment, with the run's marker set over whatever it had.
CStrings marked_envp(const SpawnOptions& opts) {
    EnvMap env = opts.env ? *opts.env : current_env();
    set_working_folder_variable(env, opts.cwd);
    const bool users = opts.owner == Owner::UserTerminal || opts.owner == Owner::User;
    env[kRunVariable] = run_marker() + (users ? kUserMarkerSuffix : opts.owner == Owner::Tool ? kToolMarkerSuffix : "");
    return make_envp(env);
}

std::optional<GroupKind> kind_of(Owner owner) {
    switch (owner) {
    case Owner::UserTerminal:
        return GroupKind::Terminal;
    case Owner::Server:
        return GroupKind::Server;
    case Owner::Tool:
        return GroupKind::Tool;
    case Owner::User:
        return std::nullopt;
    case Owner::Program:
        break;
    }
    return GroupKind::Owned;
}

}  // namespace

std::variant<Child, StartFailure> spawn_detailed(const SpawnOptions& opts) {
    // Its child would inherit the lowered priority for good.
    if (is_bulk_thread()) return StartFailure{StartStep::Setup, EPERM};
    auto found = program_path(opts);
    if (auto* failed = std::get_if<StartFailure>(&found)) return *failed;
    const std::string path = std::move(std::get<std::string>(found));

    CStrings argv = make_argv(opts.arg0.value_or(opts.program), opts.args);
    CStrings envp = marked_envp(opts);

    FileActions fa;
    SpawnAttr attr;
    char tty[PATH_MAX];
    Fd in_parent, out_parent, err_parent, in_child, out_child, err_child;
    int rc = 0;
    if (opts.terminal) {
        rc = ::ttyname_r(*opts.terminal, tty, sizeof tty);
        if (rc != 0) return StartFailure{StartStep::Terminal, rc};
        rc = plan_terminal(fa, tty);
        if (rc == 0 && opts.input_pipe) rc = plan_stdio(fa, Stdio::Pipe, STDIN_FILENO, in_parent, in_child);
    } else {
        rc = plan_stdio(fa, opts.in, STDIN_FILENO, in_parent, in_child);
        if (rc == 0) rc = plan_stdio(fa, opts.out, STDOUT_FILENO, out_parent, out_child);
        if (rc == 0) rc = plan_stdio(fa, opts.err, STDERR_FILENO, err_parent, err_child);
    }
    // Whatever other code left inheritable, the child gets only 0-2.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
    if (rc == 0 && opts.cwd) rc = posix_spawn_file_actions_addchdir_np(&fa.fa, opts.cwd->c_str());
    if (rc != 0) return StartFailure{StartStep::Setup, rc};

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr.attr, &none);
    posix_spawnattr_setsigdefault(&attr.attr, &all);  // no ignored SIGPIPE or handlers leak in
    const bool new_session = opts.new_session || opts.terminal;
    if (new_session) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (opts.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr.attr, 0);
    }
    posix_spawnattr_setflags(&attr.attr, flags);

    pid_t pid = -1;
    const bool own_group = new_session || opts.new_process_group;
    std::shared_lock<std::shared_mutex> spawning;
    if (own_group) spawning = std::shared_lock(own_children().spawning);
    {
        const StartSlice slice;
        rc = ::posix_spawn(&pid, path.c_str(), &fa.fa, &attr.attr, argv.get(), envp.get());
        if (rc == 0) slice.settle(pid);
    }
    if (rc != 0) return StartFailure{failed_step(rc, opts.terminal ? tty : nullptr, opts.cwd), rc};

    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        const int e = errno;
        ::kill(pid, SIGKILL);
        (void)retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
        return StartFailure{StartStep::Setup, e};
    }

    Child child;
    child.pid_ = pid;
    child.pidfd_.reset(pidfd);
    child.in_ = std::move(in_parent);
    child.out_ = std::move(out_parent);
    child.err_ = std::move(err_parent);
    child.own_group_ = own_group;
    child.on_drop_ = opts.on_drop;
    // In our group too: the sweep keeps its pace while it runs.
    note_own(pid, opts.owner == Owner::Program || opts.owner == Owner::Server);
    if (own_group) {
        spawning.unlock();
        if (auto kind = kind_of(opts.owner)) detail::note_group_started(pid, *kind);
    }
    note_child_started();
    if (opts.owner == Owner::Server) detail::drain_after_us(pid, child.out_, child.err_);
    return child;
}

util::Expected<void> hand_off(const SpawnOptions& opts) {
    auto found = program_path(opts);
    if (auto* failed = std::get_if<StartFailure>(&found)) return util::err(os_error_text(failed->error));
    const std::string path = std::move(std::get<std::string>(found));
    std::vector<std::string> argv{opts.arg0.value_or(opts.program)};
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());
    std::vector<std::string> envp;
    EnvMap env = opts.env ? *opts.env : current_env();
    set_working_folder_variable(env, opts.cwd);
    env[kRunVariable] = run_marker() + kUserMarkerSuffix;
    for (const auto& [k, v] : env) envp.push_back(k + "=" + v);
    int error = 0;
    if (detail::hand_off_through_watcher(path, argv, envp, opts.cwd, error)) {
        if (error != 0) return util::err(os_error_text(error));
        return {};
    }
    // No watch to start it from: a session of its own, marked as the user's,
    // so our sweeps leave it even after it comes back to us as an orphan.
    SpawnOptions own = opts;
    own.program = path;
    own.in = own.out = own.err = Stdio::Null;
    own.new_session = true;
    own.new_process_group = false;
    own.terminal.reset();
    own.env = std::move(env);
    own.on_drop = OnDrop::Reap;
    own.owner = Owner::User;
    auto child = spawn(own);
    if (!child) return std::move(child).take_error();
    child->hand_to_reaper();
    return {};
}

bool has_controlling_terminal() {
    const int fd = retry_eintr([] { return ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

util::Expected<Child> spawn(const SpawnOptions& opts) {
    auto started = spawn_detailed(opts);
    if (const auto* failed = std::get_if<StartFailure>(&started)) return util::err(os_error_text(failed->error));
    return std::move(std::get<Child>(started));
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      status_(std::exchange(o.status_, std::nullopt)),
      own_group_(std::exchange(o.own_group_, false)),
      on_drop_(o.on_drop_) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        drop();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::move(o.pidfd_);
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        status_ = std::exchange(o.status_, std::nullopt);
        own_group_ = std::exchange(o.own_group_, false);
        on_drop_ = o.on_drop_;
    }
    return *this;
}

Child::~Child() { drop(); }

void Child::drop() noexcept {
    if (status_ || !pidfd_) return;
    if (on_drop_ == OnDrop::KillGroup) {
        kill_group_or_child(*this);
        (void)wait();
        return;
    }
    siginfo_t info;
    if (wait_pidfd(pidfd_.get(), info, false) != 1) {  // reaped now, or not ours to reap
        note_reaped(pid_);
        return;
    }
    try {
        Reaper::instance().adopt(std::move(pidfd_));
    } catch (...) {
        // Out of memory or threads: a zombie is the lesser evil than a kill.
    }
}

bool Child::reaped() const {
    std::lock_guard lock(reap_mu_);
    return status_.has_value();
}

util::Expected<ExitStatus> Child::wait() {
    {
        std::lock_guard lock(reap_mu_);
        if (status_) return *status_;
        if (!pidfd_) return util::err(os_error_text(ECHILD));
    }
    // The end is awaited without the lock, so the group can still be
    // signalled meanwhile; only the reaping holds it.
    if (wait_readable(pidfd_.get(), std::nullopt) < 0) return util::err(os_error_text(errno));
    std::lock_guard lock(reap_mu_);
    if (status_) return *status_;  // another thread reaped it meanwhile
    siginfo_t info;
    if (wait_pidfd(pidfd_.get(), info, true) != 0) return util::err(os_error_text(errno));
    status_ = status_of(info);
    note_reaped(pid_);
    return *status_;
}

std::optional<ExitStatus> Child::try_wait() {
    std::lock_guard lock(reap_mu_);
    if (status_ || !pidfd_) return status_;
    siginfo_t info;
    if (wait_pidfd(pidfd_.get(), info, false) != 0) return std::nullopt;
    status_ = status_of(info);
    note_reaped(pid_);
    return status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
    (void)exited_within(limit);
    return try_wait();
}

bool Child::exited_within(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(reap_mu_);
        if (status_) return true;
        if (!pidfd_) return false;
    }
    return wait_readable(pidfd_.get(), deadline_after(limit)) > 0;
}

bool Child::signal(int sig) {
    std::lock_guard lock(reap_mu_);
    if (status_ || !pidfd_) return false;
    return pidfd_send_signal(pidfd_.get(), sig);
}

bool Child::signal_group(int sig) {
    // Until we reap it the child holds its pid, so the group id is still its.
    std::lock_guard lock(reap_mu_);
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

    const Deadline deadline = deadline_after(limits.timeout);

    Output res;
    Fd in = std::move(child.stdin_pipe());
    Fd out = std::move(child.stdout_pipe());
    Fd err = std::move(child.stderr_pipe());
    std::string_view pending = limits.input ? std::string_view(*limits.input) : std::string_view();
    if (pending.empty()) in.reset();
    for (Fd* fd : {&in, &out, &err})
        if (*fd) set_nonblocking(fd->get());

    // Once the child has ended, its pipes are read until `quiet_until`,
    // which each arrival of data moves on by the grace.
    bool ended = false;
    std::chrono::steady_clock::time_point quiet_until;
    while (in || out || err) {
        pollfd polled[4];
        Fd* owners[4];  // nullptr: the child's pidfd
        nfds_t n = 0;
        if (in) owners[n] = &in, polled[n++] = pollfd{in.get(), POLLOUT, 0};
        if (out) owners[n] = &out, polled[n++] = pollfd{out.get(), POLLIN, 0};
        if (err) owners[n] = &err, polled[n++] = pollfd{err.get(), POLLIN, 0};
        if (!ended) owners[n] = nullptr, polled[n++] = pollfd{child.pidfd(), POLLIN, 0};
        const bool grace_first = ended && (!deadline || quiet_until < *deadline);
        const int rc = poll_until(polled, n, grace_first ? Deadline(quiet_until) : deadline);
        if (rc < 0) return util::err(os_error_text(errno));
        if (rc == 0) {
            if (grace_first) break;  // what is still open belongs to someone else now
            end_after_timeout(child, limits.on_timeout);
            return util::err(kTimedOut);
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (polled[i].revents == 0) continue;
            if (!owners[i]) {
                ended = true;
                in.reset();  // nobody of the child's is left to read it
                quiet_until = std::chrono::steady_clock::now() + limits.output_grace;
                continue;
            }
            Fd& fd = *owners[i];
            if (&fd == &in) {
                if (!feed_available(fd.get(), pending)) fd.reset();
                continue;
            }
            std::string& sink = &fd == &out ? res.out : res.err;
            const size_t had = sink.size();
            const size_t room = limits.max_output ? *limits.max_output - std::min(*limits.max_output, res.out.size() + res.err.size() - had) : SIZE_MAX;
            if (!drain_available(fd.get(), sink, room)) fd.reset();
            if (sink.size() != had) quiet_until = std::chrono::steady_clock::now() + limits.output_grace;
            if (limits.max_output && res.out.size() + res.err.size() > *limits.max_output) {
                end_after_timeout(child, OnTimeout::Kill);
                return util::err(fmt::format(kTooMuchOutput, *limits.max_output));
            }
        }
    }

    if (deadline) {
        auto st = child.wait_for(std::chrono::milliseconds(poll_timeout(deadline)));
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
namespace {
asio::awaitable<util::Expected<Output>> run_here(SpawnOptions opts, RunLimits limits) {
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
    auto in_end = end_watch(ex, watch_fd);
    auto out_end = end_watch(ex, watch_fd);
    auto err_end = end_watch(ex, watch_fd);
    if (!in_end || !out_end || !err_end) {
        const int e = errno;
        end_after_timeout(child, OnTimeout::Kill);
        co_return util::err(os_error_text(e));
    }

    Output res;
    auto work = drain_async(out ? &*out : nullptr, &res.out, &*out_end, limits.output_grace) &&
                drain_async(err ? &*err : nullptr, &res.err, &*err_end, limits.output_grace) &&
                feed_async(in ? &*in : nullptr, input, &*in_end) && await_readable(&exit_watch);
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
            kill_group_or_child(child);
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

// co_spawn hands back a default-constructible result only.
asio::awaitable<std::optional<util::Expected<Output>>> run_boxed(SpawnOptions opts, RunLimits limits) {
    co_return co_await run_here(std::move(opts), std::move(limits));
}
}  // namespace

asio::awaitable<util::Expected<Output>> run_async(SpawnOptions opts, RunLimits limits) {
    // The branches and the waits raced inside them run on one strand: on a
    // thread pool, Asio 1.81's parallel groups can still be signalling a
    // lost wait on one thread while the winner's side goes on (and frees
    // what the wait used) on another.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto r = co_await asio::co_spawn(strand, run_boxed(std::move(opts), std::move(limits)), asio::use_awaitable);
    co_return std::move(*r);
}
#pragma GCC diagnostic pop

void Child::hand_to_reaper() noexcept {
    std::lock_guard lock(reap_mu_);
    if (status_ || !pidfd_) return;
    siginfo_t info;
    if (wait_pidfd(pidfd_.get(), info, false) != 1) {
        if (info.si_pid != 0) status_ = status_of(info);  // it had ended: reaped now
        note_reaped(pid_);
        return;
    }
    try {
        Reaper::instance().adopt(std::move(pidfd_));
    } catch (...) {
        // Out of memory or threads: a zombie is the lesser evil than a kill.
    }
}

namespace detail {

void start_orphan_sweep() { Reaper::instance().sweep_orphans(); }

bool reap_adopted_zombies() {
    const pid_t own_group = ::getpgrp();
    std::vector<pid_t> zombies;
    bool watched = false;
    for (pid_t pid : direct_children()) {
        auto p = proc_info(pid);
        if (!p) continue;
        if (p->pgrp != own_group) watched = true;
        if (p->state == 'Z' && p->pgrp != own_group) zombies.push_back(pid);
        std::lock_guard lock(own_children().mu);
        if (own_children().pids.contains(pid)) watched = true;
    }
    if (zombies.empty()) return watched;
    std::unique_lock spawning(own_children().spawning);
    for (pid_t pid : zombies) {
        {
            std::lock_guard lock(own_children().mu);
            if (own_children().pids.contains(pid)) continue;
        }
        siginfo_t info{};
        (void)retry_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG); });
    }
    return true;
}

bool own_runs_alive() {
    std::lock_guard lock(own_children().mu);
    return !own_children().runs.empty();
}

bool started_here(pid_t pid) {
    std::lock_guard lock(own_children().mu);
    return own_children().pids.contains(pid);
}

std::size_t orphan_sweeps() { return Reaper::sweeping_anywhere().load() ? Reaper::instance().sweeps() : 0; }

}  // namespace detail

}  // namespace vantorel::sys
