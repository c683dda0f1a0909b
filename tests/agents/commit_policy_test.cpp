#include "agents/runs.hpp"

#include "agents/messages.hpp"
#include "fixtures/git_repo.hpp"

#include <gtest/gtest.h>

namespace vantorel::agents::testing {
namespace {

using vantorel::testing::TempDir;

std::size_t count_lines(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
}

// A claude run leaves the policy in its worktree, listed in the repository's
// exclude file, so checkpoint commits never carry it into the branch.
TEST_F(AgentRuns, AClaudeRunWritesTheCommitPolicyOutsideCommits) {
    vantorel::testing::GitRepos repos;
    const auto repo = repos.init("project");
    const auto wt = repos.add_worktree(repo, "task");
    for (const std::string sid : {"policy-1", "policy-2"}) {
        auto r = client_.invoke("spawn_agent", payload(sid, "claude", wt.string(), Json{{"FAKE_AGENT_MODE", "quiet"}}));
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_TRUE(wait_exited(sid));
    }
    EXPECT_EQ(read((wt / ".claude/CLAUDE.md").string()), msg::kCommitPolicy);
    EXPECT_EQ(repos.git(wt, {"status", "--porcelain", "--untracked-files=all"}), "");
    const std::string exclude = repos.git(wt, {"rev-parse", "--path-format=absolute", "--git-path", "info/exclude"});
    EXPECT_EQ(count_lines(read(exclude.substr(0, exclude.size() - 1)), "/.claude/CLAUDE.md"), 1u);

    // Other tools get no policy file.
    auto r = spawn("policy-codex", "codex", Json{{"FAKE_AGENT_MODE", "quiet"}});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(wait_exited("policy-codex"));
    EXPECT_FALSE(std::filesystem::exists(worktree_ + "/.claude"));
}

// A repository can plant the folder or the file as a link: neither is
// followed, and what is already there is never overwritten.
TEST(CommitPolicy, LinksAreNotFollowedAndFilesNotOverwritten) {
    TempDir dir;
    const auto outside = dir.make_dir("outside");

    const auto fresh = dir.make_dir("fresh");
    EXPECT_TRUE(spawn::write_commit_policy(fresh.string()));
    EXPECT_EQ(dir.read_file("fresh/.claude/CLAUDE.md"), msg::kCommitPolicy);
    EXPECT_EQ(std::string(msg::kCommitPolicy).size(), 324u);

    const auto own = dir.make_dir("own");
    dir.write_file("own/.claude/CLAUDE.md", "my rules\n");
    EXPECT_FALSE(spawn::write_commit_policy(own.string()));
    EXPECT_EQ(dir.read_file("own/.claude/CLAUDE.md"), "my rules\n");

    const auto linked_dir = dir.make_dir("linked-dir");
    dir.make_symlink(outside, "linked-dir/.claude");
    EXPECT_FALSE(spawn::write_commit_policy(linked_dir.string()));

    const auto linked_file = dir.make_dir("linked-file");
    dir.make_dir("linked-file/.claude");
    dir.make_symlink(outside / "planted.md", "linked-file/.claude/CLAUDE.md");
    EXPECT_FALSE(spawn::write_commit_policy(linked_file.string()));

    EXPECT_TRUE(std::filesystem::is_empty(outside)) << "nothing was written through a link";
    EXPECT_FALSE(spawn::write_commit_policy((dir / "missing").string()));
}

}  // namespace
}  // namespace vantorel::agents::testing
