// Repository check and initialisation, the manual checkpoint and the short
// status, over real repositories.
#include "fixtures/git_repo.hpp"
#include "fixtures/ipc_client.hpp"
#include "tools/repo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Sends the commands through the IPC client as the application would, over repositories made below
// a root folder of the test's own.
class RepoToolsTest : public ::testing::Test {
protected:
    ipc::Reply call(const std::string& cmd, Json args) { return client.invoke(cmd, std::move(args)); }
    // Both answers at once: the folder itself, then the repository it
    // belongs to.
    Json status(const fs::path& p) {
        auto r = call("check_git_repo", {{"path", p.string()}});
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot stand
        // in a function that returns one.
        EXPECT_TRUE(r.ok) << r.error;
        auto e = call("enclosing_git_repo", {{"path", p.string()}});
        EXPECT_TRUE(e.ok) << e.error;
        return Json::array({r.value, e.value});
    }
    GitRepos repos;
    IpcClient client;
};

// Whole-string match where each '#' of the shape stands for one digit; the
// rest must be equal byte for byte.
bool has_shape(std::string_view text, std::string_view shape) {
    // The sizes are compared first, since std::equal is given no end for the text and would read
    // past a shorter one. The cast matters as well: isdigit is undefined for a negative char.
    // "##:##" takes "09:30" but not "9:30".
    return text.size() == shape.size() &&
           std::equal(shape.begin(), shape.end(), text.begin(), [](char want, char got) {
               return want == '#' ? std::isdigit(static_cast<unsigned char>(got)) != 0 : want == got;
           });
}

// What both answers should say of one folder. The defaults describe a folder outside any
// repository. top is set for a folder that lies inside a repository without being its root, and
// main names the main working tree when the folder belongs to a linked worktree.
struct Found {
    // A constructor, so a case names only the leading fields it needs.
    Found(bool repo = false, bool with_commits = false, std::optional<fs::path> above = std::nullopt,
          bool linked_worktree = false, std::optional<fs::path> main_worktree = std::nullopt)
        : is_repo(repo), commits(with_commits), top(std::move(above)), linked(linked_worktree),
          main(std::move(main_worktree)) {}
    bool is_repo;
    bool commits;
    std::optional<fs::path> top;
    bool linked;
    std::optional<fs::path> main;
};
// Builds the same two-part array that status returns. A path that is not set becomes null, as the
// keys are expected in every answer.
Json repo_status(const Found& f) {
    auto path = [](const std::optional<fs::path>& p) { return p ? Json(p->string()) : Json(nullptr); };
    return Json::array({Json{{"is_git_repo", f.is_repo}, {"has_commits", f.commits}},
                        Json{{"top", path(f.top)}, {"linkedWorktree", f.linked}, {"mainWorktree", path(f.main)}}});
}

// The answers' keys in the order written.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> keys;
    // Relies on Json keeping the order in which keys were added; sorted keys would put has_commits
    // before is_git_repo.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST_F(RepoToolsTest, CheckLooksAtTheFolderOwnGitEntryThenAtTheWorkingTreeAboveIt) {
    auto repo = repos.init("checked");
    repos.write(repo / "sub" / "kept.txt", "kept\n");
    repos.commit_all(repo, "sub");
    fs::create_directories(repos.root() / "empty");
    // Initialised but without a commit, the one case where is_git_repo and has_commits differ.
    repos.git(repos.root() / "empty", {"init", "-q"});
    fs::create_directories(repos.root() / "plain" / "deeper");
    auto linked = repos.add_worktree(repo, "linked");
    // The main working tree is reported by its resolved path, while top keeps the spelling of the
    // path that was asked about.
    const fs::path real = fs::canonical(repo);
    struct Case {
        fs::path path;
        Found expected;
    };
    // A missing folder is no error and gets the answer of a plain one, even when its parent lies
    // inside a repository.
    const std::vector<Case> cases = {
        {repo, {true, true}},
        {repo / "sub", {false, false, repo}},
        {repos.root() / "empty", {true, false}},
        {linked, {true, true, std::nullopt, true, real}},
        {repos.root() / "plain" / "deeper", {}},
        {repos.root() / "missing", {}},
        {repo / "sub" / "missing", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(status(c.path), repo_status(c.expected)) << c.path;
    const auto answers = status(repo / "sub");
    // Checked apart from the values, because comparing two Json objects need not notice a
    // different order of keys.
    EXPECT_EQ(keys_of(answers[0]), (std::vector<std::string>{"is_git_repo", "has_commits"}));
    EXPECT_EQ(keys_of(answers[1]), (std::vector<std::string>{"top", "linkedWorktree", "mainWorktree"}));
}

// Add project offered "Initialise a git repository here" for a folder inside
// a repository, and the initialisation made a second repository there that
// tracked the same files.
TEST_F(RepoToolsTest, AFolderInsideARepositoryWasMadeASecondOne) {
    auto repo = repos.init("webapp");
    repos.write(repo / "docs" / "intro.md", "intro\n");
    repos.write(repo / "docs" / "deep" / "more.md", "more\n");
    repos.write(repo / "src" / "main.js", "main\n");
    repos.commit_all(repo, "docs");
    fs::create_symlink(repo / "docs", repos.root() / "docs-link");
    auto worktree = repos.add_worktree(repo, "footer");
    const fs::path real = fs::canonical(repo);
    struct Case {
        fs::path path;
        Found expected;
    };
    // A trailing separator or a "." part leaves top in the spelling of the given path. Through
    // docs-link there is no repository above the link itself, so the resolved path is expected.
    const std::vector<Case> cases = {
        {repo / "docs", {false, false, repo}},
        {repo / "docs" / "deep" / "", {false, false, repo}},
        {repo / "docs" / "." / "deep", {false, false, repo}},
        // Found through the link's target, as git finds it.
        {repos.root() / "docs-link", {false, false, real}},
        {worktree / "src", {false, false, worktree, true, real}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status(c.path), repo_status(c.expected)) << c.path;
        // The refusal must name the same folder that status reported as top, so each case needs a
        // top to be set. The check for .git shows that the refusal came before anything was
        // written.
        auto init = call("init_git_repo", {{"path", c.path.string()}});
        EXPECT_FALSE(init.ok) << c.path;
        EXPECT_EQ(init.error, "Failed to run git init: This folder is inside the repository " + c.expected.top->string() + ".")
            << c.path;
        EXPECT_FALSE(fs::exists(c.path / ".git")) << c.path;
    }
    // The two commits are the one made by repos.init and "docs"; a checkpoint made by a refused
    // call would be a third.
    EXPECT_EQ(repos.git(repo, {"rev-list", "--count", "HEAD"}), "2\n");
    EXPECT_EQ(repos.git(repo, {"status", "--porcelain", "--", "docs"}), "");
}

// A dotfiles repository at the home (`*` ignored, `.bashrc` let through)
// made every folder beneath the home "inside" it: a new project there could
// not be initialised, and Add project offered the home as the project. A
// folder the repository above ignores, or where it tracks nothing, is no
// part of it; one where it tracks a file still is.
TEST_F(RepoToolsTest, AFolderItsEnclosingRepositoryIgnoresWasRefused) {
    auto home = repos.init("home");
    // The `*` ignores everything, and the lines with `!` take names out of that rule again. Both
    // notes lines are needed, one for the folder and one for its contents, so notes is neither
    // ignored nor tracked.
    repos.write(home / ".gitignore", "*\n!.bashrc\n!.gitignore\n!/notes/\n!/notes/*\n");
    repos.write(home / ".bashrc", "export A=1\n");
    repos.git(home, {"add", ".gitignore", ".bashrc"});
    repos.write(home / ".config" / "tool" / "settings", "x\n");
    // Needs -f because `*` ignores .config. Once a file in it is tracked, the folder counts as
    // part of the home's repository although the rule still matches it.
    repos.git(home, {"add", "-f", ".config/tool/settings"});
    repos.git(home, {"commit", "-q", "-m", "dotfiles"});
    repos.write(home / "code" / "newproj" / "index.js", "console.log(1)\n");
    repos.write(home / "notes" / "todo.txt", "todo\n");  // let through, never added
    fs::create_directories(home / "empty");
    // Taken before the loop, so that a commit landing in the home's repository by mistake shows up
    // at the end.
    const auto commits = repos.git(home, {"rev-list", "--count", "HEAD"});
    struct Case {
        fs::path path;
        bool inside;
    };
    // The first three are outside for different reasons: newproj is ignored, notes is let through
    // but holds no tracked file, and empty holds nothing at all.
    const std::vector<Case> cases = {
        {home / "code" / "newproj", false},
        {home / "notes", false},
        {home / "empty", false},
        {home / ".config", true},
    };
    for (const auto& c : cases) {
        // Asked before the initialisation, which turns the folder into a repository and so changes
        // the answer.
        const auto found = status(c.path);
        EXPECT_EQ(found, repo_status({false, false, c.inside ? std::optional<fs::path>(home) : std::nullopt}))
            << c.path;
        auto init = call("init_git_repo", {{"path", c.path.string()}});
        // Initialising must work exactly where the status names no repository above, otherwise the
        // page would offer something that is then refused.
        EXPECT_EQ(init.ok, !c.inside) << c.path << ": " << init.error;
        EXPECT_EQ(fs::exists(c.path / ".git"), !c.inside) << c.path;
    }
    EXPECT_EQ(status(home / "code" / "newproj"), repo_status({true, true}));
    // The new repository has its own first commit, named after the folder and holding its file.
    EXPECT_EQ(repos.git(home / "code" / "newproj", {"show", "--format=%s", "--name-only", "HEAD"}),
              "Initial checkpoint \u2014 newproj\n\nindex.js\n");
    // The home's repository is as it was.
    EXPECT_EQ(repos.git(home, {"rev-list", "--count", "HEAD"}), commits);
    // The new repositories under code and empty stay hidden by the `*` rule. notes is let through
    // and still untracked, so it remains as a single entry.
    EXPECT_EQ(repos.git(home, {"status", "--porcelain"}), "?? notes/\n");
}

// A workstream's worktree was accepted as a project, whose clean-up then
// offered to delete the workstream's live branch.
TEST_F(RepoToolsTest, ALinkedWorktreeWasTakenForAProject) {
    auto repo = repos.init("shop");
    auto worktree = repos.add_worktree(repo, "footer");
    auto remote = repos.remote_and_clone("bare-main");
    // A worktree of a bare repository has no main working tree that could be named. The status
    // therefore gives null for it, and the refusal speaks of "another repository" instead of a
    // path.
    repos.git(remote.bare, {"worktree", "add", "-q", (repos.root() / "of-bare").string(), "-b", "of-bare"});
    auto init = call("init_git_repo", {{"path", worktree.string()}});
    EXPECT_EQ(init.error, "Failed to run git init: This folder is a linked worktree of the repository " +
                              fs::canonical(repo).string() + ".");
    EXPECT_EQ(status(repos.root() / "of-bare"), repo_status({true, true, std::nullopt, true, std::nullopt}));
    EXPECT_EQ(call("init_git_repo", {{"path", (repos.root() / "of-bare").string()}}).error,
              "Failed to run git init: This folder is a linked worktree of another repository.");
    // The workstream's branch got no commit of its own.
    EXPECT_EQ(repos.git(worktree, {"rev-parse", "HEAD"}), repos.git(repo, {"rev-parse", "HEAD"}));
}

TEST_F(RepoToolsTest, InitCommitsEverythingWithTheFolderName) {
    fs::path shop = repos.root() / "shop";
    repos.write(shop / "a.txt", "a\n");
    // The path ends in "/." on purpose: the commit must still be named "shop" and not ".".
    auto r = call("init_git_repo", {{"path", shop.string() + "/."}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(repos.git(shop, {"log", "-1", "--format=%s"}), "Initial checkpoint \u2014 shop\n");
    EXPECT_EQ(repos.git(shop, {"ls-files"}), "a.txt\n");
    // Again: a further, empty commit.
    ASSERT_TRUE(call("init_git_repo", {{"path", shop.string() + "/"}}).ok);
    EXPECT_EQ(repos.git(shop, {"rev-list", "--count", "HEAD"}), "2\n");
    EXPECT_EQ(status(shop), repo_status({true, true}));
}

TEST_F(RepoToolsTest, InitWithoutAGitIdentityFailsWithGitsMessage) {
    fs::path fresh = repos.root() / "fresh";
    repos.write(fresh / "a.txt", "a\n");
    // useConfigOnly forbids git to make up an identity from the user and host name, which could
    // otherwise let the commit succeed on some machines.
    repos.write(repos.root() / "no-identity.gitconfig", "[user]\n\tuseConfigOnly = true\n");
    ScopedEnv env;
    env.set("GIT_CONFIG_GLOBAL", (repos.root() / "no-identity.gitconfig").string());
    // These variables would give git an identity without any configuration, so they have to go as
    // well.
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
        env.unset(v);
    auto r = call("init_git_repo", {{"path", fresh.string()}});
    ASSERT_FALSE(r.ok);
    // The prefix shows how far the call came: git init worked, and the commit after it was
    // refused.
    EXPECT_TRUE(r.error.starts_with("Failed to create initial checkpoint: ")) << r.error;
    EXPECT_NE(r.error.find("identity"), std::string::npos) << r.error;
}

TEST_F(RepoToolsTest, InitRefusesAnEmptyOrMissingPath) {
    auto empty = call("init_git_repo", {{"path", ""}});
    EXPECT_EQ(empty.error, "Failed to run git init: the path is empty");
    auto missing = call("init_git_repo", {{"path", (repos.root() / "missing").string()}});
    const auto where = (repos.root() / "missing").string();
    EXPECT_EQ(missing.error, "Failed to run git init: cannot run git in " + where + ": No such file or directory (os error 2)");
    // The attempt must not create the folder it was given.
    EXPECT_FALSE(fs::exists(repos.root() / "missing"));
}

TEST(FolderName, PassesTrailingSeparatorsAndDots) {
    // Separators and "." parts at the end are passed over, so "/a/./b//" gives "b". A ".." at the
    // end is not resolved to a parent: "/a/.." gives no name at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/Users/ann/shop/", "shop"}, {"/Users/ann/shop/.", "shop"}, {"shop", "shop"},
        {"/", ""}, {"", ""}, {".", ""}, {"/a/..", ""}, {"/a/./b//", "b"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(tools::folder_name(path), name) << path;
}

TEST_F(RepoToolsTest, CheckpointCommitsWithTheDefaultOrGivenMessage) {
    auto repo = repos.init("cp");
    // A discarded value stands for a call without the message key, which differs from a key
    // holding null. Both must lead to the default message.
    auto checkpoint = [&](Json message) {
        Json args{{"worktreePath", repo.string()}};
        if (!message.is_discarded()) args["message"] = message;
        return call("git_checkpoint", args);
    };
    const Json no_key = Json(Json::value_t::discarded);
    auto subject = [&] { return repos.git(repo, {"log", "-1", "--format=%s"}); };

    // A clean tree is a success with a sentence for the user, not an error, whichever way the
    // message is missing.
    for (const Json& m : {no_key, Json(nullptr)}) {
        auto clean = checkpoint(m);
        ASSERT_TRUE(clean.ok) << clean.error;
        EXPECT_EQ(clean.value, "Nothing to commit \u2014 working tree clean");
    }
    repos.write(repo / "one.txt", "1\n");
    auto one = checkpoint(no_key);
    ASSERT_TRUE(one.ok) << one.error;
    EXPECT_NE(one.value.get<std::string>().find("1 file changed"), std::string::npos);
    // The time of the commit is not known in advance, so only its digits' places are checked; the
    // rest, with the singular "file", must match exactly.
    EXPECT_TRUE(has_shape(subject(), "checkpoint ####-##-## ##:## \u2014 1 file changed\n"))
        << subject();

    repos.write(repo / "two.txt", "2\n");
    repos.write(repo / "one.txt", "changed\n");
    ASSERT_TRUE(checkpoint(Json(nullptr)).ok);
    // One new and one changed file count as two, and the word turns plural.
    EXPECT_TRUE(subject().ends_with("\u2014 2 files changed\n")) << subject();

    repos.write(repo / "three.txt", "3\n");
    ASSERT_TRUE(checkpoint("  given\nmessage").ok);
    // A given message keeps its leading blanks and its line break. One newline at the end belongs
    // to the message, the other is added by git log.
    EXPECT_EQ(repos.git(repo, {"log", "-1", "--format=%B"}), "  given\nmessage\n\n");

    repos.write(repo / "four.txt", "4\n");
    // Empty text is a given message, not a missing one, so it does not fall back to the default
    // and git refuses the commit. The files were added before that and are not taken out of the
    // index again.
    auto empty = checkpoint("");
    ASSERT_FALSE(empty.ok);
    EXPECT_TRUE(empty.error.starts_with("git commit failed: ")) << empty.error;
    EXPECT_EQ(repos.git(repo, {"diff", "--cached", "--name-only"}), "four.txt\n");  // stays staged
}

// The squash message listed the subjects of checkpoints saved by hand: the
// page could not tell them from the user's own commits.
TEST_F(RepoToolsTest, CheckpointsSavedByHandAreListedByCommitNotBySubject) {
    auto repo = repos.init("by-hand");
    auto listed = [&] {
        auto r = call("git_checkpoints_by_hand", {{"worktreePath", repo.string()}});
        EXPECT_TRUE(r.ok) << r.error;
        return r.value;
    };
    // The repository already has the commit made by repos.init, which is not a checkpoint and must
    // not be listed.
    EXPECT_EQ(listed(), Json::array());
    repos.write(repo / "a.txt", "a\n");
    ASSERT_TRUE(call("git_checkpoint", {{"worktreePath", repo.string()}, {"message", "my own words"}}).ok);
    const std::string first = repos.git(repo, {"rev-parse", "HEAD"});
    // A commit of the user's named like a checkpoint is not one.
    repos.write(repo / "b.txt", "b\n");
    // Has the very form of a default checkpoint message, so a list made by matching subjects would
    // take it in.
    repos.commit_all(repo, "checkpoint 2026-01-01 10:00 \u2014 1 file changed");
    repos.write(repo / "c.txt", "c\n");
    ASSERT_TRUE(call("git_checkpoint", {{"worktreePath", repo.string()}}).ok);
    const std::string second = repos.git(repo, {"rev-parse", "HEAD"});
    // Oldest first. rev-parse ends its output with a newline, which is cut off to leave the bare
    // commit id.
    EXPECT_EQ(listed(), Json::array({first.substr(0, first.size() - 1), second.substr(0, second.size() - 1)}));

    fs::create_directories(repos.root() / "plain-folder");
    auto plain = call("git_checkpoints_by_hand", {{"worktreePath", (repos.root() / "plain-folder").string()}});
    EXPECT_FALSE(plain.ok);
    EXPECT_TRUE(plain.error.starts_with("git rev-parse failed: ")) << plain.error;
}

TEST_F(RepoToolsTest, CheckpointAndStatusOutsideARepositoryCarryGitsMessage) {
    fs::create_directories(repos.root() / "plain");
    auto cp = call("git_checkpoint", {{"worktreePath", (repos.root() / "plain").string()}});
    // The prefix names the git step that failed; a checkpoint begins with git add, so that is the
    // one to fail here.
    EXPECT_TRUE(cp.error.starts_with("git add failed: ")) << cp.error;
    auto st = call("git_status_short", {{"worktreePath", (repos.root() / "plain").string()}});
    EXPECT_TRUE(st.error.starts_with("git status failed: ")) << st.error;
    // The root is no repository either, yet the error is about the message: arguments are checked
    // before git is run.
    auto bad = call("git_checkpoint", {{"worktreePath", repos.root().string()}, {"message", 4}});
    EXPECT_TRUE(bad.error.starts_with("invalid args `message` for command `git_checkpoint`")) << bad.error;
}

TEST_F(RepoToolsTest, ShortStatusKeepsGitsTextOrSaysClean) {
    auto repo = repos.init("st");
    auto st = [&] { return call("git_status_short", {{"worktreePath", repo.string()}}); };
    EXPECT_EQ(st().value, "Working tree clean \u2014 no changes");
    repos.write(repo / "new.txt", "n\n");
    repos.write(repo / "README.md", "changed\n");
    // The blank at the start is git's first status column and means nothing is staged. Trimming
    // the whole text would lose it.
    EXPECT_EQ(st().value, " M README.md\n?? new.txt\n");
}

// The runner's own settings (paths unquoted, untracked folders as one
// entry) changed what git prints as its short status.
TEST_F(RepoToolsTest, ShortStatusWasChangedByThePinnedReadSettings) {
    auto repo = repos.init("own-words");
    // A name outside ASCII and a second file in the same new folder make both settings visible:
    // the quoting of paths and the grouping of untracked files.
    repos.write(repo / "nd" / "caf\xc3\xa9.txt", "new\n");
    repos.write(repo / "nd" / "two.txt", "new\n");
    repos.write(repo / "README.md", "changed\n");
    auto st = [&] { return call("git_status_short", {{"worktreePath", repo.string()}}).value; };
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> config;
    };
    for (const Row& row : {Row{"git's defaults", {}},
                           Row{"every untracked file, paths as they are",
                               {{"status.showUntrackedFiles", "all"}, {"core.quotePath", "false"}}},
                           Row{"no untracked files", {{"status.showUntrackedFiles", "no"}}}}) {
        SCOPED_TRACE(row.name);
        for (const auto& [key, value] : row.config) repos.git(repo, {"config", key, value});
        // The reference is git's own output under the same configuration, so the test holds for
        // whatever the row has set.
        EXPECT_EQ(st(), repos.git(repo, {"status", "--short"}));
        // Taken back so that the next row starts from git's defaults again.
        for (const auto& [key, value] : row.config) repos.git(repo, {"config", "--unset", key});
    }
    repos.git(repo, {"config", "status.showUntrackedFiles", "all"});
    // Spelled out, so that it does not depend on a second run of git. With the default quoting the
    // bytes c3 a9 of the name appear as octal \303\251, and the path stands in quotes.
    EXPECT_EQ(st(), " M README.md\n?? \"nd/caf\\303\\251.txt\"\n?? nd/two.txt\n");
}

TEST(CountEntries, NonEmptyLinesOnly) {
    EXPECT_EQ(tools::count_entries("A  a\r\n\nM  b\n?? c"), 3u);
    EXPECT_EQ(tools::count_entries(""), 0u);
}

}  // namespace
}  // namespace vantorel::testing
