#pragma once
// One child on a pseudo-terminal, its writer and the one thread that reads
// its output; and the shared map of the sessions alive.
#include "pty/terminal.hpp"
#include "runtime/backlog.hpp"
#include "sys/fd.hpp"
#include "sys/process.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"
#include "util/locks.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantorel::pty {

// Payload of "pty-exit" for program sessions.
struct PtyExitEvent {
    std::string sessionId;
    int32_t exitCode = 0;
    util::Json to_json() const { return util::Json{{"sessionId", sessionId}, {"exitCode", exitCode}}; }
};

namespace session {

// Called on the reader thread with each chunk (1 to 8192 bytes). Callbacks
// post their work and return: the closer of a session waits for this thread,
// so they never wait for a lock it may hold.
using OutputCallback = std::function<void(std::string_view chunk)>;
// Called once per program session, after the last chunk: 0 for status 0,
// 1 for any other status or a signal, -1 when waiting failed.
using ExitCallback = std::function<void(int32_t exit_code)>;

inline constexpr size_t kReadChunk = 8192;

struct ReaderControl;

// Back-pressure for a reader: what it emits while handling a chunk is
// charged to `backlog`; while the backlog is paused the reader reads no
// more (the child then blocks on its own write) until `resume_fd` becomes
// readable. A reader without a backlog never pauses.
struct Pacing {
    std::shared_ptr<runtime::Backlog> backlog;
    int resume_fd = -1;
};

class PtySession {
public:
    // The user's login shell ($SHELL, else /bin/zsh) with "-l".
    static util::Expected<std::shared_ptr<PtySession>> spawn(const std::string& cwd,
                                                             const sys::EnvMap& env,
                                                             uint16_t cols, uint16_t rows, OutputCallback on_output);
    static util::Expected<std::shared_ptr<PtySession>> spawn_command(const std::string& program,
                                                                     const std::vector<std::string>& args,
                                                                     const std::string& cwd,
                                                                     const sys::EnvMap& env,
                                                                     uint16_t cols, uint16_t rows,
                                                                     OutputCallback on_output, ExitCallback on_exit);

    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;
    // Releases the session: ends the child's process group, waits for the
    // reader (stopping it after a grace period when something else still
    // holds the terminal open), reaps the child, closes everything.
    ~PtySession();

    // Types the bytes unchanged; blocks until the terminal took them all.
    util::Expected<void> write(std::string_view bytes);
    // Resizes the master side; the error is the system's description.
    util::Expected<void> resize(uint16_t cols, uint16_t rows);
    pid_t pid() const { return child_->pid(); }

    // The reader thread's loop: chunks until end of output, a read error, or
    // `stop_fd` becoming readable; paced by `pacing` when it has a backlog.
    static void reader_loop(sys::Fd reader, const OutputCallback& on_output, int stop_fd = -1,
                            const Pacing& pacing = {});

private:
    PtySession() = default;
    static util::Expected<std::shared_ptr<PtySession>> start(const CommandSpec& spec, uint16_t cols, uint16_t rows,
                                                             const char* spawn_failure, OutputCallback on_output,
                                                             ExitCallback on_exit);

    sys::Fd master_;
    util::PoisonMutex<sys::Fd> writer_;
    std::shared_ptr<sys::Child> child_;
    std::thread reader_thread_;
    std::shared_ptr<ReaderControl> control_;
    bool program_ = false;
};

}  // namespace session

using session::PtySession;

// Session id -> pseudo-terminal session. Removing an entry (or clearing the
// map) releases its session.
struct PtyManager {
    static constexpr const char* kStateName = "vantorel::pty::PtyManager";
    util::AsyncMutex<std::map<std::string, std::shared_ptr<PtySession>>> sessions;
};

}  // namespace vantorel::pty
