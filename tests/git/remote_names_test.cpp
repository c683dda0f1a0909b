// The remote names read from the configuration files are the very lines
// `git remote` prints, and what git might read otherwise is left to git.
#include "await.hpp"
#include "fixtures/git_repo.hpp"
#include "git/remote_names.hpp"
#include "git/repo_state.hpp"
#include "git/runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

struct Case {
    const char* name;
    std::string local;   // appended to the repository's config
    std::string global;  // appended to the user's
    bool from_files;     // read without git
};

TEST(GitRemoteNames, ReadFromTheFilesAsGitListsThemOrLeftToGit) {
    GitRepos repos;
    const fs::path global = std::getenv("GIT_CONFIG_GLOBAL");
    const std::string global_before = repos.read(global);
    const std::vector<Case> cases{
        {"none", "", "", true},
        {"origin_and_upstream_sorted",
         "[remote \"upstream\"]\n\turl = /u\n\tfetch = +refs/heads/*:refs/remotes/upstream/*\n"
         "[remote \"origin\"]\n\turl = /o\n",
         "", true},
        {"case_blind_section_exact_name", "[REMOTE \"Zed\"]\n  URL=/z ; comment\n[Remote \"a.b\"]\nurl = \"/q\" # c\n", "",
         true},
        {"same_name_twice_and_in_the_user_file", "[remote \"o\"]\n\turl = /a\n", "[remote \"o\"]\n\tpushurl = /b\n[remote \"g\"]\n\turl = /g\n",
         true},
        {"section_without_keys_is_no_remote", "[remote \"empty\"]\n# nothing\n[remote \"x\"]\n\turl = /x\n", "", true},
        {"crlf_lines", "[remote \"w\"]\r\n\turl = /w\r\n", "", true},
        {"escapes_in_a_value", "[alias]\n\tq = \"!echo \\\"a\\\\b\\\" \\t\"\n[remote \"e\"]\n\turl = /e\n", "", true},
        {"other_sections_with_boolean_keys", "[core]\n\tbare = false\n\tfilemode\n[remote \"b\"]\n\turl = /b\n", "",
         true},
        {"bytes_past_ascii_in_a_name", "[remote \"caf\xc3\xa9\"]\n\turl = /c\n[remote \"Z\"]\n\turl = /Z\n", "", true},
        {"old_style_section", "[remote.old]\n\turl = /old\n", "", false},
        {"escaped_name", "[remote \"a\\\"b\"]\n\turl = /ab\n", "", false},
        {"continued_value", "[remote \"c\"]\n\turl = /c\\\n/d\n", "", false},
        {"key_without_value_in_a_remote", "[remote \"n\"]\n\turl\n", "", false},
        {"boolean_of_a_remote", "[remote \"m\"]\n\turl = /m\n\tmirror = perhaps\n", "", false},
        {"name_starting_with_a_slash", "[remote \"/s\"]\n\turl = /s\n", "", false},
        {"empty_branch_name", "[branch \"\"]\n\tremote = origin\n", "", false},
        {"key_after_the_header", "[remote \"k\"] url = /k\n", "", false},
        {"unclosed_quote", "[remote \"q\"]\n\turl = \"/q\n", "", false},
        {"the_user_file_held_back", "", "[remote \"bad\"]\n\turl\n", false},
    };
    git::ProcessGitRunner runner;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path p = repos.init("r" + std::to_string(i));
        repos.write(p / "a.txt", "a\n");
        repos.commit_all(p, "a");
        repos.write(p / ".git/config", repos.read(p / ".git/config") + c.local);
        repos.write(global, global_before + c.global);
        auto state = await(git::repo_state::read(p.string()));
        ASSERT_TRUE(state);
        const std::vector settings(state->files.begin(), state->files.begin() + state->settings_files);
        const auto names =
            git::remote_names::listed(settings, state->env, state->at.own.string(), state->at.common.string());
        EXPECT_EQ(names.has_value(), c.from_files);
        auto listed = await(git::run_in(runner, p.string(), {"remote"}, true));
        ASSERT_TRUE(listed);
        if (names) {
            ASSERT_TRUE(listed->ok()) << listed->err;
            EXPECT_EQ(*names, listed->out);
        }
    }
    repos.write(global, global_before);
}

// Which files count follows the environment git runs with: the system file
// unless it is turned off, the XDG folder's in place of the home folder's.
TEST(GitRemoteNames, OnlyTheFilesGitReadsInThatEnvironment) {
    // As the key lists them: the XDG folder's file only where it is set.
    std::vector<std::pair<std::string, std::optional<std::string>>> files{
        {"/r/.git/config", "[remote \"local\"]\n\turl = /l\n"},
        {"/etc/sys.gitconfig", "[remote \"system\"]\n\turl = /s\n"},
        {"/h/.config/git/config", "[remote \"home-xdg\"]\n\turl = /hx\n"},
        {"/h/.gitconfig", "[remote \"home\"]\n\turl = /h\n"},
    };
    auto with_xdg = files;
    with_xdg.emplace_back("/x/git/config", "[remote \"xdg\"]\n\turl = /x\n");
    struct Row {
        const char* name;
        sys::EnvMap env;
        std::optional<std::string> out;
    };
    const std::vector<Row> rows{
        {"defaults", {{"HOME", "/h"}}, "home\nhome-xdg\nlocal\nsystem\n"},
        {"xdg_replaces_the_home_one", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}}, "home\nlocal\nsystem\nxdg\n"},
        {"no_system", {{"HOME", "/h"}, {"GIT_CONFIG_NOSYSTEM", "yes"}}, "home\nhome-xdg\nlocal\n"},
        {"system_kept", {{"HOME", "/h"}, {"GIT_CONFIG_NOSYSTEM", "0"}}, "home\nhome-xdg\nlocal\nsystem\n"},
        {"unreadable_switch", {{"HOME", "/h"}, {"GIT_CONFIG_NOSYSTEM", "maybe"}}, std::nullopt},
        {"global_named", {{"HOME", "/h"}, {"GIT_CONFIG_GLOBAL", "/h/.gitconfig"}, {"GIT_CONFIG_NOSYSTEM", "1"}},
         "home\nlocal\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto& listed_files = row.env.contains("XDG_CONFIG_HOME") ? with_xdg : files;
        EXPECT_EQ(git::remote_names::listed(listed_files, row.env, "/r/.git", "/r/.git"), row.out);
    }
    auto worktree_file = files;
    worktree_file.emplace_back("/r/.git/config.worktree", "");
    EXPECT_EQ(git::remote_names::listed(worktree_file, {}, "/r/.git", "/r/.git"), std::nullopt);
}

}  // namespace
}  // namespace vantorel::testing
