// Each command's exact git command lines and every row of its failure
// handling, against a scripted git.
#include "command_cases.hpp"
#include "fake_git.hpp"
#include "fixtures/ipc_client.hpp"
#include "table_run.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace vantorel::testing {
namespace {

using namespace git_cases;

// Puts a scripted fake in git's place and checks both sides of a command: the argument lists it
// sends to git and the reply it gives the client. The parameterized test compares them with a
// table of cases; a later test runs the same cases again and passes the recorded calls to
// git::command_line to see the final argument list. The parsed flag of a call links the two: it
// decides whether pinned settings are added or the arguments stay as given.
class GitCommandsFake : public ::testing::TestWithParam<Case> {};

TEST_P(GitCommandsFake, RunsExactlyTheScriptedCommandsAndAnswers) {
    const Case& c = GetParam();
    auto [fake, reply] = call_scripted(c);
    // The whole lists are compared, so a missing, extra or reordered git call fails the case even
    // if the reply is right.
    EXPECT_EQ(fake->argv(), fake->scripted_argv());
    // cwd is optional, so a call that names no folder fails here too.
    for (const auto& call : fake->calls()) EXPECT_EQ(call.cwd, std::optional<std::string>(W));
    if (c.error.empty()) {
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value, c.value);
        EXPECT_EQ(reply.value.dump(), c.value.dump()) << "keys in declared order";
    } else {
        ASSERT_FALSE(reply.ok) << reply.value.dump();
        EXPECT_EQ(reply.error, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GitCommandsFake, ::testing::ValuesIn(git_cases::cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Names that git would read as an option or that could select another ref.
TEST(GitPushBranch, RefusesNamesThatAreNotPlainBranchesAndRunsNoGit) {
    // To git, ":main" would delete main on the remote, "main:other" would push to another branch,
    // and "@{-1}" and "a~1" are revision expressions; "x.lock" and "feature/" break git's rules
    // for ref names.
    for (const char* name : {"--receive-pack=x", ":main", "-f", "", "a..b", "a b", "main:other", "x.lock",
                             "refs/heads/../x", "@{-1}", "a~1", "feature/"}) {
        auto fake = std::make_shared<FakeGit>(std::vector<GitStep>{});
        ScopedGitRunner scoped(fake);
        IpcClient client;
        auto reply = client.invoke("git_push_branch", with(kP, "branchName", name));
        EXPECT_FALSE(reply.ok) << name;
        EXPECT_EQ(reply.error, fmt::format("Invalid revision: {}", name));
        // The error text alone would not show that the name was refused before git was started.
        EXPECT_TRUE(fake->calls().empty()) << name;
    }
}

TEST(GitParsedOutput, RunsUnderTheCLocaleOnlyWhereOutputIsRead) {
    auto fake = std::make_shared<FakeGit>(std::vector<GitStep>{
        {{"commit", "-m", "m"}, git_ok()}, {{"rev-parse", "HEAD"}, git_ok("h\n")}});
    ScopedGitRunner scoped(fake);
    IpcClient client;
    ASSERT_TRUE(client.invoke("git_commit_staged", with(kW, "message", "m")).ok);
    auto calls = fake->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].parsed);  // the user reads git's own message
    EXPECT_TRUE(calls[1].parsed);
}

// The subcommand of a call's own arguments: past global options ("-C" and
// "-c" take the next argument with them).
size_t subcommand_at(const Argv& args) {
    // {"-C", "/r", "log"} gives 2: "-C" at 0 skips its argument, and "log" at 2 stops the loop.
    size_t i = 0;
    while (i < args.size() && args[i].starts_with('-')) i += (args[i] == "-C" || args[i] == "-c") ? 2 : 1;
    // This can lie past the end: {"-C"} alone gives 2 for a size of 1, so callers must check it
    // before indexing.
    return i;
}

// Stage, commit, stash push or pop, fetch, pull, push: what the user asks for.
bool changes_something(const Argv& args) {
    const size_t i = subcommand_at(args);
    if (i >= args.size()) return false;
    const std::string& sub = args[i];
    if (sub == "stash") return i + 1 < args.size() && args[i + 1] != "list";
    for (const char* s : {"add", "restore", "commit", "fetch", "pull", "push"})
        if (sub == s) return true;
    return false;
}

// What the process runner makes of each call of the table: every read gets
// the pinned settings (the reported faults among them) and diffs and logs
// run no external diff or textconv; what the user asks for runs as given.
TEST(GitCommandLine, ReadsRunWithPinnedSettingsAndUserCommandsAsGiven) {
    // A user's configuration can change the shape of output: color.ui=always adds escape codes,
    // and diff.noprefix drops the a/ and b/ before paths.
    const std::vector<std::string> required{
        "color.ui=never",          "color.diff=never",      "color.status=never",     "log.decorate=no",
        "log.showSignature=false", "core.quotePath=false",  "core.fsmonitor=false",   "diff.noprefix=false",
        "diff.mnemonicPrefix=false", "status.short=false", "status.branch=false",    "format.pretty=medium",
        "status.showUntrackedFiles=normal", "diff.renames=true",
    };
    size_t reads = 0, writes = 0;
    for (const auto& c : git_cases::cases()) {
        SCOPED_TRACE(c.name);
        auto fake = call_scripted(c).git;
        for (const auto& call : fake->calls()) {
            const Argv line = git::command_line(call);
            // changes_something works from the arguments alone, so a command that sets parsed
            // wrongly is caught here.
            EXPECT_EQ(call.parsed, !changes_something(call.args)) << fmt::format("{}", fmt::join(call.args, " "));
            if (!call.parsed) {
                EXPECT_EQ(line, call.args);
                ++writes;
                continue;
            }
            ++reads;
            ASSERT_FALSE(line.empty());
            EXPECT_EQ(line.front(), "--no-pager");
            size_t i = 1;
            std::vector<std::string> settings;
            // Takes the -c pairs off the front: with {"--no-pager", "-c", "color.ui=never",
            // "status"} i goes from 1 to 3 and stops at "status".
            for (; i + 1 < line.size() && line[i] == "-c"; i += 2) settings.push_back(line[i + 1]);
            for (const auto& r : required) EXPECT_NE(std::find(settings.begin(), settings.end(), r), settings.end()) << r;
            Argv own(line.begin() + std::ptrdiff_t(i), line.end());
            const size_t sub = subcommand_at(call.args);
            const std::string& name = call.args.at(sub);
            Argv expected = call.args;
            Argv added;
            if (name == "diff" || name == "diff-tree" || name == "log") added = {"--no-ext-diff", "--no-textconv"};
            if (name == "diff") added.push_back("--ignore-submodules=none");
            if (name == "log") added.insert(added.end(), {"--decorate-refs=refs/", "--decorate-refs=HEAD"});
            // The added options belong to the subcommand, not to git itself, so they go directly
            // after it: {"log", "-1"} has them inserted at index 1, ahead of "-1".
            expected.insert(expected.begin() + std::ptrdiff_t(sub) + 1, added.begin(), added.end());
            EXPECT_EQ(own, expected);
        }
    }
    // Without these two checks, a table that lacks one kind of call would pass with that branch
    // untested.
    EXPECT_GT(reads, 0u);
    EXPECT_GT(writes, 0u);
}

TEST(GitCommandLine, OptionsGoAfterTheSubcommandPastGlobalOptions) {
    struct Row {
        Argv args;
        bool parsed;
        Argv tail;  // what follows the pinned settings
    };
    // In {"rev-parse", "diff"} the word diff is an argument, so it must not bring in the options
    // of the diff subcommand.
    const std::vector<Row> rows{
        {{"-C", "/r", "log", "--oneline"}, true,
         {"-C", "/r", "log", "--no-ext-diff", "--no-textconv", "--decorate-refs=refs/", "--decorate-refs=HEAD",
          "--oneline"}},
        {{"-c", "a.b=c", "show", "x"}, true, {"-c", "a.b=c", "show", "--no-ext-diff", "--no-textconv", "x"}},
        {{"--no-optional-locks", "diff", "--", "-x"}, true,
         {"--no-optional-locks", "diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=none", "--", "-x"}},
        {{"diff-tree", "-r", "a"}, true, {"diff-tree", "--no-ext-diff", "--no-textconv", "-r", "a"}},
        {{"status", "--porcelain"}, true, {"status", "--porcelain"}},
        {{"stash", "list", "--format=%gd|%gs"}, true, {"stash", "list", "--format=%gd|%gs"}},
        {{"rev-parse", "diff"}, true, {"rev-parse", "diff"}},
        {{"diff", "--numstat"}, false, {"diff", "--numstat"}},
    };
    for (const auto& r : rows) {
        const Argv line = git::command_line(git::GitCall{r.args, std::nullopt, r.parsed});
        // Must stop the test here, since the subtraction below would step before begin() if the
        // line were shorter than the tail.
        ASSERT_GE(line.size(), r.tail.size());
        EXPECT_EQ(Argv(line.end() - std::ptrdiff_t(r.tail.size()), line.end()), r.tail) << r.args.front();
        if (!r.parsed) {
            EXPECT_EQ(line, r.args);
        }
    }
}

}  // namespace
}  // namespace vantorel::testing
