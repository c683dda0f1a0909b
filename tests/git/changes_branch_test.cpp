// The default branch of the change picture, read from origin/HEAD's own
// file where that settles it, is the one git's own lookup gives: for every
// form that file and its target take.
#include "await.hpp"
#include "fixtures/git_repo.hpp"
#include "git/changes.hpp"
#include "git/probes.hpp"
#include "git/runner.hpp"

#include <gtest/gtest.h>


#include <fstream>
#include <functional>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

// What the lookup answers when only git is asked.
boost::asio::awaitable<std::string> asked_of_git(git::GitRunner& git, std::string folder) {
    // This and the empty list below are locals of the coroutine, so they live in its frame and
    // stay valid across both awaits.
    std::optional<std::string> cwd{folder};
    std::vector<std::string> none;
    // Where origin/HEAD names a branch that settles it; the candidates below are asked for only
    // when it gives nothing.
    if (auto head = co_await git::probes::remote_head(git, none, cwd)) co_return *head;
    auto first = co_await git::probes::first_candidate(git, none, cwd, "refs/remotes/origin/");
    co_return first;
}

// Each row puts origin's refs into one form. The answer is then compared with git's own lookup,
// which guards the shortcut through the file, and with a fixed name, which guards against both
// being wrong alike.
TEST(GitDefaultBranch, ReadFromTheRefFileAnswersAsGitDoes) {
    GitRepos repos;
    git::ProcessGitRunner real;
    struct Row {
        const char* name;
        // Sets origin's refs in the clone's shared folder `refs`.
        std::function<void(const GitRepos&, const fs::path& clone, const fs::path& refs)> arrange;
        std::string expected;
        // Runs the lookup from a linked worktree, where `.git` is a file and the refs lie in the
        // main clone's folder.
        bool linked = false;
    };
    // Replaces the whole file, and binary mode keeps the bytes exact, which the row with a
    // carriage return relies on.
    const auto write = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    };
    const std::vector<Row> rows{
        {"packed_target", [](auto& r, auto& c, auto&) { r.git(c, {"pack-refs", "--all"}); }, "main"},
        {"loose_target", [](auto&, auto&, auto&) {}, "main"},
        {"slashes",
         [&](auto& r, auto& c, auto& refs) {
             r.git(c, {"update-ref", "refs/remotes/origin/release/2024", "HEAD"});
             // Only `refs/remotes/origin/` is taken off, so the rest keeps its slash:
             // `release/2024`, not `2024`.
             write(refs / "remotes/origin/HEAD", "ref: refs/remotes/origin/release/2024\n");
         },
         "release/2024"},
        {"dangling", [&](auto&, auto&, auto& refs) { write(refs / "remotes/origin/HEAD", "ref: refs/remotes/origin/gone\n"); },
         "gone"},
        {"target_is_symbolic",
         [&](auto&, auto&, auto& refs) {
             write(refs / "remotes/origin/HEAD", "ref: refs/remotes/origin/alias\n");
             // HEAD leads to alias and alias to main. The answer is the end of that chain, so
             // reading the first file alone would wrongly give `alias`.
             write(refs / "remotes/origin/alias", "ref: refs/remotes/origin/main\n");
         },
         "main"},
        {"not_symbolic",
         [&](auto& r, auto& c, auto& refs) {
             // A plain commit id names no branch, so the answer has to come from the candidates.
             write(refs / "remotes/origin/HEAD", r.git(c, {"rev-parse", "HEAD"}));
         },
         "main"},
        {"spaced_and_crlf", [&](auto&, auto&, auto& refs) { write(refs / "remotes/origin/HEAD", "ref:\t refs/remotes/origin/x\r\n"); },
         "x"},
        {"outside_origin", [&](auto&, auto&, auto& refs) { write(refs / "remotes/origin/HEAD", "ref: refs/heads/trunk\n"); },
         "refs/heads/trunk"},
        {"reads_as_an_option", [&](auto&, auto&, auto& refs) { write(refs / "remotes/origin/HEAD", "ref: refs/remotes/origin/-x\n"); },
         "main"},
        {"malformed_name", [&](auto&, auto&, auto& refs) { write(refs / "remotes/origin/HEAD", "ref: refs/remotes/origin/a..b\n"); },
         "main"},
        {"lock_name", [&](auto&, auto&, auto& refs) { write(refs / "remotes/origin/HEAD", "ref: refs/remotes/origin/x.lock\n"); },
         "main"},
        {"symlink",
         [&](auto&, auto&, auto& refs) {
             // A link cannot be created over an existing name, so the file goes first.
             fs::remove(refs / "remotes/origin/HEAD");
             fs::create_symlink("main", refs / "remotes/origin/HEAD");
         },
         ""},
        {"none_master_only",
         [&](auto& r, auto& c, auto& refs) {
             // HEAD has to go too: left in place it would still name main after that ref is
             // deleted, as the dangling row shows.
             fs::remove(refs / "remotes/origin/HEAD");
             r.git(c, {"update-ref", "refs/remotes/origin/master", "HEAD"});
             // Deleted through git because the ref may be in `packed-refs`, where removing a loose
             // file would not reach it.
             r.git(c, {"update-ref", "-d", "refs/remotes/origin/main"});
         },
         "master"},
        {"linked_worktree", [](auto&, auto&, auto&) {}, "main", true},
        {"no_origin_at_all",
         [](auto& r, auto& c, auto& refs) {
             r.git(c, {"remote", "remove", "origin"});
             fs::remove_all(refs / "remotes");
         },
         "main"},
        {"packed_master_only",
         [&](auto& r, auto& c, auto&) {
             // Packing comes last so that master is left without a loose file. The first element
             // is spelled out as a vector because the loop deduces its element type from it; the
             // nested braces alone offer none.
             for (std::vector<std::string> args : {std::vector<std::string>{"symbolic-ref", "-d", "refs/remotes/origin/HEAD"},
                                                   {"update-ref", "refs/remotes/origin/master", "HEAD"},
                                                   {"update-ref", "-d", "refs/remotes/origin/main"},
                                                   {"pack-refs", "--all"}})
                 r.git(c, args);
         },
         "master"},
        // git also tries longer names for refs/remotes/origin/master.
        {"branch_named_like_origins_master",
         [&](auto& r, auto& c, auto& refs) {
             r.git(c, {"remote", "remove", "origin"});
             fs::remove_all(refs / "remotes");
             // This creates `refs/heads/refs/remotes/origin/master`. Git also tries a name below
             // `refs/heads/`, so asking for origin's master finds this branch although origin is
             // gone, and the answer is master where the row without origin gives main.
             r.git(c, {"branch", "refs/remotes/origin/master"});
         },
         "master"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Every row gets a clone of its own, so refs rearranged by one cannot reach the next.
        auto remote = repos.remote_and_clone(std::string("default-") + r.name);
        r.arrange(repos, remote.clone, remote.clone / ".git" / "refs");
        const fs::path folder = r.linked ? repos.add_worktree(remote.clone, "linked") : remote.clone;
        const std::string read = await(git::changes::detect_default_branch(real, folder.string()));
        // Asked after the reading and on the same folder, so both see the same refs.
        EXPECT_EQ(read, await(asked_of_git(real, folder.string())));
        // A row that gives no name is held only to agreement with git.
        if (!r.expected.empty()) {
            EXPECT_EQ(read, r.expected);
        }
    }
}

}  // namespace
}  // namespace vantorel::testing
