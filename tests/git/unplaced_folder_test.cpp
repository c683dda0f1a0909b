/*
 * Checks that a git call given an empty or relative folder is refused before it can act on the
 * program's own working folder, and that a folder git cannot run in is named in the error. The
 * first test hands made-up calls to git::unplaced_folder, the second resets a real checkout
 * through sync_working_dir, and the third goes through run_in and then three commands. The second
 * test moves the whole process into its repository, so it puts the working folder back before it
 * ends.
 */
#include "await.hpp"
#include "command_client.hpp"
#include "fixtures/git_repo.hpp"
#include "git/merge.hpp"
#include "git/runner.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

struct FolderCase {
    const char* name;
    git::GitCall call;
    // The offending folder as the call gave it, or nullopt where the call passes. An empty string
    // is a refusal too: it names an empty folder.
    std::optional<std::string> refused;
};

TEST(UnplacedFolder, EmptyOrRelativeFoldersAreNamedAbsoluteOnesPass) {
    // Each -C before the subcommand counts, so "/tmp" followed by "sub" is refused for "sub". The
    // "-C" after "log" belongs to log itself, and its empty value is no folder.
    const FolderCase cases[] = {
        {"empty_cwd", {{"status"}, std::string(), false}, ""},
        {"relative_cwd", {{"status"}, std::string("repo"), false}, "repo"},
        {"absolute_cwd", {{"status"}, std::string("/tmp/x"), false}, std::nullopt},
        {"no_cwd_no_folder", {{"--version"}, std::nullopt, false}, std::nullopt},
        {"empty_dash_c", {{"-C", "", "reset", "--hard"}, std::nullopt, false}, ""},
        {"relative_dash_c", {{"-C", "..", "status"}, std::nullopt, false}, ".."},
        {"second_dash_c_relative", {{"-C", "/tmp", "-C", "sub", "status"}, std::nullopt, false}, "sub"},
        {"absolute_dash_c", {{"-C", "/tmp/x", "log", "-C", ""}, std::nullopt, false}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(git::unplaced_folder(c.call), c.refused) << c.name;
}

std::string read(const fs::path& f) {
    std::ifstream in(f);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The command fuzzer's empty paths hard-reset the checkout the program was
// started in: an empty folder meant git's own working folder.
TEST(UnplacedFolder, EmptyPathResetTheCheckoutTheApplicationRunsIn) {
    GitRepos repos;
    const fs::path repo = repos.init("own");
    repos.write(repo / "kept.txt", "one\n");
    repos.commit_all(repo, "one");
    // Differs from the committed "one", so a hard reset that did run would show in the file's
    // content at the end.
    repos.write(repo / "kept.txt", "uncommitted work\n");

    const fs::path before = fs::current_path();
    // From here an empty folder or "." would mean this checkout, the one with work to lose.
    fs::current_path(repo);
    git::ProcessGitRunner git;
    for (const char* folder : {"", ".", "own"}) {
        auto r = await(git::merge::sync_working_dir(git, folder));
        ASSERT_FALSE(r) << "a reset ran in " << folder;
        EXPECT_NE(r.error().find("The folder must be an absolute path: \"" + std::string(folder) + "\""),
                  std::string::npos)
            << r.error();
    }
    fs::current_path(before);
    EXPECT_EQ(read(repo / "kept.txt"), "uncommitted work\n");
}

// Given a FIFO, a file or a missing folder, twenty commands answered
// "git status failed: Not a directory (os error 20)": no word of which path.
TEST(UnplacedFolder, AFolderGitCouldNotRunInWasNotNamed) {
    GitRepos repos;
    const fs::path root = repos.init("own").parent_path();
    const fs::path fifo = root / "a-fifo", file = root / "a-file", missing = root / "gone" / "deeper";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(file) << "x";
    struct Case {
        fs::path folder;
        const char* why;
    };
    const Case cases[] = {
        {fifo, "Not a directory (os error 20)"},
        {file, "Not a directory (os error 20)"},
        {missing, "No such file or directory (os error 2)"},
    };
    git::ProcessGitRunner git;
    ExpectingClient commands;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        // The reason's number is the Linux errno: 20 where the path is no directory, 2 where it
        // does not exist.
        const std::string named = "cannot run git in " + c.folder.string() + ": " + c.why;
        auto ran = await(git::run_in(git, c.folder.string(), {"status"}));
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error(), named);
        const std::pair<const char*, const char*> calls[] = {
            {"get_worktree_changes", "worktreePath"}, {"git_current_branch", "path"}, {"git_diff_stats", "worktreePath"}};
        for (const auto& [command, key] : calls) {
            // Each command takes its folder under a key of its own. The text is searched for, not
            // compared whole, so a command may put words of its own around it.
            const std::string error = commands.error(command, {{key, c.folder.string()}});
            EXPECT_NE(error.find(named), std::string::npos) << command << ": " << error;
        }
    }
}

}  // namespace
}  // namespace vantorel::testing
