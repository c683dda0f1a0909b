#pragma once
// The one way git is run: bare name on the application's PATH, no terminal,
// no prompts, captured output, and the repository chosen only by the
// folder we give (inherited GIT_DIR and friends are dropped). Git never
// looks for a repository above that folder (the ceiling is its parent), and
// a call that changes something runs only where the folder is the top of
// its working tree: anywhere else it is refused as a folder without a
// repository is.
//
// A parsed call is a query that only reads. Its command line gets a fixed
// set of `-c` options in front (command_line below), so neither the user's
// configuration nor the repository's can change the text we parse or make
// git run a program the repository names (fsmonitor, external diff,
// textconv, signature checks; the clean filters and merge drivers the
// repository's own configuration names are set to run nothing, or git's own
// merge-file, while the user's global ones run as in git's own commands).
// Calls the user asks for (stage, commit, fetch, push, merge) run with
// git's own behaviour, hooks, filters and drivers included.
//
// The typed operations of git/changes, git/sync, git/push, git/merge and
// git/history take the runner they use as an argument; the IPC commands over
// them pass the process-wide default, so tests can put a scripted fake in.
// An operation keeps a reference to its runner until it finishes: await it
// where it is called. Its string arguments are copied into it.
#include "sys/process.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::git {

struct GitResult;
// A start failure carries the platform's error description.
using GitOutcome = util::Expected<GitResult>;
struct ReadSettings;

struct GitCall {
    std::vector<std::string> args;
    std::optional<std::string> cwd;  // nullopt: the application's own folder ("-C" runs)
    bool parsed = false;             // a read whose output is parsed: LC_ALL=C, pinned configuration
    // A read whose text is shown as git prints it: the user's own path
    // quoting and untracked-file settings stay (with `parsed` only).
    bool shown = false;
    // Listed beforehand in the call's own folder by GitRunner::read_settings,
    // for a read through attributes; null: the run lists them itself.
    std::shared_ptr<const ReadSettings> settings = nullptr;
    // An index of the caller's own (GIT_INDEX_FILE) in place of the
    // worktree's, which the run then leaves as it was.
    std::optional<std::string> index_file = std::nullopt;
    bool operator==(const GitCall&) const = default;
};

struct GitResult {
    sys::ExitStatus status;
    std::string out;  // raw bytes
    std::string err;  // raw bytes
    // The run failed in a folder that holds no repository of its own (no
    // `.git` in it and it is no repository's folder): told by the runner
    // from the folder, never from git's words.
    bool no_repository = false;

    bool ok() const { return status.success(); }
    std::string out_text() const;      // lossy UTF-8, untrimmed
    std::string out_trimmed() const;   // lossy UTF-8, trimmed
    std::string err_trimmed() const;   // lossy UTF-8, trimmed
};

// What the reads through attributes of one folder run with: each filter
// and merge driver configured there set to run nothing (neutral_settings),
// or, when git refused to list them, that listing's outcome, which each
// such read answers as its own.
struct ReadSettings {
    std::optional<GitOutcome> refused;
    std::vector<std::pair<std::string, std::string>> settings;
};

// What a typed git operation hands back: its record or its error text.
template <class T>
using Task = boost::asio::awaitable<util::Expected<T>>;

class GitRunner {
public:
    virtual ~GitRunner() = default;
    virtual boost::asio::awaitable<GitOutcome> run(GitCall call) = 0;
    // The settings for reads through attributes in `folder`, listed once so
    // that several reads of one operation there share them (the listing
    // runs while the operation's first runs do). Null: each read lists its
    // own, as a runner without such a listing always has it.
    virtual boost::asio::awaitable<std::shared_ptr<const ReadSettings>> read_settings(std::string folder);
    // Whether its answers follow from the repository's files alone, so they
    // may be kept while those stay as they were: the real git's, never a
    // scripted one's.
    virtual bool answers_from_files() const { return false; }
};

// The folder a call would act on when it is empty or not absolute, as given.
std::optional<std::string> unplaced_folder(const GitCall& call);

// Runs the real `git` through the process layer; a call whose folder is
// empty or relative is refused before git runs.
class ProcessGitRunner : public GitRunner {
public:
    boost::asio::awaitable<GitOutcome> run(GitCall call) override;
    boost::asio::awaitable<std::shared_ptr<const ReadSettings>> read_settings(std::string folder) override;
    bool answers_from_files() const override { return true; }
};

// The environment a git child gets: the application's own, minus the
// variables that would redirect it to another repository, inject
// configuration or add trace output, with prompts off.
sys::EnvMap git_env(sys::EnvMap env, bool c_locale);

// The variables git_env removes by exact name: every one that
// `git rev-parse --local-env-vars` lists, and GIT_CONFIG. Besides them go
// GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n> and every GIT_TRACE*.
// GIT_CONFIG_GLOBAL and GIT_CONFIG_SYSTEM stay: the user's own
// configuration (identity, signing, credentials) still applies to what the
// user asks for.
const std::vector<std::string_view>& dropped_env_vars();

// The folder a call makes git act in: the last "-C" folder, else its cwd.
std::optional<std::string> acting_folder(const GitCall& call);
// GIT_CEILING_DIRECTORIES for a call acting in `folder`: its real path's
// parent, so git looks for a repository in the folder itself and nowhere
// above. Empty for "/", a folder that cannot be resolved, or a parent
// whose path holds the list separator ':'.
std::string ceiling_for(const std::string& folder);
// The repository folder git finds in `folder` itself, resolved: its `.git`
// folder, the live folder a `.git` file names (a pruned worktree's is none),
// or the folder itself when it is a repository's own (HEAD, objects).
std::optional<std::string> own_git_folder(const std::string& folder);
// Whether `folder` holds a repository git could find there under that
// ceiling (own_git_folder has one).
bool holds_repository(const std::string& folder);

// The arguments ProcessGitRunner gives git for `call`: its own for a call
// that is not parsed; for a parsed one the fixed options in front, and
// right after the subcommand --no-ext-diff --no-textconv for a diff or log,
// --ignore-submodules=none for a diff, and the decorations of every ref
// for a log. A scripted runner sees the call's own arguments.
std::vector<std::string> command_line(const GitCall& call);

// Whether a parsed call can run a program the repository's configuration
// names through .gitattributes (a clean filter of a file it reads from the
// working tree, a merge driver): those are set to run nothing first.
bool reads_through_attributes(const GitCall& call);
// The configuration that keeps those programs from running, for the
// entries `git config -z --show-scope --name-only` listed (scope, then a key
// of filter.* or merge.*): of those the repository's own configuration
// defines (scope local or worktree), filters run nothing and are not
// required, merge drivers are git's own merge-file. The user's global and
// system ones run as git runs them, so a read computes what git's own
// commands do. Key and value pairs, for GIT_CONFIG_KEY_<n>/VALUE_<n>.
std::vector<std::pair<std::string, std::string>> neutral_settings(std::string_view listed_keys);

std::shared_ptr<GitRunner> runner();
// Replaces the default runner; returns the previous one.
std::shared_ptr<GitRunner> set_runner(std::shared_ptr<GitRunner> r);

// Shorthand for the common case: `args` run by `git` in `cwd`.
boost::asio::awaitable<GitOutcome> run_in(GitRunner& git, std::string_view cwd, std::vector<std::string> args,
                                          bool parsed = false);
// A parsed read in `cwd` with settings listed beforehand there (may be null).
boost::asio::awaitable<GitOutcome> read_in(GitRunner& git, std::string_view cwd, std::vector<std::string> args,
                                           std::shared_ptr<const ReadSettings> settings);

// --- messages: every error and fixed answer text of the git commands ------
namespace msg {
inline constexpr const char* kStatusFailed = "git status failed: {}";
// Git could not be started in the folder a call names.
inline constexpr const char* kCannotRunIn = "cannot run git in {}: {}";
inline constexpr const char* kNumstatFailed = "git diff --numstat failed: {}";
inline constexpr const char* kRevParseFailed = "git rev-parse failed: {}";
inline constexpr const char* kNotARepository = "Not a git repository";
// git's own words for a folder without a repository: what a change refused
// outside the top of a working tree carries.
inline constexpr const char* kNoRepositoryHere = "fatal: not a git repository (or any of the parent directories): .git";
inline constexpr const char* kFolderNotAbsolute = "The folder must be an absolute path: {}";
inline constexpr const char* kDiffTreeFailed = "git diff-tree failed: {}";
inline constexpr const char* kAddFailed = "git add failed: {}";
inline constexpr const char* kAddAllFailed = "git add -A failed: {}";
inline constexpr const char* kRestoreFailed = "git restore failed: {}";
inline constexpr const char* kRestoreStagedFailed = "git restore --staged failed: {}";
inline constexpr const char* kCommitFailed = "git commit failed: {}";
inline constexpr const char* kStashListFailed = "git stash list failed: {}";
inline constexpr const char* kStashPushFailed = "git stash push failed: {}";
inline constexpr const char* kStashPopFailed = "git stash pop failed: {}";
inline constexpr const char* kFetchFailed = "git fetch failed: {}";
inline constexpr const char* kPullFailed = "git pull failed: {}";
inline constexpr const char* kPushFailed = "git push failed: {}";
inline constexpr const char* kCannotResolve = "Cannot resolve {}: {}";
inline constexpr const char* kInvalidRevision = "Invalid revision: {}";
inline constexpr const char* kPushRejected = "Push failed: {}";
inline constexpr const char* kPushed = "Pushed successfully";
inline constexpr const char* kUpdatedNotCheckedOut = "Updated {} (not checked out)";
inline constexpr const char* kDiffFailed = "git diff failed: {}";
inline constexpr const char* kNameStatusFailed = "git diff --name-status failed: {}";
inline constexpr const char* kLogFailed = "git log failed: {}";
inline constexpr const char* kRevListFailed = "git rev-list failed: {}";
inline constexpr const char* kLsFilesFailed = "git ls-files failed: {}";
inline constexpr const char* kCheckFailed = "git diff --check failed: {}";
inline constexpr const char* kRemoteFailed = "git remote failed: {}";
// history
inline constexpr const char* kMergeBaseFailed = "git merge-base failed: {}";
inline constexpr const char* kNameOnlyFailed = "git diff --name-only failed: {}";
inline constexpr const char* kBranchWasMerged = "Branch was merged";
// head hash and branch deletion
inline constexpr const char* kRunRevParseFailed = "Failed to run git rev-parse: {}";
inline constexpr const char* kBranchDeleteFailed = "git branch -D failed: {}";
inline constexpr const char* kDeleteBranchFailed = "Failed to delete branch: {}";
// merge preflight
inline constexpr const char* kWorktreeStatusFailed = "git status (worktree) failed: {}";
inline constexpr const char* kMainStatusFailed = "git status (main) failed: {}";
inline constexpr const char* kPreflightMergeTreeFailed = "merge-tree failed: {}";
inline constexpr const char* kWorktreeClean = "Worktree is clean";
inline constexpr const char* kWorktreeDirty = "{} uncommitted file(s) in worktree";
inline constexpr const char* kMainClean = "Main is clean";
inline constexpr const char* kMainDirty = "{} uncommitted file(s) on main";
inline constexpr const char* kMainUpToDate = "Main is up to date";
inline constexpr const char* kMainBehind = "Main is {} commit(s) behind remote";
inline constexpr const char* kNoConflicts = "No merge conflicts";
inline constexpr const char* kConflictCount = "{} file(s) with conflicts";
inline constexpr const char* kUnresolvedRefs = "(could not resolve branch refs)";
// merge and squash merge
inline constexpr const char* kMergeTreeFailed = "git merge-tree failed: {}";
inline constexpr const char* kCommitTreeFailed = "git commit-tree failed: {}";
inline constexpr const char* kUpdateRefFailed = "git update-ref failed: {}";
inline constexpr const char* kMergeConflicts = "Merge conflicts detected:\n{}";
inline constexpr const char* kNoMergeTree = "merge-tree produced no output";
inline constexpr const char* kCommitCreationFailed = "Commit creation failed: {}";
inline constexpr const char* kUpdateBranchFailed = "Failed to update branch: {}";
inline constexpr const char* kMergeMessage = "Merge branch '{}'";
inline constexpr const char* kMerged = "Merged successfully";
inline constexpr const char* kSquashMerged = "Squash merged successfully";
// the checkout that has the default branch checked out, after a merge
inline constexpr const char* kCheckoutUpdated = "{} has {} checked out and was brought to the merge.";
inline constexpr const char* kCheckoutBehind =
    "{} has {} checked out and is now behind it: its index and files still hold {} from before the merge, so a "
    "commit made there would undo the merge";
inline constexpr const char* kCheckoutNotUpdated = " (git did not update it: {})";
inline constexpr const char* kUpdateDiscards =
    ". Updating it resets them to the merge and discards the uncommitted changes to {} file(s)";
inline constexpr const char* kUpdateLosesNothing = ". Updating it resets them to the merge; nothing uncommitted is lost";
inline constexpr const char* kUpdateDiscardsAny =
    ". Updating it resets them to the merge and discards any uncommitted change to tracked files";
inline constexpr const char* kUpdateResets = ". Updating it resets them to the merge";
inline constexpr const char* kUpdateOverwrites = ", and replaces {} {} with the merge's";
inline constexpr const char* kIgnoredFiles = "ignored file(s)";
inline constexpr const char* kUntrackedFiles = "untracked file(s)";
inline constexpr const char* kIgnoredOrUntrackedFiles = "ignored or untracked file(s)";
inline constexpr const char* kUpdateAsksFirst = "; the update names each first and keeps your copy beside it";
inline constexpr const char* kUntrackedStay = "; other untracked files stay.";
// the update of that checkout
inline constexpr const char* kUpdateReplacesNothing = "Resetting {} to its HEAD replaces nothing of yours";
inline constexpr const char* kUpdateWouldReplace = "Resetting {} to its HEAD would replace {}";
inline constexpr const char* kUpdateNotConfirmed =
    "{} was not reset: it would also replace {}, which the question did not name";
inline constexpr const char* kUpdateDone = "{} was reset to its HEAD";
inline constexpr const char* kUpdateKept = "; your copies are kept beside: {}";
inline constexpr const char* kKeepAsideFailed = "Could not keep {} aside: {}";
inline constexpr const char* kWouldReplaceUntracked = "the reset would replace entries git does not track: {}";
// entries git does not track where the update of the checkout would write
inline constexpr const char* kMergeWouldOverwrite = " (the merge would overwrite {})";
inline constexpr const char* kIgnoredInTheWay = "{}, which git ignores here";
inline constexpr const char* kUntrackedInTheWay = "{}, which git does not track here";
inline constexpr const char* kInTheWayAnd = ", and ";
inline constexpr const char* kAndMore = " and {} more";
// rebase, changed files, working-directory reset
inline constexpr const char* kRunRebaseFailed = "Failed to run git rebase: {}";
inline constexpr const char* kCheckConflictsFailed = "Failed to check conflicts: {}";
inline constexpr const char* kRebased = "Rebased successfully";
inline constexpr const char* kRebaseConflicts = "Rebase conflicts: {}";
inline constexpr const char* kRunDiffFailed = "Failed to run git diff: {}";
inline constexpr const char* kResetFailed = "git reset failed: {}";
inline constexpr const char* kSyncFailed = "Failed to sync working directory: {}";
// file diffs for review
inline constexpr const char* kNotInsideWorktree = "File is not inside worktree";
inline constexpr const char* kPathIsDirectory = "Path is a directory, not a file";
inline constexpr const char* kCannotReadFile = "Cannot read file: {}";
inline constexpr const char* kNotUtf8 = "the file is not valid UTF-8 text";
inline constexpr const char* kShowFailed = "Failed to run git show: {}";
inline constexpr const char* kShowStagedFailed = "git show staged failed: {}";
inline constexpr const char* kNotStaged = "File not found in staging area";
inline constexpr const char* kShowHeadFailed = "git show HEAD failed: {}";
inline constexpr const char* kShowBaseFailed = "git show base failed: {}";
inline constexpr const char* kShowCommitFailed = "git show commit failed: {}";
inline constexpr const char* kNotAtCheckpoint = "Could not read file at checkpoint {}: {}";
inline constexpr const char* kShowParentFailed = "git show parent failed: {}";
inline constexpr const char* kInvalidCommitHash = "Invalid commit hash: {}";
}  // namespace msg

// fmt of one template with one or two values, kept out of line.
util::Error fail(const char* templ, std::string_view a);
util::Error fail(const char* templ, std::string_view a, std::string_view b);

// Caller-given revisions and branch names never reach git when they could
// be read as an option. A branch to push must also be a valid ref name.
util::Expected<void> check_revision(std::string_view rev);
util::Expected<void> check_branch_name(std::string_view branch);

// Output split into lines: at '\n', a '\r' before it dropped, no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
// NUL-separated records (-z output), no empty last record.
std::vector<std::string_view> split_nul(std::string_view text);
// Digits with an optional leading '+', at most 2^32-1; anything else is 0.
uint32_t parse_u32(std::string_view field);

// --- shared records ---------------------------------------------------------

struct GitOpResult {
    bool success = false;
    std::string message;
};
util::Json to_json(const GitOpResult& r);

enum class FileStatus { Added, Modified, Deleted, Renamed, Untracked };
const char* to_string(FileStatus s);

struct ChangedFile {
    std::string path;
    FileStatus status = FileStatus::Modified;
    bool operator==(const ChangedFile&) const = default;
};
util::Json to_json(const ChangedFile& f);

// A list of records as a JSON array, each by its own to_json.
template <class T>
util::Json to_json(const std::vector<T>& items) {
    util::Json a = util::Json::array();
    for (const auto& item : items) a.push_back(to_json(item));
    return a;
}

}  // namespace vantorel::git
