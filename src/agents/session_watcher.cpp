/*
 * Learns the id an agent tool gives a newly started session, and reads the tool calls and file
 * changes out of its transcript. watch_for_session_id starts a thread in one process-wide group;
 * the thread looks for session files that were not there before, or polls opencode's database, and
 * emits the id at most once. Apart from that, read_transcript_actions finds a transcript by
 * session id and reads it from a byte offset, returning the actions and the offset for the next
 * call. All watchers share one eventfd, through which stop_watchers ends them together.
 */
#include "agents/session_watcher.hpp"

#include "agents/codex_transcript.hpp"
#include "agents/messages.hpp"
#include "agents/parse_lines.hpp"
#include "agents/spawn.hpp"
#include "db/sqlite.hpp"
#include "sys/inotify.hpp"
#include "sys/io.hpp"
#include "sys/pidfd.hpp"
#include "util/log.hpp"
#include "util/outside_file.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace vantorel::agents::session_watcher {

namespace {

using util::Json;

constexpr std::size_t kShortened = 80;
// 77 bytes and the three dots make 80, so a shortened text stays within kShortened.
constexpr std::size_t kShortenedCut = 77;
constexpr std::size_t kReadBuffer = 8192;

// Sizes are in bytes: 80 stay as they are, 81 ASCII bytes become 77 and "...". The cut keeps UTF-8
// characters whole, so the result may be a little shorter.
std::string shorten(std::string_view s) {
    if (s.size() <= kShortened) return std::string(s);
    std::string out(util::truncate_utf8(s, kShortenedCut));
    out += "...";
    return out;
}

// Anything but an object answers null, so lookups can go through JSON of unknown shape. The
// pointer leads into `j` and lasts only as long as it does.
const Json* member(const Json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// A value of another type counts as absent, and an absent one compares unequal to any text, which
// the type checks below rely on.
std::optional<std::string> string_member(const Json& j, const char* key) {
    const Json* v = member(j, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

bool is_session_file(const fs::path& p) { return p.extension() == ".jsonl"; }

// The process's watcher threads: woken and joined when the process ends (or
// a test asks), so none runs on into a torn-down application.
class Watchers {
public:
    Watchers() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Watchers() { stop(); }

    int wake_fd() const { return wake_.get(); }

    template <class F>
    void start(F&& body) {
        std::lock_guard l(mu_);
        // Threads that have finished are joined and dropped at the next start, so the list does
        // not grow with each session. `done` is the body's last act, so the join under the lock is
        // short.
        std::erase_if(threads_, [](Entry& e) {
            if (!e.done->load()) return false;
            if (e.thread.joinable()) e.thread.join();
            return true;
        });
        // Shared by the thread and its entry, so the flag lives as long as either needs it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            threads_.push_back(Entry{std::thread([body = std::forward<F>(body), done] {
                                         body();
                                         done->store(true);
                                     }),
                                     done});
        } catch (const std::system_error& e) {
            // The terminal session is already started: it runs on unwatched.
            util::log(msg::kLogWatcherCreate, e.what());
        }
    }

    void stop() {
        std::list<Entry> running;
        {
            // The list is taken out under the lock but joined without it, so the lock is not held
            // while watchers wind down.
            std::lock_guard l(mu_);
            running.swap(threads_);
        }
        // With nobody to wake the eventfd is left alone.
        if (running.empty()) return;
        // The eventfd stays readable until it is cleared, so this one post reaches every watcher,
        // also one that is between two waits.
        sys::post_eventfd(wake_.get());
        for (auto& e : running)
            if (e.thread.joinable()) e.thread.join();
        // Cleared only after the joins: sooner, a busy watcher could miss the wake; not at all,
        // watchers started later would end at once.
        sys::clear_eventfd(wake_.get());
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    sys::Fd wake_;
    std::mutex mu_;
    std::list<Entry> threads_;
};

// Built at first use; its destructor stops the threads when the process ends.
Watchers& watchers() {
    static Watchers w;
    return w;
}

void emit_captured(const std::weak_ptr<runtime::App>& app, const std::string& workstream_id, const std::string& id) {
    // Only a weak reference is held, so a watcher does not keep the application alive. Once that
    // is gone the event is dropped, yet the watch still counts as done.
    if (auto a = app.lock()) a->emit("session-id-captured", SessionIdCapturedEvent{workstream_id, id}.to_json());
}

// The first new session file in `dir` that names its id, emitted; false when
// none does yet.
bool capture(const std::weak_ptr<runtime::App>& app, const std::string& workstream_id, const fs::path& file,
             const std::string& cli) {
    auto id = extract_session_id(file, cli);
    if (!id) return false;
    emit_captured(app, workstream_id, *id);
    return true;
}

// opencode writes no session file: its database is asked, every poll, for
// a session of the worktree begun since the watch began.
void watch_opencode(const std::weak_ptr<runtime::App>& app, const std::string& workstream_id,
                    const std::string& worktree, WatchTimings t, int wake_fd, pid_t run_pid, const RunEnv& run_env) {
    // In milliseconds, as it is compared with the session's time_created.
    const uint64_t since = spawn::now_ms();
    auto look = [&] {
        // The database is located and opened anew at each poll, since opencode may create it only
        // after the watch began.
        const auto database = opencode_database(run_env);
        const auto id = database ? newest_opencode_session(*database, worktree, since) : std::nullopt;
        if (id) emit_captured(app, workstream_id, *id);
        return id.has_value();
    };
    const bool follows = run_pid > 0;
    const sys::Fd run(follows ? sys::pidfd_open(run_pid) : -1);
    // A process already gone gives no pidfd: the loop is skipped and only the last look is made.
    bool ended = follows && !run;
    // A followed run may be watched up to t.cap, as its end also ends the watch; without a process
    // to follow t.deadline is the only limit.
    const auto deadline = std::chrono::steady_clock::now() + (follows ? t.cap : t.deadline);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        if (look()) return;
        // This wait is also the pause between polls: it returns early only on a stop.
        if (sys::wait_readable(wake_fd, sys::deadline_after(t.poll)) > 0) {
            util::log_line(msg::kLogWatchTimeout);
            return;
        }
        // A pidfd becomes readable when its process exits; the zero timeout asks without waiting.
        if (follows && sys::wait_readable(run.get(), sys::deadline_after(std::chrono::milliseconds(0))) > 0) ended = true;
    }
    // A last look: the session written as the run ended.
    if (look()) return;
    util::log_line(msg::kLogWatchTimeout);
}

// Blocks until an id is captured, the run ends, time is up or a stop comes, so it needs a thread
// of its own.
void watch(std::weak_ptr<runtime::App> app, const std::string& workstream_id, const std::string& cli,
           const std::string& worktree, WatchTimings t, int wake_fd, pid_t run_pid, const RunEnv& run_env) {
    if (cli == "opencode") return watch_opencode(app, workstream_id, worktree, t, wake_fd, run_pid, run_env);
    if (cli != "claude" && cli != "codex") {
        util::log(msg::kLogWatchUnsupported, cli);
        return;
    }
    // Asked for separately because session_dir_for_cli drops the reason for a failure, and that
    // reason is logged here.
    auto home = tool_home(cli, run_env);
    if (!home) {
        util::log(msg::kLogWatchNoFolder, cli, home.error());
        return;
    }
    auto dir = session_dir_for_cli(cli, worktree, run_env);
    // A cut claude name whose folder claude has yet to make: its parent is
    // watched until a folder that begins so appears.
    std::string awaited;
    if (!dir) {
        dir = *home / "projects";
        // A name of 230 characters is awaited as its first 200 and "-". While `awaited` is not
        // empty, the folder being watched is the parent.
        awaited = claude_project_name(worktree).substr(0, kClaudeNameCap) + "-";
    }
    std::error_code ec;
    // inotify can only watch a folder that exists. A failure here shows up when the watch is
    // added.
    fs::create_directories(*dir, ec);
    // Taken before the watch is set: a file made in between is missing from `before`, so the last
    // look still finds it. The other way round it would pass for an old one.
    const auto before = snapshot_files(*dir);
    auto notify = sys::Inotify::create();
    if (!notify) {
        util::log(msg::kLogWatcherCreate, notify.error());
        return;
    }
    if (auto watched = notify->watch(dir->string()); !watched) {
        util::log(msg::kLogWatchFailed, dir->string(), watched.error());
        return;
    }
    // A run followed through its pidfd: one that is gone already has ended.
    const bool follows = run_pid > 0;
    const sys::Fd run(follows ? sys::pidfd_open(run_pid) : -1);
    bool ended = follows && !run;
    const auto deadline = std::chrono::steady_clock::now() + (follows ? t.cap : t.deadline);
    std::vector<sys::FsEvent> events;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        events.clear();
        const auto got = notify->wait(t.poll, events, wake_fd);
        if (got == sys::Inotify::Wait::Woken) {
            util::log_line(msg::kLogWatchTimeout);
            return;
        }
        // A failed wait gives up on events but still makes the last look.
        if (got == sys::Inotify::Wait::Failed) break;
        for (const auto& e : events) {
            // Modifications count too: a file whose first lines were incomplete at its creation is
            // tried again when more is written.
            if (!e.created && !e.modified) continue;
            const fs::path p(e.path);
            // The new folder is watched as part of the condition, so if that fails `awaited` stays
            // set and a later match can still be taken.
            if (!awaited.empty() && e.created && p.filename().string().starts_with(awaited) && notify->watch(e.path)) {
                awaited.clear();
                // The last look must search the project folder, not its parent. `before` lists
                // only the parent's files, so all session files in here count as new.
                dir = p;
                // Files claude wrote before the folder was watched.
                for (const auto& f : snapshot_files(p))
                    if (capture(app, workstream_id, f, cli)) return;
                continue;
            }
            // A file that was there before the watch belongs to an earlier session, even if it is
            // written to now.
            if (!is_session_file(p) || before.contains(p)) continue;
            // Lets the tool finish its first line; a stop ends the pause.
            if (sys::wait_readable(wake_fd, sys::deadline_after(t.settle)) > 0) {
                util::log_line(msg::kLogWatchTimeout);
                return;
            }
            if (capture(app, workstream_id, p, cli)) return;
        }
        // Checked after the events, so those already delivered are handled before the run's end
        // closes the loop.
        if (follows && sys::wait_readable(run.get(), sys::deadline_after(std::chrono::milliseconds(0))) > 0) ended = true;
    }
    // A last look: a file whose lines came after the event for it, or
    // written as the run ended.
    for (const auto& p : snapshot_files(*dir))
        if (!before.contains(p) && capture(app, workstream_id, p, cli)) return;
    util::log_line(msg::kLogWatchTimeout);
}

}  // namespace

// A missing tool name or path is written as null, while `diff` is left out altogether when there
// is none.
Json TranscriptAction::to_json() const {
    Json j = Json::object();
    j["eventType"] = eventType;
    j["content"] = content;
    j["toolName"] = toolName ? Json(*toolName) : Json(nullptr);
    j["filePath"] = filePath ? Json(*filePath) : Json(nullptr);
    j["timestamp"] = timestamp;
    if (diff) j["diff"] = *diff;
    return j;
}

std::optional<std::string> newest_opencode_session(const fs::path& database, const std::string& worktree,
                                                   uint64_t since_ms) {
    std::error_code ec;
    // No database yet is an ordinary answer of none, and nothing is created by asking.
    if (!fs::is_regular_file(database, ec)) return std::nullopt;
    // With its write-ahead log present opencode has the file open, and the
    // log is read with it; without one the file alone holds every session,
    // and it is read as it stands so that no log is made beside it.
    fs::path wal = database;
    wal += "-wal";
    auto conn = db::Connection::open_reader(database.string(), !fs::exists(wal, ec));
    if (!conn) return std::nullopt;
    // opencode records the folder it was started in; a worktree reached
    // through a link is asked for both ways.
    const fs::path real = fs::weakly_canonical(worktree, ec);
    // If the path cannot be resolved, both placeholders take the worktree as given.
    const std::string other = ec ? worktree : real.string();
    // Sessions with a parent are left out. With since_ms 1000, sessions begun at 900, 1000 and
    // 1500 give the last; the id settles a tie.
    auto rows = conn->select(
        "SELECT id FROM session WHERE directory IN (?, ?) AND parent_id IS NULL AND time_created >= ? "
        "ORDER BY time_created DESC, id DESC LIMIT 1",
        {worktree, other, static_cast<int64_t>(since_ms)});
    if (!rows || rows->empty()) return std::nullopt;
    const Json& id = rows->at(0)["id"];
    if (!id.is_string() || id.get<std::string>().empty()) return std::nullopt;
    return id.get<std::string>();
}

// Lists the folder itself, not its subfolders; an unreadable or missing one gives an empty set.
// Paths are compared as written, so event paths must be built on the same `dir`.
std::set<fs::path> snapshot_files(const fs::path& dir) {
    std::set<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_session_file(it->path())) out.insert(it->path());
    }
    return out;
}

namespace {

// The id a first line of the tool's session file names, if it does.
std::optional<std::string> id_of_line(const Json& j, std::string_view cli) {
    if (!j.is_object()) return std::nullopt;
    if (cli == "codex") {
        // Only the session_meta line counts for codex; the id in its payload is preferred to one
        // at the top level.
        if (string_member(j, "type") != "session_meta") return std::nullopt;
        if (const Json* payload = member(j, "payload"))
            if (auto id = string_member(*payload, "id")) return id;
        return string_member(j, "id");
    }
    // claude's init line spells the key session_id, its other lines sessionId. An init line
    // without the first is still tried for the second.
    if (string_member(j, "type") == "system" && string_member(j, "subtype") == "init")
        if (auto id = string_member(j, "session_id")) return id;
    return string_member(j, "sessionId");
}

}  // namespace

std::optional<std::string> extract_session_id(const fs::path& file, std::string_view cli) {
    if (cli != "codex" && cli != "claude") return std::nullopt;
    auto opened = util::OutsideFile::open(file);
    if (!opened) return std::nullopt;
    const int fd = opened->fd();
    // codex names it on its first line; claude on one of its first.
    const std::size_t lines = cli == "codex" ? 1 : kFirstLines;
    std::string pending;
    char buf[kReadBuffer];
    std::size_t seen = 0;
    bool at_end = false;
    while (seen < lines) {
        auto nl = pending.find('\n');
        // Reads on until a whole line is buffered, the file ends or the cap is passed; `pending`
        // can exceed the cap by at most one buffer.
        if (nl == std::string::npos && !at_end && pending.size() <= kFirstLineCap) {
            const ssize_t n = util::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
            // A read error is treated like the end of the file.
            if (n <= 0) at_end = true;
            else pending.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (nl == std::string::npos && !at_end) return std::nullopt;  // a line past the cap
        // At the end of the file there is no newline and the rest is taken whole, so a complete
        // last line counts without one.
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl == std::string::npos ? std::string::npos : nl + 1);
        ++seen;
        if (line.ends_with('\r')) line.pop_back();
        // An empty or unfinished line ends the look: the tool writes its
        // lines whole, and the next event reads it again.
        if (line.empty() || line.size() > kFirstLineCap || !util::is_valid_utf8(line)) return std::nullopt;
        const Json j = util::parse_outside(line);
        if (j.is_discarded()) return std::nullopt;
        // A valid line without an id leads on to the next one, up to `lines`.
        if (auto id = id_of_line(j, cli)) return id;
        if (nl == std::string::npos) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<fs::path> find_transcript_file(std::string_view cli, const std::string& worktree,
                                             const std::string& cli_session_id, const RunEnv& run, std::time_t when) {
    std::vector<fs::path> dirs;
    if (auto d = session_dir_for_cli(cli, worktree, run, when)) dirs.push_back(*d);
    // codex files sessions by day, so one begun before midnight lies in the previous folder. The
    // comparison avoids a second scan when 24 hours back is the same date, as from 23:30 on a
    // 25-hour day.
    if (cli == "codex")
        if (auto d = session_dir_for_cli(cli, worktree, run, when - 24 * 60 * 60); d && (dirs.empty() || *d != dirs[0]))
            dirs.push_back(*d);
    // claude names the file after the id: looked at first.
    const bool plain = !cli_session_id.empty() && cli_session_id.find('/') == std::string::npos &&
                       cli_session_id != "." && cli_session_id != "..";
    // The id becomes part of a path here, so it must be a single name. One with a slash, or "..",
    // is only compared with file contents in the scan below.
    if (cli == "claude" && !dirs.empty() && plain) {
        const fs::path named = dirs[0] / (cli_session_id + ".jsonl");
        // The name does not decide alone: the file must also state this id, or the scan goes on.
        if (extract_session_id(named, cli) == cli_session_id) return named;
    }
    for (const auto& dir : dirs) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (!is_session_file(it->path())) continue;
            // The scan opens each session file until one matches, which is why the direct name is
            // tried first.
            if (extract_session_id(it->path(), cli) == cli_session_id) return it->path();
        }
    }
    return std::nullopt;
}

namespace {

// The timestamp is left for parse_codex_transcript_line to set.
TranscriptAction codex_command_action(std::string_view command) {
    TranscriptAction a;
    a.eventType = "tool_call";
    a.content = shorten(command);
    a.toolName = "Bash";
    return a;
}

// A command as codex records it: a text, or the words of one ("bash", "-lc",
// "ls"), of which a shell's script is the command.
std::string command_text(const Json& command) {
    if (command.is_string()) return command.get<std::string>();
    if (!command.is_array()) return {};
    std::vector<std::string> words;
    // Words that are not texts are dropped.
    for (const auto& w : command)
        if (w.is_string()) words.push_back(w.get<std::string>());
    // ["bash","-lc","ls -a"] gives "ls -a", while ["git","status"] is joined to "git status". The
    // joining adds no quotes: the result is for display, not for running.
    if (words.size() == 3 && (words[1] == "-lc" || words[1] == "-c")) return words[2];
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// The files a patch names: "*** Add File: a.txt", "*** Update File: …".
std::vector<TranscriptAction> patch_actions(std::string_view patch, const std::string& tool) {
    std::vector<TranscriptAction> out;
    // Actions come grouped by heading, all additions first, not in the order of the patch. A moved
    // file gives two: its update and its new path.
    for (std::string_view head : {"*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "}) {
        for (std::size_t pos = patch.find(head); pos != std::string_view::npos; pos = patch.find(head, pos + 1)) {
            // A heading counts only at the start of a line, so one quoted in the patch body behind
            // "+" or a space is passed over.
            if (pos != 0 && patch[pos - 1] != '\n') continue;
            std::string_view rest = patch.substr(pos + head.size());
            std::string_view path = rest.substr(0, rest.find('\n'));
            if (!path.empty() && path.back() == '\r') path.remove_suffix(1);
            if (path.empty()) continue;
            TranscriptAction a;
            a.eventType = "file_change";
            a.content = tool;
            a.toolName = tool;
            a.filePath = std::string(path);
            out.push_back(std::move(a));
        }
    }
    return out;
}

// A call codex recorded in its rollout (`response_item`): shell commands
// are tool calls, patches file changes, any other call a tool call by name.
std::vector<TranscriptAction> codex_response_item(const Json& item) {
    std::vector<TranscriptAction> out;
    const auto type = string_member(item, "type");
    const std::string name = string_member(item, "name").value_or("unknown");
    if (type == "local_shell_call") {
        const Json* action = member(item, "action");
        const Json* command = action ? member(*action, "command") : nullptr;
        // A call without a command is still recorded, with empty content.
        out.push_back(codex_command_action(command ? command_text(*command) : std::string()));
    } else if (type == "custom_tool_call" && name == "apply_patch") {
        // Here the patch is the raw `input` text; a function_call wraps it in its JSON arguments
        // instead.
        out = patch_actions(string_member(item, "input").value_or(""), name);
    } else if (type == "function_call" || type == "custom_tool_call") {
        // Arguments are a JSON text of their own.
        const auto text = string_member(item, "arguments");
        // Absent or unparsable arguments are no object, and the call is then recorded by name
        // alone.
        const Json args = text ? util::parse_outside(*text) : Json();
        const Json* command = args.is_object() ? member(args, "command") : nullptr;
        // `cmd` is a second spelling, asked for only when `command` is absent.
        if (!command && args.is_object()) command = member(args, "cmd");
        if (name == "apply_patch") {
            // A patch without input gives no action, not a tool call without a file.
            if (const auto input = args.is_object() ? string_member(args, "input") : std::nullopt)
                out = patch_actions(*input, name);
        } else if (command) {
            out.push_back(codex_command_action(command_text(*command)));
        } else {
            TranscriptAction a;
            a.eventType = "tool_call";
            a.toolName = name;
            out.push_back(std::move(a));
        }
    }
    return out;
}

}  // namespace

// Takes two shapes: the rollout's `response_item`, and `item.completed`, of which only command
// executions count. Any other line gives an empty list.
std::vector<TranscriptAction> parse_codex_transcript_line(const Json& line) {
    std::vector<TranscriptAction> out;
    const auto type = string_member(line, "type");
    if (type == "response_item") {
        if (const Json* payload = member(line, "payload")) out = codex_response_item(*payload);
    } else if (type == "item.completed") {
        const Json* item = member(line, "item");
        if (item && string_member(*item, "type") == "command_execution")
            out.push_back(codex_command_action(string_member(*item, "command").value_or("")));
    }
    // The time is that of reading, not the one in the line, and all actions of a line share it.
    const uint64_t now = spawn::now_ms();
    for (auto& a : out) a.timestamp = now;
    return out;
}

// One assistant message may hold several tool uses; each becomes an action, in their order. Other
// lines give none.
std::vector<TranscriptAction> parse_claude_transcript_line(const Json& line) {
    std::vector<TranscriptAction> out;
    if (string_member(line, "type") != "assistant") return out;
    const Json* message = member(line, "message");
    const Json* content = message ? member(*message, "content") : nullptr;
    if (!content || !content->is_array()) return out;
    const uint64_t now = spawn::now_ms();
    for (const auto& block : *content) {
        if (string_member(block, "type") != "tool_use") continue;
        const std::string name = string_member(block, "name").value_or("unknown");
        const Json* input = member(block, "input");
        // Declared outside the conditional because `in` may refer to it until the block is done.
        const Json empty = Json::object();
        const Json& in = input ? *input : empty;
        std::optional<std::string> path;
        // The first key that holds a text wins, so file_path goes before the others.
        for (const char* key : {"file_path", "notebook_path", "path"})
            if (!path) path = string_member(in, key);
        TranscriptAction a;
        a.toolName = name;
        a.timestamp = now;
        // These three are file changes even when no path was given.
        if (name == "Edit" || name == "Write" || name == "NotebookEdit") {
            a.eventType = "file_change";
            a.content = name;
            a.filePath = path;
            a.diff = spawn::lines::edit_diff(in);
        } else if (path) {
            a.eventType = "tool_call";
            a.content = *path;
            a.filePath = path;
        } else {
            // With neither pattern nor command the content stays empty and toolName alone
            // describes the call.
            a.eventType = "tool_call";
            if (auto pattern = string_member(in, "pattern")) a.content = *pattern;
            else if (auto command = string_member(in, "command")) a.content = shorten(*command);
        }
        out.push_back(std::move(a));
    }
    return out;
}

// `offset` must be the start of a line, as the offset returned by the call before is. Failing to
// open or seek is an error; trouble further on returns what was read so far.
util::Expected<TranscriptRead> read_transcript_file(const fs::path& file, std::string_view cli, uint64_t offset) {
    auto opened = util::OutsideFile::open(file);
    if (!opened) return util::err(fmt::format(msg::kTranscriptOpen, opened.error()));
    const int fd = opened->fd();
    const uint64_t length = opened->size();
    TranscriptRead r;
    r.offset = offset;
    // Nothing new, or a file now shorter than the offset: the offset goes back unchanged.
    if (length <= offset) return r;
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return util::err(fmt::format(msg::kTranscriptSeek, util::os_error_text(errno)));

    // Keeps its state from line to line. finish() is given the result, so r.offset is settled
    // before each call to it.
    CodexTranscript codex;
    // False for an unfinished last line that waits for its end.
    auto parse = [&](std::string_view raw, bool ended, uint64_t start) {
        const std::string_view text = util::trim_unicode(raw);
        if (text.empty()) return true;
        // Too deep a line counts as consumed, otherwise each later call would stop at it again.
        if (!util::nesting_within(text)) {
            util::log(msg::kLogTranscriptTooDeep, text.size(), util::kTooDeep);
            return true;
        }
        // A line closed by its newline is passed over even if it does not parse; one still open is
        // left for the next call.
        if (cli == "codex") return codex.line(text, start, r.actions) || ended;
        const Json j = Json::parse(text, nullptr, false);
        if (j.is_discarded()) return ended;
        for (auto& a : parse_claude_transcript_line(j)) r.actions.push_back(std::move(a));
        return true;
    };

    std::string pending;           // bytes of the line being read
    bool too_long = false;         // the line being read passed the cap: its bytes are dropped
    uint64_t pos = offset;         // just after the last byte read
    uint64_t line_start = offset;  // where the line being read begins
    char buf[kReadBuffer];
    for (;;) {
        const ssize_t n = util::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
        if (n < 0) {
            util::log(msg::kLogTranscriptRead, util::os_error_text(errno));
            // Goes back to the start of the line being read, so its bytes are read again whole.
            r.offset = line_start;
            codex.finish(r);
            return r;
        }
        if (n == 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto nl = chunk.find('\n');
            // A piece includes its newline. From offset 100, "ab\ncd" moves line_start to 103 and
            // leaves "cd" pending with pos at 105; the call then returns 105 if "cd" parses, else
            // 103.
            const std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
            chunk.remove_prefix(piece.size());
            pos += piece.size();
            // Checked before appending, so `pending` stays within the cap. The swap frees its
            // memory, which clear() need not do.
            if (!too_long && pending.size() + piece.size() > kMaxTranscriptLine) {
                too_long = true;
                std::string().swap(pending);
            }
            if (!too_long) pending.append(piece);
            if (nl == std::string_view::npos) break;
            const uint64_t begun = line_start;
            line_start = pos;
            if (too_long) {
                util::log(msg::kLogTranscriptLineTooLong, kMaxTranscriptLine);
                too_long = false;
                continue;
            }
            // Checked on the whole line, since a chunk may end in the middle of a character.
            if (!util::is_valid_utf8(pending)) {
                // The bad line is passed over; the next call goes on after
                // it, so no patch before it waits.
                util::log(msg::kLogTranscriptRead, msg::kInvalidUtf8);
                r.offset = pos;
                return r;
            }
            // The answer is not needed: a line that has ended is consumed in any case.
            parse(pending, true, begun);
            pending.clear();
        }
    }
    // An unfinished last line is by default read again from its start.
    r.offset = line_start;
    if (too_long) {
        // Passed over as far as it is written; a rest written later reads
        // as a line that does not parse.
        util::log(msg::kLogTranscriptLineTooLong, kMaxTranscriptLine);
        r.offset = pos;
    } else if (!pending.empty()) {
        if (!util::is_valid_utf8(pending)) {
            // Possibly a character cut by a write still under way: read again later.
            util::log(msg::kLogTranscriptRead, msg::kInvalidUtf8);
        } else if (parse(pending, false, line_start)) {
            // It was complete but for its newline. If that is written later, the next call sees an
            // empty line and passes over it.
            r.offset = pos;
        }
    }
    codex.finish(r);
    return r;
}

util::Expected<TranscriptRead> read_transcript_actions(const std::string& cli, const std::string& worktree,
                                                       const std::string& cli_session_id, uint64_t offset,
                                                       const RunEnv& run) {
    // The file is searched for again on each call, so an offset is only good for the same session
    // id.
    auto file = find_transcript_file(cli, worktree, cli_session_id, run);
    if (!file) return util::err(msg::kTranscriptNotFound);
    return read_transcript_file(*file, cli, offset);
}

void watch_for_session_id(const runtime::AppHandle& app, std::string workstream_id, std::string cli,
                          std::string worktree, WatchTimings timings, pid_t run_pid, RunEnv run) {
    auto& group = watchers();
    // The descriptor belongs to the group, which joins its threads before closing it.
    const int wake = group.wake_fd();
    // Returns at once. The thread owns copies of all it needs, as the caller's values may be gone
    // before it runs.
    group.start([app = std::weak_ptr<runtime::App>(app), workstream_id = std::move(workstream_id),
                 cli = std::move(cli), worktree = std::move(worktree), timings, wake, run_pid, run = std::move(run)] {
        watch(app, workstream_id, cli, worktree, timings, wake, run_pid, run);
    });
}

// Blocks until each running watcher has been joined, so it must not be called from one of them.
// New watches may be started afterwards.
void stop_watchers() { watchers().stop(); }

}  // namespace vantorel::agents::session_watcher
