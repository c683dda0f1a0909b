#include "agents/session_watcher.hpp"

#include "agents/messages.hpp"
#include "agents/spawn.hpp"
#include "sys/inotify.hpp"
#include "sys/io.hpp"
#include "util/log.hpp"
#include "util/outside_file.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace vantorel::agents::session_watcher {

namespace {

using util::Json;

constexpr std::size_t kShortened = 80;
constexpr std::size_t kShortenedCut = 77;
constexpr std::size_t kReadBuffer = 8192;

std::string shorten(std::string_view s) {
    if (s.size() <= kShortened) return std::string(s);
    std::string out(util::truncate_utf8(s, kShortenedCut));
    out += "...";
    return out;
}

const Json* member(const Json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& j, const char* key) {
    const Json* v = member(j, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

bool is_session_file(const fs::path& p) { return p.extension() == ".jsonl"; }

// Year, month and day of the local date, as "%Y", "%m" and "%d" write them.
std::array<std::string, 3> day_folders(std::time_t when) {
    std::tm tm{};
    ::localtime_r(&when, &tm);
    return {fmt::format("{:04d}", tm.tm_year + 1900), fmt::format("{:02d}", tm.tm_mon + 1),
            fmt::format("{:02d}", tm.tm_mday)};
}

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
        std::erase_if(threads_, [](Entry& e) {
            if (!e.done->load()) return false;
            if (e.thread.joinable()) e.thread.join();
            return true;
        });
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
            std::lock_guard l(mu_);
            running.swap(threads_);
        }
        if (running.empty()) return;
        sys::post_eventfd(wake_.get());
        for (auto& e : running)
            if (e.thread.joinable()) e.thread.join();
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

Watchers& watchers() {
    static Watchers w;
    return w;
}

void watch(std::weak_ptr<runtime::App> app, const std::string& workstream_id, const std::string& cli,
           const std::string& worktree, WatchTimings t, int wake_fd) {
    auto dir = session_dir_for_cli(cli, worktree);
    if (!dir) {
        util::log(msg::kLogWatchUnsupported, cli);
        return;
    }
    std::error_code ec;
    fs::create_directories(*dir, ec);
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
    const auto deadline = std::chrono::steady_clock::now() + t.deadline;
    std::vector<sys::FsEvent> events;
    while (std::chrono::steady_clock::now() < deadline) {
        events.clear();
        const auto got = notify->wait(t.poll, events, wake_fd);
        if (got == sys::Inotify::Wait::Woken || got == sys::Inotify::Wait::Failed) break;
        for (const auto& e : events) {
            if (!e.created && !e.modified) continue;
            const fs::path p(e.path);
            if (!is_session_file(p) || before.contains(p)) continue;
            // Lets the tool finish its first line; a stop ends the pause.
            if (sys::wait_readable(wake_fd, sys::deadline_after(t.settle)) > 0) {
                util::log_line(msg::kLogWatchTimeout);
                return;
            }
            if (auto id = extract_session_id(p, cli)) {
                if (auto a = app.lock()) a->emit("session-id-captured", SessionIdCapturedEvent{workstream_id, *id}.to_json());
                return;
            }
        }
    }
    util::log_line(msg::kLogWatchTimeout);
}

}  // namespace

Json TranscriptAction::to_json() const {
    Json j = Json::object();
    j["eventType"] = eventType;
    j["content"] = content;
    j["toolName"] = toolName ? Json(*toolName) : Json(nullptr);
    j["filePath"] = filePath ? Json(*filePath) : Json(nullptr);
    j["timestamp"] = timestamp;
    return j;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::optional<fs::path> session_dir_for_cli(std::string_view cli, const std::string& worktree, std::time_t when) {
    if (cli != "codex" && cli != "claude") return std::nullopt;
    auto home = util::home_dir();
    if (!home) return std::nullopt;
    if (cli == "codex") {
        const auto day = day_folders(when);
        return *home / ".codex" / "sessions" / day[0] / day[1] / day[2];
    }
    return *home / ".claude" / "projects" / percent_encode(worktree);
}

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

std::optional<std::string> extract_session_id(const fs::path& file, std::string_view cli) {
    auto opened = util::OutsideFile::open(file);
    if (!opened) return std::nullopt;
    const int fd = opened->fd();
    std::string line;
    char buf[kReadBuffer];
    bool ended = false;
    while (!ended && line.size() < kFirstLineCap) {
        const ssize_t n = util::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
        if (n <= 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        if (auto nl = chunk.find('\n'); nl != std::string_view::npos) {
            chunk = chunk.substr(0, nl);
            ended = true;
        }
        line.append(chunk);
    }
    if (line.size() > kFirstLineCap) return std::nullopt;
    if (line.ends_with('\r')) line.pop_back();
    if (line.empty() || !util::is_valid_utf8(line)) return std::nullopt;
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    if (cli == "codex") {
        if (string_member(j, "type") != "session_meta") return std::nullopt;
        return string_member(j, "id");
    }
    if (cli == "claude") {
        if (string_member(j, "type") != "system" || string_member(j, "subtype") != "init") return std::nullopt;
        return string_member(j, "session_id");
    }
    return std::nullopt;
}

std::optional<fs::path> find_transcript_file(std::string_view cli, const std::string& worktree,
                                             const std::string& cli_session_id, std::time_t when) {
    std::vector<fs::path> dirs;
    if (auto d = session_dir_for_cli(cli, worktree, when)) dirs.push_back(*d);
    if (cli == "codex")
        if (auto d = session_dir_for_cli(cli, worktree, when - 24 * 60 * 60); d && (dirs.empty() || *d != dirs[0]))
            dirs.push_back(*d);
    for (const auto& dir : dirs) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (!is_session_file(it->path())) continue;
            if (extract_session_id(it->path(), cli) == cli_session_id) return it->path();
        }
    }
    return std::nullopt;
}

std::vector<TranscriptAction> parse_codex_transcript_line(const Json& line) {
    std::vector<TranscriptAction> out;
    if (string_member(line, "type") != "item.completed") return out;
    const Json* item = member(line, "item");
    if (!item || string_member(*item, "type") != "command_execution") return out;
    TranscriptAction a;
    a.eventType = "tool_call";
    a.content = shorten(string_member(*item, "command").value_or(""));
    a.toolName = "Bash";
    a.timestamp = spawn::now_ms();
    out.push_back(std::move(a));
    return out;
}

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
        const Json empty = Json::object();
        const Json& in = input ? *input : empty;
        std::optional<std::string> path;
        for (const char* key : {"file_path", "notebook_path", "path"})
            if (!path) path = string_member(in, key);
        TranscriptAction a;
        a.toolName = name;
        a.timestamp = now;
        if (name == "Edit" || name == "Write" || name == "NotebookEdit") {
            a.eventType = "file_change";
            a.content = name;
            a.filePath = path;
        } else if (path) {
            a.eventType = "tool_call";
            a.content = *path;
            a.filePath = path;
        } else {
            a.eventType = "tool_call";
            if (auto pattern = string_member(in, "pattern")) a.content = *pattern;
            else if (auto command = string_member(in, "command")) a.content = shorten(*command);
        }
        out.push_back(std::move(a));
    }
    return out;
}

util::Expected<TranscriptRead> read_transcript_file(const fs::path& file, std::string_view cli, uint64_t offset) {
    auto opened = util::OutsideFile::open(file);
    if (!opened) return util::err(fmt::format(msg::kTranscriptOpen, opened.error()));
    const int fd = opened->fd();
    const uint64_t length = opened->size();
    TranscriptRead r;
    r.offset = offset;
    if (length <= offset) return r;
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return util::err(fmt::format(msg::kTranscriptSeek, util::os_error_text(errno)));

    auto parse = [&](std::string_view raw, bool ended) {
        const std::string_view text = util::trim_unicode(raw);
        if (text.empty()) return true;
        const Json j = Json::parse(text, nullptr, false);
        if (j.is_discarded()) return ended;  // an unfinished last line waits for its end
        auto actions = cli == "codex" ? parse_codex_transcript_line(j) : parse_claude_transcript_line(j);
        for (auto& a : actions) r.actions.push_back(std::move(a));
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
            r.offset = line_start;
            return r;
        }
        if (n == 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto nl = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
            chunk.remove_prefix(piece.size());
            pos += piece.size();
            if (!too_long && pending.size() + piece.size() > kMaxTranscriptLine) {
                too_long = true;
                std::string().swap(pending);
            }
            if (!too_long) pending.append(piece);
            if (nl == std::string_view::npos) break;
            line_start = pos;
            if (too_long) {
                util::log(msg::kLogTranscriptLineTooLong, kMaxTranscriptLine);
                too_long = false;
                continue;
            }
            if (!util::is_valid_utf8(pending)) {
                // The bad line is passed over; the next call goes on after it.
                util::log(msg::kLogTranscriptRead, msg::kInvalidUtf8);
                r.offset = pos;
                return r;
            }
            parse(pending, true);
            pending.clear();
        }
    }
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
        } else if (parse(pending, false)) {
            r.offset = pos;
        }
    }
    return r;
}

util::Expected<TranscriptRead> read_transcript_actions(const std::string& cli, const std::string& worktree,
                                                       const std::string& cli_session_id, uint64_t offset) {
    auto file = find_transcript_file(cli, worktree, cli_session_id);
    if (!file) return util::err(msg::kTranscriptNotFound);
    return read_transcript_file(*file, cli, offset);
}

void watch_for_session_id(const runtime::AppHandle& app, std::string workstream_id, std::string cli,
                          std::string worktree, WatchTimings timings) {
    auto& group = watchers();
    const int wake = group.wake_fd();
    group.start([app = std::weak_ptr<runtime::App>(app), workstream_id = std::move(workstream_id),
                 cli = std::move(cli), worktree = std::move(worktree), timings, wake] {
        watch(app, workstream_id, cli, worktree, timings, wake);
    });
}

void stop_watchers() { watchers().stop(); }

}  // namespace vantorel::agents::session_watcher
