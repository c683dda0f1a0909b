// Whole-file read and write: regular files only, the cap, atomic replacement.
#include "files/text_file.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace vantorel::files {
namespace {

using testing::TempDir;

TEST(TextFile, ReadKeepsBytesAndRefusesWhatIsNotAText) {
    TempDir dir;
    const auto ok = dir.write_file("a.txt", "\xEF\xBB\xBFline\r\nnext");
    EXPECT_EQ(read_text_file(ok.string()).value(), "\xEF\xBB\xBFline\r\nnext");
    const auto bad = dir.write_file("bad.bin", "a\xFF");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    dir.make_dir("folder");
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
        std::ofstream out(big);
        out.seekp(60 * 1000 * 1000);
        out << 'x';  // sparse: 60 MB on paper, nothing on disk
    }
    auto r = read_text_file(big.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to read " + big.string() + ": the file is larger than 50 MB");
    EXPECT_TRUE(read_text_file(dir.write_file("ten.txt", "0123456789").string(), 10));
    EXPECT_FALSE(read_text_file(dir.write_file("eleven.txt", "0123456789a").string(), 10));
}

TEST(TextFile, WriteReplacesWholeContentKeepsModeAndLeavesNoTemporary) {
    TempDir dir;
    const auto f = dir.write_file("s.sh", "a much longer old content\n", 0750);
    ASSERT_TRUE(write_text_file(f.string(), "short"));
    EXPECT_EQ(dir.read_file("s.sh"), "short");
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_TRUE(write_text_file((dir / "new.txt").string(), "fresh"));
    EXPECT_EQ(dir.read_file("new.txt"), "fresh");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST(TextFile, WriteThroughALinkKeepsTheLink) {
    TempDir dir;
    dir.write_file("real/target.txt", "old");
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
    };
    for (const auto& [path, cause] : cases) {
        auto r = write_text_file(path.string(), "x");
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), "Failed to write " + path.string() + ": " + cause);
    }
}

}  // namespace
}  // namespace vantorel::files
