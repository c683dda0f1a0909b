// The leftover-resource scan and the removal of one stale path, over real
// repositories and a temporary home and temporary folder.
#include "fixtures/git_repo.hpp"
#include "fixtures/ipc_client.hpp"
#include "hooks/setup.hpp"
#include "mcp/attachment_store.hpp"
#include "tools/resources.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Drives the scan and the single-path removal through an in-process client, with the home folder
// and the attachment root both moved under one temporary folder. Tests about cleanup alone pass a
// project path that does not exist, so worktrees and branches play no part in their counts.
class ResourcesTest : public ::testing::Test {
protected:
    // Both folders are made up front because several tests plant links or plain entries directly
    // in them. The attachment root is set through a free function and not through this object, so
    // it outlasts the fixture until it is set again.
    ResourcesTest() {
        fs::create_directories(home / ".vantorel/sessions");
        fs::create_directories(tmp / "vantorel-attachments");
        env.set("HOME", home.string());
        tools::override_attachment_root(attachments());
    }
    // Drops the override, or the next test in the same process would inherit a root inside a
    // temporary folder that belonged to this one.
    ~ResourcesTest() override { tools::override_attachment_root(std::nullopt); }
    // With the default empty arrays no worktree or branch is known to the caller, so whatever the
    // project holds of either is reported as an orphan.
    Json scan(const fs::path& project, Json worktrees = Json::array(), Json branches = Json::array()) {
        auto r = client.invoke("scan_project_resources", {{"projectPath", project.string()},
                                                          {"knownWorktreePaths", std::move(worktrees)},
                                                          {"knownBranchNames", std::move(branches)}});
        // ASSERT_TRUE would not compile here, since it returns void from a function that returns a
        // value. After a failed call the test therefore runs on with whatever value the reply
        // holds.
        EXPECT_TRUE(r.ok) << r.error;
        return r.value;
    }
    // Hands back the whole reply, unlike scan(), because many callers expect a refusal and compare
    // its error text.
    ipc::Reply clean(const fs::path& p) { return client.invoke("clean_stale_file", {{"path", p.string()}}); }
    fs::path sessions() const { return home / ".vantorel/sessions"; }
    fs::path attachments() const { return tmp / "vantorel-attachments"; }

    GitRepos repos;
    // Must stay above home and tmp: members are initialised in the order they are declared, and
    // both paths are built from this one.
    TempDir dirs;
    fs::path home = dirs / "home";
    fs::path tmp = dirs / "tmp";
    ScopedEnv env;
    IpcClient client;
};

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also proves that the file is still there.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the order of the list, so comparing with a vector checks the count and the order as well
// as the names. An entry that lacks the key throws and fails the test.
std::vector<std::string> names(const Json& list, const char* key) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.at(key).get<std::string>());
    return out;
}

TEST_F(ResourcesTest, LiveWorktreeIsNeverOfferedHoweverItsPathIsWritten) {
    auto repo = repos.init("proj");
    auto live = repos.add_workstream(repo, "live");
    // The control: it is in neither known list, so each pass must report exactly this worktree and
    // its branch. A scan that returned nothing would fail too.
    repos.add_workstream(repo, "gone");
    fs::create_symlink(repo, dirs / "alias");
    // Four ways to write one folder: as created, with a trailing slash, through a link to the
    // project, and with a "." step in the middle. Comparing them as text would match at most one
    // and offer a live worktree for deletion.
    const std::vector<std::string> spellings = {
        live.string(), live.string() + "/", (dirs / "alias/.vantorel/worktrees/live").string(),
        (repo / ".vantorel/worktrees/./live").string()};
    for (const auto& known : spellings) {
        Json r = scan(repo, Json::array({known}), Json::array({"vantorel/live"}));
        EXPECT_EQ(names(r["orphanWorktrees"], "dirName"), std::vector<std::string>{"gone"}) << known;
        EXPECT_EQ(names(r["orphanBranches"], "name"), std::vector<std::string>{"vantorel/gone"}) << known;
    }
}

TEST_F(ResourcesTest, OrphansCarrySizeDirtyStateAgeAndAheadCount) {
    auto repo = repos.init("proj");
    auto dirty = repos.add_workstream(repo, "dirty");
    auto ahead = repos.add_workstream(repo, "ahead");
    // Never committed, so it makes the worktree dirty while its branch stays zero commits ahead.
    // The ahead worktree is the reverse: two commits and a clean tree.
    repos.write(dirty / "untracked.txt", "12345");
    repos.write(ahead / "one.txt", "1");
    repos.commit_all(ahead, "first on branch");
    repos.write(ahead / "two.txt", "2");
    repos.commit_all(ahead, "second on branch");
    // A folder without its own .git sits inside the project's repository:
    // the project's changes must not make it dirty.
    repos.write(repo / ".vantorel/worktrees/plain/file.bin", std::string(1000, 'x'));
    repos.write(repo / "project-change.txt", "x");
    // Lies beside the worktree folders. If it were listed, the count below would be four instead
    // of three.
    repos.write(repo / ".vantorel/worktrees/stray.txt", "a plain file is no worktree");

    Json r = scan(repo);
    std::map<std::string, Json> by_name;
    for (const auto& w : r["orphanWorktrees"]) by_name[w["dirName"].get<std::string>()] = w;
    // Stops here on a wrong count, because operator[] on the map would quietly add a null entry
    // for a missing name and the lines below would fail in a less readable way.
    ASSERT_EQ(by_name.size(), 3u) << r.dump();
    EXPECT_TRUE(by_name["dirty"]["isDirty"].get<bool>());
    EXPECT_FALSE(by_name["ahead"]["isDirty"].get<bool>());
    EXPECT_FALSE(by_name["plain"]["isDirty"].get<bool>());
    // Exactly the length of file.bin, so the folder's own entry adds nothing to the size.
    EXPECT_EQ(by_name["plain"]["sizeBytes"], 1000);
    EXPECT_EQ(by_name["plain"]["path"], (repo / ".vantorel/worktrees/plain").string());
    // The untracked file has five bytes, and the checked-out files must count on top of it.
    EXPECT_GT(by_name["dirty"]["sizeBytes"].get<uint64_t>(), 5u);
    // A lower bound is enough to catch a time left at zero, without tying the test to the clock.
    EXPECT_GT(by_name["dirty"]["lastModified"].get<uint64_t>(), 1'600'000'000u);

    std::map<std::string, Json> branches;
    for (const auto& b : r["orphanBranches"]) branches[b["name"].get<std::string>()] = b;
    EXPECT_EQ(branches["vantorel/ahead"]["aheadCount"], 2);
    // The message comes from the tip of the branch, not from the first commit made on it.
    EXPECT_EQ(branches["vantorel/ahead"]["lastCommitMsg"], "second on branch");
    EXPECT_FALSE(branches["vantorel/ahead"]["lastCommitDate"].get<std::string>().empty());
    EXPECT_EQ(branches["vantorel/dirty"]["aheadCount"], 0);
}

// A squash-merged branch was listed only by its commits not on the default
// branch, with no word that its changes are there.
TEST_F(ResourcesTest, SquashMergedBranchWasListedAsUnmergedWork) {
    auto repo = repos.init("proj");
    auto squashed = repos.add_workstream(repo, "squashed");
    auto open = repos.add_workstream(repo, "open");
    repos.write(squashed / "feature.txt", "one\n");
    repos.commit_all(squashed, "feature");
    // The second commit rewrites the same file, so the single squash commit on main, which adds
    // "one" and "two" together, equals neither branch commit. Matching commit by commit would not
    // find the merge; the combined change has to be compared.
    repos.write(squashed / "feature.txt", "one\ntwo\n");
    repos.commit_all(squashed, "polish");
    // The control: this branch is never merged, so a check that called every branch merged would
    // fail on it.
    repos.write(open / "draft.txt", "draft\n");
    repos.commit_all(open, "draft");
    // A squash merge stages the changes but makes no commit and records no link to the branch.
    // Hence the separate commit below, and hence the branch still counts as two commits ahead
    // afterwards.
    repos.git(repo, {"merge", "-q", "--squash", "vantorel/squashed"});
    repos.git(repo, {"commit", "-q", "-m", "Squash merge vantorel/squashed"});

    Json r = scan(repo);
    EXPECT_EQ(r["defaultBranch"], "main");
    std::map<std::string, Json> branches;
    for (const auto& b : r["orphanBranches"]) branches[b["name"].get<std::string>()] = b;
    ASSERT_EQ(branches.size(), 2u) << r.dump();
    // Both facts hold at once: by history two commits are missing from main, by content nothing
    // is.
    EXPECT_EQ(branches["vantorel/squashed"]["aheadCount"], 2);
    EXPECT_TRUE(branches["vantorel/squashed"]["contentMerged"].get<bool>());
    EXPECT_EQ(branches["vantorel/open"]["aheadCount"], 1);
    EXPECT_FALSE(branches["vantorel/open"]["contentMerged"].get<bool>());
}

TEST_F(ResourcesTest, DeleteWasOfferedForFoldersAndLinksThatRemoveWorktreeRefuses) {
    auto repo = repos.init("proj");
    auto real = repos.add_workstream(repo, "real");
    repos.write(repo / ".vantorel/worktrees/plain/notes.txt", "a folder someone made");
    // Points at a genuine worktree in the same folder. Following it would make the entry look
    // removable and would delete the real one under another name.
    fs::create_symlink(real, repo / ".vantorel/worktrees/alias");
    auto other = repos.init("other");
    // A genuine worktree, but registered with the other repository, so for this project it counts
    // as a mere folder.
    repos.git(other, {"worktree", "add", "-q", "-b", "side", (repo / ".vantorel/worktrees/foreign").string()});

    Json r = scan(repo);
    std::map<std::string, std::string> kinds;
    for (const auto& w : r["orphanWorktrees"]) kinds[w["dirName"].get<std::string>()] = w["kind"].get<std::string>();
    // Comparing whole maps also proves that there is no fifth entry.
    EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                         {"alias", "link"}, {"foreign", "folder"}, {"plain", "folder"}, {"real", "worktree"}}));
    // What the kind promises is what the removal does; the link goes first,
    // so its target is still there to be hit.
    for (const char* slug : {"alias", "foreign", "plain", "real"}) {
        auto removed = client.invoke("remove_worktree", {{"projectPath", repo.string()}, {"slug", slug}});
        // The expected result is taken from the scan's own answer, so listing and removal cannot
        // drift apart: three refusals, then one success for "real".
        EXPECT_EQ(removed.ok, kinds[slug] == "worktree") << slug << ": " << removed.error;
    }
    EXPECT_FALSE(fs::exists(real));
    // The link dangles by now because its target was just removed. fs::exists would follow it and
    // answer false, so the link itself is tested.
    EXPECT_TRUE(fs::is_symlink(repo / ".vantorel/worktrees/alias"));
    EXPECT_TRUE(fs::exists(repo / ".vantorel/worktrees/plain/notes.txt"));
    EXPECT_TRUE(fs::exists(repo / ".vantorel/worktrees/foreign/README.md"));
}

TEST_F(ResourcesTest, ProjectThatIsNoRepositoryStillListsFoldersAndCleans) {
    fs::path plain = dirs / "plain";
    fs::create_directories(plain / ".vantorel/worktrees/left");
    // Shows that session cleanup runs even when the project has no repository to ask.
    repos.write(sessions() / "claude-settings-abcdefgh.json", "{}");
    Json r = scan(plain);
    EXPECT_EQ(names(r["orphanWorktrees"], "dirName"), std::vector<std::string>{"left"});
    EXPECT_FALSE(r["orphanWorktrees"][0]["isDirty"].get<bool>());
    EXPECT_TRUE(r["orphanBranches"].empty());
    EXPECT_EQ(r["autoCleanedCount"], 1);
    // A missing project folder is no error either. The count is zero because the first scan
    // already took the one hook file.
    EXPECT_EQ(scan(dirs / "missing")["autoCleanedCount"], 0);
}

TEST_F(ResourcesTest, CleanupNeverFollowsALinkPlantedInTheAttachmentRoot) {
    fs::path canary = dirs / "canary";
    repos.write(canary / "keep.txt", "precious");
    // One link sits directly in the root and must survive. The other, below, lies inside a folder
    // that is removed, where the link has to go without its target being touched.
    fs::create_symlink(canary, attachments() / "link-to-canary");
    repos.write(attachments() / "a1/nested/data.bin", "abc");
    fs::create_symlink(canary, attachments() / "a1/nested/inner-link");
    repos.write(attachments() / "loose.txt", "left alone");
    repos.write(sessions() / "cursor-hooks-12345678.json", "{}");
    fs::create_directories(sessions() / "subfolder");
    // Its path starts with the same characters as the sessions folder, so a plain text prefix test
    // would wrongly take it for a file inside.
    repos.write(home / ".vantorel/sessions-outside.json", "not in sessions");

    Json r = scan(dirs / "none");
    // Two removals: the folder a1, counted once however much it holds, and the hook file.
    EXPECT_EQ(r["autoCleanedCount"], 2) << r.dump();
    // Entries that are left alone on purpose are not reported as stale.
    EXPECT_TRUE(r["staleFiles"].empty());
    EXPECT_EQ(slurp(canary / "keep.txt"), "precious");
    EXPECT_TRUE(fs::is_symlink(attachments() / "link-to-canary"));
    EXPECT_FALSE(fs::exists(attachments() / "a1"));
    EXPECT_TRUE(fs::exists(attachments() / "loose.txt"));
    EXPECT_TRUE(fs::is_directory(sessions() / "subfolder"));
    EXPECT_TRUE(fs::exists(home / ".vantorel/sessions-outside.json"));
    // A second scan finds nothing new.
    EXPECT_EQ(scan(dirs / "none")["autoCleanedCount"], 0);
}

TEST_F(ResourcesTest, AttachmentRootThatIsALinkIsNotEmptied) {
    // Plain remove is enough because the folder is still empty, and the name must be free before
    // the link can take it.
    fs::remove(attachments());
    fs::path elsewhere = dirs / "elsewhere";
    repos.write(elsewhere / "sub/file.txt", "x");
    fs::create_symlink(elsewhere, attachments());
    EXPECT_EQ(scan(dirs / "none")["autoCleanedCount"], 0);
    EXPECT_TRUE(fs::exists(elsewhere / "sub/file.txt"));
    // Removal by path holds the same line as the scan: when the root itself is a link, nothing
    // beneath it may be removed. A link further up the path is accepted, as a later test shows.
    auto r = clean(attachments() / "sub");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(fs::exists(elsewhere / "sub/file.txt"));
}

TEST_F(ResourcesTest, HookFilesOfALiveSessionAreKept) {
    auto registry = std::make_shared<hooks::setup::HookCleanupRegistry>();
    ASSERT_TRUE(client.app().state().manage(registry));
    auto live = sessions() / "claude-settings-live0001.json";
    auto old = sessions() / "claude-settings-old00001.json";
    repos.write(live, "{}");
    repos.write(old, "{}");
    // The entry carries the same id as the file name and also lists the file's path. The old file
    // has neither, so it alone is removed.
    registry->put("live0001", hooks::setup::HookCleanup{{live.string()}, live.string()});
    Json r = scan(dirs / "none");
    EXPECT_EQ(r["autoCleanedCount"], 1);
    EXPECT_TRUE(fs::exists(live));
    EXPECT_FALSE(fs::exists(old));
}

TEST_F(ResourcesTest, UnremovableHookFileIsReportedWithItsLength) {
    if (::geteuid() == 0) GTEST_SKIP() << "root removes regardless of folder modes";
    repos.write(sessions() / "claude-settings-stuck001.json", "0123456789");
    ::chmod(sessions().c_str(), 0500);
    // Mode 0500 leaves the folder listable but denies removal, which needs write permission on the
    // folder, not on the file. The mode is put back before the first check, so an early exit
    // cannot leave a locked folder behind.
    Json r = scan(dirs / "none");
    ::chmod(sessions().c_str(), 0700);
    ASSERT_EQ(r["staleFiles"].size(), 1u) << r.dump();
    EXPECT_EQ(r["staleFiles"][0]["path"], (sessions() / "claude-settings-stuck001.json").string());
    EXPECT_EQ(r["staleFiles"][0]["sizeBytes"], 10);
    // A failed removal is reported as stale and not counted as cleaned.
    EXPECT_EQ(r["autoCleanedCount"], 0);
}

TEST_F(ResourcesTest, CleanStaleFileStaysStrictlyInsideItsRoots) {
    repos.write(sessions() / "hook.json", "{}");
    repos.write(attachments() / "att/x.txt", "x");
    repos.write(home / ".vantorel/commands/fix.md", "keep");
    repos.write(home / ".vantorel/bin/notify", "keep");
    repos.write(dirs / "outside/secret.txt", "keep");
    fs::create_symlink(dirs / "outside", sessions() / "escape");
    repos.write(home / ".vantorel/sessions-sibling/f.txt", "keep");

    struct Case {
        fs::path path;
        std::string error;  // empty: removed
    };
    // The error quotes the path as it was passed in, not in resolved form.
    auto outside = [](const fs::path& p) { return "Path is outside allowed directories: " + p.string(); };
    // The first two rows show that a file and a filled folder can go; the roots themselves are
    // refused. In the row with "..", three steps up from home/.vantorel/sessions lead to the
    // temporary folder, so the path names outside/secret.txt although its text begins inside the
    // root.
    const std::vector<Case> cases = {
        {sessions() / "hook.json", ""},
        {attachments() / "att", ""},
        {sessions(), outside(sessions())},
        {attachments(), outside(attachments())},
        {home / ".vantorel/commands/fix.md", outside(home / ".vantorel/commands/fix.md")},
        {home / ".vantorel/bin/notify", outside(home / ".vantorel/bin/notify")},
        {sessions() / "escape", outside(sessions() / "escape")},
        {sessions() / "../../../outside/secret.txt", outside(sessions() / "../../../outside/secret.txt")},
        {home / ".vantorel/sessions-sibling/f.txt", outside(home / ".vantorel/sessions-sibling/f.txt")},
    };
    for (const auto& c : cases) {
        auto r = clean(c.path);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok) << c.path << ": " << r.error;
            EXPECT_TRUE(r.value.is_null());
            EXPECT_FALSE(fs::exists(c.path));
        } else {
            EXPECT_FALSE(r.ok) << c.path;
            EXPECT_EQ(r.error, c.error);
        }
    }
    EXPECT_EQ(slurp(dirs / "outside/secret.txt"), "keep");
    EXPECT_TRUE(fs::exists(home / ".vantorel/commands/fix.md"));
    // Once removed, the path can no longer be resolved and gets a different error. Just the start
    // is compared, as the rest is the system's wording.
    auto again = clean(sessions() / "hook.json");
    EXPECT_EQ(again.error.rfind("Invalid path " + (sessions() / "hook.json").string() + ": ", 0), 0u) << again.error;
}

TEST_F(ResourcesTest, CleanStaleFileReachesRootsThroughALinkedTemporaryFolder) {
    fs::create_symlink(tmp, dirs / "tmp-link");
    tools::override_attachment_root(dirs / "tmp-link/vantorel-attachments");
    // attachments() still gives the direct path, so the file is written and checked by one route
    // and removed by the other.
    repos.write(attachments() / "viaLink/a.txt", "a");
    auto r = clean(dirs / "tmp-link/vantorel-attachments/viaLink");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(fs::exists(attachments() / "viaLink"));
}

TEST_F(ResourcesTest, CleanStaleFileWithoutHomeIsRefused) {
    repos.write(attachments() / "att/x.txt", "x");
    // The roots are passed by hand since the fixture sets HOME. The path lies well inside the
    // attachment root, yet the missing home alone refuses the call.
    tools::ResourceRoots roots{std::nullopt, attachments()};
    auto r = tools::clean_stale_file(roots, (attachments() / "att").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot resolve home directory");
    EXPECT_TRUE(fs::exists(attachments() / "att"));
}

TEST_F(ResourcesTest, ThousandsOfAttachmentFilesAreRemovedAndMeasured) {
    for (int d = 0; d < 20; ++d)
        for (int f = 0; f < 150; ++f) repos.write(attachments() / ("a" + std::to_string(d)) / ("f" + std::to_string(f)), "12");
    // 20 folders of 150 files of 2 bytes make 6000.
    EXPECT_EQ(tools::dir_size(attachments()), 20u * 150u * 2u);
    Json r = scan(dirs / "none");
    // Counts top-level folders, not the 3000 files in them. The root itself stays, empty.
    EXPECT_EQ(r["autoCleanedCount"], 20);
    EXPECT_TRUE(fs::is_empty(attachments()));
}

// Staged attachments live in the attachment commands' own folder, which
// the scan never empties: the page still has to send them, and another
// instance's are not ours to judge.
TEST_F(ResourcesTest, TheScanDeletedAStagedAttachment) {
    // With no override the root has to follow TMPDIR. The check that "left" is gone holds only if
    // that leads back to attachments().
    env.set("TMPDIR", tmp.string());
    tools::override_attachment_root(std::nullopt);
    ASSERT_TRUE(client.app().state().manage(std::make_shared<mcp::AttachmentStore>()));
    repos.write(attachments() / "left/old.png", "old");
    // The process id keeps test runs that overlap from sharing a workstream name.
    const std::string workstream = "scan" + std::to_string(::getpid()) + "-attachments";
    auto saved = client.invoke("save_clipboard_image",
                               {{"workstreamId", workstream}, {"data", "aGVsbG8="}, {"extension", "png"}});
    ASSERT_TRUE(saved.ok) << saved.error;
    const std::string path = saved.value.get<std::string>();
    const Json staged = Json::array({Json{{"path", path}, {"mimeType", "image/png"}, {"isImage", true}}});
    ASSERT_TRUE(client.invoke("mcp_stage_attachments", {{"workstreamId", workstream}, {"attachments", staged}}).ok);

    Json r = scan(dirs / "none");
    // Just "left" is counted; the staged file is neither removed nor part of the number.
    EXPECT_EQ(r["autoCleanedCount"], 1);
    EXPECT_FALSE(fs::exists(attachments() / "left"));
    EXPECT_EQ(slurp(path), "hello");
    auto answered = client.invoke("mcp_get_attachments", {{"workstreamId", workstream}});
    ASSERT_TRUE(answered.ok) << answered.error;
    // The stored list must come back unchanged, and its path must still lead to the file read
    // above.
    EXPECT_EQ(answered.value, staged);
    // The staged file goes when its own workstream is cleaned up, not through the scan.
    EXPECT_TRUE(client.invoke("cleanup_attachment_temps", {{"workstreamId", workstream}}).ok);
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace vantorel::testing
