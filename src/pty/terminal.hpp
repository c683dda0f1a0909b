#pragma once
// Our pseudo-terminal layer over Linux. The master comes from posix_openpt
// and the peer from TIOCGPTPEER, both close-on-exec, so a concurrent fork
// elsewhere in the process never inherits the peer and end of output always
// comes once the child's side is closed. The child is started by the process
// layer (sys::spawn with a terminal): it leads a new session with the
// terminal as its controlling tty and keeps no other descriptor.
#include "sys/fd.hpp"
#include "sys/process.hpp"
#include "util/expected.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::pty {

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
// Input passes unchanged and unechoed, byte by byte (no line editing, no
// CR/NL mapping, no flow control); signals and output processing stay.
util::Expected<void> set_raw_input(int fd);
// Another close-on-exec descriptor onto the same side (the writer, the reader).
util::Expected<sys::Fd> clone_fd(int fd);

struct CommandSpec {
    std::string program;
    std::vector<std::string> args;  // without argv[0]
    std::string cwd;
    // Set one by one, in order, over the application's own environment.
    std::vector<std::pair<std::string, std::string>> env;
    // A user's terminal, or a program of ours (an agent) whose every
    // descendant ends with the program.
    sys::Owner owner = sys::Owner::UserTerminal;
    bool input_pipe = false;  // stdin a pipe (the child's stdin_pipe()), not the terminal
};

// The application's environment (SHELL filled in from the account when it
// has none) with the command's pairs applied.
sys::EnvMap child_environment(const CommandSpec& spec);
// `cwd` when it is an existing folder, else HOME of `env`, else the
// account's home folder, else "/".
std::string working_folder(const std::string& cwd, const sys::EnvMap& env);
// The file to run: an absolute path as it is, "./" and "../" from the
// working folder, any other name along the PATH of `env` (relative entries
// from the working folder). The error explains why nothing can be run.
util::Expected<std::string> resolve_program(const std::string& program, const std::string& cwd,
                                            const sys::EnvMap& env);

// Starts the command on the terminal whose peer is `peer_fd`. The error is
// the reason the program could not be started. The child may be shared
// between the thread that waits for it and the one that ends it; dropped
// unreaped, it is killed with its group and reaped (OnDrop::KillGroup).
util::Expected<std::shared_ptr<sys::Child>> spawn_on(int peer_fd, const CommandSpec& spec);

}  // namespace vantorel::pty
