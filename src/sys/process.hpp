#pragma once
// The process layer every subsystem uses to start programs, the terminal
// sessions included: explicit arguments, working folder and environment;
// output captured and drained concurrently; optional new session, process
// group or controlling terminal; waiting and killing through a pidfd so a
// reused pid is never signalled. Every descriptor the layer opens is
// close-on-exec, the child runs none of our code between fork and exec
// (posix_spawn), and every child is reaped: what happens to one dropped
// before it was waited for is its drop policy.
#include "sys/fd.hpp"
#include "util/expected.hpp"
#include "util/io.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace vantorel::sys {

// The one environment map of the process and terminal layers.
using EnvMap = std::map<std::string, std::string>;

// The application's own environment as a map, less what it set for
// WebKit's processes alone (set_for_own_processes).
EnvMap current_env();

// Sets `name` for the program and the processes WebKit starts for it, unless
// the user's environment names it already (then theirs stays, and goes to
// every child as before); what it sets here reaches no child of ours. Only
// before other threads run.
void set_for_own_processes(const std::string& name, const std::string& value);

enum class Stdio { Null, Pipe, Inherit };

// What the destructor of a Child that was never reaped does.
enum class OnDrop {
    Reap,       // hands a running child to the reaper thread; never kills
    KillGroup,  // kills its group (or itself, without one) and reaps it at once
};

// Whose a child's group is when the program ends (ownership.hpp says what
// each means): the program's own (an agent run: all it starts is ours), a
// user's terminal, a dev server, or a run of the user's own tools (git, the
// login shell: ours while it runs, what leaves its session the user's);
// User is what hand_off starts: never recorded, the user's from the start.
enum class Owner { Program, UserTerminal, Server, Tool, User };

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
    // The peer side of a pseudo-terminal (not taken: the caller still closes
    // it). The child leads a new session with that terminal as its
    // controlling tty, its group in the foreground, on 0, 1 and 2; `in`,
    // `out` and `err` are then not used.
    std::optional<int> terminal;
    // With a terminal: stdin is a pipe instead (stdin_pipe()), so its end
    // can be told by closing it; the terminal stays on 1 and 2, controlling.
    bool input_pipe = false;
    // argv[0] when it is not `program` (a caller that resolved the file itself).
    std::optional<std::string> arg0;
    OnDrop on_drop = OnDrop::Reap;
    Owner owner = Owner::Program;
};

struct ExitStatus {
    int code = -1;    // exit code when the child exited
    int signal = 0;   // the signal that ended it, else 0
    bool exited() const { return signal == 0; }
    bool success() const { return signal == 0 && code == 0; }
    // The exit code, or -1 when a signal ended it.
    int code_or_minus_one() const { return signal == 0 ? code : -1; }
};

// The pieces of a PATH-like list, split at ':' and kept in order; an empty
// piece stays (it means the working folder), so "" is one empty piece.
std::vector<std::string_view> split_path_list(std::string_view list);

// Own PATH search: the first piece of `path_var` (split at ':', empty piece
// = the working folder, answered as "./name") holding an executable regular
// file named `name`. A name containing '/' is returned unchanged. The error
// is the start-failure text: ENOENT, or EACCES when only non-executable
// files of that name were found.
util::Expected<std::string> find_program(std::string_view name, std::string_view path_var);

// "No such file or directory (os error 2)": how a start failure is told.
using util::os_error_text;

// The step of a start that failed. The child reports only an error number;
// the step is told afterwards by trying the terminal and the working folder
// again from here, in the child's order.
enum class StartStep {
    Lookup,    // the bare program name was not found along the PATH
    Setup,     // pipes, descriptors or the fork itself
    Terminal,  // the terminal could not be opened as the controlling tty
    Chdir,     // the working folder could not be entered
    Exec,      // execve refused the file
};

struct StartFailure {
    StartStep step;
    int error;  // errno
};

// A started child. Waiting, polling and signalling may come from several
// threads at once (a reader thread waits while the closer signals): reaping
// and signalling exclude each other, so a group id is never signalled once
// it may have been reused. Moving is not thread-safe.
class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;  // the replaced child goes by its drop policy
    ~Child();

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }
    bool reaped() const;
    // Started with new_session, new_process_group or a terminal: its group id is its pid.
    bool has_own_group() const { return own_group_; }
    OnDrop on_drop() const { return on_drop_; }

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
    // True once the child has ended within `limit`, without reaping it, so
    // the rest of its group can still be signalled.
    bool exited_within(std::chrono::milliseconds limit);
    // Signal the child (through its pidfd), or its whole process group (only
    // when it has its own, and only until it is reaped, so the group id cannot
    // have been reused). False when nothing was signalled.
    bool signal(int sig);
    bool signal_group(int sig);
    // Leaves a child that may still run to the reaper thread, whatever its
    // drop policy, and signals nothing: for a child this process may not
    // signal (another user's) or need not wait for.
    void hand_to_reaper() noexcept;
    // Runs `fn` with the child's pid while the child is not reaped, so that
    // pid, and the group and session ids it names, cannot be reused
    // meanwhile. False (and `fn` not run) once it has been reaped.
    template <class F>
    bool while_unreaped(F&& fn) {
        std::lock_guard lock(reap_mu_);
        if (status_ || !pidfd_) return false;
        fn(pid_);
        return true;
    }

private:
    friend std::variant<Child, StartFailure> spawn_detailed(const SpawnOptions&);
    void drop() noexcept;
    pid_t pid_ = -1;
    Fd pidfd_;
    Fd in_, out_, err_;
    mutable std::mutex reap_mu_;  // held to reap, and to signal an unreaped child
    std::optional<ExitStatus> status_;
    bool own_group_ = false;
    OnDrop on_drop_ = OnDrop::Reap;
};

// Starts the child, or tells which step failed and why.
std::variant<Child, StartFailure> spawn_detailed(const SpawnOptions& opts);

// Starts a program that is the user's from the start (the browser of a
// sign-in, what the opener opens): outside our process tree and record,
// through the owner watch when there is one, else in a session of its own
// marked as the user's. Its streams are /dev/null; nothing waits for it.
// `opts.program` is looked up as spawn does; only program, args, cwd, env
// and search_path are used.
util::Expected<void> hand_off(const SpawnOptions& opts);

// Start failure (program missing, not executable, bad folder) is the error;
// a child that starts and fails later is a Child whose status says so.
util::Expected<Child> spawn(const SpawnOptions& opts);

// Whether this process has a controlling terminal: a child in its session
// could open it (/dev/tty) and ask there.
bool has_controlling_terminal();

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
    // Once the child has ended, its pipes are read until this long passes
    // without new data, then closed: a program it left in the background
    // (a hook's `sleep &`) may hold them open for good. What the child
    // wrote is in the pipe by then and is all read.
    std::chrono::milliseconds output_grace{150};
    // run() only: more than this on stdout and stderr together ends the
    // child as a timeout does, with the error kTooMuchOutput.
    std::optional<std::size_t> max_output;
};

// Error texts of the run helpers besides start failures.
inline constexpr const char* kTimedOut = "timed out";
inline constexpr const char* kTooMuchOutput = "printed more than {} bytes";

// Blocking: start, feed input, drain stdout and stderr together (until
// end-of-file, or the grace after the child's end), wait. A
// timeout is the error kTimedOut; Kill ends and reaps the child first,
// Abandon leaves it running (the reaper collects it when it ends).
util::Expected<Output> run(const SpawnOptions& opts, const RunLimits& limits = {});

// The same on the asynchronous executor: waits without holding a thread.
// Cancelled by its caller, it answers "Operation canceled (os error 125)"
// and leaves the child to the reaper.
boost::asio::awaitable<util::Expected<Output>> run_async(SpawnOptions opts, RunLimits limits = {});

}  // namespace vantorel::sys
