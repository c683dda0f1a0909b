#include "agents/spawn.hpp"

#include "agents/codex_changes.hpp"
#include "agents/message.hpp"
#include "agents/messages.hpp"
#include "git/runner.hpp"
#include "hooks/setup.hpp"
#include "shell_env/shell_env.hpp"
#include "util/blocking.hpp"
#include "util/ids.hpp"
#include "util/io.hpp"
#include "util/log.hpp"
#include "util/outside_file.hpp"
#include "util/text.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// g++ 12 pairs Asio's aligned frame allocation with the sized frame delete
// after inlining and warns falsely (both go through the same allocator).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::agents::spawn {

namespace {

constexpr uint16_t kCols = 80;
constexpr uint16_t kRows = 24;
constexpr std::size_t kLoggedPrompt = 200;  // prompts can hold pasted secrets
constexpr const char* kPolicyDir = ".claude";
constexpr const char* kPolicyFile = "CLAUDE.md";

// Holds a run's callbacks until "spawn_agent" has stored the session,
// recorded the run and sent "started".
class Gate {
public:
    void wait() {
        if (open_.load(std::memory_order_acquire)) return;
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return open_.load(std::memory_order_relaxed); });
    }
    void open() {
        {
            std::lock_guard l(mu_);
            open_.store(true, std::memory_order_release);
        }
        cv_.notify_all();
    }

private:
    std::atomic<bool> open_{false};
    std::mutex mu_;
    std::condition_variable cv_;
};

// Waits for the agent table, however long it is busy, then forgets the run.
boost::asio::awaitable<void> forget_run(std::shared_ptr<AgentProcesses> agents, std::string run_id) {
    auto locking = agents->runs.lock();
    auto runs = co_await std::move(locking);
    runs->erase(run_id);
}

// What the two callbacks of one run share; both run on its reader thread.
struct Run {
    std::weak_ptr<runtime::App> app;
    std::shared_ptr<AgentProcesses> agents;
    std::string session_id;
    std::string tool;
    std::string run_id;
    std::string worktree;
    std::optional<CodexChanges> codex;  // codex runs only
    util::PoisonMutex<LineBuffer> lines;
    util::PoisonMutex<ToolCallTracker> tracker;  // taken inside `lines`, never alone
    Gate gate;
    // Set before the gate opens when the tool reads a conversation on its input.
    std::weak_ptr<pty::PtySession> conversation;

    // Each message the tool read comes back as a line; a result ends a turn,
    // and the input with it once every message sent was read.
    void follow_conversation(std::string_view line) {
        auto session = conversation.lock();
        if (!session) return;
        switch (conversation_line(line)) {
            case ConversationLine::Read: session->message_read(); break;
            case ConversationLine::TurnEnd: session->turn_ended(); break;
            case ConversationLine::Other: break;
        }
    }

    void emit_parsed(runtime::App& a, std::string_view line) {
        follow_conversation(line);
        auto t = tracker.lock();
        if (!t) return;
        auto parsed = parse_event_type(line, tool, **t);
        if (!parsed) return;
        if (!codex) {
            a.emit_text("session-event", make_event_text(session_id, *parsed));
            return;
        }
        // Local reads of codex's session file (or the worktree), no child:
        // the reader waits on nothing else.
        for (const ParsedEvent& e : codex->complete(line, std::move(*parsed)))
            a.emit_text("session-event", make_event_text(session_id, e));
    }

    void on_output(std::string_view chunk) {
        gate.wait();
        auto a = app.lock();
        if (!a) return;
        // To the page's terminal stream, and as "pty-output" to its listeners.
        pty::commands::output_to_page(*a, session_id, chunk);
        auto buffer = lines.lock();
        if (!buffer) return;
        (**buffer).feed(chunk, [&](std::string_view line) { emit_parsed(*a, line); });
    }

    void on_exit(int32_t code) {
        gate.wait();
        util::log(msg::kLogExited, code, tool);
        auto a = app.lock();
        if (auto buffer = lines.lock()) {
            auto rest = (**buffer).take_rest();
            if (rest && a) emit_parsed(*a, *rest);
        }
        if (a) {
            const auto type = code == 0 ? SessionEventType::Status : SessionEventType::Error;
            a->emit("session-event", make_event(session_id, type, fmt::format(msg::kExited, code)).to_json());
            boost::asio::co_spawn(a->executor(), forget_run(agents, run_id), boost::asio::detached);
        } else if (auto runs = agents->runs.try_lock()) {
            (*runs)->erase(run_id);
        }
    }
};

// Opens the gate whatever happens to the call that holds it.
struct OpenOnExit {
    std::shared_ptr<Run> run;
    ~OpenOnExit() {
        if (run) run->gate.open();
    }
};

// Closes sessions on a thread of their own and resumes the caller after.
// Closing waits for a session's reader thread, whose callbacks may be held
// until a run still being started on this executor has sent "started": no
// lock is held meanwhile and no executor thread waits.
boost::asio::awaitable<void> release_sessions(std::vector<std::shared_ptr<pty::PtySession>> sessions) {
    if (sessions.empty()) co_return;
    auto* list = &sessions;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [list](auto handler) {
            auto ex = boost::asio::get_associated_executor(handler);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto resume = [shared, ex] { boost::asio::post(ex, [shared]() mutable { std::move(*shared)(); }); };
            try {
                std::thread([list, resume] {
                    pty::PtySession::release_all(*list);
                    resume();
                }).detach();
            } catch (const std::system_error&) {
                pty::PtySession::release_all(*list);
                resume();
            }
        },
        boost::asio::use_awaitable);
}

std::string escaped(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

// The ignore pattern of the policy file, and the exclude file of the
// worktree's repository, as git names them.
struct ExcludeTarget {
    std::string pattern;
    std::string file;
};

boost::asio::awaitable<std::optional<ExcludeTarget>> exclude_target(std::string worktree) {
    auto git = git::runner();
    auto asking = git::run_in(*git, worktree, {"rev-parse", "--show-prefix", "--git-path", "info/exclude"}, true);
    auto answer = co_await std::move(asking);
    if (!answer || !answer->ok()) co_return std::nullopt;
    const std::string out = answer->out_text();
    const auto nl = out.find('\n');
    if (nl == std::string::npos) co_return std::nullopt;
    std::string prefix = out.substr(0, nl);
    std::string file(util::trim_unicode(std::string_view(out).substr(nl + 1)));
    if (file.empty()) co_return std::nullopt;
    if (file.front() != '/') file = worktree + "/" + file;
    co_return ExcludeTarget{"/" + prefix + kPolicyDir + "/" + kPolicyFile, std::move(file)};
}

// Lists the pattern in the exclude file unless a line already holds it. The
// file is the repository's: one that is a link, not regular or too large is
// left alone.
void add_exclude(const ExcludeTarget& t) {
    constexpr uint64_t kMaxExclude = 16u << 20;
    const auto slash = t.file.rfind('/');
    if (slash != std::string::npos) (void)::mkdir(t.file.substr(0, slash).c_str(), 0755);
    auto read = util::read_outside_file_if_present(t.file, kMaxExclude, util::Links::NotLast);
    if (!read) return;
    const std::string text = std::move(*read).value_or(std::string());
    bool listed = false;
    for (std::size_t pos = 0; pos <= text.size() && !listed;) {
        const auto nl = text.find('\n', pos);
        std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        listed = line == t.pattern;
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    if (listed) return;
    util::Fd fd(util::retry_eintr([&] {
        return ::open(t.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    }));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string add = (!text.empty() && text.back() != '\n') ? "\n" : "";
    add += t.pattern + "\n";
    (void)util::write_all(fd.get(), add);
}

util::Error report(runtime::App& app, const std::string& session_id, std::string message) {
    util::log(msg::kLogFailure, message);
    app.emit("session-event", make_event(session_id, SessionEventType::Error, message).to_json());
    return util::err(std::move(message));
}

// What the tool's system prompt gains: the commit policy, and the
// dev-server note while monitoring is on.
std::string system_prompt(bool monitoring) {
    std::string text(hooks::setup::kCommitPolicy);
    if (monitoring) text += hooks::setup::kMonitoringNote;
    return text;
}

bool examinable(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

uint64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
    const auto d = t.time_since_epoch();
    if (d.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

uint64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

types::SessionEvent make_event(const std::string& session_id, ParsedEvent parsed) {
    types::SessionEvent e;
    e.id = util::fast_uuid_v4();
    e.sessionId = session_id;
    e.eventType = parsed.eventType;
    e.content = std::move(parsed.content);
    e.timestamp = now_ms();
    e.filePath = std::move(parsed.filePath);
    e.diff = std::move(parsed.diff);
    e.toolName = std::move(parsed.toolName);
    e.model = std::move(parsed.model);
    return e;
}

std::string make_event_text(std::string_view session_id, const ParsedEvent& parsed) {
    char id[36];
    util::fast_uuid_v4(id);
    return types::session_event_text(std::string_view(id, sizeof id), session_id, parsed.eventType, parsed.content,
                                     now_ms(), parsed.filePath, parsed.diff, parsed.toolName, parsed.model);
}

types::SessionEvent make_event(const std::string& session_id, SessionEventType type, std::string content) {
    ParsedEvent p;
    p.eventType = type;
    p.content = std::move(content);
    return make_event(session_id, std::move(p));
}

// Session ids name hook files: one rule for both.
bool valid_session_id(std::string_view id) { return hooks::setup::valid_session_id(id); }

std::string quoted_args(const std::vector<std::string>& args, std::size_t cut, std::size_t cut_bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        const std::string shown = i == cut ? util::truncate_with_ellipsis(util::lossy_utf8(args[i]), cut_bytes) : args[i];
        out += escaped(shown);
    }
    out += "]";
    return out;
}

util::Expected<std::string> find_program(const std::string& program, const Resolve& resolve) {
    auto found = resolve(program);
    if (!found && program == "agent") found = resolve("cursor-agent");
    if (!found) return util::err(fmt::format(msg::kCannotFind, program, found.error()));
    return found;
}

bool write_commit_policy(const std::string& worktree) {
    const int root = util::retry_eintr([&] { return ::open(worktree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (root < 0) return false;
    (void)::mkdirat(root, kPolicyDir, 0755);
    // A repository may plant the folder or the file as a link: neither is followed.
    const int dir = util::retry_eintr(
        [&] { return ::openat(root, kPolicyDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    ::close(root);
    if (dir < 0) return false;
    bool wrote = false;
    struct stat st;
    if (::fstatat(dir, kPolicyFile, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        const int fd = util::retry_eintr([&] {
            return ::openat(dir, kPolicyFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        });
        if (fd >= 0) {
            wrote = static_cast<bool>(util::write_all(fd, msg::kCommitPolicy));
            ::close(fd);
        }
    }
    ::close(dir);
    return wrote;
}

ConversationLine conversation_line(std::string_view line) {
    // Most lines are neither: only those that may be are parsed.
    const bool maybe_read = line.find("\"isReplay\"") != std::string_view::npos;
    if (!maybe_read && line.find("\"result\"") == std::string_view::npos) return ConversationLine::Other;
    const util::Json j = util::parse_outside(line);
    if (!j.is_object()) return ConversationLine::Other;
    const auto type = j.find("type");
    if (type == j.end() || !type->is_string()) return ConversationLine::Other;
    if (*type == "result") return ConversationLine::TurnEnd;
    const auto replay = j.find("isReplay");
    if (*type == "user" && replay != j.end() && replay->is_boolean() && replay->get<bool>()) return ConversationLine::Read;
    return ConversationLine::Other;
}

boost::asio::awaitable<util::Expected<std::string>> spawn_agent(SpawnContext ctx, SpawnRequest req) {
    const std::string run_id = util::uuid_v4();
    const std::string& sid = req.session_id;
    if (!valid_session_id(sid)) co_return util::err(fmt::format(msg::kInvalidSessionId, sid));
    // The first forms name the program and refuse an unknown tool; the
    // forms of the installed release are read once it is found.
    auto built = build_agent_command(req.command);
    if (!built) co_return std::move(built).take_error();
    AgentCommand cmd = std::move(*built);
    const std::string& tool = req.command.tool;
    const std::string& worktree = req.command.worktree_path;

    // Hooks: the run goes on without them when they cannot be set up.
    hooks::setup::HookCleanup cleanup;
    std::vector<std::string> hook_args;
    const bool monitoring = ctx.monitoring && ctx.monitoring->load();
    if (auto hooked = hooks::setup::setup_hooks(tool, sid, monitoring)) {
        cleanup = std::move(hooked->cleanup);
        hook_args = std::move(hooked->extra_args);
    } else {
        util::log(msg::kLogHookSetupFailed, hooked.error());
    }
    // From here on the hook files are the registry's, whatever happens next.
    ctx.hooks->put(sid, std::move(cleanup));

    const Resolve resolve = ctx.resolve ? ctx.resolve : Resolve(&shell_env::resolve_binary);
    auto program = find_program(cmd.program, resolve);
    if (!program) co_return report(*ctx.app, sid, program.error());

    sys::EnvMap env = shell_env::build_spawn_env(req.env);
    env["VANTOREL_SESSION_ID"] = sid;
    env["VANTOREL_CLI"] = tool;
    env["HUSKY"] = "0";
    if (tool == "cursor") {
        if (auto file = ctx.hooks->hooks_file(sid); !file.empty()) env["CURSOR_HOOKS_FILE"] = file;
    }

    const forms::ToolQuery query{tool, *program, env.contains("PATH") ? env.at("PATH") : std::string(), false, false,
                                 req.command.continue_session};
    auto asking = util::run_blocking(std::function<util::Expected<forms::ToolForms>()>([query] { return forms::forms_for(query); }));
    auto taken = co_await std::move(asking);
    if (!taken) co_return report(*ctx.app, sid, taken.error());
    AgentRequest with_prompt = req.command;
    with_prompt.system_prompt = system_prompt(monitoring);
    built = build_agent_command(with_prompt, *taken);
    if (!built) co_return std::move(built).take_error();
    cmd = std::move(*built);
    cmd.args.insert(cmd.args.end(), hook_args.begin(), hook_args.end());
    auto checking = util::run_blocking(std::function<util::Expected<void>()>(
        [query, args = cmd.args, skip = cmd.prompt_arg] { return forms::check_options(query, args, skip); }));
    if (auto listed = co_await std::move(checking); !listed) co_return report(*ctx.app, sid, listed.error());
    const bool conversation = cmd.first_message.has_value();

    util::log(msg::kLogSpawning, *program, quoted_args(cmd.args, cmd.prompt_arg, kLoggedPrompt), worktree);

    if (!examinable(worktree)) co_return report(*ctx.app, sid, fmt::format(msg::kNoWorktree, worktree));
    if (tool == "claude" && write_commit_policy(worktree)) {
        // Kept out of checkpoint commits, which would carry it into the branch.
        auto finding = exclude_target(worktree);
        auto target = co_await std::move(finding);
        if (target) {
            auto adding = util::run_blocking(std::function<bool()>([t = *target] {
                add_exclude(t);
                return true;
            }));
            co_await std::move(adding);
        }
    }
    if (!examinable(*program)) co_return report(*ctx.app, sid, fmt::format(msg::kBinaryGone, *program));

    auto run = std::make_shared<Run>();
    run->app = ctx.app;
    run->agents = ctx.agents;
    run->session_id = sid;
    run->tool = tool;
    run->run_id = run_id;
    run->worktree = worktree;
    if (tool == "codex") run->codex.emplace(codex_home_of(env), worktree);
    OpenOnExit opener{run};
    // Only a conversation on its input takes later messages: given its prompt
    // as an argument, a tool reads nothing more while it runs.
    const pty::session::CommandOptions options{
        true, false, conversation, conversation ? pty::session::MessageInput::Lines : pty::session::MessageInput::None};
    auto spawned = pty::PtySession::spawn_command(
        *program, cmd.args, worktree, env, kCols, kRows, [run](std::string_view chunk) { run->on_output(chunk); },
        [run](int32_t code) { run->on_exit(code); }, options);
    if (!spawned) co_return report(*ctx.app, sid, fmt::format(msg::kSpawnFailed, *program, spawned.error()));
    if (conversation) {
        run->conversation = *spawned;
        auto first = message::build_claude_message(*cmd.first_message, {});
        if (!first) co_return report(*ctx.app, sid, first.error());
        std::weak_ptr<runtime::App> app = ctx.app;
        auto ticket = (*spawned)->submit_message(std::move(*first));
        ticket->on_answer([ticket = std::weak_ptr<pty::session::WriteTicket>(ticket), app, sid] {
            auto t = ticket.lock();
            auto a = app.lock();
            if (!t || !a) return;
            if (auto r = t->result(); !r)
                a->emit("session-event", make_event(sid, SessionEventType::Error, fmt::format(msg::kPromptNotDelivered, r.error())).to_json());
        });
    }

    std::vector<std::shared_ptr<pty::PtySession>> replaced;
    {
        auto locking = ctx.ptys->sessions.lock();
        auto sessions = co_await std::move(locking);
        auto& slot = (*sessions)[sid];
        if (slot) replaced.push_back(std::move(slot));
        slot = std::move(*spawned);
    }
    // An earlier session under this id is closed without the lock held.
    auto closing = release_sessions(std::move(replaced));
    co_await std::move(closing);
    {
        auto locking = ctx.agents->runs.lock();
        auto runs = co_await std::move(locking);
        (*runs)[run_id] = sid;
    }
    ctx.app->emit("session-event", make_event(sid, SessionEventType::Status, msg::kStarted).to_json());
    run->gate.open();
    co_return sid;
}

boost::asio::awaitable<void> kill_agent(std::shared_ptr<AgentProcesses> agents, std::shared_ptr<pty::PtyManager> ptys,
                                        std::string session_id) {
    std::vector<std::shared_ptr<pty::PtySession>> closing;
    {
        auto locking_runs = agents->runs.lock();
        auto runs = co_await std::move(locking_runs);
        auto locking_ptys = ptys->sessions.lock();
        auto sessions = co_await std::move(locking_ptys);
        const std::size_t removed = std::erase_if(*runs, [&](const auto& entry) { return entry.second == session_id; });
        if (removed > 0) {
            auto node = sessions->extract(session_id);
            if (!node.empty()) closing.push_back(std::move(node.mapped()));
        }
    }
    // Closed with neither lock held: the session's reader may be waiting for
    // a run under this id that is still being started.
    const bool closed = !closing.empty();
    auto releasing = release_sessions(std::move(closing));
    co_await std::move(releasing);
    if (closed) util::log(msg::kLogKilled, session_id);
}

}  // namespace vantorel::agents::spawn
