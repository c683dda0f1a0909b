// Each command's exact git command lines and every row of its failure
// handling, against a scripted git.
#include "command_cases.hpp"
#include "fake_git.hpp"
#include "fixtures/ipc_client.hpp"

#include <gtest/gtest.h>

namespace vantorel::testing {
namespace {

using namespace git_cases;

class GitCommandsFake : public ::testing::TestWithParam<Case> {};

TEST_P(GitCommandsFake, RunsExactlyTheScriptedCommandsAndAnswers) {
    const Case& c = GetParam();
    auto fake = std::make_shared<FakeGit>(c.script);
    ScopedGitRunner scoped(fake);
    IpcClient client;
    auto reply = client.invoke(c.command, c.payload);
    EXPECT_EQ(fake->argv(), fake->scripted_argv());
    for (const auto& call : fake->calls()) EXPECT_EQ(call.cwd, std::optional<std::string>(W));
    if (c.error.empty()) {
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value, c.value);
        EXPECT_EQ(reply.value.dump(), c.value.dump()) << "keys in declared order";
    } else {
        ASSERT_FALSE(reply.ok) << reply.value.dump();
        EXPECT_EQ(reply.error, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GitCommandsFake, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Names that git would read as an option or that could select another ref.
TEST(GitPushBranch, RefusesNamesThatAreNotPlainBranchesAndRunsNoGit) {
    for (const char* name : {"--receive-pack=x", ":main", "-f", "", "a..b", "a b", "main:other", "x.lock",
                             "refs/heads/../x", "@{-1}", "a~1", "feature/"}) {
        auto fake = std::make_shared<FakeGit>(std::vector<GitStep>{});
        ScopedGitRunner scoped(fake);
        IpcClient client;
        auto reply = client.invoke("git_push_branch", with(kP, "branchName", name));
        EXPECT_FALSE(reply.ok) << name;
        EXPECT_EQ(reply.error, fmt::format("Invalid revision: {}", name));
        EXPECT_TRUE(fake->calls().empty()) << name;
    }
}

TEST(GitParsedOutput, RunsUnderTheCLocaleOnlyWhereOutputIsRead) {
    auto fake = std::make_shared<FakeGit>(std::vector<GitStep>{
        {{"commit", "-m", "m"}, git_ok()}, {{"rev-parse", "HEAD"}, git_ok("h\n")}});
    ScopedGitRunner scoped(fake);
    IpcClient client;
    ASSERT_TRUE(client.invoke("git_commit_staged", with(kW, "message", "m")).ok);
    auto calls = fake->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].parsed);  // the user reads git's own message
    EXPECT_TRUE(calls[1].parsed);
}

}  // namespace
}  // namespace vantorel::testing
