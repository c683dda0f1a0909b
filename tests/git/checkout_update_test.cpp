// The update of a project checkout a merge left behind: what it would
// replace of the user's is named before anything changes, a refusal
// changes nothing, and an agreed update keeps the user's copy beside each
// entry it replaces.
#include "await.hpp"
#include "fixtures/git_repo.hpp"
#include "git/checkout_update.hpp"
#include "git/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
namespace mg = git::merge;

// An entry_picture of `from` with its own name made `to`.
std::string renamed(const std::string& picture, const std::string& from, const std::string& to) {
    std::string out;
    size_t at = 0;
    while (at < picture.size()) {
        const size_t end = picture.find('\n', at);
        std::string line = picture.substr(at, end - at + 1);
        if (line.starts_with(from)) line = to + line.substr(from.size());
        out += line;
        at = end + 1;
    }
    return out;
}

class CheckoutUpdate : public ::testing::Test {
protected:
    struct Setup {
        fs::path at;
        std::string old_head;
        mg::CheckoutState checkout;
    };
    // A project whose .gitignore is `ignore`, a workstream commit made by
    // `theirs`, the checkout's own entry made by `mine`, then a squash merge.
    Setup merged(const std::string& name, const char* ignore, const std::function<void(const fs::path&)>& theirs,
                 const std::function<void(const fs::path&)>& mine) {
        Setup s;
        s.at = repos.init(name);
        if (*ignore) {
            repos.write(s.at / ".gitignore", ignore);
            repos.commit_all(s.at, "ignore");
        }
        const fs::path work = repos.add_workstream(s.at, "w");
        theirs(work);
        repos.git(work, {"commit", "-q", "-m", "theirs"});
        mine(s.at);
        auto r = await(mg::squash_merge(git, s.at.string(), "vantorel/w", "squash " + name));
        EXPECT_TRUE(r && r->success && r->checkout) << (r ? r->message : r.error());
        if (r && r->checkout) s.checkout = *r->checkout;
        s.old_head = s.checkout.old_head;
        return s;
    }
    bool ignored_by_git(const fs::path& at, const std::string& path) {
        return repos.git_raw(at, {"check-ignore", "-q", "--no-index", "--", path}).status.success();
    }

    GitRepos repos;
    git::ProcessGitRunner git;
};

// The user's ignored `.env` was replaced by the branch's placeholder without
// a question, and no copy was left anywhere.
TEST_F(CheckoutUpdate, TheUpdateReplacedWhatTheUserKeptWithoutAsking) {
    const auto write_add = [&](const char* file, const char* content, bool force) {
        return [=, this](const fs::path& at) {
            repos.write(at / file, content);
            if (force) repos.git(at, {"add", "-f", file});
            else repos.git(at, {"add", file});
        };
    };
    struct Row {
        const char* name;
        const char* ignore;
        std::function<void(const fs::path&)> theirs;
        std::function<void(const fs::path&)> mine;
        std::string entry;
        bool discarded;  // a tracked file of the user's, not an untracked entry
        bool ignored;
    };
    const std::vector<Row> rows{
        {"ignored .env the branch force-adds", ".env\n", write_add(".env", "SECRET=placeholder\n", true),
         [&](const fs::path& at) { repos.write(at / ".env", "SECRET=mine\n"); }, ".env", false, true},
        {"ignored file in node_modules", "node_modules/\n", write_add("node_modules/pkg/index.js", "theirs\n", true),
         [&](const fs::path& at) {
             repos.write(at / "node_modules/pkg/index.js", "mine\n");
             repos.write(at / "node_modules/other/x.js", "other\n");
         },
         "node_modules/pkg/index.js", false, true},
        {"ignored file where the branch brings a folder", "out\n", write_add("out/x.txt", "x\n", true),
         [&](const fs::path& at) { repos.write(at / "out", "built\n"); }, "out", false, true},
        {"untracked file docs where the branch adds docs/a.md", "", write_add("docs/a.md", "# a\n", false),
         [&](const fs::path& at) { repos.write(at / "docs", "my docs\n"); }, "docs", false, false},
        {"node_modules link", "node_modules\n", write_add("node_modules/pkg/index.js", "theirs\n", true),
         [&](const fs::path& at) {
             repos.write(at.parent_path() / (at.filename().string() + "-store") / "pkg/index.js", "linked\n");
             fs::create_symlink("../" + at.filename().string() + "-store", at / "node_modules");
         },
         "node_modules", false, true},
        {"tracked file the user changed", "", write_add("c.txt", "c\n", false),
         [&](const fs::path& at) { repos.write(at / "README.md", "my edit\n"); }, "README.md", true, false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = "ck-" + std::to_string(++n);
        Setup s = merged(dir, row.ignore, row.theirs, row.mine);
        ASSERT_FALSE(s.checkout.updated) << s.checkout.message;
        ASSERT_FALSE(s.old_head.empty());
        const fs::path store = s.at.parent_path() / (dir + "-store");
        const std::string before = entry_picture(s.at / row.entry);
        const std::string store_before = fs::exists(store) ? entry_picture(store) : "";
        const std::string index_before = repos.git(s.at, {"diff", "--cached", "HEAD"});
        // The merge's answer names the entry (or the folder holding it) and
        // says what git makes of it.
        const auto& named = row.discarded ? s.checkout.discards : s.checkout.overwrites;
        EXPECT_TRUE(std::any_of(named.begin(), named.end(),
                                [&](const std::string& e) { return row.entry == e || row.entry.starts_with(e + "/"); }))
            << s.checkout.message;
        EXPECT_EQ(s.checkout.message.find("nothing uncommitted is lost"), std::string::npos) << s.checkout.message;
        if (!row.discarded) {
            EXPECT_NE(s.checkout.message.find(row.ignored ? "1 ignored file(s) with" : "1 untracked file(s) with"),
                      std::string::npos)
                << s.checkout.message;
        }

        // Asked only: the plan names the entry, nothing changes.
        auto plan = await(mg::update_checkout(git, s.at.string(), s.old_head, std::nullopt));
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_FALSE(plan->updated);
        const std::vector<std::string> one{row.entry};
        EXPECT_EQ(row.discarded ? plan->plan.discards : plan->plan.overwrites, one);
        EXPECT_EQ(row.discarded ? plan->plan.overwrites : plan->plan.discards, std::vector<std::string>{});
        EXPECT_EQ(plan->plan.ignored, row.ignored ? one : std::vector<std::string>{});
        EXPECT_EQ(plan->unconfirmed, one);

        // Declined (nothing confirmed): the disk and the index are as they were.
        auto declined = await(mg::update_checkout(git, s.at.string(), s.old_head, std::vector<std::string>{}));
        ASSERT_TRUE(declined) << declined.error();
        EXPECT_FALSE(declined->updated);
        EXPECT_EQ(declined->unconfirmed, one);
        EXPECT_EQ(entry_picture(s.at / row.entry), before);
        EXPECT_EQ(repos.git(s.at, {"diff", "--cached", "HEAD"}), index_before);

        // Agreed: the user's entry is beside, whole, and named; the checkout is at HEAD.
        auto agreed = await(mg::update_checkout(git, s.at.string(), s.old_head, one));
        ASSERT_TRUE(agreed) << agreed.error();
        ASSERT_TRUE(agreed->updated) << agreed->message;
        const std::string saved = row.entry + ".vantorel-saved";
        EXPECT_EQ(agreed->saved, (std::vector<mg::SavedCopy>{{row.entry, saved}}));
        EXPECT_NE(agreed->message.find(row.entry + " \u2192 " + saved), std::string::npos) << agreed->message;
        EXPECT_EQ(entry_picture(s.at / saved), renamed(before, fs::path(row.entry).filename().string(), fs::path(saved).filename().string()));
        if (!store_before.empty()) {
            EXPECT_EQ(entry_picture(store), store_before) << "a link's folder is left alone";
        }
        EXPECT_EQ(repos.git(s.at, {"status", "--porcelain", "--untracked-files=no"}), "");
        EXPECT_EQ(ignored_by_git(s.at, saved), row.ignored) << "a copy of an ignored entry stays ignored";
    }
}

// A name beside the entry that is taken gets the next free one; an entry
// that came after the question stops the update, which changes nothing.
TEST_F(CheckoutUpdate, AnEntryTheQuestionDidNotNameIsNeverReplaced) {
    Setup s = merged(
        "late", ".env\n",
        [&](const fs::path& work) {
            repos.write(work / ".env", "SECRET=placeholder\n");
            repos.write(work / "c.txt", "theirs\n");
            repos.git(work, {"add", "-f", ".env", "c.txt"});
        },
        [&](const fs::path& at) {
            repos.write(at / ".env", "SECRET=mine\n");
            repos.write(at / ".env.vantorel-saved", "an older copy of mine\n");
        });
    ASSERT_FALSE(s.checkout.updated);
    repos.write(s.at / "c.txt", "written after the question\n");
    auto r = await(mg::update_checkout(git, s.at.string(), s.old_head, std::vector<std::string>{".env"}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->updated);
    EXPECT_EQ(r->unconfirmed, std::vector<std::string>{"c.txt"});
    EXPECT_EQ(repos.read(s.at / "c.txt"), "written after the question\n");
    EXPECT_EQ(repos.read(s.at / ".env"), "SECRET=mine\n");

    // The reset that asks nothing refuses too.
    auto plain = await(mg::sync_working_dir(git, s.at.string()));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(),
              "Failed to sync working directory: the reset would replace entries git does not track: .env, c.txt");
    EXPECT_EQ(repos.read(s.at / ".env"), "SECRET=mine\n");

    r = await(mg::update_checkout(git, s.at.string(), s.old_head, std::vector<std::string>{".env", "c.txt"}));
    ASSERT_TRUE(r && r->updated) << (r ? r->message : r.error());
    EXPECT_EQ(r->saved, (std::vector<mg::SavedCopy>{{".env", ".env.vantorel-saved-2"}, {"c.txt", "c.txt.vantorel-saved"}}));
    EXPECT_EQ(repos.read(s.at / ".env.vantorel-saved"), "an older copy of mine\n");
    EXPECT_EQ(repos.read(s.at / ".env.vantorel-saved-2"), "SECRET=mine\n");
    EXPECT_EQ(repos.read(s.at / ".env"), "SECRET=placeholder\n");
    EXPECT_TRUE(ignored_by_git(s.at, ".env.vantorel-saved-2"));

    // Nothing of the user's at stake: the update asks nothing and replaces nothing.
    auto again = await(mg::update_checkout(git, s.at.string(), "", std::vector<std::string>{}));
    ASSERT_TRUE(again && again->updated) << (again ? again->message : again.error());
    EXPECT_TRUE(again->saved.empty());
}

}  // namespace
}  // namespace vantorel::testing
