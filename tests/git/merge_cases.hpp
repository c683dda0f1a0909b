/*
 * Holds one table of rows, returned by cases(), and the pieces the rows are put together from.
 * Argv constants are bare command lines, so rows can pair the same run with different replies;
 * GitStep constants fix the reply as well. Replies are made-up tokens such as fork, OLD, TIP, TREE
 * and NEW that turn up again in the arguments of later runs, so a script shows that a command
 * passes its results on. Script order matters, because the tests compare the list of runs made
 * with the scripted list. Functions such as history, preflight, op and rebased build the expected
 * JSON around the part a row varies.
 */
#pragma once
// The history, merge, rebase and reset commands against a scripted git:
// the payload, the exact script, the answer. Runs named with "-C" have no
// folder of their own; every other run is made in W.
#include "command_cases.hpp"
#include "git/history.hpp"

namespace vantorel::testing::merge_cases {

using git_cases::Argv;
using git_cases::Case;
using git_cases::kP;
using git_cases::kVerifyMain;
using git_cases::kVerifyMaster;
using git_cases::kW;
using git_cases::start_error;
using git_cases::W;
using git_cases::with;
using util::Json;

// Taken from the code under test, so a changed format does not upset the comparison of arguments.
// The sample lines below spell out the fields by hand and have to be changed along with it.
inline const char* kFmt = git::history::kLogFormat;
// Built from kP, which the included header defines first; constants in this header likewise have
// to follow the ones they use, or they would read values not yet set up.
inline const Json kPB = with(kP, "branchName", "vantorel/x");
// Worktree and run folder are both W here, so the two status runs of a preflight differ only by
// their place in the script.
inline const Json kPre = with(kPB, "worktreePath", W);
// The typed operation for git_merge takes only the project path and the branch name; the slug is
// there for the command's own payload.
inline Json merge_payload() { return with(kPB, "worktreeSlug", "x"); }
// Adds the one key that a squash needs beyond a merge. The row squash_needs_its_message sends
// merge_payload() to the squash command to leave exactly this key out.
inline Json squash_payload() { return with(merge_payload(), "commitMessage", "Squash: x"); }

// Two commits of the history format and their records.
inline const std::string kLine1 =
    "h2\x1f" "h1\x1f" "second | with | bars\x1f" "Ann\x1f" "2024-03-01T12:00:00+05:30\x1f" "HEAD -> vantorel/x\n";
// Two separators in a row leave the parents field empty, as for a root commit, which gives
// "parents":[] in kCommit0. The literal is cut after each \x1f because a hex escape takes in every
// hex digit that follows: written in one piece, the "f" of "first" would become part of the
// escape.
inline const std::string kLine0 = "h1\x1f\x1f" "first\x1f" "Bob\x1f" "2024-01-01T00:00:00Z\x1f" "tag: v1, main\n";
// The timestamp is in UTC seconds: 12:00 at +05:30 is 06:30Z, hence 1709274600. The bars in the
// message stay, since fields are split at \x1f only, and "HEAD -> vantorel/x" remains one ref.
inline const Json kCommit1 = Json::parse(R"({"hash":"h2","message":"second | with | bars","author":"Ann",
    "timestamp":1709274600,"parents":["h1"],"refs":["HEAD -> vantorel/x"]})");
// The ref text "tag: v1, main" is split at the comma into two entries, and the space after the
// comma is dropped.
inline const Json kCommit0 = Json::parse(R"({"hash":"h1","message":"first","author":"Bob",
    "timestamp":1704067200,"parents":[],"refs":["tag: v1","main"]})");

// Once known to exist, both branches are named as branches.
inline const GitStep kMain{kVerifyMain, git_ok("m\n")};
// The default is the full ref, used once kExists has succeeded. When that probe fails, the
// caller's own spelling is passed instead, as in since_fork_unknown_branch, so that it may still
// resolve as something other than a local branch.
inline Argv fork_args(const std::string& b = "refs/heads/vantorel/x") { return {"merge-base", "refs/heads/main", b, "--"}; }
// Asked after git has refused a read, to tell a missing revision from a real failure. Exit 1 here
// turns the refusal into an empty list; if the revisions do resolve, the refusal is reported as an
// error. The suffix ^{commit} makes git follow a tag to its commit and refuse an object that leads
// to none.
inline Argv verify_commit(const std::string& rev) { return {"rev-parse", "-q", "--verify", rev + "^{commit}"}; }
// The word "fork" is the scripted reply of the merge-base run without its newline, so this only
// matches if the command trims that reply and uses it as the start of the range.
inline const Argv kOwnLog{"log", kFmt, "fork..refs/heads/vantorel/x", "--"};
// A range leaves out its starting point, so the fork commit is read by a run of its own and its
// record is placed after the branch's own commits.
inline const Argv kForkLog{"log", kFmt, "-1", "fork", "--"};
// The left count belongs to the default branch and the right one to the branch. The reply "2\t1"
// therefore means behind 2 and ahead 1, the reverse of the order in which the two are usually
// spoken.
inline const Argv kAheadBehind{"rev-list", "--left-right", "--count", "refs/heads/main...refs/heads/vantorel/x", "--"};
// The exit code is the answer: 0 means the branch is contained in the default branch, 1 means it
// is not and gives a null mergeInfo, and 128 is reported as an error.
inline const Argv kAncestor{"merge-base", "--is-ancestor", "refs/heads/vantorel/x", "refs/heads/main", "--"};
// Asked first with --merges and, if that prints nothing, again with --no-merges. A hit in the
// first gives mergeType "merge", a hit in the second "squash". If both are blank, the type is
// still "squash", with an empty hash and the message "Branch was merged".
inline Argv grep(const char* filter) {
    // The pattern kind is named on the command line so that a grep.patternType in the user's
    // settings cannot change how the branch name is matched; -1 keeps only the first match the log
    // prints.
    return {"log", "refs/heads/main", filter, "--oneline", "--basic-regexp", "--grep", "vantorel/x", "-1", "--"};
}
// Asks for the full ref name, so a tag or a commit hash spelled like the branch does not pass for
// it.
inline const Argv kExists{"rev-parse", "--verify", "refs/heads/vantorel/x"};
// Lists what the branch changed since the fork. With -z, git ends each path with a NUL and does
// not quote it, so the bytes of a name outside ASCII arrive unchanged. Without --no-renames a
// moved file would show only its new path. An empty list ends the check with false, and kDiffering
// is not run.
inline const Argv kTouched{"diff", "--name-only", "--no-renames", "-z", "fork..refs/heads/vantorel/x", "--"};
// Compares the two tips directly, not from the fork. The content counts as merged when no touched
// path is in this list: with a.txt and caf\xc3\xa9.txt touched, a lone other.txt gives true, while
// caf\xc3\xa9.txt gives false.
inline const Argv kDiffering{"diff", "--name-only", "--no-renames", "-z", "refs/heads/main..refs/heads/vantorel/x", "--"};
// The history of a branch up to its merge detection.
inline std::vector<GitStep> history_until_merge(std::vector<GitStep> tail) {
    // The branch's own log holds only h2 and the single-commit log at the fork adds h1, so
    // together they give the two records that history() expects. The caller's tail starts at the
    // ancestry check.
    std::vector<GitStep> s{kMain, {kExists, git_ok("t\n")}, {fork_args(), git_ok("fork\n")},
                           {kOwnLog, git_ok(kLine1)}, {kForkLog, git_ok(kLine0)}, {kAheadBehind, git_ok("2\t1\n")}};
    // The tail goes in last because merge detection is the final stage; a row that fails earlier
    // writes out its whole script instead.
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
}
// The answer that belongs to history_until_merge; only the merge information differs between the
// rows that use it. The ahead and behind numbers have to agree with the "2\t1" scripted there.
inline Json history(Json merge_info) {
    Json h = Json::parse(R"({"defaultBranch":"main","branchName":"vantorel/x","branchExists":true,"commits":[],
        "mergeInfo":null,"ahead":1,"behind":2})");
    // Newest first, with the fork commit at the end.
    h["commits"] = Json::array({kCommit1, kCommit0});
    h["mergeInfo"] = std::move(merge_info);
    return h;
}
// The answer when the command stops early: false for a branch that is not there, true for one that
// exists but shares no commit with the default branch. Counts are 0 and mergeInfo is null in both,
// as those runs are not made.
inline Json bare_history(bool exists) {
    Json h = Json::parse(R"({"defaultBranch":"main","branchName":"vantorel/x","branchExists":false,"commits":[],
        "mergeInfo":null,"ahead":0,"behind":0})");
    h["branchExists"] = exists;
    return h;
}

// Preflight runs.
inline const Argv kPorcelain{"--no-optional-locks", "status", "--porcelain"};
// Counts the upstream commits that HEAD lacks. A refusal, as when no upstream is set, passes the
// check as "Main is up to date", whereas "5\n" fails it with a message holding that number.
inline const Argv kBehind{"rev-list", "--count", "HEAD..@{upstream}", "--"};
// Takes its argument by value, so the list it was given is left alone. "-C" has to come first,
// because expect_folders and OnlyReadsRunPinned recognise such a run by its first argument.
inline Argv dash_c(Argv rest) {
    rest.insert(rest.begin(), {"-C", W});
    return rest;
}
// rev-parse prints the closing "--" back, hence replies like "H\n--\n". The later tree run names
// plain H, so only the first line may be used.
inline const Argv kRevHead = dash_c({"rev-parse", "HEAD", "--"});
// The full ref is used because kBranchThere comes before it; without a local branch the plain name
// is tried, as in preflight_unknown_branch.
inline const Argv kRevBranch = dash_c({"rev-parse", "refs/heads/vantorel/x", "--"});
// Only success matters here: the printed "t" does not appear in a later run.
inline const GitStep kBranchThere{kExists, git_ok("t\n")};
// HEAD comes first and the branch second, the sides as they would be in the merge itself.
// --write-tree works out the merge without touching a checkout or its index.
inline const Argv kPreTree = dash_c({"merge-tree", "--write-tree", "H", "B"});
// A check without files carries an empty array, not null; the answers are compared as text, so the
// difference would fail the test.
inline Json check(const char* key, bool passed, const char* message, Json files = Json::array()) {
    return Json{{"key", key}, {"passed", passed}, {"message", message}, {"files", std::move(files)}};
}
// The defaults describe checks that passed, so a row states only what went wrong. The conflicts
// argument has no default, as it is the part most rows are about.
inline Json preflight(Json conflicts, Json worktree = check("worktree_dirty", true, "Worktree is clean"),
                      Json behind = check("main_behind", true, "Main is up to date")) {
    // The order of the array is part of the expected answer. Conflicts come last here although
    // they are the first argument.
    Json checks = Json::array({std::move(worktree), check("main_dirty", true, "Main is clean"), std::move(behind),
                               std::move(conflicts)});
    // One failed check is enough to make ready false. It is worked out from the flags, so a row
    // cannot expect a failed check together with ready set to true.
    bool ready = true;
    for (const auto& c : checks) ready = ready && c["passed"].get<bool>();
    // The array is moved out only now, after the loop has read it.
    return Json{{"checks", std::move(checks)}, {"ready", ready}};
}
// The script in which the checks before the merge pass; the caller supplies the merge-tree run and
// its reply.
inline std::vector<GitStep> preflight_until_tree(GitStep tree) {
    // The two status runs have the same arguments and are told apart by order: the worktree first,
    // then the main checkout. That is why a refused second one is reported as "git status (main)
    // failed".
    return {{kPorcelain, git_ok()}, {kPorcelain, git_ok()}, {kBehind, git_exit(128, "fatal: no upstream")},
            {kRevHead, git_ok("H\n--\n")}, kBranchThere, {kRevBranch, git_ok("B\n--\n")}, std::move(tree)};
}
// Output of a conflicting merge-tree: the tree, the staged entries, a blank line, then the
// messages. The file names are taken from the "CONFLICT (content)" lines: dir/b c.txt has no
// staged entry yet is expected, and a.txt has two but is listed once. A modify/delete message
// names no file, so that row fails the check with 0 files.
inline const std::string kTwoConflicts =
    "T\n100644 a1 1\ta.txt\n100644 a2 2\ta.txt\n\nAuto-merging a.txt\nCONFLICT (content): Merge conflict in a.txt\n"
    "Auto-merging dir/b c.txt\nCONFLICT (content): Merge conflict in dir/b c.txt\n";

// Merge runs: the merge probe, the two heads, the tree, the commit, the update.
inline const GitStep kOriginHead{dash_c({"symbolic-ref", "refs/remotes/origin/HEAD"}), git_ok("refs/remotes/origin/main\n")};
// The commit read here is used three times: as a side of the merge, as first parent and as the old
// value in kUpdate. Reading it once is what ties the three together.
inline const GitStep kOld{dash_c({"rev-parse", "refs/heads/main", "--"}), git_ok("OLD\n--\n")};
// Read before the merge, so the tree and the second parent refer to the same commit even if the
// branch moves on in between.
inline const GitStep kTip{dash_c({"rev-parse", "refs/heads/vantorel/x", "--"}), git_ok("TIP\n--\n")};
// Conflicts are judged by this run's exit code. Exit 1 ends the merge with success false and the
// output in the message, and no commit is made.
inline const Argv kTree = dash_c({"merge-tree", "--write-tree", "OLD", "TIP"});
// Parent order matters: the default branch comes first, so a log that follows first parents stays
// on it. TREE is the first line of kTree's reply, trimmed.
inline const Argv kMergeCommit = dash_c({"commit-tree", "TREE", "-p", "OLD", "-p", "TIP", "-m", "Merge branch 'vantorel/x'"});
// With a single parent the branch's commits do not become ancestors of the default branch; the
// row's commit message is all that this commit records of them.
inline const Argv kSquashCommit = dash_c({"commit-tree", "TREE", "-p", "OLD", "-m", "Squash: x"});
// The last argument is the value the ref must still have. If something moved the default branch
// after kOld was read, git refuses the update and the newer commits stay; the new commit is then
// simply not referenced.
inline const Argv kUpdate = dash_c({"update-ref", "refs/heads/main", "NEW", "OLD"});
using namespace std::string_literals;
// Which checkout has the default branch: here none.
inline const GitStep kNoCheckout{dash_c({"worktree", "list", "--porcelain", "-z"}),
                                 git_ok("worktree /elsewhere\0HEAD abc\0branch refs/heads/other\0\0"s)};
// checkout is null in every row: either the merge failed, or kNoCheckout shows only a worktree on
// another branch. The message is a std::string because the conflict row joins it from two parts.
inline Json op(bool success, std::string message) {
    return Json{{"success", success}, {"message", std::move(message)}, {"checkout", nullptr}};
}

// Rebase runs.
inline const Argv kFetchMain = dash_c({"fetch", "origin", "refs/heads/main:refs/heads/main"});
// Runs whether or not the fetch before it worked: rows with a refused fetch and with one that
// could not start both go on to the rebase, which uses the local default branch as it stands.
inline const Argv kRebase = dash_c({"rebase", "refs/heads/main"});
// Made only after a rebase that started and failed. The U filter keeps unmerged paths, and the
// list is read from the NULs, so "dir/b c.txt" stays one name.
inline const Argv kUnmerged = dash_c({"diff", "--name-only", "--diff-filter=U", "-z"});
// The reset's first read: the paths it would create, where nothing may stand.
inline const Argv kCreatedArgs =
    dash_c({"--no-optional-locks", "diff-index", "--cached", "--no-renames", "--name-only", "-z", "--diff-filter=D", "HEAD",
            "--"});
// An empty reply means the reset would create no file, so the script goes straight on to it. The
// arguments have their own constant because other rows give this run a path or a refusal.
inline const GitStep kCreated{kCreatedArgs, git_ok()};
// The update's reading of the index against HEAD (its base when none is given).
inline const Argv kStagedVsHead =
    dash_c({"--no-optional-locks", "diff", "--cached", "--no-renames", "--name-only", "-z", "HEAD", "--"});
// conflict_files is an empty array on success, not null. A rebase that cannot be started gives an
// error instead of this record.
inline Json rebased(bool success, const char* message, Json files = Json::array()) {
    return Json{{"success", success}, {"message", message}, {"conflict_files", std::move(files)}};
}

// Builds a new table on each call. A row gives its name, the command, the payload, the script, the
// value and the error. An empty error means success is expected, so nullptr as the value then
// stands for a null answer; beside an error text the value is not looked at. The name also becomes
// the name of a test, so it has to be unique and made of letters, digits and underscores.
inline std::vector<Case> cases() {
    using namespace std::string_literals;
    // A value starting with "-" could be read by git as an option. The rows using this have an
    // empty script, so they also require that the name is refused before a single run is made.
    const auto dash = [](const char* key) { return with(kPB, key, "-x"); };
    // Rows named cannot_start have a run that could not be launched, which gives a different error
    // text from a run that started and exited with a failure. An empty script means that the
    // command must answer without running git.
    return {
        // git_default_branch_history
        {"history_default_branch_limit_zero", "git_default_branch_history", with(kP, "limit", 0),
         {kMain, {{"log", "refs/heads/main", kFmt, "-n0", "--"}, git_ok()}}, Json::parse(R"({"defaultBranch":"main","commits":[]})"), ""},
        {"history_default_branch_reads_every_line", "git_default_branch_history", with(kP, "limit", 5),
         {kMain, {{"log", "refs/heads/main", kFmt, "-n5", "--"}, git_ok(kLine1 + "not a commit\n" + kLine0)}},
         Json{{"defaultBranch", "main"}, {"commits", Json::array({kCommit1, kCommit0})}}, ""},
        {"history_no_default_branch_has_no_commits", "git_default_branch_history", with(kP, "limit", 5),
         {{kVerifyMain, git_exit(1)}, {kVerifyMaster, git_exit(1)},
          {{"log", "refs/heads/main", kFmt, "-n5", "--"}, git_exit(128, "fatal: bad revision 'refs/heads/main'")},
          {verify_commit("refs/heads/main"), git_exit(1)}},
         Json::parse(R"({"defaultBranch":"main","commits":[]})"), ""},
        {"history_refused_log_of_a_resolving_branch_is_an_error", "git_default_branch_history", with(kP, "limit", 5),
         {kMain, {{"log", "refs/heads/main", kFmt, "-n5", "--"}, git_exit(128, "fatal: bad object h9\n")},
          {verify_commit("refs/heads/main"), git_ok("h\n")}},
         nullptr, "git log failed: fatal: bad object h9"},
        {"history_default_branch_cannot_start", "git_default_branch_history", with(kP, "limit", 5),
         {{kVerifyMain, git_start_failure()}, {kVerifyMaster, git_start_failure()},
          {{"log", "refs/heads/main", kFmt, "-n5", "--"}, git_start_failure()}},
         nullptr, start_error(git::msg::kLogFailed)},
        {"history_negative_limit_is_an_argument_error", "git_default_branch_history", with(kP, "limit", -1), {},
         nullptr, "invalid args `limit` for command `git_default_branch_history`: invalid value: integer `-1`, expected u32"},

        // git_main_commits_since_fork
        {"since_fork", "git_main_commits_since_fork", kPB,
         {kMain, kBranchThere, {fork_args(), git_ok("fork\n")},
          {{"log", kFmt, "fork..refs/heads/main", "--"}, git_ok(kLine0)}},
         Json::array({kCommit0}), ""},
        {"since_fork_no_common_history", "git_main_commits_since_fork", kPB,
         {kMain, kBranchThere, {fork_args(), git_exit(1)}}, Json::array(), ""},
        {"since_fork_unknown_branch", "git_main_commits_since_fork", kPB,
         {kMain, {kExists, git_exit(128)}, {fork_args("vantorel/x"), git_exit(128, "fatal: Not a valid object name vantorel/x\n")},
          {verify_commit("refs/heads/main"), git_ok("m\n")}, {verify_commit("vantorel/x"), git_exit(1)}},
         Json::array(), ""},
        {"since_fork_refused_merge_base_is_an_error", "git_main_commits_since_fork", kPB,
         {kMain, kBranchThere, {fork_args(), git_exit(128, "fatal: bad object\n")},
          {verify_commit("refs/heads/main"), git_ok("m\n")}, {verify_commit("refs/heads/vantorel/x"), git_ok("x\n")}},
         nullptr, "git merge-base failed: fatal: bad object"},
        {"since_fork_cannot_start", "git_main_commits_since_fork", kPB,
         {kMain, kBranchThere, {fork_args(), git_start_failure()}}, nullptr, start_error(git::msg::kMergeBaseFailed)},
        {"since_fork_refuses_an_option", "git_main_commits_since_fork", dash("branchName"), {}, nullptr,
         "Invalid revision: -x"},

        // git_branch_history
        {"branch_history_unknown_branch_stops_after_the_probes", "git_branch_history", kPB,
         {kMain, {kExists, git_exit(128)}}, bare_history(false), ""},
        {"branch_history_no_fork_point", "git_branch_history", kPB,
         {kMain, {kExists, git_ok("t\n")}, {fork_args(), git_exit(1)}}, bare_history(true), ""},
        {"branch_history_not_merged", "git_branch_history", kPB, history_until_merge({{kAncestor, git_exit(1)}}),
         history(nullptr), ""},
        {"branch_history_merge_commit", "git_branch_history", kPB,
         history_until_merge({{kAncestor, git_ok()}, {grep("--merges"), git_ok("abc1234 Merge branch 'vantorel/x'\n")}}),
         history(Json::parse(R"({"mergeHash":"abc1234","mergeType":"merge","mergeMessage":"Merge branch 'vantorel/x'"})")), ""},
        {"branch_history_named_commit", "git_branch_history", kPB,
         history_until_merge({{kAncestor, git_ok()}, {grep("--merges"), git_ok()},
                              {grep("--no-merges"), git_ok("def5678 work on vantorel/x\n")}}),
         history(Json::parse(R"({"mergeHash":"def5678","mergeType":"squash","mergeMessage":"work on vantorel/x"})")), ""},
        {"branch_history_merged_without_a_named_commit", "git_branch_history", kPB,
         history_until_merge({{kAncestor, git_ok()}, {grep("--merges"), git_ok()}, {grep("--no-merges"), git_ok("\n")}}),
         history(Json::parse(R"({"mergeHash":"","mergeType":"squash","mergeMessage":"Branch was merged"})")), ""},
        {"branch_history_refused_count_is_an_error", "git_branch_history", kPB,
         {kMain, {kExists, git_ok("t\n")}, {fork_args(), git_ok("fork\n")}, {kOwnLog, git_ok()}, {kForkLog, git_ok()},
          {kAheadBehind, git_exit(128, "fatal: x\n")}},
         nullptr, "git rev-list failed: fatal: x"},
        {"branch_history_refused_ancestry_is_an_error", "git_branch_history", kPB,
         history_until_merge({{kAncestor, git_exit(128, "fatal: y")}}), nullptr, "git merge-base failed: fatal: y"},
        {"branch_history_merge_base_cannot_start", "git_branch_history", kPB,
         {kMain, {kExists, git_ok("t\n")}, {fork_args(), git_start_failure()}}, nullptr,
         start_error(git::msg::kMergeBaseFailed)},

        // git_branch_content_merged
        {"content_merged_unknown_branch", "git_branch_content_merged", kPB, {kMain, {kExists, git_exit(128)}}, false, ""},
        {"content_merged_no_fork", "git_branch_content_merged", kPB,
         {kMain, {kExists, git_ok()}, {fork_args(), git_exit(1)}}, false, ""},
        {"content_merged_branch_changed_nothing", "git_branch_content_merged", kPB,
         {kMain, {kExists, git_ok()}, {fork_args(), git_ok("fork\n")}, {kTouched, git_ok()}}, false, ""},
        {"content_merged_every_file_equal", "git_branch_content_merged", kPB,
         {kMain, {kExists, git_ok()}, {fork_args(), git_ok("fork\n")}, {kTouched, git_ok("a.txt\0caf\xc3\xa9.txt\0"s)},
          {kDiffering, git_ok("other.txt\0"s)}},
         true, ""},
        {"content_merged_one_file_differs", "git_branch_content_merged", kPB,
         {kMain, {kExists, git_ok()}, {fork_args(), git_ok("fork\n")}, {kTouched, git_ok("a.txt\0caf\xc3\xa9.txt\0"s)},
          {kDiffering, git_ok("caf\xc3\xa9.txt\0"s)}},
         false, ""},
        {"content_merged_refused_diff_is_an_error", "git_branch_content_merged", kPB,
         {kMain, {kExists, git_ok()}, {fork_args(), git_ok("fork\n")}, {kTouched, git_exit(128, "fatal: z")}}, nullptr,
         "git diff --name-only failed: fatal: z"},
        {"content_merged_diff_cannot_start", "git_branch_content_merged", kPB,
         {kMain, {kExists, git_ok()}, {fork_args(), git_ok("fork\n")}, {kTouched, git_ok("a\0"s)},
          {kDiffering, git_start_failure()}},
         nullptr, start_error(git::msg::kNameOnlyFailed)},
        {"content_merged_refuses_an_option", "git_branch_content_merged", dash("branchName"), {}, nullptr,
         "Invalid revision: -x"},

        // git_head_hash and git_delete_branch
        {"head_hash", "git_head_hash", {{"repoPath", W}}, {{dash_c({"rev-parse", "--short", "HEAD", "--"}), git_ok("abc1234\n--\n")}},
         "abc1234", ""},
        {"head_hash_cannot_start", "git_head_hash", {{"repoPath", W}},
         {{dash_c({"rev-parse", "--short", "HEAD", "--"}), git_start_failure()}}, nullptr,
         start_error(git::msg::kRunRevParseFailed)},
        {"head_hash_no_commit", "git_head_hash", {{"repoPath", W}},
         {{dash_c({"rev-parse", "--short", "HEAD", "--"}), git_exit(128, "fatal: ambiguous argument 'HEAD'\n")}}, nullptr,
         "git rev-parse failed: fatal: ambiguous argument 'HEAD'"},
        {"delete_branch", "git_delete_branch", kPB, {{{"branch", "-D", "vantorel/x"}, git_ok("Deleted branch\n")}}, nullptr, ""},
        {"delete_branch_refused", "git_delete_branch", kPB,
         {{{"branch", "-D", "vantorel/x"}, git_exit(1, "error: Cannot delete branch 'vantorel/x' checked out at '/w'\n")}},
         nullptr, "Failed to delete branch: error: Cannot delete branch 'vantorel/x' checked out at '/w'"},
        {"delete_branch_cannot_start", "git_delete_branch", kPB, {{{"branch", "-D", "vantorel/x"}, git_start_failure()}},
         nullptr, start_error(git::msg::kBranchDeleteFailed)},
        {"delete_branch_refuses_an_option", "git_delete_branch", dash("branchName"), {}, nullptr, "Invalid revision: -x"},

        // git_merge_preflight
        {"preflight_all_clean", "git_merge_preflight", kPre, preflight_until_tree({kPreTree, git_ok("T\n")}),
         preflight(check("conflicts", true, "No merge conflicts")), ""},
        {"preflight_dirty_worktree_keeps_checking", "git_merge_preflight", kPre,
         {{kPorcelain, git_ok(" M a.txt\nM  b c.txt\n?? new.txt\n")}, {kPorcelain, git_ok()},
          {kBehind, git_ok("5\n")}, {kRevHead, git_ok("H\n")}, kBranchThere, {kRevBranch, git_ok("B\n")},
          {kPreTree, git_ok("T\n")}},
         preflight(check("conflicts", true, "No merge conflicts"),
                   check("worktree_dirty", false, "3 uncommitted file(s) in worktree",
                         Json::array({"a.txt", "b c.txt", "new.txt"})),
                   check("main_behind", false, "Main is 5 commit(s) behind remote")),
         ""},
        {"preflight_two_file_conflict", "git_merge_preflight", kPre,
         preflight_until_tree({kPreTree, git_exit(1, "", kTwoConflicts)}),
         preflight(check("conflicts", false, "2 file(s) with conflicts", Json::array({"a.txt", "dir/b c.txt"}))), ""},
        {"preflight_modify_delete_conflict_names_no_content_file", "git_merge_preflight", kPre,
         preflight_until_tree({kPreTree, git_exit(1, "", "T\n100644 a 1\tgone.txt\n\nCONFLICT (modify/delete): gone.txt "
                                                          "deleted in H and modified in B.\n")}),
         preflight(check("conflicts", false, "0 file(s) with conflicts")), ""},
        {"preflight_unknown_branch", "git_merge_preflight", kPre,
         {{kPorcelain, git_ok()}, {kPorcelain, git_ok()}, {kBehind, git_ok("0\n")}, {kRevHead, git_ok("H\n")},
          {kExists, git_exit(128)}, {dash_c({"rev-parse", "vantorel/x", "--"}), git_exit(128, "fatal: ambiguous argument")}},
         preflight(check("conflicts", false, "1 file(s) with conflicts", Json::array({"(could not resolve branch refs)"}))),
         ""},
        {"preflight_worktree_status_cannot_start", "git_merge_preflight", kPre, {{kPorcelain, git_start_failure()}},
         nullptr, start_error(git::msg::kWorktreeStatusFailed)},
        {"preflight_refused_status_is_no_clean_checkout", "git_merge_preflight", kPre,
         {{kPorcelain, git_ok()}, {kPorcelain, git_exit(128, "fatal: not a git repository\n")}}, nullptr,
         "git status (main) failed: fatal: not a git repository"},
        {"preflight_merge_tree_cannot_start", "git_merge_preflight", kPre,
         preflight_until_tree({kPreTree, git_start_failure()}), nullptr, start_error(git::msg::kPreflightMergeTreeFailed)},
        {"preflight_refuses_an_option", "git_merge_preflight", with(kPre, "branchName", "--all"), {}, nullptr,
         "Invalid revision: --all"},

        // git_merge and git_squash_merge
        {"merge_two_parents_default_branch_first", "git_merge", merge_payload(),
         {kOriginHead, kOld, kBranchThere, kTip, {kTree, git_ok("TREE\n")}, {kMergeCommit, git_ok("NEW\n")}, {kUpdate, git_ok()}, kNoCheckout},
         op(true, "Merged successfully"), ""},
        {"squash_one_parent_and_the_message", "git_squash_merge", squash_payload(),
         {kOriginHead, kOld, kBranchThere, kTip, {kTree, git_ok("TREE\r\nignored\n")}, {kSquashCommit, git_ok("NEW\n")}, {kUpdate, git_ok()}, kNoCheckout},
         op(true, "Squash merged successfully"), ""},
        {"merge_conflicts_are_reported", "git_merge", merge_payload(),
         {kOriginHead, kOld, kBranchThere, kTip, {kTree, git_exit(1, "", kTwoConflicts)}},
         op(false, "Merge conflicts detected:\n" + kTwoConflicts.substr(0, kTwoConflicts.size() - 1)), ""},
        {"merge_tree_without_output", "git_merge", merge_payload(), {kOriginHead, kOld, kBranchThere, kTip, {kTree, git_ok(" \n")}},
         op(false, "merge-tree produced no output"), ""},
        {"merge_commit_refused", "git_merge", merge_payload(),
         {kOriginHead, kOld, kBranchThere, kTip, {kTree, git_ok("TREE\n")}, {kMergeCommit, git_exit(128, "fatal: no identity\n")}},
         op(false, "Commit creation failed: fatal: no identity"), ""},
        {"merge_moved_default_branch_is_not_overwritten", "git_squash_merge", squash_payload(),
         {kOriginHead, kOld, kBranchThere, kTip, {kTree, git_ok("TREE\n")}, {kSquashCommit, git_ok("NEW\n")},
          {kUpdate, git_exit(128, "fatal: cannot lock ref 'refs/heads/main': is at X but expected OLD\n")}},
         op(false, "Failed to update branch: fatal: cannot lock ref 'refs/heads/main': is at X but expected OLD"), ""},
        {"merge_unknown_branch_runs_no_merge_tree", "git_merge", merge_payload(),
         {kOriginHead, kOld, {kExists, git_exit(128)}, {dash_c({"rev-parse", "vantorel/x", "--"}), git_exit(128, "fatal: bad revision\n")}},
         nullptr, "Cannot resolve vantorel/x: fatal: bad revision"},
        {"merge_update_cannot_start", "git_merge", merge_payload(),
         {kOriginHead, kOld, kBranchThere, kTip, {kTree, git_ok("TREE\n")}, {kMergeCommit, git_ok("NEW\n")}, {kUpdate, git_start_failure()}},
         nullptr, start_error(git::msg::kUpdateRefFailed)},
        {"merge_refuses_an_option_before_any_git", "git_merge", with(merge_payload(), "branchName", "--help"), {}, nullptr,
         "Invalid revision: --help"},
        {"squash_needs_its_message", "git_squash_merge", merge_payload(), {}, nullptr,
         "invalid args `commitMessage` for command `git_squash_merge`: command git_squash_merge missing required key "
         "commitMessage"},

        // git_rebase_onto_main, git_changed_files_vs_main, git_sync_working_dir
        {"rebase_up_to_date", "git_rebase_onto_main", kW,
         {kOriginHead, {kFetchMain, git_exit(128, "fatal: refusing")}, {kRebase, git_ok("Current branch is up to date.\n")}},
         rebased(true, "Rebased successfully"), ""},
        {"rebase_conflict_lists_unmerged_files", "git_rebase_onto_main", kW,
         {kOriginHead, {kFetchMain, git_start_failure()}, {kRebase, git_exit(1, "error: could not apply abc\nhint: x\n")},
          {kUnmerged, git_ok("a.txt\0dir/b c.txt\0"s)}},
         rebased(false, "Rebase conflicts: error: could not apply abc\nhint: x", Json::array({"a.txt", "dir/b c.txt"})), ""},
        {"rebase_cannot_start", "git_rebase_onto_main", kW, {kOriginHead, {kFetchMain, git_ok()}, {kRebase, git_start_failure()}},
         nullptr, start_error(git::msg::kRunRebaseFailed)},
        {"rebase_conflict_check_cannot_start", "git_rebase_onto_main", kW,
         {kOriginHead, {kFetchMain, git_ok()}, {kRebase, git_exit(1)}, {kUnmerged, git_start_failure()}}, nullptr,
         start_error(git::msg::kCheckConflictsFailed)},
        {"changed_files", "git_changed_files_vs_main", kW,
         {kOriginHead, {dash_c({"diff", "--name-only", "-z", "refs/heads/main...HEAD", "--"}), git_ok("a.txt\0new\nline.txt\0"s)}},
         Json::array({"a.txt", "new\nline.txt"}), ""},
        {"changed_files_refused", "git_changed_files_vs_main", kW,
         {kOriginHead, {dash_c({"diff", "--name-only", "-z", "refs/heads/main...HEAD", "--"}), git_exit(128, "fatal: bad revision\n")}},
         nullptr, "git diff failed: fatal: bad revision"},
        {"changed_files_cannot_start", "git_changed_files_vs_main", kW,
         {kOriginHead, {dash_c({"diff", "--name-only", "-z", "refs/heads/main...HEAD", "--"}), git_start_failure()}}, nullptr,
         start_error(git::msg::kRunDiffFailed)},
        {"sync_working_dir", "git_sync_working_dir", kP, {kCreated, {dash_c({"reset", "--hard", "HEAD"}), git_ok("HEAD is now at")}},
         nullptr, ""},
        {"sync_working_dir_refused", "git_sync_working_dir", kP,
         {kCreated, {dash_c({"reset", "--hard", "HEAD"}), git_exit(128, "fatal: not a git repository\n")}}, nullptr,
         "Failed to sync working directory: fatal: not a git repository"},
        {"sync_working_dir_cannot_start", "git_sync_working_dir", kP,
         {kCreated, {dash_c({"reset", "--hard", "HEAD"}), git_start_failure()}}, nullptr, start_error(git::msg::kResetFailed)},
        {"update_checkout_asked_only_names_the_users_changes", "git_update_checkout", with(kP, "confirmed", nullptr),
         {{kStagedVsHead, git_ok("README.md\0"s)}, {dash_c({"--no-optional-locks", "diff", "--no-renames", "--name-only", "-z", "--"}), git_ok()},
          {dash_c({"--no-optional-locks", "diff", "--no-renames", "--name-only", "-z", "HEAD", "--"}), git_ok("README.md\0"s)},
          {kStagedVsHead, git_ok("README.md\0"s)}, {kCreatedArgs, git_ok("docs/a.md\0"s)}},
         Json{{"updated", false}, {"message", "Resetting " + W + " to its HEAD would replace README.md"},
              {"discards", Json::array({"README.md"})}, {"overwrites", Json::array()}, {"ignored", Json::array()},
              {"unconfirmed", Json::array({"README.md"})}, {"saved", Json::array()}},
         ""},
        {"update_checkout_refused_by_git", "git_update_checkout", with(kP, "since", ""),
         {{kStagedVsHead, git_exit(128, "fatal: not a git repository\n")}}, nullptr,
         "Failed to sync working directory: fatal: not a git repository"},
        {"update_checkout_confirmed_is_a_list", "git_update_checkout", with(kP, "confirmed", "README.md"), {}, nullptr,
         "invalid args `confirmed` for command `git_update_checkout`: invalid type: string \"README.md\", expected a sequence"},
        {"sync_working_dir_reads_what_it_creates_first", "git_sync_working_dir", kP,
         {{kCreatedArgs, git_exit(128, "fatal: not a git repository\n")}}, nullptr,
         "Failed to sync working directory: fatal: not a git repository"},
    };
}

}  // namespace vantorel::testing::merge_cases
