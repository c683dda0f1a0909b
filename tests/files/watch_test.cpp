// Following a worktree on disk: a real repository and worktree, real
// inotify, the events recorded. Changes are expected within a wide bound;
// noise is expected to stay silent over a few settle times.
#include "files/watch.hpp"
#include "fixtures/git_repo.hpp"
#include "fixtures/ipc_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace vantorel::files::watch {
namespace {

namespace fs = std::filesystem;
using testing::GitRepos;
using testing::RecordedEvent;
using testing::RecordingSink;
using namespace std::chrono_literals;

// A page that may stop listening.
class Page : public RecordingSink {
public:
    bool listening(std::string_view event) const override { return on && event == kEvent; }
    std::atomic<bool> on{true};
};

constexpr std::chrono::milliseconds kWithin = 10s;  // a change is told long before this, even on a loaded machine
constexpr auto kQuiet = 1500ms;  // five settle times: noise would have been told by then

// Looks at `pred` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWithin) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class Watch : public ::testing::Test {
protected:
    void SetUp() override {
        testing::isolate_git_config();
        set_timings(Timings{});
        app_->set_event_sink(page_);
        project_ = repos_.init("project");
        repos_.write(project_ / ".gitignore", "node_modules/\n*.log\n.vantorel/\n");
        repos_.commit_all(project_, "ignores");
        worktree_ = repos_.add_workstream(project_, "task");
    }
    void TearDown() override { stop(); }

    std::size_t told(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& e : page_->named(kEvent))
            if (e.payload.value("path", "") == path) ++n;
        return n;
    }
    bool told_more(const std::string& path, std::size_t than, std::chrono::milliseconds limit = kWithin) const {
        return eventually([&] { return told(path) > than; }, limit);
    }
    // Follows the worktree and waits until its folders are watched.
    void follow_worktree() {
        follow(app_, {worktree_.string()});
        ASSERT_TRUE(eventually([&] { return !followed().empty(); }));
    }
    std::size_t folders_of(const std::string& root) const {
        for (const auto& [r, n] : followed())
            if (r == root) return n;
        return 0;
    }

    GitRepos repos_;
    runtime::AppHandle app_ = std::make_shared<runtime::App>(2);
    std::shared_ptr<Page> page_ = std::make_shared<Page>();
    fs::path project_, worktree_;
};

TEST_F(Watch, AFileWrittenByAnotherProgramIsToldOnceItSettles) {
    follow_worktree();
    const std::string root = worktree_.string();
    repos_.write(worktree_ / "NOTES.md", "edited outside the window\n");
    ASSERT_TRUE(told_more(root, 0)) << "no change told for a new file";
    // A file in a folder made after the watch began is seen as well.
    fs::create_directories(worktree_ / "src" / "deep");
    ASSERT_TRUE(told_more(root, 1));
    const std::size_t before = told(root);
    std::this_thread::sleep_for(500ms);  // the new folders are watched once the change is told
    repos_.write(worktree_ / "src" / "deep" / "a.txt", "x\n");
    EXPECT_TRUE(told_more(root, before)) << "a file in a new folder was not seen";
    // A burst of writes is one word, not one per write.
    std::this_thread::sleep_for(kQuiet);
    const std::size_t burst = told(root);
    for (int i = 0; i < 50; ++i) repos_.write(worktree_ / "NOTES.md", std::string(i + 1, 'x'));
    ASSERT_TRUE(told_more(root, burst));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_LE(told(root), burst + 2);
}

TEST_F(Watch, IgnoredFilesAndGitInternalsStaySilentWhileTheIndexAndHeadAreTold) {
    fs::create_directories(worktree_ / "node_modules" / "pkg");
    follow_worktree();
    const std::string root = worktree_.string();
    // Quiet after the start: nothing is told while nothing changes.
    std::this_thread::sleep_for(kQuiet);
    ASSERT_EQ(told(root), 0u);
    repos_.write(worktree_ / "node_modules" / "pkg" / "index.js", "ignored\n");
    repos_.write(worktree_ / "server.log", "ignored too\n");
    // A read that takes no lock writes nothing git would list.
    repos_.git(worktree_, {"--no-optional-locks", "status", "--porcelain"});
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(told(root), 0u) << "an ignored file or a read was told as a change";

    // Staging changes only the index, in the git folder of the worktree.
    repos_.write(worktree_ / "README.md", "changed\n");
    ASSERT_TRUE(told_more(root, 0));
    std::this_thread::sleep_for(kQuiet);
    const std::size_t staged = told(root);
    repos_.git(worktree_, {"add", "README.md"});
    ASSERT_TRUE(told_more(root, staged)) << "staging from a terminal was not told";
    std::this_thread::sleep_for(kQuiet);
    const std::size_t committed = told(root);
    repos_.git(worktree_, {"commit", "-q", "-m", "from a terminal"});
    EXPECT_TRUE(told_more(root, committed)) << "a commit from a terminal was not told";
    // The ignored folder holds no watch.
    EXPECT_EQ(folders_of(root), 1u);
}

TEST_F(Watch, TheWatchedFoldersAreBoundedForAHugeTree) {
    for (int i = 0; i < 20; ++i) fs::create_directories(worktree_ / ("d" + std::to_string(i)));
    set_timings(Timings{.max_folders = 8});
    follow_worktree();
    EXPECT_EQ(folders_of(worktree_.string()), 8u);
    // The root is among them: a change at the top is still told.
    repos_.write(worktree_ / "top.txt", "x\n");
    EXPECT_TRUE(told_more(worktree_.string(), 0));
}

// Makes `count` folders `d0` … under `root`, each holding `a.txt`.
void make_folders(const fs::path& root, int count) {
    for (int i = 0; i < count; ++i) {
        fs::create_directories(root / ("d" + std::to_string(i)));
        std::ofstream(root / ("d" + std::to_string(i)) / "a.txt") << "x\n";
    }
}

TEST_F(Watch, ARescanAtTheWatchTotalDroppedTheWorktreesWatchesAndWentDeaf) {
    const fs::path second = repos_.add_workstream(project_, "second");
    make_folders(worktree_, 6);
    make_folders(second, 6);
    // Room for exactly both trees: 7 folders and 2 git-folder watches each.
    set_timings(Timings{.max_watches = 18, .poll = std::chrono::milliseconds(60000)});
    follow(app_, {worktree_.string(), second.string()});
    ASSERT_TRUE(eventually([&] { return followed().size() == 2; }));
    const std::string root = worktree_.string();
    ASSERT_EQ(folders_of(root), 7u);
    ASSERT_EQ(folders_of(second.string()), 7u);

    // A new folder asks for a rescan at the total: what was watched stays.
    fs::create_directories(worktree_ / "fresh");
    ASSERT_TRUE(told_more(root, 0));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(folders_of(root), 7u) << "the rescan counted the worktree's own watches against the total";
    const std::size_t before = told(root);
    repos_.write(worktree_ / "d5" / "a.txt", "changed after the rescan\n");
    EXPECT_TRUE(told_more(root, before)) << "a change after the rescan was never told";
    EXPECT_EQ(folders_of(second.string()), 7u);
}

TEST_F(Watch, ChangesInWorktreesBeyondTheWatchTotalWereNeverTold) {
    std::vector<fs::path> trees{worktree_, repos_.add_workstream(project_, "b"), repos_.add_workstream(project_, "c")};
    for (const auto& t : trees) make_folders(t, 5);
    // Watches for little more than the first tree: the others are looked at in turn.
    set_timings(Timings{.max_watches = 9, .poll = std::chrono::milliseconds(200)});
    std::vector<std::string> roots;
    for (const auto& t : trees) roots.push_back(t.string());
    follow(app_, roots);
    ASSERT_TRUE(eventually([&] { return followed().size() == trees.size(); }));
    std::this_thread::sleep_for(kQuiet);
    for (const auto& r : roots) ASSERT_EQ(told(r), 0u) << r << " was told while nothing changed";

    struct Step {
        const char* what;
        std::function<void(const fs::path&)> act;
        bool told;
    };
    const std::vector<Step> steps{
        {"a new file", [&](const fs::path& t) { repos_.write(t / "d3" / "new.txt", "x\n"); }, true},
        {"an existing file rewritten",
         [&](const fs::path& t) { repos_.write(t / "d4" / "a.txt", "longer now\n"); }, true},
        {"an ignored file", [&](const fs::path& t) { repos_.write(t / "d2" / "server.log", "noise\n"); }, false},
        {"a new folder", [&](const fs::path& t) { fs::create_directories(t / "d1" / "sub"); }, true},
        {"a file in that new folder",
         [&](const fs::path& t) { repos_.write(t / "d1" / "sub" / "b.txt", "x\n"); }, true},
        {"a staged file", [&](const fs::path& t) { repos_.git(t, {"add", "d3/new.txt"}); }, true},
    };
    for (const auto& step : steps) {
        std::vector<std::size_t> before;
        for (const auto& r : roots) before.push_back(told(r));
        for (const auto& t : trees) step.act(t);
        for (size_t i = 0; i < roots.size(); ++i) {
            if (step.told) {
                EXPECT_TRUE(told_more(roots[i], before[i])) << step.what << " in " << roots[i] << " was not told";
            } else {
                std::this_thread::sleep_for(kQuiet);
                EXPECT_EQ(told(roots[i]), before[i]) << step.what << " in " << roots[i] << " was told";
            }
        }
        std::this_thread::sleep_for(kQuiet);
    }
}

TEST_F(Watch, AnIgnoreFileChangedIsReadAgainAndItsVerdictsFollow) {
    follow_worktree();
    const std::string root = worktree_.string();
    repos_.write(worktree_ / "notes.tmp", "kept for now\n");
    ASSERT_TRUE(told_more(root, 0));
    std::this_thread::sleep_for(kQuiet);
    repos_.write(worktree_ / ".gitignore", "node_modules/\n*.log\n.vantorel/\n*.tmp\n");
    ASSERT_TRUE(told_more(root, 1)) << "the ignore file's change was not told";
    std::this_thread::sleep_for(kQuiet);
    const std::size_t ignoring = told(root);
    repos_.write(worktree_ / "notes.tmp", "ignored now\n");
    repos_.write(worktree_ / "other.tmp", "ignored as well\n");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(told(root), ignoring) << "a file the changed rules ignore was told";
    repos_.write(worktree_ / ".gitignore", "node_modules/\n*.log\n.vantorel/\n");
    ASSERT_TRUE(told_more(root, ignoring));
    std::this_thread::sleep_for(kQuiet);
    const std::size_t kept = told(root);
    repos_.write(worktree_ / "third.tmp", "kept again\n");
    EXPECT_TRUE(told_more(root, kept)) << "the rules read before the change still decided";
}

TEST_F(Watch, TheWatchEndsWithTheWorktreeWithTheSetAndWithThePagesListening) {
    follow_worktree();
    const std::string root = worktree_.string();
    repos_.git(project_, {"worktree", "remove", "--force", root});
    ASSERT_TRUE(told_more(root, 0)) << "the removal was not told";
    EXPECT_TRUE(eventually([&] { return followed().empty(); }));

    // Named again once it is back, it is followed anew.
    repos_.git(project_, {"worktree", "add", "-q", root, "vantorel/task"});
    follow(app_, {root});
    ASSERT_TRUE(eventually([&] { return folders_of(root) == 1; }));
    // A set without it ends its watch.
    follow(app_, {});
    EXPECT_TRUE(eventually([&] { return followed().empty(); }));

    follow(app_, {root});
    ASSERT_TRUE(eventually([&] { return !followed().empty(); }));
    page_->on = false;
    EXPECT_TRUE(eventually([&] { return followed().empty(); }))
        << "the watch outlived the page's listening";
}

TEST_F(Watch, TheCommandFollowsAbsolutePathsAndRefusesOthers) {
    testing::IpcClient client;
    auto r = client.invoke("watch_worktrees", {{"paths", {worktree_.string(), "relative/path"}}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Cannot follow relative/path: the path must be absolute");
    EXPECT_TRUE(followed().empty());
    r = client.invoke("watch_worktrees", {{"paths", {worktree_.string()}}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    ASSERT_TRUE(eventually([&] { return folders_of(worktree_.string()) == 1; }));
    repos_.write(worktree_ / "NOTES.md", "x\n");
    EXPECT_TRUE(client.events().wait_until([&](const auto& events) {
        for (const auto& e : events)
            if (e.name == kEvent && e.payload == util::Json{{"path", worktree_.string()}}) return true;
        return false;
    }, kWithin));
}

}  // namespace
}  // namespace vantorel::files::watch
