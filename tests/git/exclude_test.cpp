// The program's lines in the repository's exclude file: written for a link
// it made, marked as its own, and gone once no working tree of the
// repository holds a link at that path; the user's lines are never touched.
#include "git/exclude.hpp"

#include "fixtures/git_repo.hpp"

#include <gtest/gtest.h>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

fs::path exclude_of(const GitRepos& repos, const fs::path& repo) {
    return repo / trimmed(repos.git(repo, {"rev-parse", "--git-path", "info/exclude"}));
}

TEST(LinkExcludes, LineLivesAsLongAsALinkAtItsPathInSomeWorkingTree) {
    GitRepos repos;
    const auto project = repos.init("webapp");
    const auto exclude = exclude_of(repos, project);
    repos.write(exclude, "# mine\n/node_modules\n");
    const auto one = repos.add_workstream(project, "one");
    const auto two = repos.add_workstream(project, "two");
    const std::string users = repos.read(exclude);

    // The user's own line already says it: nothing is added, nothing is ours.
    ASSERT_EQ(git::add_link_exclude(one, "node_modules").value(), false);
    EXPECT_EQ(repos.read(exclude), users);

    fs::create_directories(project / "packages" / "web" / "node_modules");
    for (const auto& wt : {one, two}) fs::create_directory_symlink(project / "packages/web/node_modules", wt / "packages-web-link");
    ASSERT_EQ(git::add_link_exclude(one, "packages-web-link").value(), true);
    ASSERT_EQ(git::add_link_exclude(two, "packages-web-link").value(), false);  // one line for both
    ASSERT_EQ(git::add_link_exclude(one, "odd [name]").value(), true);  // no link there: goes at once
    for (const auto& wt : {one, two})
        EXPECT_EQ(repos.git(wt, {"status", "--porcelain"}), "") << wt;

    EXPECT_EQ(git::drop_unlinked_excludes(project).value(), 1u);
    const std::string with_link = repos.read(exclude);
    EXPECT_NE(with_link.find("/packages-web-link\n"), std::string::npos);
    EXPECT_EQ(with_link.find("odd"), std::string::npos);

    // One worktree's link gone: the other's still needs the line.
    fs::remove(one / "packages-web-link");
    EXPECT_EQ(git::drop_unlinked_excludes(project).value(), 0u);
    EXPECT_EQ(repos.read(exclude), with_link);
    // The last one gone with its worktree: the line goes, the user's stay.
    repos.git(project, {"worktree", "remove", "--force", two.string()});
    EXPECT_EQ(git::drop_unlinked_excludes(one).value(), 1u);
    EXPECT_EQ(repos.read(exclude), users);
    EXPECT_FALSE(fs::exists(exclude.parent_path() / "exclude.vantorel-new"));
}

TEST(LinkExcludes, WorkingTreesAreTheMainOneAndEachLinkedOne) {
    GitRepos repos;
    const auto project = repos.init("shop");
    const auto wt = repos.add_worktree(project, "footer");
    auto common = git::common_git_folder(wt);
    ASSERT_TRUE(common);
    auto trees = git::working_trees(*common);
    for (auto& t : trees) t = fs::canonical(t);
    EXPECT_EQ(trees, (std::vector<fs::path>{fs::canonical(project), fs::canonical(wt)}));
}

}  // namespace
}  // namespace vantorel::testing
