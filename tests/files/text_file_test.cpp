// Whole-file read and write: regular files only, the cap, atomic replacement.
#include "files/text_file.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

namespace vantorel::files {
namespace {

using testing::TempDir;

// Bytes must come back untouched: the byte order mark and the CR LF pair are compared as they were
// written. Each refusal is compared as a whole message, path and cause, so rewording either one in
// the reader breaks this test.
TEST(TextFile, ReadKeepsBytesAndRefusesWhatIsNotAText) {
    TempDir dir;
    const auto ok = dir.write_file("a.txt", "\xEF\xBB\xBFline\r\nnext");
    EXPECT_EQ(read_text_file(ok.string()).value(), "\xEF\xBB\xBFline\r\nnext");
    // The byte FF can't occur in UTF-8, so this file opens and reads normally and is refused for
    // its content alone.
    const auto bad = dir.write_file("bad.bin", "a\xFF");
    // A plain open of a FIFO for reading waits for a writer, and none ever comes here. A reader
    // that opened it that way would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    dir.make_dir("folder");
    // /dev/zero has no end, so it has to be refused for its type; a read up to end of file would
    // stop only at the cap and give another cause.
    const std::vector<std::pair<std::filesystem::path, std::string>> cases{
        {bad, "the content is not valid UTF-8"},
        {dir / "missing", "No such file or directory (os error 2)"},
        {dir / "folder", "Is a directory (os error 21)"},
        {dir / "pipe", "not a regular file"},
        {"/dev/zero", "not a regular file"},
    };
    for (const auto& [path, cause] : cases) {
        auto r = read_text_file(path.string());
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), "Failed to read " + path.string() + ": " + cause);
    }
}

TEST(TextFile, ReadCapsTheSize) {
    TempDir dir;
    const auto big = dir / "big.txt";
    {
        // The block closes the stream, and so flushes the last byte, before the file is read
        // below.
        std::ofstream out(big);
        // Offset 60,000,000 plus the one byte makes 60,000,001 bytes, above 50 MB whether a
        // megabyte counts 1,000,000 or 1,048,576 bytes.
        out.seekp(60 * 1000 * 1000);
        out << 'x';  // sparse: 60 MB on paper, nothing on disk
    }
    auto r = read_text_file(big.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to read " + big.string() + ": the file is larger than 50 MB");
    // The second argument replaces the default cap, and the cap is inclusive: ten bytes pass a cap
    // of 10, eleven do not.
    EXPECT_TRUE(read_text_file(dir.write_file("ten.txt", "0123456789").string(), 10));
    EXPECT_FALSE(read_text_file(dir.write_file("eleven.txt", "0123456789a").string(), 10));
}

TEST(TextFile, WriteReplacesWholeContentKeepsModeAndLeavesNoTemporary) {
    TempDir dir;
    // The old content is 26 bytes and the new one 5, so a write that failed to cut the file would
    // leave a visible tail.
    const auto f = dir.write_file("s.sh", "a much longer old content\n", 0750);
    ASSERT_TRUE(write_text_file(f.string(), "short"));
    EXPECT_EQ(dir.read_file("s.sh"), "short");
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_TRUE(write_text_file((dir / "new.txt").string(), "fresh"));
    EXPECT_EQ(dir.read_file("new.txt"), "fresh");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    // Just s.sh and new.txt: a temporary left by either write would be a third entry.
    EXPECT_EQ(entries, 2u);
}

// The folder's flush failing after the rename answered a failure while the
// new content was already in place.
TEST(TextFile, AFailedFolderFlushAnsweredAFailureAfterTheContentWasInPlace) {
    TempDir dir;
    testing::LogCapture log;
    const auto f = dir.write_file("notes.txt", "old\n");
    // Passed as the third argument, this makes the folder flush fail each time, which a real disk
    // can't be made to do on demand.
    const FlushFolder failing = [](const std::string&) -> util::Expected<void> {
        return util::err("Input/output error (os error 5)");
    };
    // The result tells whether the content is in place, so a failed flush after that point is only
    // logged.
    ASSERT_TRUE(write_text_file(f.string(), "new\n", failing));
    EXPECT_EQ(dir.read_file("notes.txt"), "new\n");
    EXPECT_TRUE(log.contains("[vantorel] " + f.string() + " holds its new content, but flushing " + dir.str() +
                             "/ failed: Input/output error (os error 5)"));
    // A failure before the rename still answers one, and nothing changed.
    auto missing = write_text_file((dir / "no/such/folder.txt").string(), "x", failing);
    EXPECT_FALSE(missing);
}

TEST(TextFile, WriteThroughALinkKeepsTheLink) {
    TempDir dir;
    dir.write_file("real/target.txt", "old");
    // The link's text is relative to the folder holding the link. Renaming a new file over
    // link.txt itself would turn it into a regular file and leave the target old, hence the two
    // checks below.
    const auto link = dir.make_symlink("real/target.txt", "link.txt");
    ASSERT_TRUE(write_text_file(link.string(), "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(dir.read_file("real/target.txt"), "new");
}

TEST(TextFile, WriteErrorsNameThePathAndTheCause) {
    TempDir dir;
    dir.make_dir("folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    const std::vector<std::pair<std::filesystem::path, std::string>> cases{
        {dir / "no/such/file.txt", "No such file or directory (os error 2)"},
        {dir / "folder", "Is a directory (os error 21)"},
        {dir / "pipe", "not a regular file"},
        // Resolved against the program's own working folder, it was written there.
        {"relative-note.txt", "the path must be absolute"},
        {"./sub/../relative-note.txt", "the path must be absolute"},
        {"", "the path must be absolute"},
    };
    for (const auto& [path, cause] : cases) {
        auto r = write_text_file(path.string(), "x");
        ASSERT_FALSE(r) << path;
        // The path is quoted as given, so the empty one yields "Failed to write : the path must be
        // absolute".
        EXPECT_EQ(r.error(), "Failed to write " + path.string() + ": " + cause);
    }
    EXPECT_FALSE(std::filesystem::exists("relative-note.txt"));
}

// The replacement split hard links and dropped the owner, group and
// extended attributes (ACLs among them).
TEST(TextFile, WriteKeepsHardLinksOwnerAndAttributes) {
    TempDir dir;
    const auto f = dir.write_file("a.txt", "old", 0640);
    // Both names now share one inode. Renaming a new file over a.txt would leave b.txt with the
    // old content.
    std::filesystem::create_hard_link(f, dir / "b.txt");
    struct stat before {};
    ASSERT_EQ(::stat(f.c_str(), &before), 0);
    ASSERT_TRUE(write_text_file(f.string(), "new"));
    EXPECT_EQ(dir.read_file("b.txt"), "new");
    struct stat after {};
    ASSERT_EQ(::stat(f.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);

    // This file has a single link and its inode is not compared, so it may be replaced as long as
    // mode, owner and attributes are carried over.
    const auto g = dir.write_file("g.txt", "old", 0604);
    // Some file systems refuse user attributes; the check further down is then left out instead of
    // failing.
    const bool attributes = ::setxattr(g.c_str(), "user.vantorel.tag", "kept", 4, 0) == 0;
    // Only root can give a file away; as another user the owner is ours anyway.
    const bool give_away = ::geteuid() == 0 && ::chown(g.c_str(), 65534, 65534) == 0;
    ASSERT_TRUE(write_text_file(g.string(), "new content"));
    EXPECT_EQ(dir.read_file("g.txt"), "new content");
    ASSERT_EQ(::stat(g.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    if (give_away) {
        EXPECT_EQ(after.st_uid, 65534u);
        EXPECT_EQ(after.st_gid, 65534u);
    }
    if (attributes) {
        // Four bytes are stored without a terminator; the zeroed buffer supplies it for the string
        // comparison.
        char value[16] = {};
        EXPECT_EQ(::getxattr(g.c_str(), "user.vantorel.tag", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3u);  // no temporary left behind
}

// A folder that cannot be written, made so for root too: the immutable
// flag where the file system has it, the mode for anyone else.
class UnwritableFolder {
public:
    // Root passes over permission bits, which is why it needs the flag. Failure is reported
    // through made(), so the caller can skip the test.
    explicit UnwritableFolder(const std::filesystem::path& dir) : dir_(dir) {
        if (::geteuid() != 0) {
            made_ = ::chmod(dir_.c_str(), 0555) == 0;
            return;
        }
        fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        // The present flags are read first, so that setting the new value adds one flag and keeps
        // the others.
        if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            made_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    // The folder must be writable again before the TempDir around it is removed; under the
    // immutable flag not even root could delete its entries.
    ~UnwritableFolder() {
        if (::geteuid() != 0) {
            ::chmod(dir_.c_str(), 0755);
        } else if (fd_ >= 0) {
            int flags = 0;
            if (made_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
            }
            ::close(fd_);
        }
    }
    bool made() const { return made_; }

private:
    std::filesystem::path dir_;
    // Kept open from constructor to destructor for root, and -1 for other users or after a failed
    // open.
    int fd_ = -1;
    bool made_ = false;
};

// With no temporary file possible beside it, the file could not be saved.
TEST(TextFile, WriteIntoAFolderItCannotWriteGoesInPlace) {
    TempDir dir;
    const auto f = dir.write_file("locked/notes.txt", "old and longer");
    {
        // The block ends the lock before the TempDir goes, and a skip inside it runs the
        // destructor as well.
        UnwritableFolder locked(dir / "locked");
        if (!locked.made()) GTEST_SKIP() << "this file system cannot make a folder unwritable for root";
        // The locked folder refuses new entries, but the existing file can still be opened and
        // written. The shorter text also shows that the old tail is cut off.
        ASSERT_TRUE(write_text_file(f.string(), "new")) << "in place";
        auto fresh = write_text_file((dir / "locked/other.txt").string(), "x");
        EXPECT_FALSE(fresh);  // a new file still needs the folder
    }
    EXPECT_EQ(dir.read_file("locked/notes.txt"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "locked/other.txt"));
}

}  // namespace
}  // namespace vantorel::files
