// Search: the walk's reach, sizes, line ends, cuts and Unicode lower-casing.
#include "files/search.hpp"
#include "fixtures/git_repo.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vantorel::files {
namespace {

using testing::TempDir;
using Matches = std::vector<SearchMatch>;

// Unwraps the result for tests that expect the search to succeed. A failure is recorded and an
// empty list returned, so the caller goes on. EXPECT is used because the ASSERT macros need a
// function that returns void.
Matches search(const std::filesystem::path& p, std::string_view q, std::optional<uint64_t> max = std::nullopt) {
    auto r = search_in_files(p.string(), q, max);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Matches{};
}

// `n` times `c`, then `tail` (built by appending: GCC 12 misjudges the
// bounds of a concatenation of long temporaries).
std::string run_of(char c, size_t n, std::string_view tail) {
    std::string s(n, c);
    s.append(tail);
    return s;
}

struct OneFile {
    const char* name;
    std::string content;
    const char* query;
    Matches expected;  // file names filled in by the case's own name
};

TEST(Search, TableOfSingleFileCases) {
    // The longest line returned whole. At 301 bytes the text is cut to 300 and "..." is added.
    const std::string line300 = run_of('a', 300, "");
    const std::string line301 = run_of('a', 301, "");
    // 299 ASCII bytes then a two-byte character straddling byte 300.
    const std::string straddle = run_of('b', 299, "\xC3\xA9x");
    // The straddling line has 299 + 2 + 1 = 302 bytes. A cut at 300 would split the accented
    // letter, so it falls back to 299. Its query "x" lies behind the cut, so the whole line is
    // searched and only the shown text is shortened. A carriage return is dropped only in front of
    // a line feed, and an empty query matches every line.
    const std::vector<OneFile> cases{
        {"crlf.txt", "one\r\nTwo\r\n\r\nthree two\r\n", "two", {{"", 2, "Two"}, {"", 4, "three two"}}},
        {"lf_end.txt", "x\n\nx\n", "", {{"", 1, "x"}, {"", 2, ""}, {"", 3, "x"}}},
        {"cr_alone.txt", "a\rb\nend\r", "\r", {{"", 1, "a\rb"}, {"", 2, "end\r"}}},
        {"long300.txt", run_of('a', 300, "\n"), "a", {{"", 1, line300}}},
        {"long301.txt", line301, "a", {{"", 1, run_of('a', 300, "...")}}},
        {"straddle.txt", straddle, "x", {{"", 1, run_of('b', 299, "...")}}},
        {"dotted_i.txt", "\xC4\xB0stanbul\n", "i\xCC\x87stanbul", {{"", 1, "\xC4\xB0stanbul"}}},
        {"sigma.txt", "\xCE\x9F\xCE\xA3\n", "\xCE\xBF\xCF\x82", {{"", 1, "\xCE\x9F\xCE\xA3"}}},
        {"kelvin.txt", "300 \xE2\x84\xAA\n", "300 k", {{"", 1, "300 \xE2\x84\xAA"}}},
        {"kelvin_query.txt", "300 K\n", "300 \xE2\x84\xAA", {{"", 1, "300 K"}}},
        {"umlaut.txt", "GR\xC3\x9C\xC3\x9F\n", "gr\xC3\xBC\xC3\x9F", {{"", 1, "GR\xC3\x9C\xC3\x9F"}}},
        {"upper_query.txt", "hello world\n", "HELLO", {{"", 1, "hello world"}}},
        {"Makefile", "all:\n\tBuild\n", "build", {{"", 2, "\tBuild"}}},
        {"LOGO.PNG", "find me\n", "find", {}},
        {"yarn.lock", "find me\n", "find", {}},
        {"bundle.tar.gz", "find me\n", "find", {}},
        {"app.min.js", "find me\n", "find", {{"", 1, "find me"}}},
        {"package-lock.json", "find me\n", "find", {{"", 1, "find me"}}},
        {"bad.txt", "find \xFF me\n", "find", {}},
        // Text beyond ASCII searched whole for an ASCII query: ASCII case
        // folded in place, line ends and numbers as line by line.
        {"mixed.txt", "caf\xC3\xA9\r\n\xC3\xA9NEEDLE\xC3\xA9\r\nnone\nneedle, Needle\n", "needle",
         {{"", 2, "\xC3\xA9NEEDLE\xC3\xA9"}, {"", 4, "needle, Needle"}}},
        {"kelvin_lines.txt", "\xC3\xA9\n\xE2\x84\xAA\nsK\n", "k", {{"", 2, "\xE2\x84\xAA"}, {"", 3, "sK"}}},
        {"blocks.txt", run_of('x', 37, "Some-Longer-NEEDLE! \xC3\xA9\n") + run_of('y', 70, "some-longer-needle!"),
         "Some-longer-needle!", {{"", 1, run_of('x', 37, "Some-Longer-NEEDLE! \xC3\xA9")}, {"", 2, run_of('y', 70, "some-longer-needle!")}}},

    };
    // Each case runs twice, once on the file itself and once on its folder. Files with a skipped
    // extension must give nothing either way.
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir.write_file(c.name, c.content);
        // A file searched directly has an empty name in its matches.
        EXPECT_EQ(search(file, c.query), c.expected) << c.name;
        Matches in_folder = c.expected;
        // Through the folder the same matches carry the name relative to that folder.
        for (auto& m : in_folder) m.file = c.name;
        EXPECT_EQ(search(dir.path(), c.query), in_folder) << c.name;
    }
}

TEST(Search, SizeLimitIsExactAndTheSizeIsLookedAtFirst) {
    TempDir dir;
    std::string exact(1000000, 'x');
    // Six letters make way for the six bytes of "match\n", so the file stays at exactly 1,000,000
    // bytes.
    exact.replace(0, 6, "match\n");
    dir.write_file("exact.txt", exact);
    // One byte more, 1,000,001, and the file is left out although it holds the same match.
    dir.write_file("over.txt", exact + "y");
    auto found = search(dir.path(), "match");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].file, "exact.txt");
    // A FIFO is passed over without waiting for a writer.
    ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0644), 0);
    EXPECT_EQ(search(dir.path(), "match").size(), 1u);
}

TEST(Search, LimitEndsTheWholeSearchAndZeroStillAnswersTheFirstMatch) {
    TempDir dir;
    dir.write_file("only.txt", "m\nm\nm\nm\nm\n");
    const auto three = search(dir.path(), "m", 3);
    ASSERT_EQ(three.size(), 3u);
    // The matches kept are the first ones in the file, not just any three.
    EXPECT_EQ(three[2].line, 3u);
    // A limit of 0 means neither "no limit" nor "no answer": one match still comes back.
    EXPECT_EQ(search(dir.path(), "m", 0).size(), 1u);
    // Without a limit all five come back, as they are fewer than the default of 200.
    EXPECT_EQ(search(dir.path(), "m").size(), 5u);
    EXPECT_TRUE(search(dir.path(), "absent").empty());
}

TEST(Search, DefaultLimitIsTwoHundredAcrossThousandsOfFiles) {
    TempDir dir;
    // Spreads the files over 30 folders of 100 each. The running number in the name keeps them all
    // distinct.
    for (int i = 0; i < 3000; ++i) dir.write_file("d" + std::to_string(i % 30) + "/f" + std::to_string(i), "needle\n");
    // Each file holds a single match, so stopping at 200 is possible only if the count runs across
    // files and folders.
    EXPECT_EQ(search(dir.path(), "NEEDLE").size(), 200u);
    // The 200 is a default and not a ceiling: a larger limit that is asked for is honoured.
    EXPECT_EQ(search(dir.path(), "needle", 100000).size(), 3000u);
}

TEST(Search, DepthHiddenAndIgnoredFilesAreNotSearched) {
    testing::GitRepos repos;
    // A real repository, so that its .gitignore takes part in the walk.
    const auto repo = repos.init("r");
    repos.write(repo / ".gitignore", "out/\n");
    repos.write(repo / "1/2/3/4/5/6/7/seven.txt", "hit\n");
    // The pair marks the depth limit: a file below seven folders is found, one below eight is not.
    repos.write(repo / "1/2/3/4/5/6/7/8/eight.txt", "hit\n");
    repos.write(repo / ".hidden.txt", "hit\n");
    repos.write(repo / "out/x.txt", "hit\n");
    const auto found = search(repo, "hit");
    // Four files contain the word. One is too deep, one is hidden and one is ignored, which leaves
    // one.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].file, "1/2/3/4/5/6/7/seven.txt");
}

TEST(Search, MissingPathAndDanglingLinkAreNothing) {
    TempDir dir;
    // The link exists but its target does not, so it has to count as missing.
    dir.make_symlink(dir / "gone", "dangling");
    for (const auto& p : {dir / "none", dir / "dangling"}) {
        // Called directly, because the helper above would record the expected error as a test
        // failure.
        auto r = search_in_files(p.string(), "x", std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Path does not exist: " + p.string());
    }
}

TEST(Search, LowerCasingFollowsUnicodeFullMapping) {
    // A string in ASCII alone changes only its letters.
    EXPECT_EQ(to_lower("ABC def"), "abc def");
    EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                    // U+0130 becomes two characters
    // The same capital sigma has two results: the final form at the end of the first word and the
    // ordinary one at the start of the second.
    EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x9F"), "\xCE\xBF\xCF\x82 \xCF\x83\xCE\xBF");  // final sigma
    // The Kelvin sign becomes a plain ASCII k, so an ASCII query can match text beyond ASCII and
    // the other way round.
    EXPECT_EQ(to_lower("\xE2\x84\xAA"), "k");
    // The extension is compared without regard to case.
    EXPECT_TRUE(skipped_extension("A.WOFF2"));
    // A dot at the very start makes a hidden name and not an extension, so ".png" is not skipped
    // on that ground.
    EXPECT_FALSE(skipped_extension(".png"));
    EXPECT_FALSE(skipped_extension("noext"));
}

}  // namespace
}  // namespace vantorel::files
