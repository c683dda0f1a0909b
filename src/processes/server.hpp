#pragma once
// The dev-server table and the typed cores of the dev-server commands: one
// server per project in a process group of its own, its output streamed as
// events, its error lines captured while monitoring is on.
#include "processes/error_buffer.hpp"
#include "runtime/app.hpp"
#include "sys/process.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"
#include "util/locks.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::processes::server {

// One running server. The generation tells this run's entries from those of
// a later run of the same project, so an ending run never removes them.
struct ServerEntry {
    int pgid = 0;  // the leader's pid, which is also its group's id
    uint64_t generation = 0;
    std::shared_ptr<sys::Child> child;  // shared with the waiter; signalling it is safe until reaped
};

// A stopped server whose group has not gone yet: exit clean-up still ends it.
struct EndingGroup {
    std::string project;
    int pgid = 0;
};

// A project's captured lines, tagged with the run that captured them.
struct ProjectErrors {
    uint64_t generation = 0;
    error_buffer::ErrorBuffer buffer;
};

using ErrorBuffers = util::PoisonMutex<std::map<std::string, ProjectErrors>>;

struct DevServerProcesses {
    static constexpr const char* kStateName = "vantorel::processes::server::DevServerProcesses";

    // Shared so reader threads keep their own handle.
    std::shared_ptr<ErrorBuffers> error_buffers = std::make_shared<ErrorBuffers>();
    // Shared so reader tasks and agent runs keep their own handle.
    std::shared_ptr<std::atomic<bool>> error_monitoring = std::make_shared<std::atomic<bool>>(false);
    util::PoisonMutex<std::map<std::string, ServerEntry>> pids;  // project id -> running server
    util::PoisonMutex<std::map<uint64_t, EndingGroup>> ending;   // generation -> stopped, not yet gone

    std::atomic<uint64_t> next_generation{1};
    // Held across a whole start, so two starts of one project cannot both
    // pass the check before either is recorded. Nothing in a start waits.
    std::mutex start_mu;
};

// Payload of "dev-server-event".
struct DevServerEvent {
    std::string projectId;
    std::string eventType;  // "starting", "ready", "output", "stopped"
    std::string content;
    std::optional<uint16_t> port;
    std::optional<std::string> url;
    util::Json to_json() const;
    // The compact text of an "output" event, the very text of its to_json()
    // dumped, written without making the Json value (one per line).
    static std::string output_text(std::string_view project_id, std::string_view line);
};

// Payload of "dev-server-error".
struct DevServerErrorEvent {
    std::string projectId;
    error_buffer::ErrorSeverity severity;
    std::string message;
    uint32_t count = 1;
    util::Json to_json() const;
};

inline constexpr const char* kEventName = "dev-server-event";
inline constexpr const char* kErrorEventName = "dev-server-error";

// How long a stopped group has after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{5000};

// The listening port a line announces, colour sequences ignored.
std::optional<uint16_t> parse_port_from_line(std::string_view line);

struct StartOptions {
    // Where the program is looked up; none: the login-shell PATH.
    std::optional<std::string> search_path;
    // The folder the node_modules walk stops at besides the home folder; none: the
    // repository's top, found by its .git.
    std::optional<std::string> walk_limit;
};

util::Expected<void> start_dev_server(const runtime::AppHandle& app, const std::shared_ptr<DevServerProcesses>& table,
                                      const std::string& project_id, const std::string& command,
                                      const std::string& cwd, const StartOptions& options = {});
util::Expected<void> stop_dev_server(const runtime::AppHandle& app, const std::shared_ptr<DevServerProcesses>& table,
                                     const std::string& project_id, std::chrono::milliseconds grace = kStopGrace);
util::Expected<util::Json> get_dev_server_errors(DevServerProcesses& table, const std::optional<std::string>& project_id,
                                                 const std::optional<std::string>& severity,
                                                 std::optional<uint64_t> since_minutes);
void set_error_monitoring(DevServerProcesses& table, bool enabled);

// Preview windows through the app's window host; "main" is never one.
util::Expected<void> open_preview_window(runtime::App& app, const std::string& label, const std::string& url,
                                         const std::string& title);
util::Expected<void> close_preview_window(runtime::App& app, const std::string& label);

// Appends "--port" and the port to a dev-server command's words, after "--"
// where the runner would otherwise keep them (an npm script).
void append_port(std::vector<std::string>& words, uint16_t port);

// The words of a command line, split at runs of Unicode white space.
std::vector<std::string> split_command(std::string_view command);

// The node_modules link: at cwd, owned by `owner`, to the modules of cwd's
// own package in the project checkout when cwd lies in a linked worktree
// (the nearest node_modules from the same folder there up to the
// checkout's top), else to the nearest ancestor's node_modules folder up to
// `limit`, the home folder or the repository's top. Its path is a marked
// line of the repository's exclude file while the link is there: lines of
// links that are gone are removed here and when a worktree is removed.
// Answers the target linked, if any.
std::optional<std::string> link_shared_node_modules(const std::string& cwd, const std::optional<std::string>& limit,
                                                    uid_t owner = ::geteuid());

}  // namespace vantorel::processes::server
