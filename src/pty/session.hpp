#pragma once
// One child on a pseudo-terminal, its writer and the one thread that reads
// its output; and the shared map of the sessions alive.
#include "pty/recent_output.hpp"
#include "pty/terminal.hpp"
#include "runtime/backlog.hpp"
#include "sys/fd.hpp"
#include "sys/process.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"
#include "util/locks.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantorel::sys {
struct ProcInfo;
}

namespace vantorel::pty {

// Payload of "pty-exit" for program sessions. `laterOutputDropped`, only
// when true: reading stopped while something the program left still held
// the terminal, so whatever that prints from then on is not kept.
struct PtyExitEvent {
    std::string sessionId;
    int32_t exitCode = 0;
    bool laterOutputDropped = false;
    util::Json to_json() const {
        util::Json out{{"sessionId", sessionId}, {"exitCode", exitCode}};
        if (laterOutputDropped) out["laterOutputDropped"] = true;
        return out;
    }
};

namespace session {

// Called on the reader thread with each chunk (1 to 8192 bytes). Callbacks
// post their work and return: the closer of a session waits for this thread,
// so they never wait for a lock it may hold.
using OutputCallback = std::function<void(std::string_view chunk)>;
// A program session's end: 0 for status 0, 1 for any other status or a
// signal, -1 when waiting failed; and whether reading stopped while the
// terminal was still held open by what the program left running. Taken as
// the bare code where only that counts.
struct ProgramEnd {
    int32_t exit_code = 0;
    bool later_output_dropped = false;
    operator int32_t() const { return exit_code; }
};
// Called once per program session, after the last chunk.
using ExitCallback = std::function<void(ProgramEnd end)>;

inline constexpr size_t kReadChunk = 8192;
// Reads in a row, while output keeps coming, before the reader looks at its
// stop, resume and exit descriptors again.
inline constexpr int kReadsBetweenPolls = 16;
// How long a write may wait without the terminal taking a byte of it.
inline constexpr std::chrono::milliseconds kInputStall{5000};

struct ReaderControl;
struct InputQueue;

// How a release signals one process group of the terminal: kill(2) unless
// replaced (tests stand in for a child this process may not signal).
using GroupSignal = bool (*)(pid_t pgid, int sig);
void set_group_signal(GroupSignal send);  // nullptr: kill(2) again

// One write's bytes in a session's input queue, answered once: when the
// terminal took them all, or with why the rest was dropped.
class WriteTicket {
public:
    util::Expected<void> wait();
    // Calls `fn` once the write is answered: at once when it already is,
    // else on the thread that answers it. `fn` must not block.
    void on_answer(std::function<void()> fn);
    // The answer; only meaningful once answered.
    util::Expected<void> result();

private:
    friend struct InputQueue;
    void answer(util::Expected<void> r);
    std::mutex mu_;
    std::condition_variable cv_;
    bool answered_ = false;
    util::Expected<void> result_;
    std::function<void()> notify_;
};

// Back-pressure for a reader: what it emits while handling a chunk is
// charged to `backlog`; while the backlog is paused the reader reads no
// more (the child then blocks on its own write) until `resume_fd` becomes
// readable. A reader without a backlog never pauses.
struct Pacing {
    std::shared_ptr<runtime::Backlog> backlog;
    int resume_fd = -1;
};

// What a program session is for: an agent session takes agent messages;
// raw input hands every byte to the child as it comes, so a line of any
// length arrives whole (a terminal in line mode cuts lines at 4095 bytes).
// How an agent session takes further messages: not at all, as lines of a
// conversation on its input pipe, or typed into its terminal.
enum class MessageInput { None, Lines, Typed };

struct CommandOptions {
    bool agent = false;
    bool raw_input = false;
    // The program's input is a pipe, not the terminal (which keeps its output).
    bool input_pipe = false;
    MessageInput messages = MessageInput::None;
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
                                                                     OutputCallback on_output, ExitCallback on_exit,
                                                                     CommandOptions options = {});

    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;
    // Releases the session (see release()).
    ~PtySession();

    // Drops the input not yet taken; hangs up, then kills, every process
    // group of the terminal's session; waits a short while for the reader
    // (stopping it when something else still holds the terminal open);
    // closes our side, which hangs the terminal up; reaps the child, or
    // leaves it to the reaper when it does not end. Never waits for a child
    // to end by itself. A program that had not ended reports exit code 1.
    // Once only; later calls do nothing.
    void release();
    // The same for many sessions at once, within one bound for them all.
    static void release_all(const std::vector<std::shared_ptr<PtySession>>& sessions);

    // Queues the bytes, unchanged, behind earlier writes to this session; a
    // writer thread feeds them to the terminal as the child reads. The
    // ticket is answered once all are taken, or with an error when the
    // terminal took none of them for kInputStall, failed, or was released.
    std::shared_ptr<WriteTicket> submit(std::string bytes);
    // submit() and wait for the answer.
    util::Expected<void> write(std::string_view bytes);
    // A message of a conversation: queued as submit() does, and counted
    // until message_read(). Refused once the input has ended.
    std::shared_ptr<WriteTicket> submit_message(std::string bytes);
    void message_read();
    // The end of one turn of the conversation: when every message queued so
    // far was read, the input ends (for a pipe: closed once what is queued is
    // taken) and no later message is taken. True when it ended now.
    bool turn_ended();
    MessageInput messages() const { return messages_; }
    // Resizes the master side; the error is the system's description.
    util::Expected<void> resize(uint16_t cols, uint16_t rows);
    pid_t pid() const { return child_->pid(); }
    // True for sessions started for an agent tool.
    bool runs_agent() const { return agent_; }
    // What the session printed lately, for a page loaded again; only the
    // front end's own terminals keep it.
    void keep_recent(std::shared_ptr<RecentOutput> recent) { recent_ = std::move(recent); }
    const std::shared_ptr<RecentOutput>& recent() const { return recent_; }

    // The reader thread's loop: chunks until end of output, a read error, or
    // `stop_fd` becoming readable; paced by `pacing` when it has a backlog.
    // Once `exit_fd` (the program's pidfd) is readable, only what is already
    // there is read, within a short bound, and the loop ends. True when it
    // ended so while the terminal was still held open: later output is lost.
    static bool reader_loop(sys::Fd reader, const OutputCallback& on_output, int stop_fd = -1,
                            const Pacing& pacing = {}, int exit_fd = -1);

private:
    PtySession() = default;
    static util::Expected<std::shared_ptr<PtySession>> start(const CommandSpec& spec, uint16_t cols, uint16_t rows,
                                                             const char* spawn_failure, OutputCallback on_output,
                                                             ExitCallback on_exit, CommandOptions options = {});

    // The steps of release(), in order; the deadlines are shared when many
    // sessions are released together.
    void stop_input();
    // `table`: one look at /proc, shared by every session released together.
    void end_processes(int sig, const std::vector<sys::ProcInfo>& table);
    void stop_reader(std::chrono::steady_clock::time_point deadline);
    void close(std::chrono::steady_clock::time_point deadline);

    // The master's open file is non-blocking (for the writer thread); the
    // reader reads only once poll says so.
    sys::Fd master_;
    std::shared_ptr<sys::Child> child_;
    std::thread reader_thread_;
    std::shared_ptr<ReaderControl> control_;
    std::shared_ptr<InputQueue> input_;
    std::thread writer_thread_;
    bool program_ = false;
    bool agent_ = false;
    MessageInput messages_ = MessageInput::None;
    std::atomic<bool> released_{false};
    std::shared_ptr<RecentOutput> recent_;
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
