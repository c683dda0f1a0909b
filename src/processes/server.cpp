#include "processes/server.hpp"

#include "git/exclude.hpp"
#include "processes/messages.hpp"
#include "processes/reader.hpp"
#include "shell_env/shell_env.hpp"
#include "sys/bulk_thread.hpp"
#include "sys/io.hpp"
#include "sys/run_record.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <set>
#include <thread>

namespace vantorel::processes::server {

namespace fs = std::filesystem;
using error_buffer::ErrorSeverity;

namespace {

std::optional<uint16_t> parse_u16(std::string_view digits) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// The operating system picks the port; nothing holds it afterwards.
util::Expected<uint16_t> probe_free_port() {
    sys::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return util::err(util::os_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), 1) != 0)
        return util::err(util::os_error_text(errno));
    socklen_t len = sizeof addr;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return util::err(util::os_error_text(errno));
    return ntohs(addr.sin_port);
}

bool group_alive(int pgid) { return pgid > 1 && (::kill(-pgid, 0) == 0 || errno == EPERM); }

// The group while its leader is unreaped (its id cannot have been reused),
// else what is left of it: its remaining members keep the id taken.
void signal_server(const ServerEntry& entry, int sig) {
    if (entry.child && entry.child->signal_group(sig)) return;
    if (entry.pgid > 1 && ::kill(-entry.pgid, sig) == 0) return;
    if (entry.child) entry.child->signal(sig);
}

void emit(const runtime::AppHandle& app, const DevServerEvent& event) {
    if (app) app->emit(kEventName, event.to_json());
}

DevServerEvent plain_event(const std::string& project, const char* type, std::string content) {
    return DevServerEvent{project, type, std::move(content), std::nullopt, std::nullopt};
}

util::Expected<std::string> find_program(const std::string& word, const StartOptions& options) {
    return options.search_path ? shell_env::resolve_binary_in(word, *options.search_path)
                               : shell_env::resolve_binary(word);
}

// One thread per stream, paced by the page like a terminal's reader.
void start_reader(sys::Fd fd, LineHandler handler, int pidfd) {
    auto resume = std::make_shared<sys::Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!*resume) throw std::system_error(errno, std::generic_category(), "eventfd");
    sys::Fd ended(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
    if (!ended) throw std::system_error(errno, std::generic_category(), "pidfd");
    // Queued events may outlive the reader: the backlog keeps what it posts to.
    auto backlog = std::make_shared<runtime::Backlog>([resume] { sys::post_eventfd(resume->get()); });
    std::thread([fd = std::move(fd), handler = std::move(handler), resume, backlog, ended = std::move(ended)]() mutable {
        (void)sys::run_as_bulk();
        read_lines(fd, [&handler](std::string_view line) { handler(line); }, ReadPacing{backlog, resume->get()},
                   ended.get());
    }).detach();
}

// Removes the run's own entries only: a later run of the project keeps its.
void forget_run(DevServerProcesses& table, const std::string& project, uint64_t generation) {
    if (auto guard = table.pids.lock()) {
        auto it = (*guard)->find(project);
        if (it != (*guard)->end() && it->second.generation == generation) (*guard)->erase(it);
    }
    if (auto guard = table.error_buffers->lock()) {
        auto it = (*guard)->find(project);
        if (it != (*guard)->end() && it->second.generation <= generation) (*guard)->erase(it);
    }
}

void start_waiter(std::shared_ptr<sys::Child> child, std::weak_ptr<runtime::App> app,
                  std::weak_ptr<DevServerProcesses> table, std::string project, uint64_t generation) {
    std::thread([child = std::move(child), app, table, project = std::move(project), generation] {
        auto status = child->wait();
        const int code = status ? status->code_or_minus_one() : -1;
        if (auto a = app.lock()) emit(a, plain_event(project, "stopped", fmt::format(msg::kExited, code)));
        if (auto t = table.lock()) forget_run(*t, project, generation);
        util::trim_heap_soon();
    }).detach();
}

// After SIGTERM: SIGKILL once the grace has passed with the group still
// there; the group stays known to exit clean-up until it is gone.
void start_stop_watch(std::weak_ptr<DevServerProcesses> table, ServerEntry entry, std::chrono::milliseconds grace) {
    std::thread([table, entry = std::move(entry), grace] {
        using namespace std::chrono;
        constexpr auto kStep = milliseconds(25);
        const auto killed_at = steady_clock::now() + grace;
        while (group_alive(entry.pgid) && steady_clock::now() < killed_at) std::this_thread::sleep_for(kStep);
        if (group_alive(entry.pgid)) signal_server(entry, SIGKILL);
        // A member in uninterruptible sleep still goes eventually; a bound
        // keeps a stuck one from holding this thread for good.
        const auto give_up = steady_clock::now() + seconds(30);
        while (group_alive(entry.pgid) && steady_clock::now() < give_up) std::this_thread::sleep_for(kStep);
        if (auto t = table.lock())
            if (auto guard = t->ending.lock()) (*guard)->erase(entry.generation);
    }).detach();
}

bool is_white(std::string_view ch) { return util::trim_unicode(ch).empty(); }

// Bytes of the character at the start of `s` (1 for an invalid byte).
std::size_t char_len(std::string_view s) {
    const auto b = static_cast<unsigned char>(s[0]);
    const std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return std::min(n, s.size());
}

util::Json entry_json(const error_buffer::ErrorEntry& e) {
    util::Json out = util::Json::object();
    out["count"] = e.count;
    out["firstSeen"] = error_buffer::rfc3339(e.first_seen);
    out["lastSeen"] = error_buffer::rfc3339(e.last_seen);
    out["message"] = e.message;
    out["severity"] = error_buffer::severity_name(e.severity);
    return out;
}

}  // namespace

util::Json DevServerEvent::to_json() const {
    util::Json out = util::Json::object();
    out["projectId"] = projectId;
    out["eventType"] = eventType;
    out["content"] = content;
    out["port"] = port ? util::Json(*port) : util::Json(nullptr);
    out["url"] = url ? util::Json(*url) : util::Json(nullptr);
    return out;
}

std::string DevServerEvent::output_text(std::string_view project_id, std::string_view line) {
    std::string out;
    out.reserve(project_id.size() + line.size() + 72);
    out += "{\"projectId\":";
    util::append_json_string(out, project_id);
    out += ",\"eventType\":\"output\",\"content\":";
    util::append_json_string(out, line);
    out += ",\"port\":null,\"url\":null}";
    return out;
}

util::Json DevServerErrorEvent::to_json() const {
    util::Json out = util::Json::object();
    out["projectId"] = projectId;
    out["severity"] = error_buffer::severity_name(severity);
    out["message"] = message;
    out["count"] = count;
    return out;
}

namespace {
// Whether `text` holds `word` (lower-case ASCII) in any case, without a
// lower-cased copy of the text.
bool holds_ascii_folded(std::string_view text, std::string_view word) {
    auto folded = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    if (word.empty()) return true;
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (folded(text[i]) != word[0]) continue;
        size_t k = 1;
        while (k < word.size() && folded(text[i + k]) == word[k]) ++k;
        if (k == word.size()) return true;
    }
    return false;
}
}  // namespace

std::optional<uint16_t> parse_port_from_line(std::string_view line) {
    static const RE2 address(R"(https?://(?:localhost|127\.0\.0\.1|0\.0\.0\.0|\[::\]):(\d+))");
    static const RE2 port_word(R"((?i)(?:port|listening on)\s+(\d{2,5}))");
    static const RE2 bare(R"(localhost:(\d{2,5}))");
    // Most lines hold no colour: they are read where they lie, uncopied.
    std::string stripped;
    std::string_view clean = line;
    if (line.find('\x1b') != std::string_view::npos) {
        stripped = error_buffer::strip_ansi(line);
        clean = stripped;
    }
    // Messages about a busy port.
    for (const char* busy : {"in use", "already", "trying"})
        if (holds_ascii_folded(clean, busy)) return std::nullopt;
    // Each expression needs one of these words; most lines have none.
    if (clean.find("://") == std::string_view::npos && clean.find("localhost:") == std::string_view::npos &&
        !holds_ascii_folded(clean, "port") && !holds_ascii_folded(clean, "listening on"))
        return std::nullopt;
    re2::StringPiece digits;
    if (RE2::PartialMatch(clean, address, &digits))
        if (auto p = parse_u16(digits)) return p;
    if (RE2::PartialMatch(clean, port_word, &digits))
        if (auto p = parse_u16(digits); p && *p >= 1024) return p;
    if (RE2::PartialMatch(clean, bare, &digits)) return parse_u16(digits);
    return std::nullopt;
}

std::vector<std::string> split_command(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    while (!command.empty()) {
        const std::size_t n = char_len(command);
        const std::string_view ch = command.substr(0, n);
        if (is_white(ch)) {
            if (!word.empty()) words.push_back(std::exchange(word, {}));
        } else {
            word.append(ch);
        }
        command.remove_prefix(n);
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

namespace {

// The link's path as a marked line of the repository's exclude file, if it
// lies in one; lines of links that are gone go first.
util::Expected<void> keep_link_out_of_git(const fs::path& link) {
    const auto top = git::enclosing_top(link.parent_path());
    if (!top) return {};  // no repository to keep it out of
    if (auto dropped = git::drop_unlinked_excludes(*top); !dropped)
        util::log(msg::kLogStaleExcludes, top->string(), dropped.error());
    auto added = git::add_link_exclude(*top, link.lexically_relative(*top).generic_string());
    if (!added) return std::move(added).take_error();
    return {};
}

bool owned_folder(const fs::path& p, uid_t owner) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// For `dir` in a linked worktree: the nearest node_modules of its own
// package in the project checkout (the repository's main working tree),
// looked for from the same folder there up to the checkout's top. None in
// the checkout itself or outside a worktree.
std::optional<fs::path> checkout_modules(const fs::path& dir, uid_t owner) {
    const auto top = git::enclosing_top(dir);
    if (!top) return std::nullopt;
    auto common = git::common_git_folder(*top);
    if (!common || common->filename() != ".git") return std::nullopt;
    const fs::path main = common->parent_path();
    if (same_folder(main, *top)) return std::nullopt;
    const fs::path relative = dir.lexically_relative(*top);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    for (fs::path a = (main / relative).lexically_normal();; a = a.parent_path()) {
        if (owned_folder(a / "node_modules", owner)) return a / "node_modules";
        if (a == main || a == a.root_path() || a.empty()) return std::nullopt;
    }
}

// The nearest own node_modules folder above `dir`, up to the home folder,
// the repository's top or `limit`.
std::optional<fs::path> ancestor_modules(const fs::path& dir, const std::optional<std::string>& limit, uid_t owner) {
    struct stat st {};
    const auto home = shell_env::env_var("HOME");
    const std::optional<fs::path> home_dir = home ? std::optional<fs::path>(fs::path(*home).lexically_normal()) : std::nullopt;
    const std::optional<fs::path> limit_dir = limit ? std::optional<fs::path>(fs::path(*limit).lexically_normal()) : std::nullopt;
    const auto same = [](const fs::path& a, const std::optional<fs::path>& b) {
        if (!b) return false;
        fs::path x = *b;
        if (!x.has_filename()) x = x.parent_path();
        return a == x;
    };
    // Never the root itself; at most up to the home folder or the repository's top.
    for (fs::path a = dir.parent_path(); a != a.root_path() && !a.empty(); a = a.parent_path()) {
        if (owned_folder(a / "node_modules", owner)) return a / "node_modules";
        const bool repo_top = ::lstat((a / ".git").c_str(), &st) == 0;
        if (repo_top || same(a, home_dir) || same(a, limit_dir)) break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> link_shared_node_modules(const std::string& cwd, const std::optional<std::string>& limit,
                                                    uid_t owner) {
    struct stat st {};
    std::error_code ec;
    fs::path dir = fs::absolute(cwd, ec).lexically_normal();
    if (ec) return std::nullopt;
    if (!dir.has_filename()) dir = dir.parent_path();  // a trailing slash
    const fs::path here = dir / "node_modules";
    std::optional<fs::path> shared = checkout_modules(dir, owner);
    if (!shared) shared = ancestor_modules(dir, limit, owner);
    if (::lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link an earlier start made (to a node_modules folder named by
        // its full path) is kept out of git as a new one is; one to another
        // package's modules than its own is made again.
        const fs::path target = fs::read_symlink(here, ec);
        const fs::path base = target.parent_path();
        const bool to_ancestor = !ec && target.is_absolute() && target.filename() == "node_modules" &&
                                 std::mismatch(base.begin(), base.end(), dir.begin(), dir.end()).first == base.end();
        const bool ours = !ec && ((shared && target == *shared) || to_ancestor);
        if (!ours) return std::nullopt;  // the user's own
        if (shared && target != *shared) {
            if (::unlink(here.c_str()) != 0) return std::nullopt;
        } else {
            if (auto kept = keep_link_out_of_git(here); !kept) util::log(msg::kLogLinkNotExcluded, here.string(), kept.error());
            return std::nullopt;
        }
    }
    if (::lstat(here.c_str(), &st) == 0) return std::nullopt;  // present (a folder, a file or a link)
    if (!shared) return std::nullopt;
    // Git would see the link as a new file (a `node_modules/` line matches
    // only a folder) and a checkpoint would commit it; a link that cannot
    // be kept out of git is not made.
    if (auto kept = keep_link_out_of_git(here); !kept) {
        util::log(msg::kLogLinkNotMade, here.string(), kept.error());
        return std::nullopt;
    }
    fs::create_directory_symlink(*shared, here, ec);
    if (ec) {
        // No link: its line goes as well.
        if (const auto top = git::enclosing_top(dir)) (void)git::drop_unlinked_excludes(*top);
        return std::nullopt;
    }
    return shared->string();
}

void append_port(std::vector<std::string>& words, uint16_t port) {
    if (words.empty()) return;
    // npm 7 and later keep the words after a script's or a package's name
    // for themselves (`--port` as an unknown config, the number as a stray
    // argument) unless "--" comes first; pnpm, yarn and bun pass them on as
    // they are, and pnpm would hand a "--" on to the script too.
    static const std::set<std::string_view> kScriptCommands{"run",     "run-script", "rum",  "urn",  "start", "test",
                                                            "tst",     "t",          "restart", "stop", "exec", "x"};
    const std::string_view program = std::string_view(words[0]).substr(words[0].rfind('/') + 1);
    if (program == "npm") {
        auto script = std::find_if(words.begin() + 1, words.end(),
                                   [](const std::string& w) { return kScriptCommands.count(w) != 0; });
        if (script != words.end() && std::find(script, words.end(), "--") == words.end()) words.push_back("--");
    }
    words.push_back("--port");
    words.push_back(std::to_string(port));
}

util::Expected<void> start_dev_server(const runtime::AppHandle& app, const std::shared_ptr<DevServerProcesses>& table,
                                      const std::string& project_id, const std::string& command,
                                      const std::string& cwd, const StartOptions& options) {
    std::lock_guard starting(table->start_mu);
    {
        auto guard = table->pids.lock();
        if (!guard) return std::move(guard).take_error();
        if ((*guard)->contains(project_id)) return util::err(msg::kAlreadyRunning);
    }
    link_shared_node_modules(cwd, options.walk_limit);
    auto port = probe_free_port();
    if (!port) return util::err(fmt::format(msg::kCannotAllocatePort, port.error()));
    std::vector<std::string> words = split_command(command);
    if (words.empty()) return util::err(msg::kEmptyCommand);
    append_port(words, *port);
    auto program = find_program(words[0], options);
    if (!program) return util::err(fmt::format(msg::kCannotFind, words[0], program.error()));

    sys::SpawnOptions spawn;
    spawn.program = *program;
    spawn.args.assign(words.begin() + 1, words.end());
    spawn.cwd = cwd;
    sys::EnvMap env = sys::current_env();
    for (auto& [k, v] : shell_env::build_spawn_env({})) env[k] = v;
    spawn.env = std::move(env);
    spawn.in = sys::Stdio::Inherit;
    spawn.out = sys::Stdio::Pipe;
    spawn.err = sys::Stdio::Pipe;
    spawn.new_session = true;
    spawn.on_drop = sys::OnDrop::KillGroup;
    spawn.owner = sys::Owner::Server;
    auto started = sys::spawn(spawn);
    if (!started) return util::err(fmt::format(msg::kFailedToSpawn, started.error()));
    auto child = std::make_shared<sys::Child>(std::move(*started));

    const uint64_t generation = table->next_generation.fetch_add(1);
    {
        auto guard = table->pids.lock();
        if (!guard) return std::move(guard).take_error();  // the child goes with its handle
        (**guard)[project_id] = ServerEntry{child->pid(), generation, child};
    }
    emit(app, plain_event(project_id, "starting", fmt::format(msg::kStarting, command)));
    try {
        for (sys::Fd* pipe : {&child->stdout_pipe(), &child->stderr_pipe()}) {
            if (!*pipe) continue;
            start_reader(std::move(*pipe),
                         LineHandler(app, project_id, generation, table->error_buffers, table->error_monitoring),
                         child->pidfd());
        }
        start_waiter(child, app, table, project_id, generation);
    } catch (const std::system_error& e) {
        // Without its waiter the server would never be reported: end it now.
        forget_run(*table, project_id, generation);
        child->signal_group(SIGKILL);
        return util::err(fmt::format(msg::kFailedToSpawn, e.what()));
    }
    return {};
}

util::Expected<void> stop_dev_server(const runtime::AppHandle& app, const std::shared_ptr<DevServerProcesses>& table,
                                     const std::string& project_id, std::chrono::milliseconds grace) {
    ServerEntry entry;
    {
        auto guard = table->pids.lock();
        if (!guard) return std::move(guard).take_error();
        auto node = (*guard)->extract(project_id);
        if (node.empty()) return util::err(msg::kNotRunning);
        entry = std::move(node.mapped());
    }
    {
        auto guard = table->ending.lock();
        if (guard) (**guard)[entry.generation] = EndingGroup{project_id, entry.pgid};
    }
    // Told before the signal: a server that ends at once on it is reported
    // ended by its waiter, and that report must come last.
    emit(app, plain_event(project_id, "stopped", msg::kStopped));
    signal_server(entry, SIGTERM);
    sys::note_server_stopping(entry.pgid);  // an exit meanwhile gives it the rest of its grace
    try {
        start_stop_watch(table, entry, grace);
    } catch (const std::system_error&) {
        signal_server(entry, SIGKILL);  // no thread to wait with: no grace either
    }
    return {};
}

util::Expected<util::Json> get_dev_server_errors(DevServerProcesses& table, const std::optional<std::string>& project_id,
                                                 const std::optional<std::string>& severity,
                                                 std::optional<uint64_t> since_minutes) {
    const auto filter = severity ? error_buffer::parse_severity(*severity) : std::nullopt;
    auto buffers = table.error_buffers->lock();
    if (!buffers) return std::move(buffers).take_error();
    auto pids = table.pids.lock();
    if (!pids) return std::move(pids).take_error();
    util::Json servers = util::Json::array();
    for (const auto& [project, entry] : **pids) {
        if (project_id && *project_id != project) continue;
        util::Json errors = util::Json::array();
        std::string summary = msg::kNoBufferSummary;
        auto it = (*buffers)->find(project);
        if (it != (*buffers)->end() && it->second.generation == entry.generation) {
            for (const auto* e : it->second.buffer.get_entries(filter, since_minutes)) errors.push_back(entry_json(*e));
            summary = it->second.buffer.summary(since_minutes);
        }
        util::Json server = util::Json::object();
        server["errors"] = std::move(errors);
        server["projectId"] = project;
        server["status"] = "running";
        server["summary"] = std::move(summary);
        servers.push_back(std::move(server));
    }
    util::Json out = util::Json::object();
    out["devServers"] = std::move(servers);
    return out;
}

void set_error_monitoring(DevServerProcesses& table, bool enabled) {
    table.error_monitoring->store(enabled);
    util::log(msg::kMonitoringSwitched, enabled ? "enabled" : "disabled");
}

}  // namespace vantorel::processes::server
