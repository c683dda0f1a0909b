#pragma once
// The process layer every subsystem uses to start programs: explicit
// arguments, working folder and environment; output captured and drained
// concurrently; optional new session or process group; waiting and killing
// through a pidfd so a reused pid is never signalled. Every descriptor the
// layer opens is close-on-exec, and every child is reaped: a Child dropped
// before it was waited for is handed to a reaper thread (never killed).
#include "sys/fd.hpp"
#include "util/expected.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vantorel::sys {

using EnvMap = std::map<std::string, std::string>;

// The application's own environment as a map.
EnvMap current_env();

enum class Stdio { Null, Pipe, Inherit };

struct SpawnOptions {
    std::string program;            // a path, or a bare name looked up along `path`
    std::vector<std::string> args;  // without argv[0]
    std::optional<std::string> cwd;
    std::optional<EnvMap> env;      // nullopt: the application's own environment
    // PATH used to find a bare program name; nullopt: the PATH of `env` when
    // it has one, else the application's own PATH.
    std::optional<std::string> search_path;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    bool new_session = false;        // setsid(): no controlling terminal, own group
    bool new_process_group = false;  // setpgid(0, 0)
};

struct ExitStatus {
    int code = -1;    // exit code when the child exited
    int signal = 0;   // the signal that ended it, else 0
    bool exited() const { return signal == 0; }
    bool success() const { return signal == 0 && code == 0; }
    // The exit code, or -1 when a signal ended it.
    int code_or_minus_one() const { return signal == 0 ? code : -1; }
};

// Own PATH search: the first piece of `path_var` (split at ':', empty piece
// = the working folder, answered as "./name") holding an executable regular
// file named `name`. A name containing '/' is returned unchanged. The error
// is the start-failure text: ENOENT, or EACCES when only non-executable
// files of that name were found.
util::Expected<std::string> find_program(std::string_view name, std::string_view path_var);

// "No such file or directory (os error 2)": how a start failure is told.
std::string os_error_text(int err);

class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }
    bool reaped() const { return status_.has_value(); }
    // Started with new_session or new_process_group: its group id is its pid.
    bool has_own_group() const { return own_group_; }

    // Pipes of the Stdio::Pipe streams (invalid otherwise); take them to own them.
    Fd& stdin_pipe() { return in_; }
    Fd& stdout_pipe() { return out_; }
    Fd& stderr_pipe() { return err_; }

    // Blocks until the child ends; reaps it. Repeated calls give the same status.
    util::Expected<ExitStatus> wait();
    // Reaps the child if it has ended; nullopt while it runs.
    std::optional<ExitStatus> try_wait();
    // Waits at most `limit`; nullopt when it is still running then.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    // Signal the child (through its pidfd), or its whole process group (only
    // when it has its own, and only until it is reaped, so the group id cannot
    // have been reused). False when nothing was signalled.
    bool signal(int sig);
    bool signal_group(int sig);

private:
    friend util::Expected<Child> spawn(const SpawnOptions&);
    void hand_to_reaper() noexcept;
    pid_t pid_ = -1;
    Fd pidfd_;
    Fd in_, out_, err_;
    std::optional<ExitStatus> status_;
    bool own_group_ = false;
};

// Start failure (program missing, not executable, bad folder) is the error;
// a child that starts and fails later is a Child whose status says so.
util::Expected<Child> spawn(const SpawnOptions& opts);

struct Output {
    ExitStatus status;
    std::string out;  // raw bytes
    std::string err;  // raw bytes
};

enum class OnTimeout { Kill, Abandon };

struct RunLimits {
    std::optional<std::chrono::milliseconds> timeout;
    OnTimeout on_timeout = OnTimeout::Kill;  // Kill ends the child's group when it has one
    std::optional<std::string> input;        // written to stdin (which is then closed)
};

// Error texts of the run helpers besides start failures.
inline constexpr const char* kTimedOut = "timed out";

// Blocking: start, feed input, drain stdout and stderr together, wait. A
// timeout is the error kTimedOut; Kill ends and reaps the child first,
// Abandon leaves it running (the reaper collects it when it ends).
util::Expected<Output> run(const SpawnOptions& opts, const RunLimits& limits = {});

// The same on the asynchronous executor: waits without holding a thread.
// Cancelled by its caller, it answers "Operation canceled (os error 125)"
// and leaves the child to the reaper.
boost::asio::awaitable<util::Expected<Output>> run_async(SpawnOptions opts, RunLimits limits = {});

}  // namespace vantorel::sys
