// Calls on the page's own route (the IPC thread, then the command table or
// the plugin router) while another call is stuck on a FIFO or busy with a
// large folder or file: unrelated calls still answer at once.
#include "fixtures/git_repo.hpp"
#include "fixtures/temp_dir.hpp"
#include "mcp/attachment_store.hpp"
#include "plugins/router.hpp"
#include "plugins/sql/commands.hpp"
#include "plugins/vault.hpp"
#include "program/command_table.hpp"
#include "shell/events.hpp"
#include "shell/ipc_thread.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;

// The route the window layer builds, with every call let through.
class PageRoute {
public:
    explicit PageRoute(const fs::path& vault_file) {
        plugins::register_plugin_context(*app_, {"Vantorel", "9.9.9", "com.vantorel.app", ""},
                                         std::make_shared<shell::EventHub>());
        plugins::sql::register_plugin(*app_);
        EXPECT_TRUE(app_->state().manage(std::make_shared<mcp::AttachmentStore>()));
        EXPECT_TRUE(app_->state().manage(std::make_shared<plugins::vault::VaultState>(
            plugins::vault::VaultState{std::make_shared<plugins::vault::Vault>(vault_file)})));
        ipc_ = std::make_unique<shell::IpcThread>([](ipc::Call& call) {
            shell::route_call(
                call, [](const ipc::Call&) { return std::optional<std::string>{}; }, program::dispatch_ipc_command,
                plugins::handle_plugin_call);
        });
    }
    ~PageRoute() {
        ipc_.reset();
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (app_.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        app_->join();
    }

    // The answer, and its place among the answers of this route.
    struct Answer {
        ipc::Reply reply;
        int order = 0;
    };

    std::shared_future<Answer> call(const std::string& command, Json payload = Json::object()) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answer = promise->get_future().share();
        ipc::Call c;
        c.command = command;
        c.payload = std::move(payload);
        c.app = app_;
        c.resolver = ipc::Resolver(command, [promise, answered = answered_](ipc::Reply r) {
            promise->set_value(Answer{std::move(r), ++*answered});
        });
        ipc_->post(std::move(c));
        return answer;
    }

    ipc::Reply answer(const std::string& command, Json payload = Json::object()) {
        auto f = call(command, std::move(payload));
        if (f.wait_for(60s) != std::future_status::ready) return {false, nullptr, "no answer"};
        return f.get().reply;
    }

private:
    // One executor thread, so an asynchronous row that blocks it shows too.
    runtime::AppHandle app_ = std::make_shared<runtime::App>(1);
    std::unique_ptr<shell::IpcThread> ipc_;
    std::shared_ptr<std::atomic<int>> answered_ = std::make_shared<std::atomic<int>>(0);
};

void make_fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// The FIFO's writing end, once something waits to read it; -1 before.
int writer_of(const fs::path& fifo) { return ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }

// Gives a waiting reader a small JSON text and the end of it.
void feed(int fd) {
    (void)!::write(fd, "{}", 2);
    ::close(fd);
}

bool ready(const std::shared_future<PageRoute::Answer>& f) { return f.wait_for(0s) == std::future_status::ready; }

// Whether a cheap call is answered before the busy one: a route that waited
// for the busy call would answer it only after. When the busy call ended
// before the cheap one was made (it read past its FIFO, or finished),
// nothing is told and the answer counts. A call stuck on a FIFO ends only
// when fed, after this; one long by its own work (`long_call`) that ended
// while the cheap call was on its way counts as having held it.
bool answers_meanwhile(PageRoute& route, const std::string& command, const Json& payload,
                       const std::shared_future<PageRoute::Answer>& busy, bool long_call) {
    if (ready(busy)) return true;
    auto cheap = route.call(command, payload);
    if (cheap.wait_for(120s) != std::future_status::ready) return false;
    if (!ready(busy) || cheap.get().order < busy.get().order) return true;
    return !long_call;
}

struct Busy {
    Json payload;
    std::optional<fs::path> fifo;  // read by the call, when it reads one
};

class BlockedCalls : public ::testing::Test {
protected:
    BlockedCalls() {
        ::signal(SIGPIPE, SIG_IGN);  // a reader may give up on a FIFO before the feed
        env.set("HOME", home.str())
            .set("XDG_CONFIG_HOME", (home / "config").string())
            .set("XDG_DATA_HOME", (home / "data").string());
    }

    TempDir home;
    ScopedEnv env;
};

TEST_F(BlockedCalls, OneStuckOrLongCallHeldEveryLaterCall) {
    const fs::path vault_file = home / "data" / "vault.hold";
    PageRoute route(vault_file);
    const fs::path claude_json = home / ".claude.json";
    const fs::path config_dir = home / "cfg";
    struct Case {
        const char* what;
        std::string command;
        std::function<Busy()> prepare;
        // Busy for far longer than a cheap call takes, by its own work.
        bool long_call = false;
    };
    const std::vector<Case> cases = {
        {"the claude login file is a FIFO", "detect_claude_login",
         [&] {
             make_fifo(claude_json);
             return Busy{Json::object(), claude_json};
         }},
        {"every login at once, the same FIFO", "detect_all_logins",
         [&] { return Busy{Json::object(), claude_json}; }},
        {"a chosen folder's login file is a FIFO", "detect_login_from_config_dir",
         [&] {
             make_fifo(config_dir / ".claude.json");
             return Busy{Json{{"path", config_dir.string()}}, config_dir / ".claude.json"};
         }},
        {"a stored credential's login file is a FIFO", "validate_credential",
         [&] {
             EXPECT_TRUE(route.answer("plugin:sql|load", {{"db", "sqlite:vantorel.db"}}).ok);
             for (const std::string sql :
                  {"INSERT INTO identities (id, name, created_at, updated_at) VALUES ('i', 'Me', 1, 1)",
                   "INSERT INTO provider_credentials (id, identity_id, provider, auth_type, vault_ref, display_name, "
                   "config_dir, created_at, updated_at) VALUES ('c', 'i', 'anthropic', 'detected', 'v', 'd', ?, 1, 1)"}) {
                 const Json values = sql.find('?') == std::string::npos ? Json::array() : Json::array({config_dir.string()});
                 auto r = route.answer("plugin:sql|execute", {{"db", "sqlite:vantorel.db"}, {"query", sql}, {"values", values}});
                 EXPECT_TRUE(r.ok) << r.error;
             }
             return Busy{Json{{"credentialId", "c"}}, config_dir / ".claude.json"};
         }},
        {"the vault file is a FIFO", "plugin:vault|initialize",
         [&] {
             make_fifo(vault_file);
             return Busy{Json{{"password", "pw"}}, vault_file};
         }},
        {"a search of a large folder", "search_in_files",
         [&] {
             // About 100 MB, each file just under the largest searched.
             const fs::path folder = home / "large";
             fs::create_directories(folder);
             const std::string text(900 * 1000, 'x');
             for (int i = 0; i < 120; ++i) std::ofstream(folder / ("part-" + std::to_string(i) + ".txt")) << text;
             return Busy{Json{{"path", folder.string()}, {"query", "no such text in any file \x01"}}, std::nullopt};
         },
         true},
        {"a project whose .gitignore has 200,000 lines", "list_project_files",
         [&] {
             const fs::path project = home / "project";
             fs::create_directories(project / ".git");
             std::ofstream ignore(project / ".gitignore");
             for (int i = 0; i < 200000; ++i) ignore << "build-" << i << "/*.o\n";
             for (int i = 0; i < 200; ++i) std::ofstream(project / ("file-" + std::to_string(i) + ".txt")) << i;
             return Busy{Json{{"path", project.string()}}, std::nullopt};
         }},
        {"an AWS config of 200,000 profiles", "detect_aws_profiles",
         [&] {
             fs::create_directories(home / ".aws");
             std::ofstream config(home / ".aws" / "config");
             for (int i = 0; i < 200000; ++i) config << "[profile p" << i << "]\nregion = eu-west-1\n";
             return Busy{Json::object(), std::nullopt};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Busy busy = c.prepare();
        auto answer = route.call(c.command, busy.payload);
        int writer = -1;
        if (busy.fifo) {
            // The call either waits on the FIFO or reads past it by itself.
            const auto until = std::chrono::steady_clock::now() + 60s;
            while ((writer = writer_of(*busy.fifo)) < 0 && answer.wait_for(1ms) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < until) {
            }
        }
        EXPECT_TRUE(answers_meanwhile(route, "plugin:app|version", Json::object(), answer, c.long_call));
        EXPECT_TRUE(answers_meanwhile(route, "mcp_get_attachments", {{"workstreamId", "w"}}, answer, c.long_call));
        // Fed whether or not the call already read past it by itself.
        if (writer >= 0) feed(writer);
        // Whatever else reads the FIFO later gets the same. A hang, not a pace.
        const auto until = std::chrono::steady_clock::now() + 240s;
        while (answer.wait_for(10ms) != std::future_status::ready && std::chrono::steady_clock::now() < until)
            if (busy.fifo && (writer = writer_of(*busy.fifo)) >= 0) feed(writer);
        ASSERT_EQ(answer.wait_for(0s), std::future_status::ready) << "the busy call was answered";
    }
}

}  // namespace
}  // namespace vantorel::testing
