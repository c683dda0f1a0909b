// A folder that is not the top of its own working tree: git must not act on
// the repository around it, and answers as for a folder outside any.
#include "fixtures/git_repo.hpp"
#include "fixtures/ipc_client.hpp"

#include <gtest/gtest.h>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using util::Json;

class EnclosingRepository : public ::testing::Test {
protected:
    Json answer(const std::string& command, Json payload) {
        auto r = client.invoke(command, std::move(payload));
        return r.ok ? r.value : Json{{"error", r.error}};
    }

    // What every command the table runs answers for `folder`.
    Json answers(const fs::path& folder) {
        const std::string f = folder.string();
        Json all = Json::object();
        all["sync"] = answer("git_sync_working_dir", {{"projectPath", f}});
        all["rebase"] = answer("git_rebase_onto_main", {{"worktreePath", f}});
        all["stageAll"] = answer("git_stage_all", {{"worktreePath", f}});
        all["commit"] = answer("git_commit_staged", {{"worktreePath", f}, {"message", "into the wrong branch"}});
        all["changes"] = answer("get_worktree_changes", {{"worktreePath", f}});
        all["changedFiles"] = answer("git_changed_files_vs_main", {{"worktreePath", f}});
        return all;
    }

    // The enclosing repository as git and the disk hold it.
    std::string snapshot() {
        std::string s = repos.git(project, {"for-each-ref", "--format=%(refname) %(objectname)"});
        s += repos.git(project, {"ls-files", "--stage"});
        s += repos.git(project, {"status", "--porcelain=v2", "--untracked-files=all"});
        s += repos.read(project / "kept.txt");
        return s;
    }

    GitRepos repos;
    IpcClient client;
    fs::path project;
};

// "git_sync_working_dir" on <repo>/notrepo hard-reset the enclosing
// repository; a rebase in a leftover worktree folder rebased the project's
// branch, and stage-all and commit there committed into it.
TEST_F(EnclosingRepository, AFolderWithoutItsOwnRepositoryMadeGitActOnTheEnclosingOne) {
    project = repos.init("project");
    repos.write(project / "kept.txt", "one\n");
    repos.write(project / "src" / "code.txt", "code\n");
    repos.commit_all(project, "files");
    const fs::path left = repos.add_workstream(project, "left");
    repos.write(left / "work.txt", "w\n");
    repos.commit_all(left, "work on the branch");
    repos.git(project, {"switch", "-q", "-c", "side"});
    repos.write(project / "side.txt", "s\n");
    repos.commit_all(project, "side moves on");
    repos.git(project, {"switch", "-q", "main"});
    // The leftover: its link to the repository is gone, its files stay.
    fs::remove(left / ".git");
    fs::create_directories(project / "notrepo");
    repos.write(project / "notrepo" / "loose.txt", "loose\n");
    // Uncommitted work of the enclosing checkout, staged and not.
    repos.write(project / "kept.txt", "uncommitted work\n");
    repos.write(project / "staged.txt", "staged\n");
    repos.git(project, {"add", "staged.txt"});

    const fs::path outside = repos.root() / "outside";
    fs::create_directories(outside);
    const Json refused = answers(outside);
    ASSERT_TRUE(refused["sync"].contains("error")) << refused.dump();
    EXPECT_EQ(refused["changes"]["staged"], Json::array()) << refused.dump();

    const std::string before = snapshot();
    struct Row {
        const char* name;
        fs::path folder;
    };
    for (const Row& row : {Row{"plain folder inside a repository", project / "notrepo"},
                           Row{"leftover worktree folder", left}, Row{"a subfolder of the project", project / "src"}}) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(answers(row.folder), refused);
        EXPECT_EQ(snapshot(), before);
    }
    EXPECT_EQ(repos.read(project / "kept.txt"), "uncommitted work\n");
}

// GIT_CEILING_DIRECTORIES is a list split at ':', so a parent folder whose
// path held one got no ceiling, and a plain subfolder answered for the
// repository around it again.
TEST_F(EnclosingRepository, AColonInAParentFolderDroppedTheCeiling) {
    project = repos.init("a:b/project");
    repos.write(project / "kept.txt", "one\n");
    repos.write(project / "src" / "code.txt", "code\n");
    repos.commit_all(project, "files");
    fs::create_directories(project / "notrepo");
    repos.write(project / "notrepo" / "loose.txt", "loose\n");
    repos.write(project / "kept.txt", "uncommitted work\n");
    const fs::path outside = repos.root() / "outside";
    fs::create_directories(outside);
    const Json refused = answers(outside);

    const std::string before = snapshot();
    for (const fs::path& folder : {project / "notrepo", project / "src"}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(answers(folder), refused);
        EXPECT_EQ(answer("git_current_branch", {{"path", folder.string()}}),
                  answer("git_current_branch", {{"path", outside.string()}}));
        EXPECT_EQ(snapshot(), before);
    }
    // The project's own top, under the same parent, is read as ever.
    Json own = answer("get_worktree_changes", {{"worktreePath", project.string()}});
    EXPECT_EQ(own["unstaged"], Json::parse(R"([{"path":"kept.txt","status":"modified"},
                                               {"path":"notrepo/loose.txt","status":"untracked"}])"))
        << own.dump();
    EXPECT_EQ(answer("git_current_branch", {{"path", project.string()}}), "main");
}

// A leftover worktree folder whose `.git` names an entry git pruned
// answered git's raw "not a git repository: <path>" where every other
// leftover answers as a folder without a repository.
TEST_F(EnclosingRepository, ALeftoverWhoseLinkNamesAPrunedEntryAnsweredGitsRawError) {
    project = repos.init("project");
    repos.write(project / "kept.txt", "one\n");
    repos.commit_all(project, "files");
    const fs::path left = repos.add_workstream(project, "left");
    fs::remove_all(project / ".git" / "worktrees" / "left");
    ASSERT_TRUE(fs::is_regular_file(left / ".git"));
    const fs::path outside = repos.root() / "outside";
    fs::create_directories(outside);

    const std::string before = snapshot();
    EXPECT_EQ(answers(left), answers(outside));
    EXPECT_EQ(answer("git_current_branch", {{"path", left.string()}}),
              answer("git_current_branch", {{"path", outside.string()}}));
    EXPECT_EQ(snapshot(), before);
}

// A working tree elsewhere (core.worktree of the repository a folder's
// .git names) or a repository's own folder: the folder is no top of a
// working tree, so nothing is changed through it.
TEST_F(EnclosingRepository, ChangesAreRefusedWhereTheWorkingTreeIsAnotherFolder) {
    project = repos.init("project");
    repos.write(project / "kept.txt", "one\n");
    repos.commit_all(project, "files");
    repos.git(project, {"config", "core.worktree", project.string()});
    repos.write(project / "kept.txt", "uncommitted work\n");
    const fs::path redirect = repos.root() / "redirect";
    repos.write(redirect / ".git", "gitdir: " + (project / ".git").string() + "\n");

    const std::string before = snapshot();
    for (const fs::path& elsewhere : {redirect, project / ".git"}) {
        auto sync = client.invoke("git_sync_working_dir", {{"projectPath", elsewhere.string()}});
        ASSERT_FALSE(sync.ok) << elsewhere;
        EXPECT_EQ(sync.error, "Failed to sync working directory: fatal: not a git repository (or any of the parent "
                              "directories): .git");
    }
    EXPECT_EQ(snapshot(), before);
    // A repository's own folder has no working tree at all: git says so.
    const fs::path other = repos.init("other");
    repos.write(other / "README.md", "edited\n");
    auto in_git_folder = client.invoke("git_sync_working_dir", {{"projectPath", (other / ".git").string()}});
    ASSERT_FALSE(in_git_folder.ok);
    EXPECT_EQ(in_git_folder.error, "Failed to sync working directory: fatal: this operation must be run in a work tree");
    EXPECT_EQ(repos.read(other / "README.md"), "edited\n");

    // The project's own top still takes the change.
    ASSERT_TRUE(client.invoke("git_sync_working_dir", {{"projectPath", project.string()}}).ok);
    EXPECT_EQ(repos.read(project / "kept.txt"), "one\n");
}

}  // namespace
}  // namespace vantorel::testing
