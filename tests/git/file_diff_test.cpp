// "get_file_diff" in its four modes over one repository holding staged,
// deleted, binary-ish, non-UTF-8 and symlinked files.
#include "command_client.hpp"
#include "fixtures/git_repo.hpp"
#include "git/diff.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Expected texts hold this once for a byte that is not valid UTF-8: "caf\xe9\n" reads back as
// "caf", one replacement character and the newline, and the pair \xff\xfe gives two of them.
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Gives a.txt a different text at each level, so an answer shows which version was read: "one"
// then "two" on the first branch, "branch" at HEAD, "three" in the index and "four" on disk.
// Changing one of these texts changes the expected answers of several tests below.
class FileDiffTest : public ::testing::Test, public ExpectingClient {
protected:
    void SetUp() override {
        repo = repos.init("project");
        repos.write(repo / "a.txt", "one\n");
        repos.write(repo / "base-only.txt", "base\n");
        repos.write(repo / "gone.txt", "bye\n");
        repos.write(repo / "staged-gone.txt", "x\n");
        // The length is passed because the literal starts with a zero byte; without it the string
        // would be built empty.
        repos.write(repo / "bin.dat", std::string("\0\x01\xff\xfe", 4));
        repos.write(repo / "latin1.txt", "caf\xe9\n");
        repos.write(repo / "target.txt", "T\n");
        repos.write(repo / "sub/inner.txt", "inner\n");
        // The target is stored as the relative text "a.txt", and that text is what the diff of a
        // link has to return.
        fs::create_symlink("a.txt", repo / "link");
        first = repos.commit_all(repo, "first");
        repos.write(repo / "a.txt", "two\n");
        second = repos.commit_all(repo, "second");

        // The workstream branch: its own commit on top of main.
        repos.git(repo, {"checkout", "-q", "-b", "work"});
        repos.write(repo / "a.txt", "branch\n");
        repos.write(repo / "branch-only.txt", "mine\n");
        // Removed on the branch but present in the base, so against_base has an old side and an
        // empty new side without calling the file new.
        fs::remove(repo / "base-only.txt");
        repos.commit_all(repo, "on the branch");

        // Uncommitted: a.txt staged once and edited again, a deletion on
        // disk, a staged deletion, an untracked file, the link pointed at
        // another file, the non-UTF-8 file edited.
        repos.write(repo / "a.txt", "three\n");
        // Staging between the two writes leaves "three" in the index while the disk goes on to
        // "four"; without this step staged and unstaged could not be told apart.
        repos.git(repo, {"add", "a.txt"});
        repos.write(repo / "a.txt", "four\n");
        fs::remove(repo / "gone.txt");
        repos.git(repo, {"rm", "-q", "staged-gone.txt"});
        repos.write(repo / "new.txt", "fresh\n");
        // The old link has to go first, because create_symlink fails when the name is already
        // taken.
        fs::remove(repo / "link");
        fs::create_symlink("target.txt", repo / "link");
        repos.write(repo / "latin1.txt", "caf\xe9!\n");
    }

    // With no mode the diffMode key is left out of the arguments altogether, which is a different
    // request from Json(nullptr), where the key is sent with a null value. The reply's value is
    // returned without looking at whether the call succeeded.
    Json call(const std::string& file, std::optional<Json> mode) {
        Json args{{"worktreePath", repo.string()}, {"filePath", file}};
        if (mode) args["diffMode"] = *mode;
        return client.invoke("get_file_diff", std::move(args)).value;
    }
    std::string call_error(const std::string& file, const std::string& mode) {
        return error("get_file_diff", {{"worktreePath", repo.string()}, {"filePath", file}, {"diffMode", mode}});
    }
    Json diff(const std::string& file, const std::string& mode) {
        return ok("get_file_diff", {{"worktreePath", repo.string()}, {"filePath", file}, {"diffMode", mode}});
    }

    GitRepos repos;
    fs::path repo;
    std::string first;
    std::string second;
};

Json expected(std::string old_text, std::string new_text, bool is_new) {
    return Json{{"oldContent", std::move(old_text)}, {"newContent", std::move(new_text)}, {"isNewFile", is_new}};
}

TEST_F(FileDiffTest, EachModeAnswersItsTwoVersions) {
    struct Case {
        std::string mode;
        std::string file;
        Json answer;
    };
    const std::string latin1_at_head = std::string("caf") + kReplacement + "\n";
    // The zero byte is valid UTF-8 and stays as it is, so four bytes on disk become two plain
    // characters and two replacement characters. The length 2 keeps the leading zero from ending
    // the string.
    const std::string binary = std::string("\0\x01", 2) + kReplacement + kReplacement;
    // The old side is HEAD for unstaged and staged, the base for against_base and the commit's
    // parent for a commit. The first commit has no parent, so its a.txt counts as new with an
    // empty old side. A tracked file with nothing staged, such as bin.dat, answers staged with the
    // same text twice.
    const std::vector<Case> cases{
        {"unstaged", "a.txt", expected("branch\n", "four\n", false)},
        {"unstaged", "new.txt", expected("", "fresh\n", true)},
        // A link is its target's name on both sides, never the file it names.
        {"unstaged", "link", expected("a.txt", "target.txt", false)},
        {"staged", "a.txt", expected("branch\n", "three\n", false)},
        {"staged", "latin1.txt", expected(latin1_at_head, latin1_at_head, false)},
        {"staged", "bin.dat", expected(binary, binary, false)},
        {"staged", "link", expected("a.txt", "a.txt", false)},
        {"against_base", "a.txt", expected("two\n", "branch\n", false)},
        {"against_base", "branch-only.txt", expected("", "mine\n", true)},
        {"against_base", "base-only.txt", expected("base\n", "", false)},
        {"commit:" + second, "a.txt", expected("one\n", "two\n", false)},
        {"commit:" + first, "a.txt", expected("", "one\n", true)},
        {"commit:" + second.substr(0, 7), "a.txt", expected("one\n", "two\n", false)},
    };
    for (const auto& c : cases) {
        auto got = diff(c.file, c.mode);
        EXPECT_EQ(got.dump(), c.answer.dump()) << c.mode << " " << c.file;
    }
}

TEST_F(FileDiffTest, RefusalsCarryTheirTexts) {
    struct Case {
        std::string mode;
        std::string file;
        std::string error;  // prefix
    };
    // The hash cases mark the edges of the accepted form: three digits are too few, 65 are too
    // many, and HEAD is not hexadecimal. "deadbeef0" has the right form but names no commit, so it
    // gets as far as git and comes back cut to its first seven digits. The sibling path begins
    // with the same characters as the worktree but is another folder.
    const std::vector<Case> cases{
        {"unstaged", "gone.txt", "Cannot read file: No such file or directory"},
        {"unstaged", "latin1.txt", "Cannot read file: the file is not valid UTF-8 text"},
        {"unstaged", "sub", "Path is a directory, not a file"},
        {"staged", "staged-gone.txt", "File not found in staging area"},
        {"commit:deadbeef0", "a.txt", "Could not read file at checkpoint deadbee: fatal: "},
        {"commit:" + second, "missing.txt", "Could not read file at checkpoint " + second.substr(0, 7) + ": "},
        {"commit:--output=/tmp/x", "a.txt", "Invalid commit hash: --output=/tmp/x"},
        {"commit:abc", "a.txt", "Invalid commit hash: abc"},
        {"commit:HEAD", "a.txt", "Invalid commit hash: HEAD"},
        {"commit:" + std::string(65, 'a'), "a.txt", "Invalid commit hash: "},
        {"unstaged", "../outside.txt", "File is not inside worktree"},
        // Refused before the path is made normal, even though it lands inside.
        {"unstaged", "sub/../a.txt", "File is not inside worktree"},
        {"staged", repo.string() + "/sub/../a.txt", "File is not inside worktree"},
        {"unstaged", repo.string() + "-sibling/a.txt", "File is not inside worktree"},
        {"against_base", "/etc/passwd", "File is not inside worktree"},
    };
    for (const auto& c : cases) {
        // Compared by prefix because the rest of some texts is git's or the system's own wording.
        auto got = call_error(c.file, c.mode);
        EXPECT_TRUE(got.starts_with(c.error)) << c.mode << " " << c.file << ": " << got;
    }
}

TEST_F(FileDiffTest, ModesOutsideTheFourReadTheWorkingFile) {
    const Json unstaged = call("a.txt", std::nullopt);
    EXPECT_EQ(unstaged.dump(), expected("branch\n", "four\n", false).dump());
    // Null, an empty text, a capital letter and "commit" without its colon all give the answer of
    // a missing mode and raise no error; a mode of another JSON type is refused, as FileDiffArgs
    // checks.
    for (const Json& mode : {Json(nullptr), Json(""), Json("unstaged"), Json("Staged"), Json("commit")})
        EXPECT_EQ(call("a.txt", mode).dump(), unstaged.dump()) << mode.dump();
}

TEST_F(FileDiffTest, AbsoluteAndRelativePathsAnswerAlike) {
    for (const std::string mode : {"unstaged", "staged", "against_base"}) {
        EXPECT_EQ(diff((repo / "a.txt").string(), mode).dump(), diff("a.txt", mode).dump()) << mode;
        // The doubled slash must not leave an empty component or a leading slash in the relative
        // path.
        EXPECT_EQ(diff(repo.string() + "//sub/inner.txt", mode).dump(), diff("sub/inner.txt", mode).dump()) << mode;
    }
}

TEST_F(FileDiffTest, OnlyTheUnstagedModeRefusesAFolder) {
    // The new side here is a text naming the folder's entries, where unstaged answers "Path is a
    // directory, not a file".
    auto listing = diff("sub", "against_base");
    EXPECT_NE(listing["newContent"].get<std::string>().find("inner.txt"), std::string::npos) << listing.dump();
}

TEST_F(FileDiffTest, ALinkedFolderLeadingOutOfTheWorktreeWasFollowed) {
    repos.write(repos.root() / "outside/secret.txt", "secret\n");
    fs::create_symlink("../outside", repo / "lnkdir");
    fs::create_symlink(repos.root() / "outside", repo / "absdir");
    fs::create_symlink("sub", repo / "alias");
    // Committing the links gives them a version at HEAD, so the last check finds the same text on
    // both sides instead of a new file.
    repos.commit_all(repo, "links");
    // Covers a relative link, an absolute link and an absolute path through a link: the place the
    // folder leads to decides, not how the path is spelled.
    for (const auto& file : std::vector<std::string>{"lnkdir/secret.txt", "absdir/secret.txt",
                                                     (repo / "lnkdir/secret.txt").string()})
        EXPECT_EQ(call_error(file, "unstaged"), "File is not inside worktree") << file;
    // A link that stays inside is followed; one that is the file is its text.
    EXPECT_EQ(diff("alias/inner.txt", "unstaged")["newContent"], "inner\n");
    // Here the link is the last component, so nothing behind it is opened and its target's name is
    // the content, even though that target lies outside.
    EXPECT_EQ(diff("lnkdir", "unstaged").dump(), expected("../outside", "../outside", false).dump());
}

TEST_F(FileDiffTest, AnUntrackedFileWasReadWholeWithoutACap) {
    const auto huge = repo / "huge.bin";
    { std::ofstream(huge.string()); }
    // Sets the length to 2 GiB without writing the data, which keeps the test quick. The 64-bit
    // operand matters, as 2 << 30 does not fit in a 32-bit int.
    fs::resize_file(huge, uint64_t{2} << 30);
    EXPECT_EQ(call_error("huge.bin", "unstaged"), "Cannot read file: the file is larger than 50 MB");
}

TEST_F(FileDiffTest, AFifoInTheWorktreeHeldAnExecutorThreadForEver) {
    // Opening a pipe for reading normally waits until something opens it for writing, and nothing
    // here does.
    ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0600), 0);
    // More calls than the executor has threads, and one more command after them.
    std::vector<std::future<ipc::Reply>> calls;
    for (int i = 0; i < 12; ++i)
        calls.push_back(std::async(std::launch::async, [this] {
            // The timeout bounds the test: a call stuck on the pipe ends as a failed reply.
            return client.invoke("get_file_diff", {{"worktreePath", repo.string()}, {"filePath", "pipe"}},
                                 std::chrono::seconds(2));
        }));
    // Sent without waiting for the twelve, so it succeeds within its two seconds only if they
    // leave a thread free.
    auto other = client.invoke("get_file_diff", {{"worktreePath", repo.string()}, {"filePath", "a.txt"}},
                               std::chrono::seconds(2));
    EXPECT_TRUE(other.ok) << other.error;
    for (auto& c : calls) {
        auto r = c.get();
        EXPECT_EQ(r.error, "Cannot read file: not a regular file");
    }
}

TEST(FileDiffArgs, ModeOfTheWrongTypeFailsBeforeAnyWork) {
    ExpectingClient c;
    // The worktree does not exist, so an error about the arguments shows that they are checked
    // before the path is used.
    auto e = c.error("get_file_diff", {{"worktreePath", "/nowhere"}, {"filePath", "a"}, {"diffMode", 3}});
    EXPECT_TRUE(e.starts_with("invalid args `diffMode` for command `get_file_diff`")) << e;
    e = c.error("get_file_diff", {{"worktreePath", "/nowhere"}});
    EXPECT_TRUE(e.starts_with("invalid args `filePath` for command `get_file_diff`")) << e;
}

TEST(RelativeToWorktree, ComparesWholeComponents) {
    using git::diff::relative_to_worktree;
    EXPECT_EQ(*relative_to_worktree("/w/tree", "/w/tree/a/b.txt"), "a/b.txt");
    EXPECT_EQ(*relative_to_worktree("/w/tree/", "/w/tree/a/b.txt"), "a/b.txt");
    EXPECT_EQ(*relative_to_worktree("/w/tree", "a//b.txt"), "a/b.txt");
    // "/w/treehouse" begins with the characters of "/w/tree", so a plain prefix test would wrongly
    // accept it.
    EXPECT_FALSE(relative_to_worktree("/w/tree", "/w/treehouse/a"));
    // This path would land inside once made normal; the ".." alone is enough to refuse it.
    EXPECT_FALSE(relative_to_worktree("/w/tree", "/w/other/../tree/a"));
    // A worktree that is not absolute has no answer, even when the names match.
    EXPECT_FALSE(relative_to_worktree("relative/tree", "/relative/tree/a"));
}

}  // namespace
}  // namespace vantorel::testing
