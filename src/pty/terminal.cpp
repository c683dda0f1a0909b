/*
 * Opens pseudo-terminal pairs, adjusts their size and input mode, and starts commands on the peer
 * side. Starting a command is a chain in which each step feeds the next: the environment is built
 * first, its HOME may decide the working folder, and its PATH and that folder then decide which
 * file is run. System errors and lookup failures come back as readable text in the returned error.
 * Nothing is kept between calls.
 */
#include "pty/terminal.hpp"

#include <termios.h>

#include "pty/messages.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <variant>

namespace vantorel::pty {

namespace {

using sys::os_error_text;

// Reads errno, so it must directly follow the failed call, before anything that could overwrite
// the value.
util::Error last_os_error() { return util::err(os_error_text(errno)); }

// Joins without normalising: "/w" and "./run" give "/w/./run", while an empty `dir` leaves the
// name relative.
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
    // The strings in `pw` point into this buffer, so they are copied into `out` before it goes. An
    // entry too large for it makes the lookup fail and leaves both fields unset.
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // A return of 0 with `found` still null means that the user has no entry.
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
    // Any stat failure counts as Missing, also a dangling link or a parent folder that may not be
    // searched; `error` tells them apart.
    if (::stat(path.c_str(), &st) != 0) return {Kind::Missing, errno};
    if (S_ISDIR(st.st_mode)) return {Kind::Directory};
    // No call has failed here, so errno would be stale; EACCES is filled in for devices, sockets
    // and the like.
    if (!S_ISREG(st.st_mode)) return {Kind::NotExecutable, EACCES};
    if (::access(path.c_str(), X_OK) != 0) return {Kind::NotExecutable, errno};
    return {Kind::Executable};
}

util::Expected<std::string> search_path(const std::string& program, const std::string& cwd,
                                        const sys::EnvMap& env) {
    auto path = env.find("PATH");
    if (path == env.end()) return util::err(fmt::format(msg::kNoPath, program));
    std::vector<std::string> reasons;
    const std::string& value = path->second;
    for (const std::string_view piece : sys::split_path_list(value)) {
        std::string dir(piece);
        // Relative entries count from the child's folder, not ours: with cwd "/w", the entry "bin"
        // and program "ls" give "/w/bin/ls". An empty entry means cwd itself.
        if (dir.empty() || dir[0] != '/') dir = join_path(cwd, dir);
        const std::string candidate = join_path(dir, program);
        // The first executable wins. A folder or a non-executable file of that name doesn't end
        // the search, but is remembered for the error text; missing candidates are passed over
        // silently.
        switch (probe(candidate).kind) {
            case Kind::Executable: return candidate;
            case Kind::Directory: reasons.push_back(fmt::format(msg::kCandidateIsDirectory, candidate)); break;
            case Kind::NotExecutable: reasons.push_back(fmt::format(msg::kCandidateNotExecutable, candidate)); break;
            case Kind::Missing: break;
        }
    }
    reasons.push_back(fmt::format(msg::kNoViableCandidate, value));
    return util::err(fmt::format(msg::kUnableBecause, program, fmt::join(reasons, msg::kReasonSeparator)));
}

// The start failure as the terminal tells it.
std::string describe(const std::string& program, const sys::StartFailure& f) {
    const std::string why = os_error_text(f.error);
    switch (f.step) {
        // Setup failures give the system's text alone, without the program name; Lookup and Exec
        // share the wording after the switch.
        case sys::StartStep::Setup: return why;
        case sys::StartStep::Terminal: return fmt::format(msg::kNoControllingTty, program, why);
        case sys::StartStep::Chdir: return fmt::format(msg::kNoWorkingFolder, program, why);
        case sys::StartStep::Lookup:
        case sys::StartStep::Exec: break;
    }
    return fmt::format(msg::kCannotExecute, program, why);
}

}  // namespace

util::Expected<PtyPair> open_pty(WinSize size) {
    PtyPair pair;
    pair.master = sys::Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pair.master) return last_os_error();
    if (::grantpt(pair.master.get()) != 0 || ::unlockpt(pair.master.get()) != 0) return last_os_error();
    // Sized before the peer is opened, so a child never sees the terminal without its dimensions.
    auto sized = resize(pair.master.get(), size);
    if (!sized) return std::move(sized).take_error();
    // Gets the peer from the master descriptor instead of opening a path by name. O_NOCTTY keeps
    // it from becoming our own controlling terminal.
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

// Changes only input handling: OPOST and ISIG stay as they were, so output translation and signal
// characters keep working if they were on.
util::Expected<void> set_raw_input(int fd) {
    struct termios t {};
    if (::tcgetattr(fd, &t) != 0) return last_os_error();
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
    // With ICANON off, these make a read block until one byte is there, with no timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return last_os_error();
    return {};
}

// The copy has its own lifetime but shares the open file, so status flags such as O_NONBLOCK set
// through one apply to both.
util::Expected<sys::Fd> clone_fd(int fd) {
    sys::Fd out(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!out) return last_os_error();
    return out;
}

sys::EnvMap child_environment(const CommandSpec& spec) {
    sys::EnvMap env = sys::current_env();
    if (!env.contains("SHELL")) {
        if (auto shell = account().shell) env["SHELL"] = *shell;
    }
    // Applied last, so the command's own entries win over inherited ones and over the SHELL filled
    // in above. They can replace a variable but not remove it.
    for (const auto& [key, value] : spec.env) env[key] = value;
    return env;
}

std::string working_folder(const std::string& cwd, const sys::EnvMap& env) {
    if (is_dir(cwd)) return cwd;
    // HOME comes from the child's environment, so a value set by the command counts here; it isn't
    // checked to be a folder.
    if (auto home = env.find("HOME"); home != env.end()) return home->second;
    if (auto home = account().home) return *home;
    return "/";
}

util::Expected<std::string> resolve_program(const std::string& program, const std::string& cwd,
                                            const sys::EnvMap& env) {
    if (program.starts_with('/')) {
        const Probe p = probe(program);
        switch (p.kind) {
            case Kind::Executable: return program;
            case Kind::Directory: return util::err(fmt::format(msg::kIsDirectory, program));
            case Kind::NotExecutable:
                return util::err(fmt::format(msg::kNotExecutableWhy, program, os_error_text(p.error)));
            case Kind::Missing: return util::err(fmt::format(msg::kNotOnFilesystem, program, os_error_text(p.error)));
        }
    }
    if (program.starts_with("./") || program.starts_with("../")) {
        const std::string full = join_path(cwd, program);
        switch (probe(full).kind) {
            case Kind::Executable: return full;
            case Kind::Directory: return util::err(fmt::format(msg::kIsDirectory, full));
            case Kind::NotExecutable: return util::err(fmt::format(msg::kNotExecutable, full));
            case Kind::Missing: return util::err(fmt::format(msg::kDoesNotExist, full));
        }
    }
    // Everything else is searched for, even a name with a slash inside: "sub/tool" is tried as
    // "/usr/bin/sub/tool" when PATH has "/usr/bin".
    return search_path(program, cwd, env);
}

util::Expected<std::shared_ptr<sys::Child>> spawn_on(int peer_fd, const CommandSpec& spec) {
    const sys::EnvMap env = child_environment(spec);
    const std::string cwd = working_folder(spec.cwd, env);
    auto path = resolve_program(spec.program, cwd, env);
    if (!path) return std::move(path).take_error();

    sys::SpawnOptions opts;
    opts.program = std::move(*path);
    // Resolved here, once: the child enters `cwd` before it runs the file, so
    // a path relative to our own folder is made absolute first.
    if (!opts.program.starts_with('/')) {
        std::error_code ec;
        // Counts from this process's current folder, as the probing did: from "/srv", "proj/./run"
        // becomes "/srv/proj/./run".
        auto full = std::filesystem::absolute(opts.program, ec);
        if (!ec) opts.program = full.string();
        else if (opts.program.find('/') == std::string::npos) opts.program.insert(0, "./");
    }
    // The child sees the name as the caller wrote it, not the resolved path.
    opts.arg0 = spec.program;
    opts.args = spec.args;
    opts.cwd = cwd;
    opts.env = env;
    opts.terminal = peer_fd;
    opts.input_pipe = spec.input_pipe;
    opts.on_drop = sys::OnDrop::KillGroup;
    opts.owner = spec.owner;
    auto started = sys::spawn_detailed(opts);
    if (const auto* failed = std::get_if<sys::StartFailure>(&started))
        return util::err(describe(spec.program, *failed));
    return std::make_shared<sys::Child>(std::move(std::get<sys::Child>(started)));
}

}  // namespace vantorel::pty
