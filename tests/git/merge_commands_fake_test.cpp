// The history, merge, rebase and reset commands against a scripted git:
// each row through the command and through its typed operation, which
// must run the same command lines and give the same answer.
#include "await.hpp"
#include "fake_git.hpp"
#include "fixtures/ipc_client.hpp"
#include "git/answer.hpp"
#include "git/checkout_update.hpp"
#include "git/history.hpp"
#include "git/merge.hpp"
#include "merge_cases.hpp"
#include "table_run.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vantorel::testing {
namespace {

using namespace merge_cases;
using git_cases::answered;
using git_cases::call_scripted;
using git_cases::operation_cases;
using boost::asio::awaitable;
using git::GitRunner;
namespace hi = git::history;
namespace mg = git::merge;

// Throws when the key is missing or is not a string, so a row such as squash_needs_its_message
// cannot be sent through a typed operation.
std::string arg_text(const Json& p, const char* key) { return p.at(key).get<std::string>(); }

using Operation = awaitable<ipc::Answer> (*)(GitRunner&, const Json&);

// Maps each command name to a call of its typed operation with the arguments picked from the row's
// payload. A new command in the table needs an entry here, or the lookup in the operation test
// fails.
const std::map<std::string, Operation, std::less<>>& merge_operations() {
    // Built once and then shared, so the iterators from find() and end() in separate calls belong
    // to the same map. std::less<> lets it be searched with a string_view.
    static const std::map<std::string, Operation, std::less<>> table{
        {"git_default_branch_history",
         [](GitRunner& g, const Json& p) {
             // The conversion does not check the range: -1 would become 4294967295. Refusing a
             // negative limit is the command's part, seen in
             // history_negative_limit_is_an_argument_error.
             return answered(hi::default_branch_history(g, arg_text(p, "projectPath"), p.at("limit").get<uint32_t>()));
         }},
        {"git_main_commits_since_fork",
         [](GitRunner& g, const Json& p) {
             return answered(hi::main_commits_since_fork(g, arg_text(p, "projectPath"), arg_text(p, "branchName")));
         }},
        {"git_branch_history",
         [](GitRunner& g, const Json& p) {
             return answered(hi::branch_history(g, arg_text(p, "projectPath"), arg_text(p, "branchName")));
         }},
        {"git_branch_content_merged",
         [](GitRunner& g, const Json& p) {
             return answered(hi::branch_content_merged(g, arg_text(p, "projectPath"), arg_text(p, "branchName")));
         }},
        {"git_head_hash", [](GitRunner& g, const Json& p) { return answered(mg::head_hash(g, arg_text(p, "repoPath"))); }},
        {"git_delete_branch",
         [](GitRunner& g, const Json& p) {
             return answered(mg::delete_branch(g, arg_text(p, "projectPath"), arg_text(p, "branchName")));
         }},
        {"git_merge_preflight",
         [](GitRunner& g, const Json& p) {
             return answered(
                 mg::merge_preflight(g, arg_text(p, "projectPath"), arg_text(p, "worktreePath"), arg_text(p, "branchName")));
         }},
        {"git_merge",
         [](GitRunner& g, const Json& p) {
             return answered(mg::merge_branch(g, arg_text(p, "projectPath"), arg_text(p, "branchName")));
         }},
        {"git_squash_merge",
         [](GitRunner& g, const Json& p) {
             return answered(
                 mg::squash_merge(g, arg_text(p, "projectPath"), arg_text(p, "branchName"), arg_text(p, "commitMessage")));
         }},
        {"git_rebase_onto_main",
         [](GitRunner& g, const Json& p) { return answered(mg::rebase_onto_main(g, arg_text(p, "worktreePath"))); }},
        {"git_changed_files_vs_main",
         [](GitRunner& g, const Json& p) { return answered(mg::changed_files_vs_main(g, arg_text(p, "worktreePath"))); }},
        {"git_sync_working_dir",
         [](GitRunner& g, const Json& p) { return answered(mg::sync_working_dir(g, arg_text(p, "projectPath"))); }},
        {"git_update_checkout",
         [](GitRunner& g, const Json& p) {
             // Stays empty when the key is absent or null, which differs from an empty list: the
             // one says nothing was confirmed yet, the other confirms no paths.
             std::optional<std::vector<std::string>> confirmed;
             if (p.contains("confirmed") && !p["confirmed"].is_null()) confirmed = p["confirmed"].get<std::vector<std::string>>();
             // A missing since becomes an empty string, and both forms start with the index
             // compared against HEAD.
             return answered(mg::update_checkout(g, arg_text(p, "projectPath"), p.value("since", std::string()), confirmed));
         }},
    };
    return table;
}

// A run names its repository with "-C" or runs in the folder it was given.
void expect_folders(const FakeGit& git) {
    for (const auto& call : git.calls()) {
        // A run with "-C" must have no folder set at all, so the repository is not named twice;
        // any other must be given W.
        bool named = !call.args.empty() && call.args.front() == "-C";
        EXPECT_EQ(call.cwd, named ? std::nullopt : std::optional<std::string>(W)) << call.args.front();
    }
}

// Returns void because the ASSERT macros need it; a failed one leaves only this function, not the
// calling test.
void expect_answer(const Case& c, bool ok, const Json& value, const std::string& error) {
    if (c.error.empty()) {
        ASSERT_TRUE(ok) << error;
        // Compared as text, so a failure prints both answers in full.
        EXPECT_EQ(value.dump(), c.value.dump());
    } else {
        ASSERT_FALSE(ok) << value.dump();
        EXPECT_EQ(error, c.error);
    }
}

class MergeCommandsFake : public ::testing::TestWithParam<Case> {};

TEST_P(MergeCommandsFake, CommandRunsExactlyTheScriptAndAnswers) {
    const Case& c = GetParam();
    auto [fake, reply] = call_scripted(c);
    // Comparing the whole lists catches a scripted run that was not made as well as an extra one
    // or a changed order.
    EXPECT_EQ(fake->argv(), fake->scripted_argv());
    expect_folders(*fake);
    expect_answer(c, reply.ok, reply.value, reply.error);
}

INSTANTIATE_TEST_SUITE_P(Table, MergeCommandsFake, ::testing::ValuesIn(merge_cases::cases()),
                         [](const auto& p) { return std::string(p.param.name); });

class MergeOperationsFake : public ::testing::TestWithParam<Case> {};

TEST_P(MergeOperationsFake, OperationOnTheGivenRunnerAnswersAsTheCommand) {
    const Case& c = GetParam();
    // Has no script and stands in as the shared runner. An operation that ignored the runner it
    // was handed would leave a call here.
    auto fallback = std::make_shared<FakeGit>(std::vector<GitStep>{});
    ScopedGitRunner scoped(fallback);
    FakeGit given(c.script);
    auto op = merge_operations().find(std::string_view(c.command));
    ASSERT_NE(op, merge_operations().end()) << c.command;
    // The runner and the payload are passed by reference and have to outlive the operation;
    // waiting here keeps both alive until it has finished.
    auto answer = await(op->second(given, c.payload));
    EXPECT_TRUE(fallback->calls().empty());
    EXPECT_EQ(given.argv(), given.scripted_argv());
    // The error is read only when there is no value, and the value only when there is one.
    expect_answer(c, bool(answer), answer ? *answer : Json(), answer ? std::string() : answer.error());
}

INSTANTIATE_TEST_SUITE_P(Table, MergeOperationsFake, ::testing::ValuesIn(operation_cases(merge_cases::cases())),
                         [](const auto& p) { return std::string(p.param.name); });

// Reads run with the pinned settings and the C locale; what changes the
// repository or speaks to the user (commit, update, delete, rebase, reset,
// fetch, the merge itself) runs with git's own behaviour.
TEST(MergeCommandsFake, OnlyReadsRunPinned) {
    // Subcommands that count as changing something; a new one has to be added here, or its run is
    // expected to be pinned.
    const std::vector<std::string> writes{"commit-tree", "update-ref", "branch", "rebase", "reset", "fetch", "read-tree"};
    size_t reads = 0;
    for (const auto& c : merge_cases::cases()) {
        auto fake = call_scripted(c).git;
        // merge-tree counts as a read in a preflight but as part of the merge in these two
        // commands, so the same subcommand is judged by who runs it.
        const bool merging = std::string_view(c.command) == "git_merge" || std::string_view(c.command) == "git_squash_merge";
        for (const auto& call : fake->calls()) {
            // Skips "-C" and its folder. A run that starts with --no-optional-locks is judged by
            // that option, which is not in the list and so counts as a read.
            size_t sub = call.args.front() == "-C" ? 2 : 0;
            bool write = std::find(writes.begin(), writes.end(), call.args.at(sub)) != writes.end() ||
                         (merging && call.args.at(sub) == "merge-tree");
            EXPECT_EQ(call.parsed, !write) << c.name << ": " << call.args.at(sub);
            reads += call.parsed;
        }
    }
    // Without this the test would also pass if no run had been pinned or recorded.
    EXPECT_GT(reads, 0u);
}

}  // namespace
}  // namespace vantorel::testing
