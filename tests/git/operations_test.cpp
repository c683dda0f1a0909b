// The typed git operations driven directly, with plain arguments and a
// runner of the caller's choosing. Over the scripted git they go through the
// same table as the commands (same command lines, same answers), so command
// and operation agree row by row; over real repositories their records are
// what the commands answer.
#include "await.hpp"
#include "command_cases.hpp"
#include "fake_git.hpp"
#include "fixtures/git_repo.hpp"
#include "fixtures/ipc_client.hpp"
#include "table_run.hpp"
#include "git/answer.hpp"
#include "git/changes.hpp"
#include "git/push.hpp"
#include "git/sync.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vantorel::testing {
namespace {

using namespace git_cases;
using boost::asio::awaitable;
using git::ChangedFile;
using git::FileStatus;
using git::GitRunner;
namespace ch = git::changes;
namespace fs = std::filesystem;

std::string text(const Json& payload, const char* key) { return payload.at(key).get<std::string>(); }

std::optional<std::string> optional_text(const Json& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

using Operation = awaitable<ipc::Answer> (*)(GitRunner&, const Json&);

// Each command's operation, given the payload's values as plain arguments.
const std::map<std::string, Operation, std::less<>>& operations() {
    static const std::map<std::string, Operation, std::less<>> table{
        {"get_worktree_changes",
         [](GitRunner& g, const Json& p) { return answered(ch::worktree_changes(g, text(p, "worktreePath"))); }},
        {"git_diff_stats",
         [](GitRunner& g, const Json& p) { return answered(ch::diff_stats(g, text(p, "worktreePath"))); }},
        {"git_current_branch",
         [](GitRunner& g, const Json& p) { return answered(ch::current_branch(g, text(p, "path"))); }},
        {"git_commit_files",
         [](GitRunner& g, const Json& p) {
             return answered(ch::commit_files(g, text(p, "worktreePath"), text(p, "hash")));
         }},
        {"git_stage_all", [](GitRunner& g, const Json& p) { return answered(ch::stage_all(g, text(p, "worktreePath"))); }},
        {"git_stage_file",
         [](GitRunner& g, const Json& p) {
             return answered(ch::stage_file(g, text(p, "worktreePath"), text(p, "filePath")));
         }},
        {"git_unstage_file",
         [](GitRunner& g, const Json& p) {
             return answered(ch::unstage_file(g, text(p, "worktreePath"), text(p, "filePath")));
         }},
        {"git_commit_staged",
         [](GitRunner& g, const Json& p) {
             return answered(ch::commit_staged(g, text(p, "worktreePath"), text(p, "message")));
         }},
        {"git_stash_list", [](GitRunner& g, const Json& p) { return answered(ch::stash_list(g, text(p, "worktreePath"))); }},
        {"git_stash_push",
         [](GitRunner& g, const Json& p) {
             return answered(ch::stash_push(g, text(p, "worktreePath"), optional_text(p, "message")));
         }},
        {"git_stash_pop", [](GitRunner& g, const Json& p) { return answered(ch::stash_pop(g, text(p, "worktreePath"))); }},
        {"git_fetch_all", [](GitRunner& g, const Json& p) { return answered(git::sync::fetch_all(g, text(p, "projectPath"))); }},
        {"git_pull_main", [](GitRunner& g, const Json& p) { return answered(git::sync::pull_main(g, text(p, "projectPath"))); }},
        {"git_push_branch",
         [](GitRunner& g, const Json& p) {
             return answered(git::push::push_branch(g, text(p, "projectPath"), text(p, "branchName")));
         }},
    };
    return table;
}

ipc::Answer run_operation(GitRunner& git, const std::string& command, const Json& payload) {
    auto op = operations().find(command);
    if (op == operations().end()) return util::err("no operation for " + command);
    return await(op->second(git, payload));
}

Case case_named(std::string_view name) {
    for (auto& c : git_cases::cases())
        if (c.name == name) return c;
    ADD_FAILURE() << "no case " << name;
    return {};
}

class GitOperationsFake : public ::testing::TestWithParam<Case> {};

TEST_P(GitOperationsFake, RunTheCommandsLinesOnTheGivenRunnerAndAnswerAsTheCommand) {
    const Case& c = GetParam();
    // The process-wide runner has no script: an operation must use its own.
    auto fallback = std::make_shared<FakeGit>(std::vector<GitStep>{});
    ScopedGitRunner scoped(fallback);
    FakeGit given(c.script);
    auto answer = run_operation(given, c.command, c.payload);
    EXPECT_TRUE(fallback->calls().empty());
    EXPECT_EQ(given.argv(), given.scripted_argv());
    for (const auto& call : given.calls()) EXPECT_EQ(call.cwd, std::optional<std::string>(W));
    if (c.error.empty()) {
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->dump(), c.value.dump());
    } else {
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_EQ(answer.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GitOperationsFake, ::testing::ValuesIn(operation_cases(git_cases::cases())),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(GitOperationsFake, EveryCommandOfTheTableHasItsOperation) {
    for (const auto& c : git_cases::cases()) EXPECT_TRUE(operations().contains(std::string_view(c.command))) << c.command;
}

TEST(GitOperationRecords, CarryTheParsedValuesAsFields) {
    auto changes_case = case_named("changes_full");
    FakeGit changes_git(changes_case.script);
    auto c = await(ch::worktree_changes(changes_git, W));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->default_branch, "main");
    EXPECT_EQ(c->commits, (std::vector<ch::BranchCommit>{{"abc1234", "second change"}, {"def5678", "first"}}));
    EXPECT_EQ(c->staged.back(), (ChangedFile{"moved.txt", FileStatus::Renamed}));
    EXPECT_EQ(c->against_base.back(), (ChangedFile{"a.txt\tb.txt", FileStatus::Renamed}));
    EXPECT_EQ(c->ahead, 2u);
    EXPECT_EQ(c->behind, 1u);

    auto stats_case = case_named("diff_stats_full");
    FakeGit stats_git(stats_case.script);
    auto s = await(ch::diff_stats(stats_git, W));
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->files.size(), 6u);
    EXPECT_EQ(s->files[5], (ch::DiffStatEntry{"new file.txt", 10, 0, FileStatus::Added}));
    EXPECT_EQ(s->total_additions, 22u);
    EXPECT_EQ(s->total_deletions, 3u);

    FakeGit push_git(case_named("push_exact_refspec_and_web_address").script);
    auto pushed = await(git::push::push_branch(push_git, W, "vantorel/x"));
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_TRUE(pushed->success);
    EXPECT_EQ(pushed->remote_url, "https://github.com/me/repo");

    FakeGit nothing(std::vector<GitStep>{});
    auto refused = await(git::push::push_branch(nothing, W, "--receive-pack=x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid revision: --receive-pack=x");
    EXPECT_TRUE(nothing.calls().empty());
}

class GitOperationsRepo : public ::testing::Test {
protected:
    // The operation's answer and the command's, for the same payload.
    void expect_agreement(const std::string& command, const Json& payload) {
        SCOPED_TRACE(command);
        auto direct = run_operation(real, command, payload);
        auto reply = client.invoke(command, payload);
        ASSERT_EQ(bool(direct), reply.ok) << reply.error;
        if (reply.ok) {
            EXPECT_EQ(direct->dump(), reply.value.dump());
        } else {
            EXPECT_EQ(direct.error(), reply.error);
        }
    }

    GitRepos repos;
    IpcClient client;
    git::ProcessGitRunner real;
};

TEST_F(GitOperationsRepo, ReadingOperationsAnswerAsTheCommandsOnADirtyWorkstream) {
    auto remote = repos.remote_and_clone();
    auto wt = repos.add_worktree(remote.clone, "agree");
    repos.write(wt / "docs" / "b.md", "doc\n");
    std::string tip = repos.commit_all(wt, "on the branch");
    repos.write(wt / "README.md", "set aside\n");
    repos.git(wt, {"stash", "push", "-q", "-m", "set aside"});
    repos.make_dirty(wt);

    Json w{{"worktreePath", wt.string()}};
    for (const char* command : {"get_worktree_changes", "git_diff_stats", "git_stash_list"}) expect_agreement(command, w);
    expect_agreement("git_current_branch", {{"path", wt.string()}});
    expect_agreement("git_commit_files", with(w, "hash", tip));
    expect_agreement("git_commit_files", with(w, "hash", "no-such-commit"));
    expect_agreement("get_worktree_changes", {{"worktreePath", (repos.root() / "missing").string()}});

    auto c = await(ch::worktree_changes(real, wt.string()));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->commits.size(), 2u);  // "on the branch" and the dirty fixture's base
    EXPECT_EQ(c->ahead, 2u);
    EXPECT_EQ(c->staged.front(), (ChangedFile{"added.txt", FileStatus::Added}));
    auto s = await(ch::diff_stats(real, wt.string()));
    ASSERT_TRUE(s) << s.error();
    uint32_t added = 0;
    for (const auto& f : s->files) added += f.additions;
    EXPECT_EQ(s->total_additions, added);
}

TEST_F(GitOperationsRepo, ChangingOperationsStageCommitStashAndPush) {
    auto remote = repos.remote_and_clone();
    auto wt = repos.add_worktree(remote.clone, "ship");
    const std::string w = wt.string();
    for (const auto& name : GitRepos::awkward_names()) repos.write(wt / name, "x\n");

    const std::string name = "*.env";
    ASSERT_TRUE(await(ch::stage_file(real, w, name)));
    auto staged = await(ch::worktree_changes(real, w));
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->staged, (std::vector<ChangedFile>{{name, FileStatus::Added}}));
    ASSERT_TRUE(await(ch::unstage_file(real, w, name)));
    ASSERT_TRUE(await(ch::stage_all(real, w)));

    auto hash = await(ch::commit_staged(real, w, "awkward names"));
    ASSERT_TRUE(hash) << hash.error();
    std::string head = repos.git(wt, {"rev-parse", "HEAD"});
    EXPECT_EQ(*hash + "\n", head);
    auto files = await(ch::commit_files(real, w, *hash));
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(files->size(), GitRepos::awkward_names().size());

    auto nothing = await(ch::commit_staged(real, w, "again"));
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(nothing.error().starts_with("git commit failed: ")) << nothing.error();

    repos.write(wt / "README.md", "stashed\n");
    ASSERT_TRUE(await(ch::stash_push(real, w, std::nullopt)));
    auto stashes = await(ch::stash_list(real, w));
    ASSERT_TRUE(stashes) << stashes.error();
    ASSERT_EQ(stashes->size(), 1u);
    EXPECT_TRUE(stashes->front().message.starts_with("WIP on vantorel/ship: ")) << stashes->front().message;
    ASSERT_TRUE(await(ch::stash_pop(real, w)));
    EXPECT_EQ(repos.git(wt, {"diff", "--name-only"}), "README.md\n");

    auto pushed = await(git::push::push_branch(real, remote.clone.string(), "vantorel/ship"));
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_TRUE(pushed->success) << pushed->message;
    EXPECT_EQ(pushed->message, "Pushed successfully");
    EXPECT_EQ(repos.git(remote.bare, {"rev-parse", "refs/heads/vantorel/ship"}), head);

    auto fetched = await(git::sync::fetch_all(real, remote.clone.string()));
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_TRUE(fetched->success) << fetched->message;
    auto current = await(ch::current_branch(real, w));
    ASSERT_TRUE(current) << current.error();
    EXPECT_EQ(*current, "vantorel/ship");
}

}  // namespace
}  // namespace vantorel::testing
