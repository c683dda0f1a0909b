// Agent tool installation with stub installers on PATH (no network), and
// the health record.
#include "fixtures/ipc_client.hpp"
#include "fixtures/temp_dir.hpp"
#include "tools/install.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vantorel::testing {
namespace {

using tools::InstallResult;
using tools::InstallSettings;

// Runs the coroutine to its end on a context of its own, so a test can call it like a plain
// function. ctx.run returns once no work is left, which keeps the locals captured by reference
// alive long enough. An exception from the coroutine is thrown again in the completion handler and
// leaves through ctx.run into the test.
InstallResult install(const std::string& name, InstallSettings s) {
    boost::asio::io_context ctx;
    InstallResult out;
    auto body = [&]() -> boost::asio::awaitable<void> {
        out = co_await tools::install_cli(name, s);
    };
    boost::asio::co_spawn(ctx, body, [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    ctx.run();
    return out;
}

// Gives each test its own folder, with stub programs in bin and a log file the stubs can write to.
class InstallTest : public ::testing::Test {
protected:
    InstallSettings settings() {
        InstallSettings s;
        // The stubs come first and so hide installed programs of the same name; the system folders
        // stay for what the scripts themselves call, such as sleep and touch.
        s.path = (dir / "bin").string() + ":/usr/bin:/bin";
        s.script_url = "https://example.invalid/install";
        return s;
    }
    void stub(const std::string& name, const std::string& body) { dir.write_script("bin/" + name, body); }
    std::string log() { return dir.read_file("log"); }
    TempDir dir;
};

TEST_F(InstallTest, NpmOutcomesAreToldAsTheyAre) {
    const std::string logf = (dir / "log").string();
    struct Case {
        std::string script;
        InstallResult want;
    };
    // Success carries no error text, even when npm wrote a warning. A silent failure carries ""
    // instead of nothing, and the byte \377, which is not valid UTF-8, arrives as the replacement
    // character.
    const std::vector<Case> cases = {
        {"echo \"$@\" >> " + logf + "\necho warning >&2\nexit 0", {true, std::nullopt}},
        {"exit 3", {false, ""}},
        {"printf 'npm error code EACCES\\nnpm error permission denied\\n' >&2\nexit 243",
         {false, "npm error code EACCES\nnpm error permission denied\n"}},
        {"printf '\\377bad\\n' >&2\nexit 1", {false, "\uFFFDbad\n"}},
    };
    for (const auto& c : cases) {
        stub("npm", c.script);
        EXPECT_EQ(install("codex", settings()), c.want) << c.script;
    }
    // Only the first script writes to the log, so one line is expected: the exact arguments npm
    // was given.
    EXPECT_EQ(log(), "install -g @openai/codex\n");
}

TEST_F(InstallTest, NamesOutsideTheTableStartNothing) {
    stub("npm", "touch " + (dir / "ran").string());
    // The table is matched by exact spelling, so "Claude" with a capital is refused just like an
    // empty name. The marker checked below would show that npm had been run.
    for (const std::string name : {"Claude", "", "rm -rf /"}) {
        EXPECT_EQ(install(name, settings()), (InstallResult{false, "'" + name + "' is not installable from the app"}));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST_F(InstallTest, MissingNpmIsAStartFailure) {
    auto s = settings();
    // This folder is not created, so no npm can be found; the usual path could still lead to one
    // in the system folders.
    s.path = (dir / "empty").string();
    auto r = install("claude", s);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Failed to run install command: No such file or directory (os error 2)");
}

TEST_F(InstallTest, ScriptIsDownloadedToAPrivateFileAndRunByArguments) {
    const std::string logf = (dir / "log").string();
    // The stub downloader writes the script where -o says.
    stub("curl", "while [ $# -gt 0 ]; do case $1 in -o) shift; out=$1;; esac; last=$1; shift; done\n"
                 "echo \"url=$last\" >> " + logf + "\n"
                 "printf 'echo ran \"$0\" >> " + logf + "\\n' > \"$out\"\n");
    // The stub takes the last argument as the address and writes a one-line script to the file
    // named after -o. That script logs its own $0, so "ran /" shows it was started from a file
    // with an absolute path.
    auto r = install("cursor", settings());
    EXPECT_EQ(r, (InstallResult{true, std::nullopt})) << r.error.value_or("");
    std::string text = log();
    EXPECT_NE(text.find("url=https://example.invalid/install\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ran /"), std::string::npos) << text;
}

TEST_F(InstallTest, FailedDownloadIsAFailureNotASuccess) {
    struct Case {
        std::string curl;
        std::string error;
    };
    // The error is what curl wrote to standard error, or its exit status when it wrote nothing. A
    // download that succeeds but leaves an empty file is a failure too.
    const std::vector<Case> cases = {
        {"echo 'curl: (22) The requested URL returned error: 404' >&2\nexit 22",
         "Failed to download the install script: curl: (22) The requested URL returned error: 404"},
        {"exit 6", "Failed to download the install script: curl exited with status 6"},
        {"while [ $# -gt 0 ]; do case $1 in -o) shift; : > \"$1\";; esac; shift; done\nexit 0",
         "The downloaded install script is empty"},
    };
    // The marker tells whether bash was started at all, which must not happen after any of these
    // downloads.
    stub("bash", "touch " + (dir / "bash-ran").string());
    for (const auto& c : cases) {
        stub("curl", c.curl);
        EXPECT_EQ(install("cursor", settings()), (InstallResult{false, c.error})) << c.curl;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "bash-ran"));
}

TEST_F(InstallTest, InstallerThatNeverEndsIsStoppedAtTheLimit) {
    // With exec the sleep takes the place of the shell, so the process to be stopped is the
    // sleeping one itself.
    stub("npm", "exec sleep 120");
    auto s = settings();
    s.install_limit = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    auto r = install("opencode", s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40)) << "waited for the installer's end";
    EXPECT_FALSE(r.success);
    // The limit is told in whole minutes, and 300 ms come to 0.
    EXPECT_EQ(r.error, "The installer did not finish within 0 minutes and was stopped");
}

TEST(HealthCheck, FixedRecordNamesLinux) {
    auto j = tools::to_json(tools::health_check());
    EXPECT_EQ(j["platform"], "linux");
    EXPECT_EQ(j["plugins_loaded"].size(), 10u);
    EXPECT_EQ(j["plugins_loaded"][0], "sql");
    EXPECT_EQ(j["plugins_loaded"][9], "notification");
    // Two calls must give the same text, so nothing in the record may change from call to call.
    EXPECT_EQ(j.dump(), tools::to_json(tools::health_check()).dump());
    EXPECT_FALSE(j["version"].get<std::string>().empty());
    // Through the dispatcher, whatever the call carries.
    IpcClient client;
    // The unknown argument must neither fail the call nor change the answer.
    auto r = client.invoke("health_check", {{"anything", 1}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, j);
}

}  // namespace
}  // namespace vantorel::testing
