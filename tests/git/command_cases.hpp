/*
 * Builds the table behind the git command tests: a row pairs a command name and its JSON payload
 * with the git calls it should lead to, what those calls return, and the JSON answer or error text
 * that should follow. The constants spell out the argument lists that several rows share, and
 * small functions build those that depend on a branch, file or folder name. cases() combines them
 * into a new vector on a call, so one user's changes do not reach another's rows. Some constants
 * are built from earlier ones, such as kW from W and kOriginMain from kSym, so their order of
 * declaration matters.
 */
#pragma once
// The git commands against a scripted git, one row per command line and
// per row of failure handling: the payload, the script the command must run
// exactly, and its answer. Shared by the command tests and the tests of the
// typed operations under them.
#include "fake_git.hpp"
#include "git/changes.hpp"
#include "util/json.hpp"

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <vector>

namespace vantorel::testing::git_cases {

using util::Json;
using Argv = std::vector<std::string>;

// The path goes into payloads and appears in none of the scripted argument lists, so a row does
// not check through its arguments which directory git works in. kDubious repeats the same path as
// literal text and has to be changed along with it.
inline const std::string W = "/work/repo";
// The payload of the commands that work on one worktree. Rows that need a further argument pass it
// through with(), which leaves this object with its single key.
inline const Json kW = {{"worktreePath", W}};
// The payload of fetch, pull and push. In their rows a nonzero exit of the transfer itself is an
// ordinary answer, with success false and git's trimmed stderr in the message; a git that cannot
// be started is an error instead. A successful pull repeats git's stdout, while a successful fetch
// of all remotes leaves the message empty even though git printed "out".
inline const Json kP = {{"projectPath", W}};

// Takes `base` by value, so a shared constant can be passed in and stays as it was. A key that
// exists is replaced, as when "defaultBranch" goes from "main" to "master", and a new one is
// added, as with "hash". Passing nullptr keeps the key with a JSON null, which differs from
// leaving it out: the stash rows cover both and expect no -m for either, while an empty string
// gives -m with an empty argument.
inline Json with(Json base, const char* key, Json value) {
    base[key] = std::move(value);
    return base;
}

// The first probe for the default branch. When it fails, or names something that begins with a
// dash, the rows go on to refs/remotes/origin/main and then refs/remotes/origin/master, and settle
// on main if neither resolves. The dash matters because a name such as --output=/tmp/x could
// otherwise reach a later git call as an option.
inline const Argv kSym{"symbolic-ref", "refs/remotes/origin/HEAD"};
// The answer that makes main the default branch. Just the refs/remotes/origin/ prefix is cut off,
// not everything up to the last slash, so refs/remotes/origin/release/2024 yields release/2024.
inline const GitStep kOriginMain{kSym, git_ok("refs/remotes/origin/main\n")};
// --no-optional-locks keeps a mere look at the status from taking the index lock, which could get
// in the way of another git process. With -z, records end in NUL and names come unquoted, so
// spaces need no decoding. --branch adds the header records that carry the commit and branch name,
// and --no-ahead-behind saves a count that kLog supplies. --untracked-files=all names the files
// inside new folders; an entry that still ends in a slash, such as fresh/, is left out of the
// answer.
inline const Argv kStatus{"--no-optional-locks", "status", "--porcelain=v2", "-z", "--branch", "--no-ahead-behind",
                          "--untracked-files=all"};
// Prints one remote name a line, so "origin\nupstream\n" becomes a list of two. A failure such as
// a bad config is an error for the whole command, but the lack of a repository gives an empty
// list.
inline const Argv kRemote{"remote"};
// Success with no output, the ordinary case of a repository without remotes, which must come out
// as an empty list and not as an error.
inline const GitStep kNoRemote{kRemote, git_ok()};
// git exits with 2 when this check finds something, so that exit is a result and not a failure. It
// reports whitespace problems as well, and the answer takes up just the leftover conflict markers:
// three findings in changes_full, two of them in conflict.txt, give the single name conflict.txt.
// The call is scripted in the one row whose status has staged and conflicted entries; a clean or
// merely untracked status goes without it.
inline const Argv kCheck{"--no-optional-locks", "diff", "--cached", "--check", "--"};
// The default branch is named as a branch: a tag called main is no branch.
inline Argv diff_base(const std::string& d = "main") {
    // Three dots compare HEAD with the merge base, so what main gained since the branch left it
    // does not show up as a change of the branch. The closing -- makes git read the argument as a
    // revision even if a file has that name. With -z a rename is a status followed by two names,
    // so R087, a.txt, b.txt becomes one entry whose path is both names joined by a tab.
    return {"--no-optional-locks", "diff", "--name-status", "-z", "refs/heads/" + d + "...HEAD", "--"};
}
// Both sides of the branch in one walk: its commits and how far ahead and behind.
inline Argv log_of(const std::string& d = "main") {
    // %m prints > for a commit on HEAD's side and < for one on the base's side, followed by the
    // short hash, a space and the subject. In changes_full two > lines and one < line give ahead 2
    // and behind 1, and the commits listed are the two marked >. Without --left-right the sides
    // could not be told apart.
    return {"log", "--left-right", "--format=%m%h %s", "refs/heads/" + d + "...HEAD", "--"};
}
// The comparison for rows whose default branch is main; the others call diff_base with their own
// branch name, as they do log_of.
inline const Argv kDiffBase = diff_base();
inline const Argv kLog = log_of();
// Asked after a comparison with the base has failed, to find out why. Exit 1 without a message
// means the branch does not resolve, and the comparisons are simply empty. If it resolves, the
// comparison's own stderr becomes the error. If this call is refused with a reason, that reason is
// reported: a log that failed with "x" still answers with the text of kDubious. ^{commit} makes
// sure that the name leads to a commit.
inline const Argv kBase{"rev-parse", "-q", "--verify", "refs/heads/main^{commit}"};
// The follow-up when HEAD's name cannot be read. Exit 1 means that there is no commit yet, which
// is answered like a missing repository, while a refusal passes on git's reason. When the first
// call already says that there is no repository, this one is not made.
inline const Argv kHeadBorn{"rev-parse", "-q", "--verify", "HEAD^{commit}"};
// Compares the tip of main with the working tree, so committed, staged and unstaged changes are
// counted together. The raw records with the statuses come first and the counts follow, both ended
// by NUL, and the two have to be matched by path. A binary file has dashes for counts and is
// reported as 0 and 0 with binary set. A rename leaves the name after its counts empty and puts
// the old and new names in the next two fields.
inline const Argv kTracked{"--no-optional-locks", "diff", "--raw", "--numstat", "-z", "refs/heads/main", "--"};
inline const Argv kOthers{"ls-files", "-z", "--others", "--exclude-standard"};
// --directory folds a wholly untracked folder into a single entry with a trailing slash, such as
// nd/, so one walk can measure it in place of one git process per file. --no-empty-directory drops
// folders that have nothing in them to count.
inline const Argv kOtherFolders{"ls-files", "-z", "--others", "--exclude-standard", "--directory", "--no-empty-directory"};
// Lists a new folder's files singly, for when one walk would count too much: the folder holds
// ignored entries, or the walk ran into another repository's .git. That inner repository is then
// listed as one entry, nd/inner/, and its contents are not.
inline Argv others_in(const std::string& folder) { return {"ls-files", "-z", "--others", "--exclude-standard", "--", folder}; }
// Decides whether a new folder may be walked whole. nd/node_modules/ lies inside nd/, so nd/ is
// taken file by file; nd.log merely begins with the same letters and does not prevent the walk. A
// failure here counts when there is a new folder to judge: diff_stats_full has none, and its
// failing listing leaves the answer unharmed.
inline const Argv kIgnoredFolders{"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"};
// git's refusal of a repository that exists. It has to surface as an error with this text, since
// empty lists would look like a worktree without changes. As a plain char pointer it must be
// wrapped in std::string before text can be joined to it.
inline const char* kDubious = "fatal: detected dubious ownership in repository at '/work/repo'";
// Against /dev/null all of a file's lines count as additions. With --no-index git exits with 1
// when the two sides differ, so exit 1 is the normal outcome here. A file that cannot be measured
// stays in the answer with zero counts, as broken.txt does when git cannot start and nd/inner/
// when git exits with 128.
inline Argv measure(const std::string& p) { return {"diff", "--numstat", "--no-index", "--", "/dev/null", p}; }
// A new folder's walk; the empty folder it is compared with is made per call.
inline const char* kEmptyFolder = "<empty folder>";
// Measures a whole new folder with one git process; as in measure(), exit 1 is the normal outcome.
// --no-index takes no notice of ignore rules, which is why kIgnoredFolders has to be consulted
// first. With -z a file comes as its counts, an empty name, the old side and the new side, so the
// fields 2, 0, empty, /dev/null, nd/a give nd/a with two additions. A path through .git in the
// output means that the result cannot be used.
inline Argv walk(const std::string& folder) {
    return {"diff", "--no-index", "--numstat", "-z", "--", kEmptyFolder, folder};
}
// Prints the current branch, or the word HEAD when it is detached. git may echo the closing -- on
// a second line, so just the first line is the answer: "main\n--\n" is main. For a pull, HEAD or a
// different branch means that the default branch is not checked out, and it is updated by a fetch
// such as main:main instead.
inline const Argv kHeadName{"rev-parse", "--abbrev-ref", "HEAD", "--"};
// The pull looks for a local main first and asks no further if it exists. A failure to start
// counts like a missing branch here and is not reported.
inline const Argv kVerifyMain{"rev-parse", "--verify", "refs/heads/main"};
// Asked after kVerifyMain has failed. If this fails too, the pull goes on with main, and the fetch
// that follows reports what is wrong.
inline const Argv kVerifyMaster{"rev-parse", "--verify", "refs/heads/master"};

// The answer when git has nothing to tell: no entries, an empty head, and null for the branch
// because the status carried no header records. It also serves as the base for rows that differ in
// one field. defaultBranch is main even without a repository, since those rows still script
// kOriginMain.
inline Json empty_changes() {
    return Json::parse(R"({"defaultBranch":"main","againstBase":[],"commits":[],"staged":[],"unstaged":[],
                           "ahead":0,"behind":0,"conflictMarkers":[],"remotes":[],
                           "head":"","branch":null,"operation":null})");
}
// Expected when the base branch does not resolve and when there is no repository. In the first
// case the untracked a.txt has already been measured, yet it is dropped: without a base there is
// no partial answer.
inline const Json kEmptyStats = Json::parse(R"({"files":[],"totalAdditions":0,"totalDeletions":0})");

// The rows fill this by position, so a field that is moved or inserted shifts the meaning of those
// after it.
struct Case {
    const char* name;
    // The name under which the command is called, which also appears in the error text for a
    // missing argument.
    const char* command;
    // Key names differ between commands: worktreePath, projectPath, or path for
    // git_current_branch. An empty object tests a missing argument.
    Json payload;
    // The git calls with their results. An empty script means that the command must refuse its
    // payload before it starts git, as with a missing worktreePath or a hash that reads as an
    // option.
    std::vector<GitStep> script;
    // Null is also a real answer: staging, unstaging and stashing return it on success. A null
    // here therefore does not by itself mean that the row expects a failure.
    Json value;         // the answer when `error` is empty
    // Being empty or not decides which of the two outcomes the row expects. The text is exact down
    // to its end: a commit with nothing staged expects "git commit failed: " with the trailing
    // space, because git explained itself on stdout and stderr was empty.
    std::string error;  // the expected error text
};

// gtest names a failing row by this rather than by its bytes.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The error expected when git itself cannot be started, as opposed to running and failing. It is
// built from the program's own message template, so a change of wording there carries over to the
// rows. The template is known at run time only, hence fmt::runtime; a malformed one throws instead
// of failing to compile.
inline std::string start_error(const char* templ) { return fmt::format(fmt::runtime(templ), kNoSuchFile); }

// The rows are independent of one another, as each brings its full script. A new git call in a
// command has to be added to the rows that reach it, including the failure rows: in several of
// these the calls beside the failing one are scripted too, because they run at the same time.
inline std::vector<Case> cases() {
    using namespace std::string_literals;
    // The s suffix keeps the text beyond its first NUL, where a char pointer would end. Records
    // are separate literals because "\0" directly followed by the digit 1 would be read as one
    // octal escape. Of the two status letters the first is the index and the second the working
    // tree: "M." is staged, ".M" unstaged. The rename takes the next record, old.txt, as its
    // source, and its equal hashes, d1 and d1, give sameContent. The conflict goes to the unstaged
    // list, ahead of the other entries there.
    const std::string status_out =
        "# branch.oid 0123abcd\0"
        "# branch.head vantorel/fix-it\0"
        "1 M. N... 100644 100644 100644 a1 a2 edit.txt\0"
        "1 .M N... 100644 100644 100644 a1 a1 edit two.txt\0"
        "1 A. N... 000000 100644 100644 00 b1 added.txt\0"
        "1 .D N... 100644 100644 000000 c1 c1 gone.txt\0"
        "2 R. N... 100644 100644 100644 d1 d1 R100 moved.txt\0old.txt\0"
        "u UU N... 100644 100644 100644 100644 e1 e2 e3 conflict.txt\0"
        "? new.txt\0"
        "? fresh/\0"s;
    // Whether a failed step matters depends on the step. A refused stash list gives an empty list,
    // and a failed hash lookup after a commit gives an empty hash, but if that lookup cannot start
    // the command fails although the commit was made. In diff_stats_full edit.txt is both tracked
    // and listed as untracked; it appears once with its tracked counts, so additions are 3 + 7 + 2
    // + 10 = 22 and deletions 1 + 2 = 3.
    return {
        // get_worktree_changes: the status (and the conflict-marker check
        // after it) runs while the probe and the comparisons do.
        {"changes_full", "get_worktree_changes", kW,
         {{kStatus, git_ok(status_out)},
          {kCheck, git_exit(2, "", "conflict.txt:1: leftover conflict marker\n+<<<<<<< HEAD\n"
                                   "edit.txt:3: trailing whitespace.\n+x \nconflict.txt:3: leftover conflict marker\n")},
          kOriginMain, {kRemote, git_ok("origin\nupstream\n")},
          {kDiffBase, git_ok("M\0edit.txt\0A\0docs/b.md\0R087\0a.txt\0b.txt\0"s)},
          {kLog, git_ok(">abc1234 second change\n<0ff1ce5 on main only\n>def5678 first\n")}},
         Json::parse(R"({"defaultBranch":"main",
            "againstBase":[{"path":"edit.txt","status":"modified"},{"path":"docs/b.md","status":"added"},
                           {"path":"a.txt\tb.txt","status":"renamed"}],
            "commits":[{"hash":"abc1234","message":"second change"},{"hash":"def5678","message":"first"}],
            "staged":[{"path":"edit.txt","status":"modified"},{"path":"added.txt","status":"added"},
                      {"path":"moved.txt","status":"renamed","from":"old.txt","sameContent":true}],
            "unstaged":[{"path":"conflict.txt","status":"conflicted"},
                        {"path":"edit two.txt","status":"modified"},{"path":"gone.txt","status":"deleted"},
                        {"path":"new.txt","status":"untracked"}],
            "ahead":2,"behind":1,"conflictMarkers":["conflict.txt"],"remotes":["origin","upstream"],
            "head":"0123abcd","branch":"vantorel/fix-it","operation":null})"),
         ""},
        {"changes_status_cannot_start", "get_worktree_changes", kW,
         {{kStatus, git_start_failure()}, kOriginMain, kNoRemote, {kDiffBase, git_ok()}, {kLog, git_ok()}},
         nullptr, start_error(git::msg::kStatusFailed)},
        {"changes_no_repository_answers_empty_lists", "get_worktree_changes", kW,
         {{kStatus, git_no_repository()}, kOriginMain, {kRemote, git_no_repository()},
          {kDiffBase, git_no_repository()}, {kLog, git_no_repository()}},
         empty_changes(), ""},
        {"changes_refused_repository_answers_gits_reason", "get_worktree_changes", kW,
         {{kStatus, git_exit(128, std::string(kDubious) + "\n")}, kOriginMain, kNoRemote, {kDiffBase, git_ok()},
          {kLog, git_ok()}},
         nullptr, std::string("git status failed: ") + kDubious},
        {"changes_unresolved_base_leaves_comparisons_empty", "get_worktree_changes", kW,
         {{kStatus, git_ok("? a.txt\0"s)}, kOriginMain, kNoRemote,
          {kDiffBase, git_exit(128, "fatal: bad revision 'refs/heads/main...HEAD'")},
          {kLog, git_exit(128, "fatal: bad revision")},
          {kBase, git_exit(1)}},
         with(empty_changes(), "unstaged", Json::parse(R"([{"path":"a.txt","status":"untracked"}])")), ""},
        {"changes_refused_comparison_is_an_error", "get_worktree_changes", kW,
         {{kStatus, git_ok()}, kOriginMain, kNoRemote, {kDiffBase, git_exit(128, "fatal: bad object\n")},
          {kLog, git_ok()}, {kBase, git_ok("h\n")}},
         nullptr, "git diff failed: fatal: bad object"},
        {"changes_comparisons_cannot_start", "get_worktree_changes", kW,
         {{kStatus, git_ok()}, kOriginMain, kNoRemote, {kDiffBase, git_ok()}, {kLog, git_start_failure()}},
         nullptr, start_error(git::msg::kLogFailed)},
        {"changes_refused_remote_listing_is_an_error", "get_worktree_changes", kW,
         {{kStatus, git_ok()}, kOriginMain, {kRemote, git_exit(128, "fatal: bad config\n")}, {kDiffBase, git_ok()},
          {kLog, git_ok()}},
         nullptr, "git remote failed: fatal: bad config"},
        {"changes_refused_branch_log_is_an_error", "get_worktree_changes", kW,
         {{kStatus, git_ok()}, kOriginMain, kNoRemote, {kDiffBase, git_ok()}, {kLog, git_exit(128, "x")},
          {kBase, git_exit(128, kDubious)}},
         nullptr, std::string("git log failed: ") + kDubious},
        {"changes_probe_falls_back_to_remote_tracking", "get_worktree_changes", kW,
         {{kStatus, git_ok()},
          {kSym, git_exit(128)},
          {{"rev-parse", "--verify", "refs/remotes/origin/main"}, git_start_failure()},
          {{"rev-parse", "--verify", "refs/remotes/origin/master"}, git_ok("f00\n")},
          kNoRemote, {diff_base("master"), git_ok()}, {log_of("master"), git_ok()}},
         with(empty_changes(), "defaultBranch", "master"), ""},
        {"changes_probe_keeps_slashes_of_the_branch", "get_worktree_changes", kW,
         {{kStatus, git_ok()}, {kSym, git_ok("refs/remotes/origin/release/2024\n")}, kNoRemote,
          {diff_base("release/2024"), git_ok()}, {log_of("release/2024"), git_ok()}},
         with(empty_changes(), "defaultBranch", "release/2024"), ""},
        {"remote_head_that_reads_as_an_option_is_ignored", "get_worktree_changes", kW,
         {{kStatus, git_ok()}, {kSym, git_ok("refs/remotes/origin/--output=/tmp/x\n")},
          {{"rev-parse", "--verify", "refs/remotes/origin/main"}, git_exit(1)},
          {{"rev-parse", "--verify", "refs/remotes/origin/master"}, git_exit(1)},
          kNoRemote, {kDiffBase, git_ok()}, {kLog, git_ok()}},
         empty_changes(), ""},
        {"changes_argument_missing", "get_worktree_changes", Json::object(), {}, nullptr,
         "invalid args `worktreePath` for command `get_worktree_changes`: command get_worktree_changes missing required "
         "key worktreePath"},

        // git_diff_stats: the probe and the tracked files' one comparison
        // (statuses and counts) run while the untracked files are listed
        // and measured; names come out bytewise sorted, as git lists them.
        {"diff_stats_full", "git_diff_stats", kW,
         {kOriginMain,
          {kTracked, git_ok(":100644 100644 a1 a2 M\0edit.txt\0:100644 100644 b1 b2 M\0logo.png\0"
                            ":000000 100644 00 c1 A\0docs/b.md\0:100644 100644 d1 d2 R090\0a.txt\0b.txt\0"
                            "3\t1\tedit.txt\0-\t-\tlogo.png\0" "7\t0\tdocs/b.md\0" "2\t2\t\0a.txt\0b.txt\0"s)},
          {kOtherFolders, git_ok("broken.txt\0edit.txt\0new file.txt\0"s)},
          {kIgnoredFolders, git_exit(128, "fatal: not needed without a new folder")},
          {measure("broken.txt"), git_start_failure()},
          {measure("edit.txt"), git_exit(1, "", "1\t0\t/dev/null => edit.txt\n")},
          {measure("new file.txt"), git_exit(1, "", "10\t0\t/dev/null => new file.txt\n")}},
         Json::parse(R"({"files":[
            {"path":"edit.txt","additions":3,"deletions":1,"status":"modified","binary":false},
            {"path":"logo.png","additions":0,"deletions":0,"status":"modified","binary":true},
            {"path":"docs/b.md","additions":7,"deletions":0,"status":"added","binary":false},
            {"path":"a.txt\tb.txt","additions":2,"deletions":2,"status":"renamed","binary":false},
            {"path":"broken.txt","additions":0,"deletions":0,"status":"added","binary":false},
            {"path":"new file.txt","additions":10,"deletions":0,"status":"added","binary":false}],
            "totalAdditions":22,"totalDeletions":3})"),
         ""},
        {"diff_stats_cannot_start", "git_diff_stats", kW,
         {kOriginMain, {kTracked, git_start_failure()}, {kOtherFolders, git_ok()}, {kIgnoredFolders, git_ok()}},
         nullptr, start_error(git::msg::kNumstatFailed)},
        {"diff_stats_unresolved_branch_stops_early", "git_diff_stats", kW,
         {kOriginMain, {kTracked, git_exit(128, "fatal: bad revision 'refs/heads/main'")},
          {kOtherFolders, git_ok("a.txt\0"s)}, {kIgnoredFolders, git_ok()},
          {measure("a.txt"), git_exit(1, "", "1\t0\t/dev/null => a.txt\n")}, {kBase, git_exit(1)}},
         kEmptyStats, ""},
        {"diff_stats_no_repository_answers_no_files", "git_diff_stats", kW,
         {kOriginMain, {kTracked, git_no_repository(129, "warning: Not a git repository. Use --no-index\nusage: git diff")},
          {kOtherFolders, git_no_repository()}, {kIgnoredFolders, git_no_repository()}, {kBase, git_no_repository()}},
         kEmptyStats, ""},
        {"diff_stats_ambiguous_branch_is_an_error_not_an_empty_answer", "git_diff_stats", kW,
         {kOriginMain,
          {kTracked, git_exit(128, "fatal: ambiguous argument 'refs/heads/main': both revision and filename\n")},
          {kOtherFolders, git_ok()}, {kIgnoredFolders, git_ok()}, {kBase, git_ok("h\n")}},
         nullptr, "git diff --numstat failed: fatal: ambiguous argument 'refs/heads/main': both revision and filename"},
        {"diff_stats_refused_repository_answers_gits_reason", "git_diff_stats", kW,
         {kOriginMain, {kTracked, git_exit(128, kDubious)}, {kOtherFolders, git_exit(128, kDubious)},
          {kIgnoredFolders, git_exit(128, kDubious)}, {kBase, git_exit(128, kDubious)}},
         nullptr, std::string("git diff --numstat failed: ") + kDubious},
        {"diff_stats_refused_listing_is_an_error", "git_diff_stats", kW,
         {kOriginMain, {kTracked, git_ok(":100644 000000 a 0 D\0gone.txt\0" "0\t1\tgone.txt\0"s)},
          {kOtherFolders, git_exit(128, "fatal: y")}, {kIgnoredFolders, git_ok()}},
         nullptr, "git ls-files failed: fatal: y"},
        // The ignored entries are walked beside the untracked ones and
        // judged only when there is a new folder they could be in.
        {"diff_stats_refused_ignored_listing_with_a_new_folder_is_an_error", "git_diff_stats", kW,
         {kOriginMain, {kTracked, git_ok()}, {kOtherFolders, git_ok("nd/\0"s)},
          {kIgnoredFolders, git_exit(128, "fatal: z")}},
         nullptr, "git ls-files failed: fatal: z"},
        {"diff_stats_new_folder_in_one_walk", "git_diff_stats", kW,
         {kOriginMain, {kTracked, git_ok()}, {kOtherFolders, git_ok("nd/\0top.txt\0"s)},
          {kIgnoredFolders, git_ok("ignored.log\0nd.log\0"s)},
          {walk("nd/"), git_exit(1, "", "2\t0\t\0/dev/null\0nd/a\0-\t-\t\0/dev/null\0nd/b\0"s)},
          {measure("top.txt"), git_exit(1, "", "3\t0\t/dev/null => top.txt\n")}},
         Json::parse(R"({"files":[
            {"path":"nd/a","additions":2,"deletions":0,"status":"added","binary":false},
            {"path":"nd/b","additions":0,"deletions":0,"status":"added","binary":true},
            {"path":"top.txt","additions":3,"deletions":0,"status":"added","binary":false}],
            "totalAdditions":5,"totalDeletions":0})"),
         ""},
        {"diff_stats_folder_with_ignored_files_is_measured_file_by_file", "git_diff_stats", kW,
         {kOriginMain, {kTracked, git_ok()}, {kOtherFolders, git_ok("nd/\0"s)},
          {kIgnoredFolders, git_ok("nd/node_modules/\0"s)}, {others_in("nd/"), git_ok("nd/a\0"s)},
          {measure("nd/a"), git_exit(1, "", "4\t0\t/dev/null => nd/a\n")}},
         Json::parse(R"({"files":[{"path":"nd/a","additions":4,"deletions":0,"status":"added","binary":false}],
            "totalAdditions":4,"totalDeletions":0})"),
         ""},

        // Only what lies beside the other repository is measured file by
        // file: a subfolder free of it is one run.
        {"diff_stats_folder_holding_a_repository_measures_its_clean_subfolders_in_one_run", "git_diff_stats", kW,
         {kOriginMain, {kTracked, git_ok()}, {kOtherFolders, git_ok("nd/\0"s)}, {kIgnoredFolders, git_ok()},
          {walk("nd/"), git_exit(1, "", "1\t0\t\0/dev/null\0nd/inner/.git/HEAD\0"s)},
          {others_in("nd/"), git_ok("nd/inner/\0nd/sub/a\0nd/sub/deep/b\0nd/top\0"s)},
          {walk("nd/sub/"), git_exit(1, "", "2\t0\t\0/dev/null\0nd/sub/a\0-\t-\t\0/dev/null\0nd/sub/deep/b\0"s)},
          {measure("nd/inner/"), git_exit(128, "fatal: could not read\n")},
          {measure("nd/top"), git_exit(1, "", "5\t0\t/dev/null => nd/top\n")}},
         Json::parse(R"({"files":[
            {"path":"nd/inner/","additions":0,"deletions":0,"status":"added","binary":false},
            {"path":"nd/sub/a","additions":2,"deletions":0,"status":"added","binary":false},
            {"path":"nd/sub/deep/b","additions":0,"deletions":0,"status":"added","binary":true},
            {"path":"nd/top","additions":5,"deletions":0,"status":"added","binary":false}],
            "totalAdditions":7,"totalDeletions":0})"),
         ""},

        // git_current_branch
        {"current_branch", "git_current_branch", {{"path", W}}, {{kHeadName, git_ok("vantorel/fix-it\n")}},
         "vantorel/fix-it", ""},
        {"current_branch_cannot_start", "git_current_branch", {{"path", W}}, {{kHeadName, git_start_failure()}},
         nullptr, start_error(git::msg::kRevParseFailed)},
        {"current_branch_not_a_repository", "git_current_branch", {{"path", W}},
         {{kHeadName, git_no_repository()}}, nullptr, "Not a git repository"},
        {"current_branch_no_commit_yet", "git_current_branch", {{"path", W}},
         {{kHeadName, git_exit(128, "fatal: bad revision 'HEAD'\n")}, {kHeadBorn, git_exit(1)}}, nullptr,
         "Not a git repository"},
        {"current_branch_reads_the_first_line", "git_current_branch", {{"path", W}},
         {{kHeadName, git_ok("main\n--\n")}}, "main", ""},
        {"current_branch_refused_repository_answers_gits_reason", "git_current_branch", {{"path", W}},
         {{kHeadName, git_exit(128, std::string(kDubious) + "\nTo add an exception...\n")},
          {kHeadBorn, git_exit(128, std::string(kDubious) + "\n")}},
         nullptr, std::string("git rev-parse failed: ") + kDubious},

        // git_commit_files
        {"commit_files", "git_commit_files", with(kW, "hash", "abc"),
         {{{"diff-tree", "--no-commit-id", "--name-status", "-z", "-r", "abc", "--"},
           git_ok("M\0a.txt\0A\0docs/b.md\0D\0old.txt\0T\0link\0"s)}},
         Json::parse(R"([{"path":"a.txt","status":"modified"},{"path":"docs/b.md","status":"added"},
                         {"path":"old.txt","status":"deleted"},{"path":"link","status":"modified"}])"),
         ""},
        {"commit_files_cannot_start", "git_commit_files", with(kW, "hash", "abc"),
         {{{"diff-tree", "--no-commit-id", "--name-status", "-z", "-r", "abc", "--"}, git_start_failure()}}, nullptr,
         start_error(git::msg::kDiffTreeFailed)},
        {"commit_files_unknown_commit", "git_commit_files", with(kW, "hash", "nope"),
         {{{"diff-tree", "--no-commit-id", "--name-status", "-z", "-r", "nope", "--"},
           git_exit(128, "fatal: bad object nope\n")}},
         nullptr, "git diff-tree failed: fatal: bad object nope"},
        {"commit_files_refuses_an_option_as_hash", "git_commit_files", with(kW, "hash", "--output=/tmp/x"), {},
         nullptr, "Invalid revision: --output=/tmp/x"},

        // staging and commits
        {"stage_all", "git_stage_all", kW, {{{"add", "-A"}, git_ok("ignored output")}}, nullptr, ""},
        {"stage_all_cannot_start", "git_stage_all", kW, {{{"add", "-A"}, git_start_failure()}}, nullptr,
         start_error(git::msg::kAddFailed)},
        {"stage_all_fails", "git_stage_all", kW, {{{"add", "-A"}, git_exit(128, "fatal: locked\n", "out")}},
         nullptr, "git add -A failed: fatal: locked"},
        {"stage_file_literal_after_separator", "git_stage_file", with(kW, "filePath", "-dash *.env"),
         {{{"--literal-pathspecs", "add", "--", "-dash *.env"}, git_ok()}}, nullptr, ""},
        {"stage_file_cannot_start", "git_stage_file", with(kW, "filePath", "a"),
         {{{"--literal-pathspecs", "add", "--", "a"}, git_start_failure()}}, nullptr,
         start_error(git::msg::kAddFailed)},
        {"stage_file_fails", "git_stage_file", with(kW, "filePath", "a"),
         {{{"--literal-pathspecs", "add", "--", "a"}, git_exit(128, " fatal: pathspec 'a' did not match \n")}},
         nullptr, "git add failed: fatal: pathspec 'a' did not match"},
        {"unstage_file", "git_unstage_file", with(kW, "filePath", "a b"),
         {{{"--literal-pathspecs", "restore", "--staged", "--", "a b"}, git_ok()}}, nullptr, ""},
        {"unstage_file_cannot_start", "git_unstage_file", with(kW, "filePath", "a"),
         {{{"--literal-pathspecs", "restore", "--staged", "--", "a"}, git_start_failure()}}, nullptr,
         start_error(git::msg::kRestoreFailed)},
        {"unstage_file_fails", "git_unstage_file", with(kW, "filePath", "a"),
         {{{"--literal-pathspecs", "restore", "--staged", "--", "a"}, git_exit(1, "error: no HEAD")}}, nullptr,
         "git restore --staged failed: error: no HEAD"},
        {"commit_staged", "git_commit_staged", with(kW, "message", "line one\n\nline two"),
         {{{"commit", "-m", "line one\n\nline two"}, git_ok("[main abc] line one\n")},
          {{"rev-parse", "HEAD"}, git_ok("0123456789abcdef\n")}},
         "0123456789abcdef", ""},
        {"commit_staged_cannot_start", "git_commit_staged", with(kW, "message", "m"),
         {{{"commit", "-m", "m"}, git_start_failure()}}, nullptr, start_error(git::msg::kCommitFailed)},
        {"commit_staged_nothing_staged", "git_commit_staged", with(kW, "message", "m"),
         {{{"commit", "-m", "m"}, git_exit(1, "", "nothing to commit, working tree clean\n")}}, nullptr,
         "git commit failed: "},
        {"commit_staged_hash_cannot_start", "git_commit_staged", with(kW, "message", "m"),
         {{{"commit", "-m", "m"}, git_ok()}, {{"rev-parse", "HEAD"}, git_start_failure()}}, nullptr,
         start_error(git::msg::kRevParseFailed)},
        {"commit_staged_hash_exit_not_examined", "git_commit_staged", with(kW, "message", "m"),
         {{{"commit", "-m", "m"}, git_ok()}, {{"rev-parse", "HEAD"}, git_exit(128, "weird")}}, "", ""},

        // stashes
        {"stash_list", "git_stash_list", kW,
         {{{"stash", "list", "--format=%gd|%gs"},
           git_ok("stash@{0}|On main: a|b \nstash@{1}|WIP on main: 1 x\r\nno bar\n")}},
         Json::parse(R"([{"index":0,"message":"On main: a|b "},{"index":1,"message":"WIP on main: 1 x"},
                         {"index":2,"message":"no bar"}])"),
         ""},
        {"stash_list_cannot_start", "git_stash_list", kW,
         {{{"stash", "list", "--format=%gd|%gs"}, git_start_failure()}}, nullptr,
         start_error(git::msg::kStashListFailed)},
        {"stash_list_fails_quietly", "git_stash_list", kW,
         {{{"stash", "list", "--format=%gd|%gs"}, git_exit(128, "fatal")}}, Json::array(), ""},
        {"stash_push_without_message", "git_stash_push", with(kW, "message", nullptr),
         {{{"stash", "push", "--include-untracked"}, git_ok()}}, nullptr, ""},
        {"stash_push_with_empty_message", "git_stash_push", with(kW, "message", ""),
         {{{"stash", "push", "--include-untracked", "-m", ""}, git_ok()}}, nullptr, ""},
        {"stash_push_cannot_start", "git_stash_push", with(kW, "message", "x"),
         {{{"stash", "push", "--include-untracked", "-m", "x"}, git_start_failure()}}, nullptr,
         start_error(git::msg::kStashPushFailed)},
        {"stash_push_fails", "git_stash_push", kW,
         {{{"stash", "push", "--include-untracked"}, git_exit(1, "error: x\n")}}, nullptr,
         "git stash push failed: error: x"},
        {"stash_pop", "git_stash_pop", kW, {{{"stash", "pop"}, git_ok()}}, nullptr, ""},
        {"stash_pop_cannot_start", "git_stash_pop", kW, {{{"stash", "pop"}, git_start_failure()}}, nullptr,
         start_error(git::msg::kStashPopFailed)},
        {"stash_pop_no_entry", "git_stash_pop", kW, {{{"stash", "pop"}, git_exit(1, "No stash entries found.\n")}},
         nullptr, "git stash pop failed: No stash entries found."},

        // fetch and pull
        {"fetch_all_quiet", "git_fetch_all", kP, {{{"fetch", "--all", "--prune"}, git_ok("out")}},
         Json::parse(R"({"success":true,"message":""})"), ""},
        {"fetch_all_fails", "git_fetch_all", kP, {{{"fetch", "--all", "--prune"}, git_exit(1, "fatal: no\n")}},
         Json::parse(R"({"success":false,"message":"fatal: no"})"), ""},
        {"fetch_all_cannot_start", "git_fetch_all", kP, {{{"fetch", "--all", "--prune"}, git_start_failure()}},
         nullptr, start_error(git::msg::kFetchFailed)},
        {"pull_checked_out_default", "git_pull_main", kP,
         {{kVerifyMain, git_ok("h\n")}, {kHeadName, git_ok("main\n")},
          {{"pull", "--ff-only", "origin", "main"}, git_ok("Already up to date.\n", "noise")}},
         Json::parse(R"({"success":true,"message":"Already up to date."})"), ""},
        {"pull_not_fast_forward", "git_pull_main", kP,
         {{kVerifyMain, git_ok("h\n")}, {kHeadName, git_ok("main\n")},
          {{"pull", "--ff-only", "origin", "main"}, git_exit(128, "fatal: Not possible to fast-forward\n")}},
         Json::parse(R"({"success":false,"message":"fatal: Not possible to fast-forward"})"), ""},
        {"pull_cannot_start", "git_pull_main", kP,
         {{kVerifyMain, git_ok("h\n")}, {kHeadName, git_ok("main\n")},
          {{"pull", "--ff-only", "origin", "main"}, git_start_failure()}},
         nullptr, start_error(git::msg::kPullFailed)},
        {"pull_other_branch_fetches_master", "git_pull_main", kP,
         {{kVerifyMain, git_start_failure()}, {kVerifyMaster, git_ok("h\n")}, {kHeadName, git_ok("vantorel/x\n")},
          {{"fetch", "origin", "master:master"}, git_ok()}},
         Json::parse(R"J({"success":true,"message":"Updated master (not checked out)"})J"), ""},
        {"pull_fetch_fails", "git_pull_main", kP,
         {{kVerifyMain, git_exit(1)}, {kVerifyMaster, git_exit(1)}, {kHeadName, git_exit(128, "", "")},
          {{"fetch", "origin", "main:main"}, git_exit(128, "fatal: not a git repository\n")}},
         Json::parse(R"({"success":false,"message":"fatal: not a git repository"})"), ""},
        {"pull_fetch_cannot_start", "git_pull_main", kP,
         {{kVerifyMain, git_ok()}, {kHeadName, git_ok("HEAD\n")}, {{"fetch", "origin", "main:main"}, git_start_failure()}},
         nullptr, start_error(git::msg::kFetchFailed)},
        {"pull_head_cannot_start", "git_pull_main", kP, {{kVerifyMain, git_ok()}, {kHeadName, git_start_failure()}},
         nullptr, start_error(git::msg::kRevParseFailed)},

        // push
        {"push_exact_refspec_and_web_address", "git_push_branch", with(kP, "branchName", "vantorel/x"),
         {{{"push", "-u", "origin", "refs/heads/vantorel/x:refs/heads/vantorel/x"}, git_ok()},
          {{"remote", "get-url", "origin"}, git_ok("git@github.com:me/repo.git\n")}},
         Json::parse(R"({"success":true,"remoteUrl":"https://github.com/me/repo","message":"Pushed successfully"})"),
         ""},
        {"push_rejected", "git_push_branch", with(kP, "branchName", "b"),
         {{{"push", "-u", "origin", "refs/heads/b:refs/heads/b"}, git_exit(1, "fatal: 'origin' does not appear\n")}},
         Json::parse(R"({"success":false,"remoteUrl":"","message":"Push failed: fatal: 'origin' does not appear"})"),
         ""},
        {"push_cannot_start", "git_push_branch", with(kP, "branchName", "b"),
         {{{"push", "-u", "origin", "refs/heads/b:refs/heads/b"}, git_start_failure()}}, nullptr,
         start_error(git::msg::kPushFailed)},
        {"push_url_lookup_fails_quietly", "git_push_branch", with(kP, "branchName", "b"),
         {{{"push", "-u", "origin", "refs/heads/b:refs/heads/b"}, git_ok()},
          {{"remote", "get-url", "origin"}, git_exit(2, "error: No such remote")}},
         Json::parse(R"({"success":true,"remoteUrl":"","message":"Pushed successfully"})"), ""},
    };
}

}  // namespace vantorel::testing::git_cases
