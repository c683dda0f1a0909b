/*
 * Checks which PWD value a child process gets for the folder it starts in. Some cases run a real
 * printenv child and compare what it prints; others call set_working_folder_variable on a map and
 * look at the entry left in it. The expected values are compared as text, so the name of a link
 * and the path of its target count as different answers.
 */
#include "sys/process.hpp"
#include "sys/working_folder.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <unistd.h>

namespace vantorel::sys {
namespace {

using testing::TempDir;

// Gives empty text when getcwd fails, so callers get no separate error to check.
std::string own_folder() {
    char here[PATH_MAX];
    return ::getcwd(here, sizeof here) ? std::string(here) : std::string();
}

// PWD exactly as the child's environment holds it: printenv is no shell,
// so nothing corrects the value on the way.
std::string child_pwd(std::optional<std::string> cwd, std::optional<EnvMap> env) {
    SpawnOptions o;
    o.program = "printenv";
    o.args = {"PWD"};
    o.cwd = std::move(cwd);
    o.env = std::move(env);
    auto r = run(o);
    // A failed start comes back as text that matches no expected folder, so the comparison fails
    // and shows the reason.
    if (!r) return "error: " + r.error();
    if (r->out.ends_with('\n')) r->out.pop_back();
    return r->out;
}

TEST(WorkingFolderVariable, AChildFindsInPwdTheFolderItStartsIn) {
    TempDir dir;
    // Resolved first, because a relative folder and a ".." after a link are expected as real
    // paths.
    const std::string real = std::filesystem::canonical(dir.path()).string();
    dir.make_dir("work/sub");
    dir.make_symlink(real + "/work", "link");
    dir.make_symlink(real + "/work/sub", "deep");
    // No case expects /elsewhere, so a PWD passed on unchanged fails all of them.
    const EnvMap stale{{"PATH", "/usr/bin:/bin"}, {"PWD", "/elsewhere"}};
    const std::string here = own_folder();
    const std::string relative = std::filesystem::relative(real + "/work", here).string();

    struct Case {
        const char* what;
        std::optional<std::string> cwd;
        std::string expected;
    };
    // With deep linking to work/sub, deep/.. is work, since the kernel follows the link before it
    // goes up. Cutting the text alone would give the temporary folder itself.
    const Case cases[] = {
        {"a plain folder", real + "/work", real + "/work"},
        {"dot parts and a trailing slash", real + "/work/sub/../", real + "/work"},
        {"through a link: the name as given", real + "/link", real + "/link"},
        {"'..' after a link: the real folder entered", real + "/deep/..", real + "/work"},
        {"relative to our own folder", relative, real + "/work"},
        {"no folder: ours, not the stale name", std::nullopt, here},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(child_pwd(c.cwd, stale), c.expected) << c.what;
    }
}

TEST(WorkingFolderVariable, AnInheritedPwdThatStillNamesOurFolderStays) {
    TempDir dir;
    const std::string here = own_folder();
    dir.make_symlink(here, "alias");
    EnvMap env{{"PWD", dir.str() + "/alias"}};
    set_working_folder_variable(env, std::nullopt);
    EXPECT_EQ(env.at("PWD"), dir.str() + "/alias");

    // The application's own environment is handled the same way.
    EXPECT_EQ(child_pwd(dir.str(), std::nullopt), std::filesystem::canonical(dir.path()).string());
}

TEST(WorkingFolderVariable, AFolderThatCannotBeEnteredLeavesNoPwd) {
    TempDir dir;
    EnvMap env{{"PWD", dir.str()}};
    set_working_folder_variable(env, dir.str() + "/missing");
    EXPECT_FALSE(env.contains("PWD"));
    // Put back because the call above removed it; otherwise the check for a plain file would pass
    // without testing anything.
    env["PWD"] = dir.str();
    set_working_folder_variable(env, dir.write_file("file", "x").string());
    EXPECT_FALSE(env.contains("PWD"));
}

}  // namespace
}  // namespace vantorel::sys
