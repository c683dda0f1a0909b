/*
 * Checks what start-up puts in place before the loop runs: the vault password hash, the shared
 * objects, and the work of the setup step, along with how the checkpoint manager shuts down. The
 * state registry links most of it. register_shared_state fills it first, the plugin context joins
 * it next, and setup_step then needs that context to add the updater, before a task of the
 * executor adds the hook listener. The tests that run the setup step point HOME at a temporary
 * folder, because that step writes files below it.
 */
#include "agents/spawn.hpp"
#include "checkpoint/manager.hpp"
#include "hooks/listener.hpp"
#include "hooks/setup.hpp"
#include "mcp/attachment_store.hpp"
#include "processes/server.hpp"
#include "plugins/router.hpp"
#include "plugins/updater.hpp"
#include "pty/session.hpp"
#include "shell/builder.hpp"
#include "program/startup.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace vantorel::program {
namespace {


// Each byte gives two lower-case digits with the leading zero kept, so 0x0a becomes "0a" and 32
// bytes always give 64 characters. Without the padding the text would not line up with the
// reference.
std::string hex(const std::array<unsigned char, 32>& b) {
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

// The expected text depends on the salt and on every cost setting of the command below: 2 passes,
// 19456 KiB of memory, one lane, 32 bytes out. Changing any one of them in hash_vault_password
// gives a different hash and fails here.
TEST(VaultPassword, MatchesArgon2idReferenceVector) {
    // echo -n "correct horse" | argon2 mistlow-brine-v7 -id -t 2 -k 19456 -p 1 -l 32 -r
    EXPECT_EQ(hex(hash_vault_password("correct horse")),
              "eaacd0d5040d129987485d5a26b5aa4d226bbcb7e56558a7a340fa3974498366");
}

// Hashing twice must give the same bytes, so no random salt may enter. The single space must
// differ from the empty password, which shows that the input is not trimmed.
TEST(VaultPassword, IsPureAndAcceptsTheEmptyPassword) {
    const auto a = hash_vault_password("");
    EXPECT_EQ(a, hash_vault_password(""));
    EXPECT_NE(a, hash_vault_password(" "));
}

TEST(SharedState, TheSixObjectsAreRegisteredOnce) {
    shell::Builder builder;
    register_shared_state(builder);
    auto& reg = builder.app->state();
    EXPECT_TRUE(reg.try_get<agents::spawn::AgentProcesses>());
    EXPECT_TRUE(reg.try_get<processes::server::DevServerProcesses>());
    EXPECT_TRUE(reg.try_get<pty::PtyManager>());
    EXPECT_TRUE(reg.try_get<hooks::setup::HookCleanupRegistry>());
    EXPECT_TRUE(reg.try_get<mcp::AttachmentStore>());
    EXPECT_TRUE(reg.try_get<checkpoint::CheckpointManager>());
    // The registry answers false for a type it already holds. Builder::manage, in the next test,
    // treats the same case as fatal.
    EXPECT_FALSE(reg.manage(std::make_shared<pty::PtyManager>()));
}

// EXPECT_EXIT runs the block in a child process, so the exit with code 1 does not end the test
// run, and the message is matched against what the child wrote to stderr.
TEST(SharedStateDeathTest, SecondRegistrationOfATypeIsFatalAndNamesIt) {
    EXPECT_EXIT(
        {
            shell::Builder builder;
            register_shared_state(builder);
            builder.manage(std::make_shared<mcp::AttachmentStore>());
        },
        ::testing::ExitedWithCode(1), "state for type 'vantorel::mcp::AttachmentStore' is already being managed");
}

struct Late {
    static constexpr const char* kStateName = "vantorel::Late";
    int value = 42;
};

// The reader keeps calling try_get before, during and after the one manage call, so lookup and
// registration really overlap. A miss is normal until the writer has registered the object.
TEST(SharedState, LateRegistrationFromAnotherThreadIsSafe) {
    runtime::StateRegistry reg;
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::thread reader([&] {
        while (!stop) {
            if (auto p = reg.try_get<Late>()) seen = p->value;
        }
    });
    std::thread writer([&] { EXPECT_TRUE(reg.manage(std::make_shared<Late>())); });
    writer.join();
    while (seen.load() != 42) std::this_thread::yield();
    // Set only after the reader has seen 42. Stopping it sooner could end it before it had looked
    // at the registry after the registration.
    stop = true;
    reader.join();
    EXPECT_EQ(reg.try_get<Late>()->value, 42);
}

class CheckpointShutdown : public ::testing::Test {
protected:
    testing::LogCapture log_;
};

TEST_F(CheckpointShutdown, AbortsTheTaskAndForgetsWorktrees) {
    auto m = checkpoint::CheckpointManager::create();
    int aborted = 0;
    {
        // The guard lives only in this inner block. shutdown merely tries the lock, so with the
        // guard still held it would do nothing.
        auto g = m->state().try_lock();
        ASSERT_TRUE(g);
        (*g)->worktrees["w1"] = "/tmp/w1";
        (*g)->task = checkpoint::TaskHandle{[&] { ++aborted; }};
    }
    m->shutdown();
    EXPECT_EQ(aborted, 1);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"[vantorel] shutdown: checkpoint timer aborted"});
    // Getting the lock again also shows that shutdown released it.
    auto g = m->state().try_lock();
    ASSERT_TRUE(g);
    EXPECT_TRUE((*g)->worktrees.empty());
    EXPECT_FALSE((*g)->task);
}

TEST_F(CheckpointShutdown, NoTaskMeansNoLineAndBusyLockMeansNothing) {
    auto m = checkpoint::CheckpointManager::create();
    {
        auto g = m->state().try_lock();
        (*g)->worktrees["w1"] = "/tmp/w1";
        (*g)->task = checkpoint::TaskHandle{[] {}};
        m->shutdown();  // lock held: nothing at all
        EXPECT_TRUE(log_.lines().empty());
        // The worktree is still there: without the lock, shutdown must not change the state
        // either.
        EXPECT_EQ((*g)->worktrees.size(), 1u);
        (*g)->task.reset();
    }
    // Now the lock is free but there is no task. The worktrees are forgotten all the same, and
    // only the log line depends on a task having been aborted.
    m->shutdown();
    EXPECT_TRUE(log_.lines().empty());
    auto g = m->state().try_lock();
    EXPECT_TRUE((*g)->worktrees.empty());
}

}  // namespace
}  // namespace vantorel::program

namespace vantorel::program {
namespace {

TEST(StartUp, PluginsAreRegisteredInOrderWithTheDispatcherAttached) {
    testing::TempDir data;  // the process record goes here, not into the user's folder
    ::setenv("XDG_DATA_HOME", data.str().c_str(), 1);
    // The setup step writes the notify script and binds the hook socket
    // under the home folder.
    const std::string home_before = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", data.str().c_str(), 1);
    shell::Builder builder = prepare_builder();
    std::vector<std::string> names;
    for (const auto& p : builder.plugins) names.push_back(p.name);
    // The vectors are compared whole, so a plugin that is added, missing or moved fails here.
    EXPECT_EQ(names, (std::vector<std::string>{"sql", "vault", "shell", "fs", "dialog", "os", "store", "opener",
                                               "http", "notification", "process"}));
    EXPECT_TRUE(builder.setup);
    EXPECT_TRUE(builder.invoke_handler);
    EXPECT_TRUE(builder.app->state().try_get<checkpoint::CheckpointManager>());
    // The window layer registers the plugin context, with the updater's
    // settings, before the loop runs the setup step.
    plugins::register_plugin_context(*builder.app, {"Vantorel", "0.1.9", "com.vantorel.app", "WebKitGTK 2.0.0"},
                                     nullptr, util::Json{{"pubkey", "key"}});
    // Absent here and present after setup_step, which ties the updater's registration to that step
    // and not to prepare_builder or the plugin context.
    EXPECT_FALSE(builder.app->state().try_get<plugins::updater::UpdaterState>());
    EXPECT_TRUE(setup_step(*builder.app));
    EXPECT_TRUE(builder.app->state().try_get<plugins::updater::UpdaterState>());
    EXPECT_TRUE(std::filesystem::exists(data / ".vantorel/bin/notify"));
    // The listener registers itself from a task of the executor.
    for (int i = 0; i < 500 && !builder.app->state().try_get<hooks::HookListener>(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above waits at most 500 times 10 ms, about 5 seconds. Looking again here turns a
    // timeout into a failed assertion instead of the use of a null pointer.
    auto listener = builder.app->state().try_get<hooks::HookListener>();
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->socket_path(), (data / ".vantorel/notify.sock").string());
    ::setenv("HOME", home_before.c_str(), 1);
}

// The updater was registered before the loop, outside the setup step, and
// a failure ended start-up with another text.
TEST(StartUp, AFailedUpdaterRegistrationIsTheSetupStepsErrorAndStopsIt) {
    testing::TempDir home;
    const std::string home_before = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.str().c_str(), 1);
    struct Case {
        const char* label;
        bool context;
        bool updater_already;
        std::string error;
    };
    const Case cases[] = {
        {"no plugin context", false, false,
         "the updater needs the vantorel::plugins::PluginContext state, which is not registered"},
        {"registered twice", true, true,
         "state for type 'vantorel::plugins::updater::UpdaterState' is already being managed"},
    };
    for (const auto& c : cases) {
        // A new app for each case, so that what one case registers is not found by the next.
        runtime::App app;
        // The second case needs the context as well: without it setup_step would stop at the first
        // case's error and never reach the double registration.
        if (c.context) plugins::register_plugin_context(app, {"Vantorel", "0.1.9", "id", "WebKitGTK"}, nullptr);
        if (c.updater_already) {
            ASSERT_TRUE(plugins::register_updater(app));
        }
        auto r = setup_step(app);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error(), c.error) << c.label;
        // The later steps did not run.
        EXPECT_FALSE(std::filesystem::exists(home / ".vantorel/bin/notify")) << c.label;
    }
    ::setenv("HOME", home_before.c_str(), 1);
}

}  // namespace
}  // namespace vantorel::program
