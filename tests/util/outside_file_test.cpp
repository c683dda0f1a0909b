// The one reader of files the program did not write: what each kind of file
// gives, how links are taken, and that nothing holds the caller.
#include "util/outside_file.hpp"

#include "fixtures/deadline.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

namespace vantorel::util {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// The answer, or a failure when none came within the time that tells
// "answers" from "hangs".
Expected<std::string> within_deadline(std::function<Expected<std::string>()> read) {
    // An empty outer result means the time ran out. It becomes an ordinary error whose text the
    // hostile-file test compares against, so the two wordings must stay the same.
    auto answer = testing::answer_within(30s, std::move(read));
    if (!answer) return err("no answer within 30 s");
    return std::move(*answer);
}

// The content when `cause` is empty, else that cause.
void expect_read(const Expected<std::string>& got, const std::string& content, const std::string& cause,
                 const std::string& label) {
    // Success is chosen by the cause, not the content, so an empty file can be expected with both
    // strings empty. A failed ASSERT leaves only this helper, and the caller's loop goes on to the
    // next case.
    if (cause.empty()) {
        ASSERT_TRUE(got) << label << ": " << got.error();
        EXPECT_EQ(*got, content) << label;
    } else {
        ASSERT_FALSE(got) << label;
        EXPECT_EQ(got.error(), cause) << label;
    }
}

// Gives each test a new temporary folder with one entry of each kind. The names are used by the
// tables below, so renaming an entry means changing the cases too.
class OutsideFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write_file("plain.txt", "abc");
        dir.write_file("empty.txt", "");
        dir.make_symlink(dir / "plain.txt", "link.txt");
        dir.make_symlink(dir / "nowhere", "dangling");
        dir.make_dir("folder");
        dir.make_fifo("fifo");
        // A read of /dev/zero never reaches an end, so reading it whole would not finish. As a
        // link it also serves the case where the last link is not followed.
        dir.make_symlink("/dev/zero", "zero");
        // Sparse, so 2 GiB of size costs almost no disk space.
        dir.make_sparse("huge", uint64_t{2} << 30);
        // These two sizes stand on either side of the 100-byte cap the table passes: 100 is still
        // read, 101 is refused.
        dir.write_file("at-cap.txt", std::string(100, 'x'));
        dir.write_file("over-cap.txt", std::string(101, 'x'));
    }
    // root/ with a folder, a link to it, a link to a file inside, and links
    // out of it (relative and absolute); the open root folder.
    Fd links_around_root() const {
        // Relative link targets resolve from the folder that holds the link, so "sub" stays inside
        // root while "../outside" lands beside it.
        dir.write_file("root/sub/a.txt", "inside");
        dir.write_file("outside/secret.txt", "secret");
        dir.make_symlink("sub", "root/alias");
        dir.make_symlink("../outside", "root/climbs");
        dir.make_symlink(dir / "outside", "root/absolute");
        dir.make_symlink("sub/a.txt", "root/to-file");
        // The caller owns the descriptor and must check it, because a failed open is returned as
        // it is.
        return Fd(::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    TempDir dir;
};

TEST_F(OutsideFileTest, EachKindOfFileGivesItsContentOrItsCause) {
    struct Case {
        const char* name;
        Links links;
        std::string content;  // when it reads
        std::string cause;    // when it does not
    };
    // Under Follow, a dangling link gives the same cause as a missing name. With NotLast the link
    // itself is refused before its target matters, which is why "zero" has two different causes.
    const std::vector<Case> cases{
        {"plain.txt", Links::Follow, "abc", ""},
        {"empty.txt", Links::Follow, "", ""},
        {"at-cap.txt", Links::Follow, std::string(100, 'x'), ""},
        {"over-cap.txt", Links::Follow, "", "the file is larger than 100 bytes"},
        {"link.txt", Links::Follow, "abc", ""},
        {"link.txt", Links::NotLast, "", "the file is a symbolic link"},
        {"dangling", Links::Follow, "", "No such file or directory (os error 2)"},
        {"folder", Links::Follow, "", "Is a directory (os error 21)"},
        {"missing", Links::Follow, "", "No such file or directory (os error 2)"},
        {"fifo", Links::Follow, "", "not a regular file"},
        {"zero", Links::Follow, "", "not a regular file"},
        {"zero", Links::NotLast, "", "the file is a symbolic link"},
        {"huge", Links::Follow, "", "the file is larger than 100 bytes"},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        auto got = within_deadline([path, links = c.links] { return read_outside_file(path, 100, links); });
        expect_read(got, c.content, c.cause, c.name);
    }
}

// Opening a device acts on it; the kernel tells every open of a watched
// folder's entries, and finding a file through O_PATH is none.
TEST_F(OutsideFileTest, ALinkToADeviceWasOpenedBeforeItWasRefused) {
    dir.make_dir("watched");
    std::vector<std::string> targets = {"fifo"};
    ASSERT_EQ(::mkfifo((dir / "watched" / "fifo").c_str(), 0600), 0);
    // A device of our own where the system lets us make one: /dev/null's numbers.
    if (::mknod((dir / "watched" / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) targets.push_back("null");
    // Non-blocking, so reading an empty queue returns at once with an error instead of waiting for
    // an event.
    const Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(watch.get(), 0);
    ASSERT_GE(::inotify_add_watch(watch.get(), (dir / "watched").c_str(), IN_OPEN), 0);
    // Returns the bytes of pending events, not their number, and zero when there are none. Each
    // call also drains what it read, so the next check starts from an empty queue.
    const auto opens = [&] {
        std::array<char, 4096> events{};
        const ssize_t n = ::read(watch.get(), events.data(), events.size());
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    };
    // The root is the parent of the watched folder, so opening it leaves no event in the queue.
    const Fd root(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(root.get(), 0);
    for (const auto& target : targets) {
        dir.make_symlink(dir / "watched" / target, "to-" + target);
        // Each target is tried through a link from outside the watched folder and directly under
        // two other modes, so each mode must refuse it without an open.
        for (const auto& [name, links] : std::vector<std::pair<std::string, Links>>{
                 {"to-" + target, Links::Follow}, {"watched/" + target, Links::Beneath},
                 {"watched/" + target, Links::NotLast}}) {
            auto got = read_outside_file(root.get(), name, 100, links);
            ASSERT_FALSE(got) << name;
            EXPECT_EQ(got.error(), "not a regular file") << name;
            EXPECT_EQ(opens(), 0u) << name << " was opened";
        }
    }
    // The watch itself sees a real open.
    const Fd opened(::open((dir / "watched" / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // Shows that the zeros above mean something: the same counter does report an open. O_NONBLOCK
    // lets the reading end of a FIFO open without a writer.
    ASSERT_GE(opened.get(), 0);
    EXPECT_GT(opens(), 0u);
}

TEST_F(OutsideFileTest, NoHostileFileHoldsTheCallerInAnyMode) {
    const int root = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    // Closes the folder at the end of the test. The plain number is kept apart so that the lambdas
    // can copy it without taking ownership.
    Fd owned(root);
    for (auto kind : TempDir::kHostileKinds) {
        // The kind's number makes each name distinct, so the planted entries do not collide in the
        // shared folder.
        const auto name = std::string("planted-") + std::to_string(static_cast<int>(kind));
        dir.plant(kind, name);
        for (auto links : {Links::Follow, Links::NotLast, Links::Beneath}) {
            auto got = within_deadline([root, name, links] { return read_outside_file(root, name, 50'000'000, links); });
            ASSERT_FALSE(got) << TempDir::hostile_name(kind);
            // The cause differs by kind and mode, so only the timeout text is ruled out.
            EXPECT_NE(got.error(), "no answer within 30 s") << TempDir::hostile_name(kind);
        }
    }
}

TEST_F(OutsideFileTest, ABeneathOpenRefusesEveryWayOut) {
    const Fd owned = links_around_root();
    ASSERT_TRUE(owned);
    const int root = owned.get();
    struct Case {
        std::string name;
        std::string content;
        std::string cause;
    };
    // Links are judged by where they lead: "alias" and "to-file" stay under root and are read. The
    // ways out are a relative link, an absolute link, a ".." in the name and an absolute name.
    const std::vector<Case> cases{
        {"sub/a.txt", "inside", ""},
        {"alias/a.txt", "inside", ""},
        {"to-file", "inside", ""},
        {"climbs/secret.txt", "", "the path leads out of its folder"},
        {"absolute/secret.txt", "", "the path leads out of its folder"},
        {"../outside/secret.txt", "", "the path leads out of its folder"},
        {(dir / "outside/secret.txt").string(), "", "the path leads out of its folder"},
    };
    for (const auto& c : cases) {
        expect_read(read_outside_file(root, c.name, 1000, Links::Beneath), c.content, c.cause, c.name);
    }
    // Opening a folder keeps the same rule as reading a file, so a link cannot yield a starting
    // point outside root.
    auto folder = open_outside_folder(root, "climbs", Links::Beneath);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "the path leads out of its folder");
    auto inside = open_outside_folder(root, "alias", Links::Beneath);
    ASSERT_TRUE(inside) << inside.error();
    // The opened folder serves as the new root for a further read, and the name is now relative to
    // it.
    EXPECT_EQ(*read_outside_file(inside->get(), "a.txt", 1000, Links::NotLast), "inside");
}

// Going part by part is stricter than the Beneath reads above: a link is refused even when its
// target stays inside root.
TEST_F(OutsideFileTest, WithoutOpenat2NoLinkOnTheWayIsFollowed) {
    const Fd owned = links_around_root();
    ASSERT_TRUE(owned);
    const int root = owned.get();
    struct Case {
        std::string name;
        int error;  // 0: opens
    };
    // "." and empty parts are harmless, so "./sub//a.txt" opens. A ".." is refused even where
    // "sub/../sub" would come back to the same folder. A name that is merely absent keeps ENOENT,
    // so callers can tell it from a refusal with EXDEV.
    const std::vector<Case> cases{
        {"sub/a.txt", 0},
        {"./sub//a.txt", 0},
        {"alias/a.txt", EXDEV},
        {"to-file", EXDEV},
        {"climbs/secret.txt", EXDEV},
        {"absolute/secret.txt", EXDEV},
        {"../outside/secret.txt", EXDEV},
        {"sub/../sub/a.txt", EXDEV},
        {"/etc/passwd", EXDEV},
        {"sub/none.txt", ENOENT},
    };
    for (const auto& c : cases) {
        // Cleared so that an error left by the previous case cannot satisfy this one.
        errno = 0;
        Fd fd(open_beneath_by_parts(root, c.name, O_RDONLY | O_CLOEXEC));
        if (c.error == 0) {
            ASSERT_TRUE(fd) << c.name << ": " << std::strerror(errno);
            char buf[16] = {};
            // The file holds "inside", which is six bytes.
            EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 6) << c.name;
        } else {
            EXPECT_FALSE(fd) << c.name;
            EXPECT_EQ(errno, c.error) << c.name;
        }
    }
}

TEST(OutsideFile, AFileLongerThanItsSizeSaidIsStillCapped) {
    // /proc files say they are empty and read as text: only the read counts.
    auto small = read_outside_file("/proc/self/status", 16);
    // The status text is longer than 16 bytes, so the refusal has to come from counting what was
    // read.
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), "the file is larger than 16 bytes");
    auto whole = read_outside_file("/proc/self/status", 1 << 20);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_NE(whole->find("Pid:"), std::string::npos);
}

// Three outcomes need two layers: an error, a success holding nothing for a missing file, and a
// success holding the content.
TEST_F(OutsideFileTest, OnlyTheIfPresentFormTellsMissingApart) {
    auto missing = read_outside_file_if_present(dir / "missing", 100);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(*missing);
    auto plain = read_outside_file_if_present(dir / "plain.txt", 100);
    // Both layers are checked before the double dereference below, since either may be empty.
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ(**plain, "abc");
    // Something that is present but unreadable as a file stays an error and is not reported as
    // missing.
    auto fifo = read_outside_file_if_present(dir / "fifo", 100);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "not a regular file");
}

TEST(OutsideFile, TheCapIsToldInItsOwnUnit) {
    // A whole number of millions is told in MB. 4u << 20 is 4194304, a whole number of 1048576s
    // but not of millions, so it is told in MiB. 1000001 is neither and stays in bytes.
    EXPECT_EQ(too_large_text(50'000'000), "the file is larger than 50 MB");
    EXPECT_EQ(too_large_text(4u << 20), "the file is larger than 4 MiB");
    EXPECT_EQ(too_large_text(1'000'001), "the file is larger than 1000001 bytes");
}

}  // namespace
}  // namespace vantorel::util
