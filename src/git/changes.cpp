// The change picture of a worktree, a commit's files, staging, commits,
// stashes, and the commands over them.
#include "git/changes.hpp"

#include "git/answer.hpp"
#include "git/changes_common.hpp"
#include "git/comparison_cache.hpp"
#include "git/probes.hpp"
#include "git/remote_names.hpp"
#include "util/text.hpp"

#include <unordered_map>
#include <unordered_set>

namespace vantorel::git::changes {

namespace {

using boost::asio::awaitable;
using ipc::Answer;
using util::Json;

using probes::no_repository;

// A caller's path, read by git as exactly that file (no glob, no magic).
std::vector<std::string> literal(std::vector<std::string> args) {
    // The option belongs to git itself and not to the subcommand, so it has to come first: {"add",
    // "--", "a*.txt"} runs as git --literal-pathspecs add -- a*.txt and touches only the file of
    // that very name.
    args.insert(args.begin(), "--literal-pathspecs");
    return args;
}

}  // namespace

util::Json to_json(const BranchCommit& c) {
    Json j = Json::object();
    j["hash"] = c.hash;
    j["message"] = c.message;
    return j;
}

// Conflicted files have no list of their own in the JSON: they open "unstaged" with the status
// "conflicted", and the ordinary unstaged entries follow. An empty branch or operation becomes
// null, so the page need not tell an empty text from a missing one.
util::Json to_json(const WorktreeChanges& c) {
    // Both lookup tables hold views into the strings of `c`, which outlives them here; they must
    // not be kept beyond this call.
    std::unordered_map<std::string_view, std::string_view> from;
    for (const auto& [path, earlier] : c.renamed_from) from.emplace(path, earlier);
    std::unordered_set<std::string_view> unchanged(c.renamed_unchanged.begin(), c.renamed_unchanged.end());
    // A renamed entry names the path it came from, and whether only its name changed.
    auto entries = [&](const std::vector<ChangedFile>& files, Json list) {
        // `list` may arrive with entries already in it, as the conflicted ones do for "unstaged",
        // so room is made for both.
        list.get_ref<Json::array_t&>().reserve(list.size() + files.size());
        for (const auto& f : files) {
            Json e = to_json(f);
            if (f.status != FileStatus::Renamed) {
                list.push_back(std::move(e));
                continue;
            }
            // A renamed file whose origin was not recorded is still listed, but with neither
            // "from" nor "sameContent".
            if (auto it = from.find(f.path); it != from.end()) {
                e["from"] = it->second;
                if (unchanged.contains(f.path)) e["sameContent"] = true;
            }
            list.push_back(std::move(e));
        }
        return list;
    };
    Json j = Json::object();
    j["defaultBranch"] = c.default_branch;
    j["againstBase"] = to_json(c.against_base);
    j["commits"] = to_json(c.commits);
    j["staged"] = entries(c.staged, Json::array());
    Json unstaged = Json::array();
    for (const auto& path : c.conflicted) unstaged.push_back(Json{{"path", path}, {"status", "conflicted"}});
    j["unstaged"] = entries(c.unstaged, std::move(unstaged));
    j["ahead"] = c.ahead;
    j["behind"] = c.behind;
    j["conflictMarkers"] = c.conflict_markers;
    j["remotes"] = c.remotes;
    j["head"] = c.head;
    j["branch"] = c.branch.empty() ? Json(nullptr) : Json(c.branch);
    j["operation"] = c.operation.empty() ? Json(nullptr) : Json(c.operation);
    return j;
}

util::Json to_json(const StashEntry& e) {
    Json j = Json::object();
    j["index"] = e.index;
    j["message"] = e.message;
    return j;
}

// The index is the line's position and is not read from the text, which relies on git listing the
// newest stash first. Only the first bar splits: "stash@{0}|On main: a|b" as the first line gives
// index 0 and the message "On main: a|b". A line without a bar is taken whole as the message.
std::vector<StashEntry> parse_stash_list(std::string_view text) {
    std::vector<StashEntry> entries;
    uint32_t index = 0;
    for (auto line : split_lines(text)) {
        auto bar = line.find('|');
        std::string_view message = bar == line.npos ? line : line.substr(bar + 1);
        entries.push_back({index++, std::string(message)});
    }
    return entries;
}

// --- operations ---------------------------------------------------------------

namespace {

using probes::base_resolves;
using probes::branch_ref;

}  // namespace

// Two halves run side by side and leave their results in the locals below: one asks for the status
// and, if something is staged, the check; the other finds the default branch, the remotes and the
// comparison with that branch. Nothing is judged inside the halves, so which error is reported
// does not depend on which run ended first.
Task<WorktreeChanges> worktree_changes(GitRunner& git, std::string worktree) {
    WorktreeChanges c;
    // The status walks the working tree; the rest reads refs and trees and
    // runs meanwhile. Outcomes are judged afterwards in one fixed order.
    std::optional<GitOutcome> status, check;
    // Once the second half is through, this holds exactly three outcomes whatever their source
    // (kept, read from files or run), and the code below addresses them by position.
    std::vector<GitOutcome> others;  // remote, then the two comparisons
    // The comparison kept from an earlier call is found from the files
    // alone (no git run) while the status already runs.
    std::optional<comparison_cache::Key> key;
    std::string listing;  // the status's, read once it ran
    Jobs halves;
    halves.count = 2;
    // The coroutine works on this function's locals by reference, so they and `halves` must stay
    // alive until run_bounded has finished. The halves write to different members of `c`: staged
    // and unstaged here, default_branch in the other.
    halves.work = [&](size_t half) -> awaitable<void> {
        if (half == 0) {
            // The status, the longest run, starts first; its settings are
            // usually known already and take no run.
            auto settings = co_await git.read_settings(worktree);
            // The ahead and behind counts are switched off because the log in the other half
            // supplies them, measured against the default branch and not the upstream. With -z
            // paths come unquoted and end in a NUL byte, and --untracked-files=all names each new
            // file where git would otherwise name just its folder.
            std::vector<std::string> args =
                read_only({"status", "--porcelain=v2", "-z", "--branch", "--no-ahead-behind", "--untracked-files=all"});
            status = co_await read_in(git, worktree, std::move(args), std::move(settings));
            // `listing` stays empty and `check` unset here; the failure itself is reported after
            // both halves are done.
            if (!*status || !(*status)->ok()) co_return;
            listing = (*status)->out_text();
            std::tie(c.staged, c.unstaged) = parse_porcelain_v2(listing);
            // The check reads staged content only, so with nothing staged it is not started and
            // `check` stays unset.
            if (c.staged.empty()) co_return;
            // Exit 2 is the finding itself; only a refusal above that is one.
            std::vector<std::string> check_args = read_only({"diff", "--cached", "--check", "--"});
            check = co_await run_in(git, worktree, std::move(check_args), true);
            co_return;
        }
        std::optional<std::string> on_disk;
        if (git.answers_from_files()) on_disk = default_branch_on_disk(worktree);
        // Not one conditional expression: GCC 12 frees a temporary of a
        // co_await inside one twice.
        if (on_disk) c.default_branch = *on_disk;
        else c.default_branch = co_await detect_default_branch(git, worktree);
        // Answered as before while nothing it depends on has changed.
        if (git.answers_from_files()) key = co_await comparison_cache::read_key(worktree, c.default_branch);
        // A hit supplies all three outcomes at once and ends this half. The status is not part of
        // what is kept and runs on every call.
        if (key) {
            if (auto kept = comparison_cache::find(*key)) {
                others = std::move(*kept);
                co_return;
            }
        }
        // What the files settle takes no run: the remote names the
        // configuration lists, and an empty comparison where HEAD is the
        // default branch's own commit.
        std::optional<std::string> names;
        if (key) {
            const repo_state::State& repo = key->repo;
            // The settings files are the first `settings_files` entries of repo.files. The
            // parentheses matter: with braces the vector would hold the two iterators instead of
            // the files between them.
            const std::vector settings(repo.files.begin(), repo.files.begin() + repo.settings_files);
            names = remote_names::listed(settings, repo.env, repo.at.own.string(), repo.at.common.string());
        }
        // Without a key this is false and git is asked.
        const bool same_commit = key && key->repo.head == key->base;
        const std::string d = branch_ref(c.default_branch);
        // One walk of both sides gives the branch's commits and both counts.
        std::vector<std::vector<std::string>> runs;
        // The order remote, diff, log is the one in which the outcomes are taken out again below;
        // a run added or moved here has to be matched there.
        if (!names) runs.push_back({"remote"});
        if (!same_commit) {
            // The three dots mean different things in the two commands. In diff they compare HEAD
            // with the merge base, so later work on the default branch does not show up as
            // changes. In log they select the commits found on one side only, and %m marks each
            // with "<" for the default branch or ">" for HEAD: with one new commit there and two
            // here, one line starts with "<" and two with ">".
            runs.push_back(read_only({"diff", "--name-status", "-z", d + "...HEAD", "--"}));
            runs.push_back({"log", "--left-right", "--format=%m%h %s", d + "...HEAD", "--"});
        }
        auto ran = co_await run_together(git, worktree, std::move(runs));
        // Dresses up text known without a run as a git run that exited with 0, so the judging
        // below needs no second path.
        auto answered = [](std::string out) { return GitOutcome(GitResult{sys::ExitStatus{0, 0}, std::move(out), {}}); };
        // Counts only the runs really made, and moves on only where one is taken. With the names
        // known and the commits different, `ran` holds two outcomes: others[0] comes from the
        // names, others[1] from ran[0] and others[2] from ran[1].
        size_t next = 0;
        others.push_back(names ? answered(std::move(*names)) : std::move(ran[next++]));
        for (int i = 0; i < 2; ++i) others.push_back(same_commit ? answered({}) : std::move(ran[next++]));
        // When the files settled everything, no run was saved and nothing is kept. `others` is not
        // moved away, as it is still judged below.
        if (key && !ran.empty()) co_await comparison_cache::keep(std::move(*key), others);
    };
    co_await run_bounded(halves, 2);

    if (!*status) co_return fail(msg::kStatusFailed, status->error());
    if (!(*status)->ok()) {
        // A folder outside any repository is no error: the picture goes back without changes, and
        // the other half's outcomes, which fail for the same reason, are not looked at.
        if (no_repository(**status)) co_return std::move(c);
        co_return fail(msg::kStatusFailed, (*status)->err_trimmed());
    }
    c.conflicted = parse_unmerged(listing);
    c.renamed_from = parse_renames(listing);
    c.renamed_unchanged = parse_unchanged_renames(listing);
    auto heads = parse_status_heads(listing);
    c.head = std::move(heads.head);
    c.branch = std::move(heads.branch);
    c.operation = operation_in_progress(git_dir_of(worktree));

    const GitOutcome& remotes = others[0];
    if (!remotes) co_return fail(msg::kRemoteFailed, remotes.error());
    if (!remotes->ok()) co_return fail(msg::kRemoteFailed, remotes->err_trimmed());
    std::string remote_names = remotes->out_text();
    for (auto name : split_lines(remote_names))
        if (!name.empty()) c.remotes.emplace_back(name);

    if (check) {
        if (!*check) co_return fail(msg::kCheckFailed, check->error());
        // Codes up to 2 go on to the parser. A fatal git error, which exits with 128, or an end by
        // signal is reported instead.
        if ((*check)->status.code > 2 || (*check)->status.signal != 0)
            co_return fail(msg::kCheckFailed, (*check)->err_trimmed());
        c.conflict_markers = parse_conflict_markers((*check)->out_text());
    }

    // A comparison git refused: nothing to compare with when the default
    // branch does not resolve, else that refusal is the error.
    const char* templates[] = {msg::kDiffFailed, msg::kLogFailed};
    // Both comparisons are first checked for having started at all, so the probe below is not
    // tried after a failed start. Outcome 1 is the diff and 2 the log, hence templates[i - 1].
    for (size_t i = 1; i < others.size(); ++i) {
        if (!others[i]) co_return fail(templates[i - 1], others[i].error());
    }
    for (size_t i = 1; i < others.size(); ++i) {
        if (others[i]->ok()) continue;
        // This extra run is made only after a refusal, so the usual path does not pay for it.
        auto resolves = co_await base_resolves(git, worktree, branch_ref(c.default_branch), templates[i - 1]);
        if (!resolves) co_return std::move(resolves).take_error();
        // What the status and the remotes gave is still returned; only the comparison, the commits
        // and both counts keep their initial values.
        if (!*resolves) co_return std::move(c);
        co_return fail(templates[i - 1], others[i]->err_trimmed());
    }
    c.against_base = parse_name_status(others[1]->out_text());
    auto sides = parse_left_right_log(others[2]->out_text());
    c.commits = std::move(sides.commits);
    c.ahead = sides.ahead;
    c.behind = sides.behind;
    co_return std::move(c);
}

Task<std::vector<ChangedFile>> commit_files(GitRunner& git, std::string worktree, std::string hash) {
    // The hash stands before the "--", where git would take a leading dash for an option, so it is
    // checked before any run.
    if (auto ok = check_revision(hash); !ok) co_return std::move(ok).take_error();
    // -r goes down into subfolders, which would otherwise be listed as one changed tree, and
    // --no-commit-id drops the leading hash line so that the output is nothing but status and path
    // fields.
    std::vector<std::string> args{"diff-tree", "--no-commit-id", "--name-status", "-z", "-r", hash, "--"};
    auto r = co_await run_in(git, worktree, std::move(args), true);
    if (!r) co_return fail(msg::kDiffTreeFailed, r.error());
    if (!r->ok()) co_return fail(msg::kDiffTreeFailed, r->err_trimmed());
    co_return parse_name_status(r->out_text());
}

namespace {
// One git run whose failure is the call's error: `on_start` for a start
// failure, `on_exit` with git's trimmed standard error for a non-zero exit.
// Its output is not wanted.
Task<void> must_run(GitRunner& git, std::string_view worktree, std::vector<std::string> args,
                    const char* on_start, const char* on_exit) {
    // `worktree` is only a view: the caller must keep the string alive until this call is awaited
    // to its end, as the operations below do with their own parameter.
    auto r = co_await run_in(git, worktree, std::move(args));
    if (!r) co_return fail(on_start, r.error());
    if (!r->ok()) co_return fail(on_exit, r->err_trimmed());
    co_return util::Expected<void>{};
}
}  // namespace

// Takes in new, changed and deleted files alike.
Task<void> stage_all(GitRunner& git, std::string worktree) {
    std::vector<std::string> args{"add", "-A"};
    auto r = co_await must_run(git, worktree, std::move(args), msg::kAddFailed, msg::kAddAllFailed);
    co_return r;
}

// For a file deleted on disk this stages the deletion.
Task<void> stage_file(GitRunner& git, std::string worktree, std::string file) {
    std::vector<std::string> args = literal({"add", "--", file});
    auto r = co_await must_run(git, worktree, std::move(args), msg::kAddFailed, msg::kAddFailed);
    co_return r;
}

// Sets the index entry back to what HEAD has; the file in the working tree keeps its content.
Task<void> unstage_file(GitRunner& git, std::string worktree, std::string file) {
    std::vector<std::string> args = literal({"restore", "--staged", "--", file});
    auto r = co_await must_run(git, worktree, std::move(args), msg::kRestoreFailed, msg::kRestoreStagedFailed);
    co_return r;
}

// Commits the index as it stands, without -a, so unstaged edits stay out. The answer is the full
// hash of HEAD, asked for in a second run.
Task<std::string> commit_staged(GitRunner& git, std::string worktree, std::string message) {
    std::vector<std::string> commit_args{"commit", "-m", message};
    auto commit = co_await must_run(git, worktree, std::move(commit_args), msg::kCommitFailed, msg::kCommitFailed);
    if (!commit) co_return std::move(commit).take_error();
    std::vector<std::string> head_args{"rev-parse", "HEAD"};
    auto head = co_await run_in(git, worktree, std::move(head_args), true);
    // The commit has been made by now: an error from here on does not mean that nothing was
    // committed.
    if (!head) co_return fail(msg::kRevParseFailed, head.error());
    co_return head->out_trimmed();
}

Task<std::vector<StashEntry>> stash_list(GitRunner& git, std::string worktree) {
    // The bar between selector and subject is the one parse_stash_list splits at; the two have to
    // change together.
    std::vector<std::string> args{"stash", "list", "--format=%gd|%gs"};
    auto r = co_await run_in(git, worktree, std::move(args), true);
    if (!r) co_return fail(msg::kStashListFailed, r.error());
    // A refusal by git counts as having no stashes; only a failure to start is an error.
    if (!r->ok()) co_return std::vector<StashEntry>{};
    co_return parse_stash_list(r->out_text());
}

// New files are stashed as well, ignored ones are not. Without a message git writes its own.
Task<void> stash_push(GitRunner& git, std::string worktree, std::optional<std::string> message) {
    std::vector<std::string> args{"stash", "push", "--include-untracked"};
    if (message) {
        args.push_back("-m");
        args.push_back(*message);
    }
    auto r = co_await must_run(git, worktree, std::move(args), msg::kStashPushFailed, msg::kStashPushFailed);
    co_return r;
}

// If applying the stash ends in conflicts, git exits non-zero and keeps the entry, so the call
// fails while the working tree may already have changed.
Task<void> stash_pop(GitRunner& git, std::string worktree) {
    std::vector<std::string> args{"stash", "pop"};
    auto r = co_await must_run(git, worktree, std::move(args), msg::kStashPopFailed, msg::kStashPopFailed);
    co_return r;
}

// --- commands -----------------------------------------------------------------
// Each reads its arguments by the dispatcher's rules and runs its operation
// on the process-wide runner.

awaitable<Answer> get_worktree_changes(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    co_return co_await run_command(&worktree_changes, path);
}

awaitable<Answer> git_diff_stats(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    // The cast picks one overload of diff_stats, since run_command deduces its Operation type and
    // an overloaded name alone does not settle it.
    co_return co_await run_command(static_cast<Task<DiffStats> (*)(GitRunner&, std::string)>(&diff_stats), path);
}

awaitable<Answer> git_current_branch(ipc::Request req) {
    // The argument is called "path" here, while the other commands in this group read
    // "worktreePath".
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("path"));
    co_return co_await run_command(&current_branch, path);
}

awaitable<Answer> git_commit_files(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(hash, req.text_arg<std::string>("hash"));
    // The arguments are handed on by position and both are strings, so swapping them would still
    // compile. The same goes for the other commands with two arguments.
    co_return co_await run_command(&commit_files, path, hash);
}

awaitable<Answer> git_stage_all(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    co_return co_await run_command(&stage_all, path);
}

awaitable<Answer> git_stage_file(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(file, req.text_arg<std::string>("filePath"));
    co_return co_await run_command(&stage_file, path, file);
}

awaitable<Answer> git_unstage_file(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(file, req.text_arg<std::string>("filePath"));
    co_return co_await run_command(&unstage_file, path, file);
}

awaitable<Answer> git_commit_staged(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(message, req.text_arg<std::string>("message"));
    // The new commit's hash reaches the page as a plain JSON string.
    co_return co_await run_command(&commit_staged, path, message);
}

awaitable<Answer> git_stash_list(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    co_return co_await run_command(&stash_list, path);
}

awaitable<Answer> git_stash_push(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    // The message may be left out; stash_push then passes no -m.
    VANTOREL_CO_TRY(message, req.opt_text_arg<std::string>("message"));
    co_return co_await run_command(&stash_push, path, message);
}

awaitable<Answer> git_stash_pop(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    co_return co_await run_command(&stash_pop, path);
}

}  // namespace vantorel::git::changes
