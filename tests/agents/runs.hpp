/*
 * Runs the fake agent tools through the application's own commands and lets a test read what came
 * of it. FakeLogin first sets a login shell whose answer leads to the fake tools. AgentRuns then
 * registers its tables of agents, ptys, hooks and dev servers with the client's application, sends
 * spawn_agent and kill_agent, and reads back the events, the log and the tables it shares with the
 * application. A run counts as ended once its "exited:" event is recorded. Sessions still open are
 * released before the client is destroyed.
 */
#pragma once
// Headless runs of the fake agent tools through the dispatcher, with the
// login-shell PATH pointing at tests/fixtures/agents/bin.
#include "agents/recordings.hpp"
#include "agents/spawn.hpp"
#include "fixtures/ipc_client.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/temp_dir.hpp"
#include "hooks/setup.hpp"
#include "processes/server.hpp"
#include "shell_env/shell_env.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::agents::testing {

using util::Json;
using namespace std::chrono_literals;

// The login shell answers a PATH of the fake tools (no `agent`: the Cursor
// agent is found as `cursor-agent`) and the system folders their scripts use.
// Once per test process, before anything asks for the PATH.
struct FakeLogin {
    vantorel::testing::TempDir dir;
    std::string bin = fixture_path("bin");
    std::string path;
    std::string home;
    // The script prints the same PATH whatever arguments it is given. SHELL and HOME are changed
    // for the whole process, so a home asked for after this is the temporary one.
    FakeLogin() {
        path = bin + ":/usr/bin:/bin";
        home = dir.make_dir("home").string();
        dir.write_script("login-shell", "echo '" + path + "'");
        ::setenv("SHELL", (dir / "login-shell").c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
    }
    // The first call builds the object and sets the variables; later calls return the same one. It
    // lives until the process exits, so the script and the home stay on disk between tests.
    static FakeLogin& get() {
        static FakeLogin fake;
        return fake;
    }
};

// Every path under `dir`, sorted.
inline std::vector<std::string> entries_under(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) out.push_back(e.path().string());
    // Directory iteration has no set order; sorting lets a caller compare the result with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
}

// Signal 0 only asks whether the pid exists. ESRCH means gone, while another error, such as EPERM,
// means a process is there. A child that has ended but was not yet reaped still answers, so state
// Z in /proc counts as gone too.
inline bool process_gone(int pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself hold a parenthesis, so the last one is taken. In "42 (a)
    // b) Z 1" it is at index 8 and the state letter at 10. An unreadable stat file gives an empty
    // line and the answer false.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The condition is tried before the clock is looked at, so it runs at least once, and once more
// after the last sleep. The limit bounds the waiting, not the time the condition itself takes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// client_ is the last member, so it is destroyed first, while the log capture, the worktree and
// the tables still exist. login_ is the first, so SHELL and HOME are set before the client is
// built.
class AgentRuns : public ::testing::Test {
protected:
    AgentRuns() : login_(FakeLogin::get()) {
        auto& state = client_.app().state();
        state.manage(agents_);
        state.manage(ptys_);
        state.manage(hooks_);
        state.manage(servers_);
        worktree_ = work_.make_dir("wt").string();
    }
    ~AgentRuns() override {
        // Every run ends before the app goes: sessions close with the table.
        std::vector<std::shared_ptr<pty::PtySession>> left;
        if (auto g = ptys_->sessions.try_lock()) {
            for (auto& [id, s] : **g) left.push_back(s);
            (*g)->clear();
        }
        // The sessions were moved out of the table under its lock; they are released here, after
        // the guard has gone out of scope, so closing them does not hold the table.
        pty::PtySession::release_all(left);
    }

    static Json payload(const std::string& sid, const std::string& cli, const std::string& worktree,
                        Json env = Json::object()) {
        return Json{{"workstreamId", "ws-1"}, {"sessionId", sid},      {"agentCli", cli},
                    {"worktreePath", worktree}, {"prompt", "do the task"}, {"env", std::move(env)},
                    {"continueSession", false},  {"contextFiles", Json::array()}};
    }
    // The reply tells of the start only; wait_exited tells when the run is over.
    ipc::Reply spawn(const std::string& sid, const std::string& cli, Json env = Json::object()) {
        return client_.invoke("spawn_agent", payload(sid, cli, worktree_, std::move(env)));
    }
    ipc::Reply kill(const std::string& sid) { return client_.invoke("kill_agent", Json{{"sessionId", sid}}); }

    std::vector<Json> session_events(const std::string& sid) {
        std::vector<Json> out;
        for (const auto& e : client_.events().named("session-event"))
            if (e.payload["sessionId"] == sid) out.push_back(e.payload);
        return out;
    }
    // The decoded "pty-output" chunks of a session.
    std::vector<std::string> chunks(const std::string& sid) {
        std::vector<std::string> out;
        for (const auto& e : client_.events().named("pty-output"))
            if (e.payload["sessionId"] == sid) out.push_back(util::base64_decode(e.payload["data"].get<std::string>()).value_or(""));
        // A chunk that did not decode stands as an empty string, so the number of chunks still
        // matches the number of events.
        return out;
    }
    // Counts the "exited:" events, so a session id spawned twice is waited for with runs = 2; with
    // 1 the first run's event would already satisfy it.
    bool wait_exited(const std::string& sid, std::size_t runs = 1) {
        return client_.events().wait_until([&](const std::vector<vantorel::testing::RecordedEvent>& all) {
            std::size_t n = 0;
            for (const auto& e : all)
                if (e.name == "session-event" && e.payload["sessionId"] == sid &&
                    e.payload["content"].get<std::string>().starts_with("exited:"))
                    ++n;
            return n >= runs;
        }, 20s);
    }
    bool wait_exited_within(const std::string& sid, std::chrono::milliseconds limit) {
        return client_.events().wait_until([&](const std::vector<vantorel::testing::RecordedEvent>& all) {
            for (const auto& e : all)
                if (e.name == "session-event" && e.payload["sessionId"] == sid &&
                    e.payload["content"].get<std::string>().starts_with("exited:"))
                    return true;
            return false;
        }, limit);
    }
    // Returns a copy, so the lock is held only while copying and the application can go on
    // changing its table. There is no time limit: it tries every millisecond until the lock is
    // free.
    std::map<std::string, std::string> agent_table() {
        for (;;) {
            if (auto g = agents_->runs.try_lock()) return **g;
            std::this_thread::sleep_for(1ms);
        }
    }
    // Hands out ids and not the shared pointers, so a test does not keep a session alive by
    // looking at the table.
    std::vector<std::string> pty_ids() {
        for (;;) {
            if (auto g = ptys_->sessions.try_lock()) {
                std::vector<std::string> ids;
                for (const auto& [id, s] : **g) ids.push_back(id);
                return ids;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    std::size_t logged(const std::string& line) {
        std::size_t n = 0;
        for (const auto& l : log_.lines()) n += l == line;
        return n;
    }
    bool logged_prefix(const std::string& prefix) {
        for (const auto& l : log_.lines())
            if (l.starts_with(prefix)) return true;
        return false;
    }
    static std::string read(const std::string& file) {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::map<std::string, std::string> read_env(const std::string& file) {
        std::map<std::string, std::string> env;
        std::istringstream in(read(file));
        std::string line;
        // Splits at the first equals sign: "A=b=c" gives A the value "b=c". A line without one is
        // dropped, and a later line with the same name wins.
        while (std::getline(in, line))
            if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
        return env;
    }

    FakeLogin& login_;
    vantorel::testing::LogCapture log_;
    vantorel::testing::TempDir work_;
    std::string worktree_;
    std::shared_ptr<spawn::AgentProcesses> agents_ = std::make_shared<spawn::AgentProcesses>();
    std::shared_ptr<pty::PtyManager> ptys_ = std::make_shared<pty::PtyManager>();
    std::shared_ptr<hooks::setup::HookCleanupRegistry> hooks_ = std::make_shared<hooks::setup::HookCleanupRegistry>();
    std::shared_ptr<processes::server::DevServerProcesses> servers_ =
        std::make_shared<processes::server::DevServerProcesses>();
    vantorel::testing::IpcClient client_;
};

}  // namespace vantorel::agents::testing
