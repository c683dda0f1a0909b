#include "pty/terminal.hpp"

#include "sys/pidfd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace vantorel::pty {

namespace {

using sys::os_error_text;

util::Error last_os_error() { return util::err(os_error_text(errno)); }

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The account's entry for this user: home folder and shell.
struct Account {
    std::optional<std::string> home;
    std::optional<std::string> shell;
};

Account account() {
    Account out;
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
        if (pw.pw_dir && *pw.pw_dir) out.home = pw.pw_dir;
        if (pw.pw_shell && *pw.pw_shell) out.shell = pw.pw_shell;
    }
    return out;
}

enum class Kind { Missing, Directory, NotExecutable, Executable };

struct Probe {
    Kind kind;
    int error = 0;  // why stat or access refused
};

Probe probe(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {Kind::Missing, errno};
    if (S_ISDIR(st.st_mode)) return {Kind::Directory};
    if (!S_ISREG(st.st_mode)) return {Kind::NotExecutable, EACCES};
    if (::access(path.c_str(), X_OK) != 0) return {Kind::NotExecutable, errno};
    return {Kind::Executable};
}

util::Expected<std::string> search_path(const std::string& program, const std::string& cwd, const EnvMap& env) {
    auto path = env.find("PATH");
    if (path == env.end()) return util::err(fmt::format("Unable to spawn {} because:\nUnable to resolve the PATH", program));
    std::vector<std::string> reasons;
    const std::string& value = path->second;
    size_t start = 0;
    for (;;) {
        const size_t end = value.find(':', start);
        std::string dir = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty() || dir[0] != '/') dir = join_path(cwd, dir);
        const std::string candidate = join_path(dir, program);
        switch (probe(candidate).kind) {
            case Kind::Executable: return candidate;
            case Kind::Directory: reasons.push_back(fmt::format("{} exists but is a directory", candidate)); break;
            case Kind::NotExecutable: reasons.push_back(fmt::format("{} exists but is not executable", candidate)); break;
            case Kind::Missing: break;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    reasons.push_back(fmt::format("No viable candidates found in PATH \"{}\"", value));
    return util::err(fmt::format("Unable to spawn {} because:\n{}", program, fmt::join(reasons, ".\n")));
}

// What the child reports over its close-on-exec pipe when a step fails.
enum class Stage : int { Setsid, ControllingTty, Stdio, Chdir, Exec };

struct StartFailure {
    Stage stage;
    int error;
};

std::string describe(const std::string& program, StartFailure f) {
    switch (f.stage) {
        case Stage::Setsid: return fmt::format("Unable to spawn {} because setsid failed ({})", program, os_error_text(f.error));
        case Stage::ControllingTty:
            return fmt::format("Unable to spawn {} because the terminal could not become its controlling tty ({})",
                               program, os_error_text(f.error));
        case Stage::Stdio: return fmt::format("Unable to spawn {} because dup2 failed ({})", program, os_error_text(f.error));
        case Stage::Chdir:
            return fmt::format("Unable to spawn {} because its working folder could not be entered ({})", program,
                               os_error_text(f.error));
        case Stage::Exec: break;
    }
    return fmt::format("Unable to spawn {} because it could not be executed ({})", program, os_error_text(f.error));
}

// Between fork and exec only async-signal-safe calls.
[[noreturn]] void child_fail(int report_fd, Stage stage) {
    const StartFailure f{stage, errno};
    ssize_t n;
    do {
        n = ::write(report_fd, &f, sizeof f);
    } while (n < 0 && errno == EINTR);
    ::_exit(127);
}

void close_from(unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0u) == 0) return;
    const long max = ::sysconf(_SC_OPEN_MAX);
    const unsigned top = max > 0 && static_cast<unsigned long>(max) - 1 < last ? static_cast<unsigned>(max - 1) : last;
    for (unsigned fd = first; fd <= top && fd < 1u << 20; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void run_child(int peer_fd, int report_fd_in, const char* path, char* const* argv, char* const* envp,
                            const char* cwd) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Both above the standard streams, so the dup2 calls below overwrite neither.
    const int report_fd = ::fcntl(report_fd_in, F_DUPFD_CLOEXEC, 3);
    if (report_fd < 0) child_fail(report_fd_in, Stage::Stdio);
    const int peer = ::fcntl(peer_fd, F_DUPFD_CLOEXEC, 3);
    if (peer < 0) child_fail(report_fd, Stage::Stdio);

    if (::setsid() < 0) child_fail(report_fd, Stage::Setsid);
    if (::ioctl(peer, TIOCSCTTY, 0) < 0) child_fail(report_fd, Stage::ControllingTty);
    for (int fd = 0; fd < 3; ++fd)
        if (::dup2(peer, fd) < 0) child_fail(report_fd, Stage::Stdio);
    if (::chdir(cwd) < 0) child_fail(report_fd, Stage::Chdir);
    // Every descriptor but the standard streams and the report pipe, which
    // closes itself on exec.
    close_from(3, static_cast<unsigned>(report_fd) - 1);
    close_from(static_cast<unsigned>(report_fd) + 1, ~0u);
    ::execve(path, argv, envp);
    child_fail(report_fd, Stage::Exec);
}

}  // namespace

util::Expected<PtyPair> open_pty(WinSize size) {
    PtyPair pair;
    pair.master = sys::Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pair.master) return last_os_error();
    if (::grantpt(pair.master.get()) != 0 || ::unlockpt(pair.master.get()) != 0) return last_os_error();
    auto sized = resize(pair.master.get(), size);
    if (!sized) return std::move(sized).take_error();
    pair.peer = sys::Fd(::ioctl(pair.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pair.peer) return last_os_error();
    return pair;
}

util::Expected<void> resize(int master_fd, WinSize size) {
    struct winsize ws {};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    ws.ws_xpixel = size.pixel_width;
    ws.ws_ypixel = size.pixel_height;
    if (::ioctl(master_fd, TIOCSWINSZ, &ws) != 0) return last_os_error();
    return {};
}

util::Expected<sys::Fd> clone_fd(int fd) {
    sys::Fd out(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!out) return last_os_error();
    return out;
}

EnvMap child_environment(const CommandSpec& spec) {
    EnvMap env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    if (!env.contains("SHELL")) {
        if (auto shell = account().shell) env["SHELL"] = *shell;
    }
    for (const auto& [key, value] : spec.env) env[key] = value;
    return env;
}

std::string working_folder(const std::string& cwd, const EnvMap& env) {
    if (is_dir(cwd)) return cwd;
    if (auto home = env.find("HOME"); home != env.end()) return home->second;
    if (auto home = account().home) return *home;
    return "/";
}

util::Expected<std::string> resolve_program(const std::string& program, const std::string& cwd,
                                            const EnvMap& env) {
    if (program.starts_with('/')) {
        const Probe p = probe(program);
        switch (p.kind) {
            case Kind::Executable: return program;
            case Kind::Directory: return util::err(fmt::format("Unable to spawn {} because it is a directory", program));
            case Kind::NotExecutable:
                return util::err(fmt::format("Unable to spawn {} because it is not executable ({})", program,
                                             os_error_text(p.error)));
            case Kind::Missing:
                return util::err(fmt::format("Unable to spawn {} because it doesn't exist on the filesystem ({})",
                                             program, os_error_text(p.error)));
        }
    }
    if (program.starts_with("./") || program.starts_with("../")) {
        const std::string full = join_path(cwd, program);
        switch (probe(full).kind) {
            case Kind::Executable: return full;
            case Kind::Directory: return util::err(fmt::format("Unable to spawn {} because it is a directory", full));
            case Kind::NotExecutable: return util::err(fmt::format("Unable to spawn {} because it is not executable", full));
            case Kind::Missing: return util::err(fmt::format("Unable to spawn {} because it does not exist", full));
        }
    }
    return search_path(program, cwd, env);
}

Child::~Child() {
    bool reaped;
    {
        std::lock_guard l(reap_mu_);
        reaped = status_.has_value();
    }
    if (reaped) return;
    signal_group(SIGKILL);
    (void)wait();
}

util::Expected<sys::ExitStatus> Child::wait() {
    auto guard = wait_lock_.lock();
    if (!guard) return std::move(guard).take_error();
    {
        std::lock_guard l(reap_mu_);
        if (status_) return *status_;
    }
    // Wait for the end without the reap lock, so the group can still be
    // signalled meanwhile; then reap under it.
    struct pollfd p {pidfd_.get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return last_os_error();
    }
    std::lock_guard l(reap_mu_);
    siginfo_t info{};
    if (sys::wait_pidfd(pidfd_.get(), info, true) != 0) return last_os_error();
    status_ = sys::status_of(info);
    return *status_;
}

bool Child::wait_exit_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard l(reap_mu_);
            if (status_) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd p {pidfd_.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

void Child::signal_group(int sig) {
    std::lock_guard l(reap_mu_);
    if (status_) return;
    // Unreaped, the leader keeps its id (and so the group's) from being reused.
    (void)sys::pidfd_send_signal(pidfd_.get(), sig);
    (void)::kill(-pid_, sig);
}

util::Expected<std::shared_ptr<Child>> spawn_on(int peer_fd, const CommandSpec& spec) {
    const EnvMap env = child_environment(spec);
    const std::string cwd = working_folder(spec.cwd, env);
    auto path = resolve_program(spec.program, cwd, env);
    if (!path) return std::move(path).take_error();

    // Everything the child needs is built before the fork.
    std::vector<std::string> env_text;
    env_text.reserve(env.size());
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text;
    arg_text.push_back(spec.program);
    arg_text.insert(arg_text.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return last_os_error();
    sys::Fd report_read(fds[0]);
    sys::Fd report_write(fds[1]);

    // No handler of ours may run in the child before it resets them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) run_child(peer_fd, report_write.get(), path->c_str(), argv.data(), envp.data(), cwd.c_str());
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return util::err(os_error_text(fork_errno));
    report_write.reset();

    // Still unreaped, so the pid cannot have been reused yet.
    sys::Fd pidfd(sys::pidfd_open(pid));
    if (!pidfd) {
        const int e = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return util::err(os_error_text(e));
    }
    auto child = std::make_shared<Child>(pid, std::move(pidfd));

    StartFailure failure{};
    ssize_t n;
    do {
        n = ::read(report_read.get(), &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        (void)child->wait();
        return util::err(describe(spec.program, failure));
    }
    return child;
}

}  // namespace vantorel::pty
