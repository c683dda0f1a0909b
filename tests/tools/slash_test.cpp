// Slash-command discovery: the parse rules, the search list and the order.
#include "fixtures/temp_dir.hpp"
#include "tools/slash.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using tools::SlashCommand;

// Name and source are fixed, so the table is about the text alone: where the front matter ends,
// which line becomes the description, and whether the template takes arguments.
TEST(SlashParse, FrontMatterDescriptionAndTemplateTable) {
    struct Case {
        std::string text, description, templ;
        // True when the template, after the front matter is cut off, contains $ARGUMENTS in
        // exactly that case. It needs no word boundary, so "x$ARGUMENTSy" counts, while the same
        // word in the description alone does not.
        bool has_args;
    };
    // The closing "---" may stand in mid-line: "description: a --- b" gives the description "a"
    // and a template starting at "b". Unclosed front matter is ordinary text, so its first line,
    // "---", becomes the description. Without front matter the first line serves, less its leading
    // # signs and outer spaces; with front matter that lacks a description, it stays empty.
    const std::vector<Case> cases = {
        {"", "", "", false},
        {"---\ndescription: Run the tests\n---\n\nRun $ARGUMENTS now", "Run the tests", "Run $ARGUMENTS now", true},
        {"---\ntitle: x\n---\n# Heading\nbody", "", "# Heading\nbody", false},
        {"---\ndescription: \"quoted\"\n---\nb", "\"quoted\"", "b", false},
        {"---\nDescription: x\ndescription : y\n---\nb", "", "b", false},
        {"---\ndescription:\ndescription: second\n---\nb", "", "b", false},
        {"---\ndescription: a --- b\n---\nbody", "a", "b\n---\nbody", false},
        {"---\ndescription: x\nbody", "---", "---\ndescription: x\nbody", false},
        {"  ## Deploy app  \nnext", "Deploy app", "## Deploy app  \nnext", false},
        {"#!#x", "!#x", "#!#x", false},
        {"# Title\r\nline two\r\n", "Title", "# Title\r\nline two", false},
        {"use $arguments", "use $arguments", "use $arguments", false},
        {"---\ndescription: $ARGUMENTS\n---\nplain", "$ARGUMENTS", "plain", false},
        {"x$ARGUMENTSy", "x$ARGUMENTSy", "x$ARGUMENTSy", true},
    };
    for (const auto& c : cases) {
        SlashCommand got = tools::parse_command_text("n", "claude", c.text);
        EXPECT_EQ(got.description, c.description) << c.text;
        EXPECT_EQ(got.template_text, c.templ) << c.text;
        EXPECT_EQ(got.has_args, c.has_args) << c.text;
    }
}

class SlashDiscoverTest : public ::testing::Test {
protected:
    // Flattens each command to "source:name" so that order and duplicates show in one comparison.
    // A failed call is recorded and gives an empty list.
    std::vector<std::string> listed(const std::string& cli) {
        auto r = tools::discover_commands(project.string(), cli, home);
        EXPECT_TRUE(r) << r.error();
        std::vector<std::string> out;
        if (r)
            for (const auto& c : *r) out.push_back(c.source + ":" + c.name);
        return out;
    }
    // Declared before the two paths that are built from it.
    TempDir dir;
    fs::path project = dir / "project";
    fs::path home = dir / "home";
};

TEST_F(SlashDiscoverTest, OwnFoldersFirstThenTheToolsEachByName) {
    // The same name in four places gives four entries: duplicates are kept, not merged.
    for (const auto& base : {project, home}) {
        dir.write_file(base / ".vantorel/commands/fix.md", "f");
        dir.write_file(base / ".claude/commands/fix.md", "f");
    }
    dir.write_file(project / ".vantorel/commands/zeta.md", "z");
    dir.write_file(project / ".claude/commands/alpha.md", "a");
    // Names sort by byte value, so the capital B comes before "a.b", and the dot puts "a.b" before
    // "ab".
    dir.write_file(project / ".claude/commands/B.md", "b");
    dir.write_file(project / ".claude/commands/ab.md", "ab");
    dir.write_file(project / ".claude/commands/a.b.md", "ab");
    // From here on nothing may be listed: another extension, an upper-case one, an empty name, a
    // nested file, a folder with a fitting name, and bytes that are not UTF-8. Each is skipped
    // without failing the call.
    dir.write_file(project / ".claude/commands/notes.txt", "no");
    dir.write_file(project / ".claude/commands/README.MD", "no");
    dir.write_file(project / ".claude/commands/.md", "no");
    dir.write_file(project / ".claude/commands/sub/deep.md", "no");
    dir.make_dir(project / ".claude/commands/folder.md");
    dir.write_file(project / ".claude/commands/bad.md", std::string("\xff\xfe", 2));
    // The source outranks the name, which is why zeta precedes B.
    const std::vector<std::string> want = {
        "vantorel:fix", "vantorel:fix", "vantorel:zeta", "claude:B",   "claude:a.b",
        "claude:ab",    "claude:alpha", "claude:fix",    "claude:fix",
    };
    EXPECT_EQ(listed("claude"), want);
}

TEST_F(SlashDiscoverTest, SearchListPerTool) {
    for (const auto& base : {project, home})
        for (const char* tool : {"claude", "cursor", "codex", "opencode", "vantorel"})
            dir.write_file(base / (std::string(".") + tool) / "commands/review.md", "r");
    struct Case {
        std::string cli;
        std::vector<std::string> want;
    };
    // With a file in both project and home, codex and opencode list one of their own and cursor
    // lists two. The tool name is case-sensitive: "Claude" matches none and leaves just the
    // vantorel folders.
    const std::vector<Case> cases = {
        {"codex", {"vantorel:review", "vantorel:review", "codex:review"}},
        {"opencode", {"vantorel:review", "vantorel:review", "opencode:review"}},
        {"cursor", {"vantorel:review", "vantorel:review", "cursor:review", "cursor:review"}},
        {"Claude", {"vantorel:review", "vantorel:review"}},
        {"", {"vantorel:review", "vantorel:review"}},
    };
    for (const auto& c : cases) EXPECT_EQ(listed(c.cli), c.want) << c.cli;
}

TEST_F(SlashDiscoverTest, MissingFoldersGiveAnEmptyListAndAFileInPlaceOfAFolderIsSkipped) {
    EXPECT_TRUE(listed("claude").empty());
    // Takes the name of the folder to be searched; the search must carry on to the home folder.
    dir.write_file(project / ".claude/commands", "a plain file");
    dir.write_file(home / ".claude/commands/ok.md", "ok");
    EXPECT_EQ(listed("claude"), std::vector<std::string>{"claude:ok"});
}

TEST_F(SlashDiscoverTest, NoHomeIsAnErrorWhateverTheTool) {
    // codex has just one folder of its own in the list, yet a missing home still fails the whole
    // call.
    auto r = tools::discover_commands(project.string(), "codex", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot determine home directory");
}

TEST_F(SlashDiscoverTest, UnlistableFolderFailsTheCall) {
    if (::geteuid() == 0) GTEST_SKIP() << "root lists any folder";
    auto folder = dir.make_dir(project / ".vantorel/commands");
    ::chmod(folder.c_str(), 0);
    // Unlike a missing folder, one that exists but cannot be opened is an error. Its mode is
    // restored before the checks, so that an early exit leaves a folder that can be deleted.
    auto r = tools::discover_commands(project.string(), "claude", home);
    ::chmod(folder.c_str(), 0755);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Cannot read " + folder.string() + ": ", 0), 0u) << r.error();
}

TEST_F(SlashDiscoverTest, LinksAreReadOnlyWhenTheyStayInTheFolder) {
    auto folder = project / ".vantorel/commands";
    dir.write_file(folder / "real.md", "---\ndescription: real one\n---\nbody");
    dir.write_file(dir / "outside/secret.md", "secret");
    dir.make_symlink(folder / "real.md", folder / "alias.md");
    dir.make_symlink(dir / "outside/secret.md", folder / "leak.md");
    // This device never ends, so reading it to the end would hang the test.
    dir.make_symlink("/dev/zero", folder / "zero.md");
    // One byte over the cap is enough to be left out.
    dir.write_file(folder / "huge.md", std::string(tools::kCommandFileCap + 1, 'x'));
    // No tool is called "none", so just the vantorel folders are searched.
    EXPECT_EQ(listed("none"), (std::vector<std::string>{"vantorel:alias", "vantorel:real"}));
    auto r = tools::discover_commands(project.string(), "none", home);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].description, "real one");
    // The name comes from the link while the content comes from its target. Comparing the dumped
    // text also fixes the order of the keys.
    EXPECT_EQ(tools::to_json((*r)[0]).dump(),
              R"({"name":"alias","source":"vantorel","description":"real one","template":"body","hasArgs":false})");
}

}  // namespace
}  // namespace vantorel::testing
