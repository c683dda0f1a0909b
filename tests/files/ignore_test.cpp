// The gitignore matcher against git itself: each case writes one .gitignore
// and a set of paths, asks `git check-ignore` about every path and compares.
#include "files/ignore.hpp"
#include "fixtures/git_repo.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vantorel::files {
namespace {

struct Case {
    const char* gitignore;
    std::vector<std::string> paths;  // a trailing "/" makes a folder
};

// Our answer for `path`, with a parent folder's exclusion deciding first, as
// git (and the walker's pruning) does.
Verdict effective(const IgnoreFile& f, const std::string& path, bool is_dir) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (f.match(path.substr(0, slash), true) == Verdict::Ignore) return Verdict::Ignore;
    return f.match(path, is_dir);
}

// Words instead of enum numbers, so that a failed comparison can be read directly.
const char* name(Verdict v) { return v == Verdict::Ignore ? "ignore" : v == Verdict::Keep ? "keep" : "none"; }

TEST(IgnoreMatcher, AgreesWithGitCheckIgnore) {
    // The rows hold no expected answers; git supplies them at run time. A new case therefore needs
    // only patterns and paths.
    const std::vector<Case> cases{
        {"*.log\n!keep.log\n", {"a.log", "keep.log", "d/keep.log", "d/b.log", "log", "x.logs"}},
        {"/root.txt\n", {"root.txt", "sub/root.txt"}},
        {"doc/*.txt\n", {"doc/a.txt", "doc/sub/a.txt", "x/doc/a.txt", "doc/a.md"}},
        {"**/deep\n", {"deep", "a/deep", "a/b/deep/", "a/b/deep/f", "deeper"}},
        {"a/**/b\n", {"a/b", "a/x/b", "a/x/y/b", "ab", "x/a/b"}},
        {"build/\n", {"build/", "build/out.o", "sub/build/", "sub/build/x", "build2/x"}},
        {"build/\n", {"file_named_build_test/build"}},
        {"foo/**\n", {"foo/a/b", "foo/c", "foo/"}},
        {"**\n", {"x", "y/z"}},
        {"\\#hash\n#comment\n", {"#hash", "#comment"}},
        {"\\!bang\n", {"!bang", "bang"}},
        {"trail\\ \ntwo  \n", {"trail ", "trail", "two", "two "}},
        {"[abc].c\n[!x]y\n[a-c]z\n", {"a.c", "d.c", "xy", "qy", "bz", "dz"}},
        {"[[:digit:]]d\n[[:upper:]]u\n", {"5d", "ad", "Qu", "qu"}},
        {"?.q\n", {"a.q", "ab.q", "d/a.q"}},
        {"a**b\n", {"ab", "axxb", "a/b", "d/axb"}},
        {"*.tmp\n!/keep.tmp\n!sub/\n", {"x.tmp", "keep.tmp", "sub/keep.tmp", "sub/"}},
        {"dir\n!dir/keep\n", {"dir/keep", "dir/other"}},
        {"dir/*\n!dir/keep\n", {"dir/keep", "dir/other"}},
        {".*\n!.github/\n", {".env", ".github/", ".github/ci.yml", "a/.hidden"}},
        {"*\n!*/\n!*.rs\n", {"a.rs", "a.txt", "src/", "src/main.rs", "src/main.o"}},
        {"a/b/\n", {"a/b/", "a/b/c", "x/a/b/"}},
        {"[]x]\n[x-]\n", {"]", "x", "-", "y"}},
        {"\\*literal\n", {"*literal", "aliteral"}},
        {"Case.TXT\n", {"Case.TXT", "case.txt"}},
        {"  leading\n", {"  leading", "leading"}},
        {"*/x\n", {"a/x", "a/b/x", "x"}},
        {"nested/**/\n", {"nested/", "nested/a/", "nested/a/f"}},
    };
    // Must come before any git call: a user's own excludes file would otherwise change git's
    // answers.
    testing::isolate_git_config();
    for (const Case& c : cases) {
        testing::GitRepos repos;
        const auto repo = repos.root() / "r";
        repos.git(repos.root(), {"init", "-q", "r"});
        repos.write(repo / ".gitignore", c.gitignore);
        // With -v each answer names the pattern that decided, and -n adds a line for paths that no
        // pattern matched. Together they give one line for each path in the order asked, which the
        // loop relies on. --no-index leaves the index out of the decision.
        std::vector<std::string> args{"check-ignore", "--no-index", "-v", "-n"};
        for (const std::string& p : c.paths) {
            // The paths are really created because patterns ending in "/" match folders only, and
            // git looks at the disk to learn which paths are folders.
            if (p.back() == '/') std::filesystem::create_directories(repo / p);
            else repos.write(repo / p, "x");
            args.push_back(p.back() == '/' ? p.substr(0, p.size() - 1) : p);
        }
        // The exit status is not checked here, since check-ignore also exits with a nonzero status
        // when no path is ignored.
        const auto out = repos.git_raw(repo, args);
        std::istringstream lines(out.out);
        std::string line;
        const IgnoreFile f(c.gitignore);
        size_t i = 0;
        while (std::getline(lines, line)) {
            // Stops before c.paths[i] could be read past its end if git printed more lines than
            // expected.
            ASSERT_LT(i, c.paths.size()) << out.out;
            const std::string source = line.substr(0, line.find('\t'));
            // Takes what follows the second colon: ".gitignore:2:!keep.log" gives "!keep.log". The
            // part after the tab, which is the path, has already been cut off.
            const std::string pattern = source.substr(source.find(':', source.find(':') + 1) + 1);
            // "::" is git's form for no match, with all three fields empty. A leading "!" means
            // that the path was kept; an escaped one starts with a backslash and so counts as an
            // ordinary pattern.
            const Verdict git = source == "::" ? Verdict::None : pattern[0] == '!' ? Verdict::Keep : Verdict::Ignore;
            std::string path = c.paths[i];
            const bool is_dir = path.back() == '/';
            if (is_dir) path.pop_back();
            EXPECT_STREQ(name(effective(f, path, is_dir)), name(git))
                << "patterns:\n" << c.gitignore << "path: " << c.paths[i] << "\ngit: " << line;
            ++i;
        }
        // Catches too few lines as well. If git failed and printed nothing, the loop would not run
        // at all and the case would otherwise pass unnoticed.
        EXPECT_EQ(i, c.paths.size()) << out.out << out.err;
    }
}

TEST(IgnoreMatcher, ParsesFlagsAndSkipsBlankAndCommentLines) {
    EXPECT_FALSE(parse_pattern(""));
    EXPECT_FALSE(parse_pattern("# note"));
    EXPECT_FALSE(parse_pattern("   "));
    // A negation with nothing behind it is no pattern either.
    EXPECT_FALSE(parse_pattern("!"));
    // The marks are taken off and kept as flags: "!" gives negated, the front slash anchored and
    // the end slash dir_only. With the carriage return dropped too, "a/b" is left.
    auto p = parse_pattern("!/a/b/\r");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->negated);
    EXPECT_TRUE(p->dir_only);
    EXPECT_TRUE(p->anchored);
    EXPECT_EQ(p->glob, "a/b");
    auto q = parse_pattern("name/");
    ASSERT_TRUE(q);
    // A slash at the end alone does not tie the name to the folder of the .gitignore, so "name/"
    // may match at any depth.
    EXPECT_FALSE(q->anchored);
    EXPECT_TRUE(q->literal);
}

TEST(IgnoreMatcher, StarsNeverRunAwayOnLongNames) {
    // Backtracking must stay linear enough for a name of many stars' worth.
    const std::string text(5000, 'a');
    // The text has no "b", so the match must fail, and trying every split of 5,000 letters among
    // the stars would take practically forever.
    EXPECT_FALSE(wildmatch("*a*a*a*a*a*a*a*a*a*b", text));
    EXPECT_TRUE(wildmatch("**/*a*a*a*a*a", "x/y/" + text));
}

}  // namespace
}  // namespace vantorel::files
