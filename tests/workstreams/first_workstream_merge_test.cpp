// The merge road of a project's first workstream, whose creation wrote the
// project's .gitignore.
#include "fixtures/git_repo.hpp"
#include "fixtures/ipc_client.hpp"
#include "git/merge.hpp"
#include "workstreams/worktree.hpp"

#include <gtest/gtest.h>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using util::Json;

// The merge road knows the block create_worktree writes as the application's.
TEST(OwnIgnoreEntry, IsTheBlockTheWorktreeCommandAppends) {
    EXPECT_EQ(workstreams::kIgnoreBlock, git::merge::kOwnIgnoreBlock);
}

// The untracked .gitignore the first workstream wrote blocked the merge
// with "1 uncommitted file(s) on main (.gitignore)".
TEST(FirstWorkstream, ItsOwnIgnoreFileBlockedTheMergeOfItsWork) {
    GitRepos repos;
    IpcClient client;
    const fs::path project = repos.init("first");
    const std::string p = project.string();
    auto made = client.invoke("create_worktree", {{"projectPath", p}, {"slug", "one"}});
    ASSERT_TRUE(made.ok) << made.error;
    const fs::path wt = made.value["path"].get<std::string>();
    ASSERT_EQ(repos.git(project, {"status", "--porcelain"}), "?? .gitignore\n");
    repos.write(wt / "work.txt", "done\n");
    repos.commit_all(wt, "the work");

    auto pre = client.invoke("git_merge_preflight",
                             {{"projectPath", p}, {"worktreePath", wt.string()}, {"branchName", "vantorel/one"}});
    ASSERT_TRUE(pre.ok) << pre.error;
    EXPECT_EQ(pre.value["checks"][1], Json::parse(R"({"key":"main_dirty","passed":true,"message":"Main is clean","files":[]})"));
    EXPECT_EQ(pre.value["ready"], true) << pre.value.dump();

    auto merged = client.invoke("git_squash_merge", {{"projectPath", p},
                                                     {"branchName", "vantorel/one"},
                                                     {"worktreeSlug", "one"},
                                                     {"commitMessage", "One"}});
    ASSERT_TRUE(merged.ok) << merged.error;
    EXPECT_EQ(merged.value["checkout"]["updated"], true) << merged.value.dump();
    EXPECT_EQ(repos.read(project / "work.txt"), "done\n");
    EXPECT_EQ(repos.read(project / ".gitignore"), std::string(workstreams::kIgnoreBlock));
    EXPECT_EQ(repos.git(project, {"status", "--porcelain"}), "?? .gitignore\n");
}

}  // namespace
}  // namespace vantorel::testing
