// The command grammar fuzzer: the input picks a command from the command
// table or the plugin table and builds its arguments from the argument names
// the commands read, each with a value of any JSON kind. It runs in a private
// folder that is HOME, the configuration folders and the working directory;
// commands that start other programs or reach the network are left out, and
// an absolute path outside that folder is moved into it, so no call can touch
// the machine's own files or repositories.
#include "fuzz/targets.hpp"

#include "ipc/call.hpp"
#include "ipc/commands.hpp"
#include "runtime/app.hpp"
#include "plugins/router.hpp"
#include "plugins/sql/commands.hpp"
#include "program/command_table.hpp"
#include "shell/events.hpp"

#include "fuzz/argument_names.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantorel::fuzz {

namespace {

namespace fs = std::filesystem;
using util::Json;

// Commands that start programs the fuzzer does not control (shells, agent
// tools, dev servers, log-in helpers), open windows, install files outside
// the sandbox or wait on the network.
const std::set<std::string_view> kSkipped = {
    "pty_spawn", "pty_spawn_command", "start_dev_server", "open_preview_window", "spawn_agent",
    "spawn_terminal_agent", "resume_terminal_agent", "cursor_cli_login", "run_opencode_auth",
    "validate_api_key", "validate_credential", "list_bedrock_models", "fetch_provider_models",
    "start_openai_oauth", "refresh_openai_token", "generate_workstream_name", "install_cli",
    "agent_send_message", "detect_editor_settings",
    // The network, and leaving the process.
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
    "plugin:process|exit", "plugin:process|restart",
};

// Events are dropped: a long run must not keep them.
class DroppingSink : public runtime::EventSink {
public:
    void emit(std::string_view, const Json&) override {}
};

struct Sandbox {
    fs::path top;
    fs::path repo;
    std::vector<std::string> commands;
    runtime::AppHandle app = std::make_shared<runtime::App>(4);
    std::shared_ptr<shell::EventHub> hub = std::make_shared<shell::EventHub>();

    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "vantorel-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) broken("cannot make the sandbox folder");
        top = pattern;
        repo = top / "repo";
        const fs::path cwd = top / "a" / "b" / "c" / "cwd";
        fs::create_directories(cwd);
        fs::create_directories(top / "plain");
        for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            ::setenv(var, top.c_str(), 1);
        ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_AUTHOR_NAME", "fuzz", 1);
        ::setenv("GIT_AUTHOR_EMAIL", "fuzz@example.invalid", 1);
        ::setenv("GIT_COMMITTER_NAME", "fuzz", 1);
        ::setenv("GIT_COMMITTER_EMAIL", "fuzz@example.invalid", 1);
        const std::string init = "git init -q -b main '" + repo.string() + "' && cd '" + repo.string() +
                                 "' && echo a > a.txt && git add -A && git commit -qm one";
        if (std::system(init.c_str()) != 0) broken("cannot make the sandbox repository");
        fs::current_path(cwd);
        for (const auto& row : program::command_table())
            if (!kSkipped.contains(row.name)) commands.emplace_back(row.name);
        for (const auto& row : plugins::plugin_table())
            if (!kSkipped.contains(row.name)) commands.emplace_back(row.name);
        app->set_event_sink(std::make_shared<DroppingSink>());
        plugins::register_plugin_context(*app, {"Vantorel", "0.1.9", "com.vantorel.app", ""}, hub);
        plugins::sql::register_plugin(*app);
    }
    // The corpus replays in the test suite make one too: none may stay in /tmp.
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(top, ec);
    }
};

Sandbox& sandbox() {
    static Sandbox s;
    return s;
}

// Reads the input as a stream of choices; past its end every choice is 0.
class Choices {
public:
    explicit Choices(std::string_view input) : in_(input) {}
    unsigned byte() { return at_ < in_.size() ? static_cast<unsigned char>(in_[at_++]) : 0u; }
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : (byte() | (byte() << 8)) % n; }
    bool done() const { return at_ >= in_.size(); }
    std::string bytes(std::size_t most) {
        const std::size_t n = std::min<std::size_t>(pick(most + 1), in_.size() - std::min(at_, in_.size()));
        std::string out(in_.substr(at_, n));
        at_ += n;
        return out;
    }

private:
    std::string_view in_;
    std::size_t at_ = 0;
};

std::string string_value(Choices& c) {
    const auto& s = sandbox();
    switch (c.pick(16)) {
        case 0: return c.bytes(64);  // anything, NUL bytes and bad UTF-8 included
        case 1: return "";
        case 2: return std::string(1u << 20, 'a');
        case 3: return std::string("a\0b", 3);
        case 4: return "\xff\xfe\xc3";
        case 5: return "--help";
        case 6: return "-rf";
        case 7: return "../../../../../../etc/passwd";
        case 8: return "..";
        case 9: return s.repo.string();
        case 10: return (s.top / "plain").string();
        case 11: return (s.top / "missing").string();
        case 12: return "main";
        case 13: return "a.txt";
        case 14: return "sqlite:vantorel.db";
        default: return "\xed\xa0\x80";  // a lone surrogate written as UTF-8
    }
}

// An absolute path outside the sandbox is moved under it; relative paths
// climb at most to the sandbox's own top.
std::string confined(std::string value) {
    const auto& top = sandbox().top.string();
    if (!value.empty() && value[0] == '/' && value.rfind(top, 0) != 0) return top + value;
    return value;
}

Json value(Choices& c, int depth) {
    switch (depth > 200 ? c.pick(6) : c.pick(10)) {
        case 0: return nullptr;
        case 1: return c.byte() % 2 == 0;
        case 2: {
            constexpr std::int64_t kInts[] = {0, -1, 1, 4096, std::numeric_limits<std::int32_t>::max(),
                                              std::numeric_limits<std::int64_t>::min(),
                                              std::numeric_limits<std::int64_t>::max(), (std::int64_t{1} << 53) + 1};
            return kInts[c.pick(std::size(kInts))];
        }
        case 3: return std::numeric_limits<std::uint64_t>::max();
        case 4: {
            constexpr double kDoubles[] = {0.5, -0.0, 1e308, -1e308, 4.9e-324, 65535.9};
            return kDoubles[c.pick(std::size(kDoubles))];
        }
        case 5: return confined(string_value(c));
        case 6:
        case 7: {
            Json list = Json::array();
            const std::size_t n = c.pick(depth > 200 ? 2 : 5);
            for (std::size_t i = 0; i < n; ++i) list.push_back(value(c, depth + 1));
            return list;
        }
        case 8: {
            // Deep nesting in one step.
            Json deep = value(c, 201);
            for (std::size_t i = c.pick(4) * 1000; i > 0; --i) deep = Json::array({std::move(deep)});
            return deep;
        }
        default: {
            Json object = Json::object();
            const std::size_t n = c.pick(4);
            for (std::size_t i = 0; i < n; ++i) object[std::string(kArgumentNames[c.pick(std::size(kArgumentNames))])] =
                value(c, depth + 1);
            return object;
        }
    }
}

// Routes the call as the shell does: plugin names to the plugin router, the
// rest to the command table. Nothing when no answer came in time.
std::optional<ipc::Reply> invoke(const std::string& name, Json payload, std::chrono::seconds limit) {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto future = promise->get_future();
    ipc::Call call;
    call.command = name;
    call.payload = std::move(payload);
    call.app = sandbox().app;
    call.resolver = ipc::Resolver(name, [promise](ipc::Reply r) { promise->set_value(std::move(r)); });
    if (name.starts_with("plugin:")) {
        plugins::handle_plugin_call(call);
    } else if (!program::dispatch_ipc_command(call)) {
        call.resolver.reject(ipc::not_found_message(name));
    }
    call = ipc::Call{};
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace

void commands(std::string_view input) {
    auto& s = sandbox();
    Choices c(input);
    const std::string& name = s.commands[c.pick(s.commands.size())];
    Json args = Json::object();
    const std::size_t count = c.pick(6);
    for (std::size_t i = 0; i < count; ++i)
        args[std::string(kArgumentNames[c.pick(std::size(kArgumentNames))])] = value(c, 0);
    if (c.byte() % 8 == 0) args = value(c, 0);  // a payload that is no object at all
    if (!invoke(name, std::move(args), std::chrono::seconds(20))) broken("command " + name + " did not answer");
}

}  // namespace vantorel::fuzz
