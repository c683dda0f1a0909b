#pragma once
// Our pseudo-terminal layer over Linux. The master comes from posix_openpt
// and the peer from TIOCGPTPEER, both close-on-exec, so a concurrent fork
// elsewhere in the process never inherits the peer and end of output always
// comes once the child's side is closed. The child leads a new session with
// the terminal as its controlling tty and keeps no other descriptor; it is
// waited for and signalled through a pidfd.
#include "sys/fd.hpp"
#include "sys/process.hpp"
#include "util/expected.hpp"
#include "util/locks.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::pty {

using EnvMap = std::map<std::string, std::string>;

struct WinSize {
    uint16_t rows = 24;
    uint16_t cols = 80;
    uint16_t pixel_width = 0;
    uint16_t pixel_height = 0;
};

struct PtyPair {
    sys::Fd master;
    sys::Fd peer;
};

// A terminal of the given size. The error is the system's description.
util::Expected<PtyPair> open_pty(WinSize size);
util::Expected<void> resize(int master_fd, WinSize size);
// Another close-on-exec descriptor onto the same side (the writer, the reader).
util::Expected<sys::Fd> clone_fd(int fd);

struct CommandSpec {
    std::string program;
    std::vector<std::string> args;  // without argv[0]
    std::string cwd;
    // Set one by one, in order, over the application's own environment.
    std::vector<std::pair<std::string, std::string>> env;
};

// The application's environment (SHELL filled in from the account when it
// has none) with the command's pairs applied.
EnvMap child_environment(const CommandSpec& spec);
// `cwd` when it is an existing folder, else HOME of `env`, else the
// account's home folder, else "/".
std::string working_folder(const std::string& cwd, const EnvMap& env);
// The file to run: an absolute path as it is, "./" and "../" from the
// working folder, any other name along the PATH of `env` (relative entries
// from the working folder). The error explains why nothing can be run.
util::Expected<std::string> resolve_program(const std::string& program, const std::string& cwd,
                                            const EnvMap& env);

// A child started on a terminal. Safe to share between the thread that waits
// for it and the one that ends it: the blocking wait holds only the wait lock,
// while signalling and reaping exclude each other under a short lock, so the
// process group is never signalled once its id may have been reused.
class Child {
public:
    Child(pid_t pid, sys::Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Ends and reaps a child that nobody waited for.
    ~Child();

    pid_t pid() const { return pid_; }

    // Blocks until the child ends and reaps it; later calls give the same
    // status. Fails when the wait lock is broken or waiting fails.
    util::Expected<sys::ExitStatus> wait();
    // True once the child has ended (reaped or not) within `limit`.
    bool wait_exit_for(std::chrono::milliseconds limit);
    // The child's whole process group (it is the group's leader), as long as
    // it has not been reaped; a no-op afterwards.
    void signal_group(int sig);

private:
    const pid_t pid_;
    sys::Fd pidfd_;
    util::PoisonMutex<bool> wait_lock_;
    std::mutex reap_mu_;
    std::optional<sys::ExitStatus> status_;
};

// Starts the command on the terminal whose peer is `peer_fd`. The error is
// the reason the program could not be started.
util::Expected<std::shared_ptr<Child>> spawn_on(int peer_fd, const CommandSpec& spec);

}  // namespace vantorel::pty
