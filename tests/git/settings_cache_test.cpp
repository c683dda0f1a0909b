// The read settings kept between operations are those of the repository's
// configuration as it is now: whatever way a filter comes into it after a
// listing was kept, the next read neither runs it nor answers otherwise.
#include "await.hpp"
#include "fixtures/git_repo.hpp"
#include "git/changes.hpp"
#include "git/runner.hpp"
#include "git/settings_cache.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

// A value longer than any filter's path here, which then takes its place.
const std::string kPlaceholder = "/nonexistent/" + std::string(400, 'x');

bool neutralises(const git::ReadSettings& s, const std::string& key) {
    return std::find(s.settings.begin(), s.settings.end(), std::pair<std::string, std::string>(key, "")) !=
           s.settings.end();
}

// Every owner of the tree under `root` set to `uid`.
void chown_tree(const fs::path& root, uid_t uid) {
    ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
    for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
}

class GitSettingsCache : public ::testing::Test {
protected:
    // A checkout whose committed .txt files go through filter "spy", with
    // one file git must read again (same size, new time).
    fs::path filtered(std::string_view name) {
        auto p = repos.init(name);
        repos.write(p / ".gitattributes", "*.txt filter=spy\n");
        repos.write(p / "f.txt", "one\n");
        repos.commit_all(p, "filtered");
        return p;
    }

    void touch_later(const fs::path& file) {
        fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    }

    std::shared_ptr<const git::ReadSettings> settings(const fs::path& folder) {
        return await(real.read_settings(folder.string()));
    }

    // With f.txt to be read again, the settings listed now neutralise
    // filter "spy" and the change picture does not run it (`marker`).
    void expect_kept_from_running(const fs::path& folder, const std::string& marker) {
        touch_later(folder / "f.txt");
        auto listed = settings(folder);
        ASSERT_TRUE(listed && !listed->refused);
        EXPECT_TRUE(neutralises(*listed, "filter.spy.clean"));
        auto again = await(git::changes::worktree_changes(real, folder.string()));
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(again->unstaged.empty());
        EXPECT_FALSE(fs::exists(repos.marker(marker))) << "the repository's filter ran";
    }

    git::ProcessGitRunner real;
    GitRepos repos;
};

TEST_F(GitSettingsCache, AnUnchangedConfigurationIsListedOnceAndAChangedOneAgain) {
    auto p = filtered("steady");
    auto first = settings(p);
    ASSERT_TRUE(first && !first->refused);
    EXPECT_EQ(settings(p), first) << "kept while nothing changed";
    repos.git(p, {"config", "filter.spy.clean", "cat"});
    auto changed = settings(p);
    ASSERT_TRUE(changed);
    EXPECT_NE(changed, first);
    EXPECT_TRUE(neutralises(*changed, "filter.spy.clean"));
}

// The configuration files are looked at before git runs: a FIFO among them
// held the call for ever at its open (git itself does not read this one).
TEST_F(GitSettingsCache, AFifoAmongTheConfigurationFilesHeldTheCallAtItsOpen) {
    auto p = filtered("fifo");
    repos.git(p, {"config", "filter.spy.clean", "cat"});
    const fs::path fifo = p / ".git" / "config.worktree";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto listing = std::async(std::launch::async, [&] { return settings(p); });
    if (listing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the blocked open go, so the test ends.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        FAIL() << "the settings listing waited on the FIFO";
    }
    auto listed = listing.get();
    ASSERT_TRUE(listed && !listed->refused);
    EXPECT_TRUE(neutralises(*listed, "filter.spy.clean"));
}

// A listing kept from before a filter came in would let the status run it.
TEST_F(GitSettingsCache, AFilterThatCameInAfterAListingWasKeptDoesNotRun) {
    struct Row {
        const char* name;
        // Run before the first listing of the returned folder; the filter comes in afterwards.
        std::function<fs::path(const fs::path& p)> before;
        std::function<void(const fs::path& p, const fs::path& folder, const std::string& filter)> after;
    };
    const std::vector<Row> rows{
        {"set_by_git", [](const fs::path& p) { return p; },
         [&](const fs::path& p, const fs::path&, const std::string& filter) {
             repos.git(p, {"config", "filter.spy.clean", filter});
         }},
        // The same size and time, other bytes: only the content tells.
        {"rewritten_in_place",
         [&](const fs::path& p) {
             repos.git(p, {"config", "filter.spz.clean", kPlaceholder});
             return p;
         },
         [&](const fs::path& p, const fs::path&, const std::string& filter) {
             const fs::path config = p / ".git" / "config";
             const auto when = fs::last_write_time(config);
             std::string text = repos.read(config);
             const std::string old_name = "[filter \"spz\"]", old_value = kPlaceholder;
             text.replace(text.find(old_name), old_name.size(), "[filter \"spy\"]");
             ASSERT_LE(filter.size(), old_value.size());
             std::string padded = filter + std::string(old_value.size() - filter.size(), ' ');
             text.replace(text.find(old_value), old_value.size(), padded);
             repos.write(config, text);
             fs::last_write_time(config, when);
         }},
        {"included_file",
         [&](const fs::path& p) {
             repos.git(p, {"config", "include.path", "extra.config"});
             repos.write(p / ".git" / "extra.config", "");
             return p;
         },
         [&](const fs::path& p, const fs::path&, const std::string& filter) {
             repos.write(p / ".git" / "extra.config", "[filter \"spy\"]\n\tclean = " + filter + "\n");
         }},
        {"worktree_configuration",
         [&](const fs::path& p) {
             repos.git(p, {"config", "extensions.worktreeConfig", "true"});
             return repos.add_worktree(p, "linked");
         },
         [&](const fs::path&, const fs::path& w, const std::string& filter) {
             repos.git(w, {"config", "--worktree", "filter.spy.clean", filter});
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = filtered(std::string("added-") + r.name);
        const fs::path folder = r.before(p);
        auto first = await(git::changes::worktree_changes(real, folder.string()));
        ASSERT_TRUE(first) << first.error();
        const fs::path filter = repos.marker_script(std::string("spy-") + r.name, "cat\n");
        r.after(p, folder, filter.string());
        expect_kept_from_running(folder, std::string("spy-") + r.name);
    }
}

// git lists nothing of a repository it does not trust (only the user's
// own settings); that listing, kept, would leave the filter free to run
// once the repository is the user's again.
TEST_F(GitSettingsCache, ARepositoryOfAnotherOwnerIsListedAgainOnceItIsOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner takes root";
    auto p = filtered("foreign");
    const fs::path filter = repos.marker_script("spy-foreign", "cat\n");
    repos.git(p, {"config", "filter.spy.clean", filter.string()});
    // A filter of the user's own (as `git lfs install` writes), so the
    // listing of the foreign repository succeeds with it alone.
    const fs::path global = repos.root() / "global.config";
    repos.write(global, repos.read(fs::path(std::getenv("GIT_CONFIG_GLOBAL"))) + "[filter \"users\"]\n\tclean = cat\n");
    ScopedEnv env;
    env.set("GIT_CONFIG_GLOBAL", global.string());
    chown_tree(p, 12345);
    auto refused = await(git::changes::worktree_changes(real, p.string()));
    EXPECT_FALSE(refused) << "git does not read a repository of another owner";
    chown_tree(p, ::geteuid());
    expect_kept_from_running(p, "spy-foreign");
}

// No listing is needed where the repository's own files name no filter and
// no merge driver in any spelling; anything that might is listed.
TEST(GitSettledSettings, NothingToNeutraliseOnlyWhereNoFileNamesAFilterOrADriver) {
    struct Row {
        const char* name;
        std::optional<std::string> config, worktree;
        bool settled;
    };
    const std::vector<Row> rows{
        {"plain", "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = /o\n", std::nullopt, true},
        {"no_files", std::nullopt, std::nullopt, true},
        {"filter_section", "[filter \"lfs\"]\n\tclean = x\n", std::nullopt, false},
        {"driver_in_capitals", "[MERGE \"ours\"]\n\tdriver = true\n", std::nullopt, false},
        {"old_style_section", "[filter.lfs]\n\tclean = x\n", std::nullopt, false},
        {"in_the_worktree_file", "[core]\n", "[Filter \"w\"]\n\tsmudge = x\n", false},
        // A word that only looks like one is listed, not guessed at.
        {"branch_named_like_one", "[branch \"merge-fix\"]\n\tremote = origin\n", std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        git::settings_cache::Snapshot seen{{{"/r/.git/config", row.config}, {"/r/.git/config.worktree", row.worktree}}};
        auto settled = git::settings_cache::settled_by(seen);
        EXPECT_EQ(settled != nullptr, row.settled);
        if (settled) {
            EXPECT_FALSE(settled->refused);
            EXPECT_TRUE(settled->settings.empty());
        }
    }
}

// Without a listing the refusal is the status's own, in git's words (a
// listing's refusal read the same).
TEST_F(GitSettingsCache, AConfigurationGitRefusesGivesTheStatusItsOwnRefusal) {
    const std::vector<std::pair<std::string, std::string>> rows{
        {"[core\n", "git status failed: fatal: bad config line "},
        {"[core]\n\tbare = maybe\n", "git status failed: fatal: bad boolean config value 'maybe' for 'core.bare'"},
        {"[core]\n\trepositoryformatversion = 99\n", "git status failed: fatal: Expected git repo version <= 1, found 99"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].first);
        auto p = repos.init("refused" + std::to_string(i));
        repos.write(p / "a.txt", "a\n");
        repos.commit_all(p, "a");
        repos.write(p / ".git/config", repos.read(p / ".git/config") + rows[i].first);
        auto c = await(git::changes::worktree_changes(real, p.string()));
        ASSERT_FALSE(c);
        EXPECT_TRUE(c.error().starts_with(rows[i].second)) << c.error();
    }
}

}  // namespace
}  // namespace vantorel::testing
