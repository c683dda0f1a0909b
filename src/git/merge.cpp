#include "git/merge.hpp"

#include "git/answer.hpp"
#include "git/probes.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

// GCC 12 reports its own coroutine frame's allocation and release as
// mismatched in the longer operations below (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::git::merge {

using boost::asio::awaitable;
using ipc::Answer;
using util::Json;

namespace {

template <class T>
std::string text(const char* templ, const T& value) {
    return fmt::format(fmt::runtime(templ), value);
}

std::string first_line(std::string s) { return s.substr(0, s.find('\n')); }

}  // namespace

awaitable<std::string> detect_default_branch(GitRunner& git, std::string repo) {
    std::vector<std::string> prefix{"-C", std::move(repo)};
    std::optional<std::string> no_cwd;
    if (auto head = co_await probes::remote_head(git, prefix, no_cwd)) co_return *head;
    auto first = co_await probes::first_candidate(git, std::move(prefix), no_cwd, "refs/heads/");
    co_return first;
}

Task<std::string> rev_parse(GitRunner& git, std::string repo, std::string revision) {
    if (auto ok = check_revision(revision); !ok) co_return std::move(ok).take_error();
    GitCall call{{"-C", std::move(repo), "rev-parse", revision, "--"}, std::nullopt, true};
    auto r = co_await git.run(std::move(call));
    if (!r) co_return fail(msg::kRevParseFailed, r.error());
    if (!r->ok()) co_return fail(msg::kCannotResolve, revision, r->err_trimmed());
    // The first line: rev-parse echoes the closing "--".
    co_return first_line(r->out_trimmed());
}

// --- records -------------------------------------------------------------------

util::Json to_json(const PreflightCheck& c) {
    Json j = Json::object();
    j["key"] = c.key;
    j["passed"] = c.passed;
    j["message"] = c.message;
    j["files"] = c.files;
    return j;
}

util::Json to_json(const PreflightResult& r) {
    Json j = Json::object();
    j["checks"] = to_json(r.checks);
    j["ready"] = r.ready;
    return j;
}

util::Json to_json(const RebaseResult& r) {
    Json j = Json::object();
    j["success"] = r.success;
    j["message"] = r.message;
    j["conflict_files"] = r.conflict_files;
    return j;
}

std::vector<std::string> parse_porcelain_paths(std::string_view out) {
    std::vector<std::string> paths;
    for (auto line : split_lines(out)) {
        if (line.empty()) continue;
        paths.emplace_back(line.size() >= 3 ? line.substr(3) : line);
    }
    return paths;
}

std::vector<std::string> parse_conflict_notices(std::string_view out) {
    constexpr std::string_view kPhrase = "Merge conflict in ";
    std::vector<std::string> files;
    for (auto line : split_lines(out)) {
        if (!line.starts_with("CONFLICT")) continue;
        auto at = line.rfind(kPhrase);
        if (at != line.npos) files.emplace_back(line.substr(at + kPhrase.size()));
    }
    return files;
}

// --- head hash and deletion ------------------------------------------------------

Task<std::string> head_hash(GitRunner& git, std::string repo) {
    GitCall call{{"-C", std::move(repo), "rev-parse", "--short", "HEAD", "--"}, std::nullopt, true};
    auto r = co_await git.run(std::move(call));
    if (!r) co_return fail(msg::kRunRevParseFailed, r.error());
    if (!r->ok()) co_return fail(msg::kRevParseFailed, r->err_trimmed());
    co_return first_line(r->out_trimmed());
}

Task<void> delete_branch(GitRunner& git, std::string project, std::string branch) {
    if (auto ok = check_revision(branch); !ok) co_return std::move(ok).take_error();
    std::vector<std::string> args{"branch", "-D", branch};
    auto r = co_await run_in(git, project, std::move(args));
    if (!r) co_return fail(msg::kBranchDeleteFailed, r.error());
    if (!r->ok()) co_return fail(msg::kDeleteBranchFailed, r->err_trimmed());
    co_return util::Expected<void>{};
}

// --- preflight -------------------------------------------------------------------

namespace {

// Uncommitted files of one checkout. A status git refuses is no clean
// checkout: its reason is the call's error.
Task<PreflightCheck> dirty_check(GitRunner& git, const std::string& folder, const char* templ, const char* key,
                                 const char* clean, const char* dirty) {
    std::vector<std::string> args{"--no-optional-locks", "status", "--porcelain"};
    auto r = co_await run_in(git, folder, std::move(args), true);
    if (!r) co_return fail(templ, r.error());
    if (!r->ok()) co_return fail(templ, r->err_trimmed());
    PreflightCheck c{key, false, "", parse_porcelain_paths(r->out_text())};
    c.passed = c.files.empty();
    c.message = c.passed ? std::string(clean) : text(dirty, c.files.size());
    co_return c;
}

}  // namespace

Task<PreflightResult> merge_preflight(GitRunner& git, std::string project, std::string worktree, std::string branch) {
    if (auto ok = check_revision(branch); !ok) co_return std::move(ok).take_error();
    PreflightResult result;
    auto wt = co_await dirty_check(git, worktree, msg::kWorktreeStatusFailed, "worktree_dirty", msg::kWorktreeClean,
                                   msg::kWorktreeDirty);
    if (!wt) co_return std::move(wt).take_error();
    result.checks.push_back(std::move(*wt));
    auto main = co_await dirty_check(git, project, msg::kMainStatusFailed, "main_dirty", msg::kMainClean,
                                     msg::kMainDirty);
    if (!main) co_return std::move(main).take_error();
    result.checks.push_back(std::move(*main));

    // Counted against the remote-tracking branch as it stands; no upstream
    // (or no branch) counts nothing.
    std::vector<std::string> count_args{"rev-list", "--count", "HEAD..@{upstream}", "--"};
    auto count = co_await run_in(git, project, std::move(count_args), true);
    uint32_t behind = count && count->ok() ? parse_u32(count->out_trimmed()) : 0;
    result.checks.push_back({"main_behind", behind == 0,
                             behind == 0 ? std::string(msg::kMainUpToDate) : text(msg::kMainBehind, behind), {}});

    auto head = co_await rev_parse(git, project, "HEAD");
    auto tip = co_await rev_parse(git, project, branch);
    PreflightCheck conflicts{"conflicts", false, "", {}};
    if (!head || !tip || head->empty() || tip->empty()) {
        conflicts.files = {msg::kUnresolvedRefs};
    } else {
        GitCall call{{"-C", project, "merge-tree", "--write-tree", *head, *tip}, std::nullopt, true};
        auto merged = co_await git.run(std::move(call));
        if (!merged) co_return fail(msg::kPreflightMergeTreeFailed, merged.error());
        conflicts.passed = merged->ok();
        if (!conflicts.passed) conflicts.files = parse_conflict_notices(merged->out_text());
    }
    conflicts.message = conflicts.passed ? std::string(msg::kNoConflicts) : text(msg::kConflictCount, conflicts.files.size());
    result.checks.push_back(std::move(conflicts));

    result.ready = true;
    for (const auto& c : result.checks) result.ready = result.ready && c.passed;
    co_return std::move(result);
}

// --- merge and squash merge --------------------------------------------------------

namespace {

// The commit-tree parents and message of one kind of merge.
struct MergeKind {
    bool squash = false;
    std::string message;
};

Task<GitOpResult> write_merge(GitRunner& git, std::string project, std::string branch, MergeKind kind) {
    if (auto ok = check_revision(branch); !ok) co_return std::move(ok).take_error();
    std::string d = co_await detect_default_branch(git, project);
    auto old_head = co_await rev_parse(git, project, "refs/heads/" + d);
    if (!old_head) co_return std::move(old_head).take_error();
    auto tip = co_await rev_parse(git, project, branch);
    if (!tip) co_return std::move(tip).take_error();

    GitCall tree_call{{"-C", project, "merge-tree", "--write-tree", *old_head, *tip}, std::nullopt, true};
    auto tree = co_await git.run(std::move(tree_call));
    if (!tree) co_return fail(msg::kMergeTreeFailed, tree.error());
    if (!tree->ok()) co_return GitOpResult{false, text(msg::kMergeConflicts, tree->out_trimmed())};
    auto lines = split_lines(tree->out);
    std::string tree_id = lines.empty() ? std::string() : util::lossy_utf8(lines.front());
    tree_id = std::string(util::trim_unicode(tree_id));
    if (tree_id.empty()) co_return GitOpResult{false, msg::kNoMergeTree};

    std::vector<std::string> commit_args{"-C", project, "commit-tree", tree_id, "-p", *old_head};
    if (!kind.squash) {
        commit_args.push_back("-p");
        commit_args.push_back(*tip);
    }
    commit_args.push_back("-m");
    commit_args.push_back(kind.message);
    GitCall commit_call{std::move(commit_args), std::nullopt, false};
    auto commit = co_await git.run(std::move(commit_call));
    if (!commit) co_return fail(msg::kCommitTreeFailed, commit.error());
    if (!commit->ok()) co_return GitOpResult{false, text(msg::kCommitCreationFailed, commit->err_trimmed())};
    std::string new_commit = commit->out_trimmed();

    // The old value makes git refuse if anything moved the branch meanwhile.
    GitCall update_call{{"-C", project, "update-ref", "refs/heads/" + d, new_commit, *old_head}, std::nullopt, false};
    auto update = co_await git.run(std::move(update_call));
    if (!update) co_return fail(msg::kUpdateRefFailed, update.error());
    if (!update->ok()) co_return GitOpResult{false, text(msg::kUpdateBranchFailed, update->err_trimmed())};
    co_return GitOpResult{true, kind.squash ? msg::kSquashMerged : msg::kMerged};
}

}  // namespace

Task<GitOpResult> merge_branch(GitRunner& git, std::string project, std::string branch) {
    MergeKind kind{false, text(msg::kMergeMessage, branch)};
    auto r = co_await write_merge(git, std::move(project), std::move(branch), std::move(kind));
    co_return r;
}

Task<GitOpResult> squash_merge(GitRunner& git, std::string project, std::string branch, std::string message) {
    MergeKind kind{true, std::move(message)};
    auto r = co_await write_merge(git, std::move(project), std::move(branch), std::move(kind));
    co_return r;
}

// --- rebase, changed files, reset ------------------------------------------------

namespace {

// Paths of a "-z" name listing, raw as git wrote them.
std::vector<std::string> nul_names(std::string_view out) {
    std::vector<std::string> names;
    for (auto name : split_nul(out))
        if (!name.empty()) names.emplace_back(name);
    return names;
}

}  // namespace

Task<RebaseResult> rebase_onto_main(GitRunner& git, std::string worktree) {
    std::string d = co_await detect_default_branch(git, worktree);
    // Brings the local default branch up to origin's when git can; a
    // refusal (no origin, checked out elsewhere, not a fast-forward) leaves
    // it as it is.
    GitCall fetch{{"-C", worktree, "fetch", "origin", d + ":" + d}, std::nullopt, false};
    auto fetched = co_await git.run(std::move(fetch));
    (void)fetched;

    GitCall rebase{{"-C", worktree, "rebase", d}, std::nullopt, false};
    auto r = co_await git.run(std::move(rebase));
    if (!r) co_return fail(msg::kRunRebaseFailed, r.error());
    if (r->ok()) co_return RebaseResult{true, msg::kRebased, {}};

    // The rebase stays stopped for the user; what is left unmerged is listed.
    GitCall unmerged{{"-C", worktree, "diff", "--name-only", "--diff-filter=U", "-z"}, std::nullopt, true};
    auto u = co_await git.run(std::move(unmerged));
    if (!u) co_return fail(msg::kCheckConflictsFailed, u.error());
    co_return RebaseResult{false, fail(msg::kRebaseConflicts, r->err_trimmed()).message, nul_names(u->out)};
}

Task<std::vector<std::string>> changed_files_vs_main(GitRunner& git, std::string worktree) {
    std::string d = co_await detect_default_branch(git, worktree);
    GitCall call{{"-C", worktree, "diff", "--name-only", "-z", d + "...HEAD", "--"}, std::nullopt, true};
    auto r = co_await git.run(std::move(call));
    if (!r) co_return fail(msg::kRunDiffFailed, r.error());
    if (!r->ok()) co_return fail(msg::kDiffFailed, r->err_trimmed());
    co_return nul_names(r->out);
}

Task<void> sync_working_dir(GitRunner& git, std::string project) {
    GitCall call{{"-C", std::move(project), "reset", "--hard", "HEAD"}, std::nullopt, false};
    auto r = co_await git.run(std::move(call));
    if (!r) co_return fail(msg::kResetFailed, r.error());
    if (!r->ok()) co_return fail(msg::kSyncFailed, r->err_trimmed());
    co_return util::Expected<void>{};
}

// --- commands ----------------------------------------------------------------------

awaitable<Answer> git_head_hash(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("repoPath"));
    co_return co_await run_command(&head_hash, path);
}

awaitable<Answer> git_delete_branch(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("projectPath"));
    VANTOREL_CO_TRY(branch, req.text_arg<std::string>("branchName"));
    co_return co_await run_command(&delete_branch, path, branch);
}

awaitable<Answer> git_merge_preflight(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("projectPath"));
    VANTOREL_CO_TRY(worktree, req.text_arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(branch, req.text_arg<std::string>("branchName"));
    co_return co_await run_command(&merge_preflight, path, worktree, branch);
}

awaitable<Answer> git_merge(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("projectPath"));
    VANTOREL_CO_TRY(branch, req.text_arg<std::string>("branchName"));
    // Read by the dispatcher's rules; the merge does not use it.
    VANTOREL_CO_TRY(slug, req.text_arg<std::string>("worktreeSlug"));
    (void)slug;
    co_return co_await run_command(&merge_branch, path, branch);
}

awaitable<Answer> git_squash_merge(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("projectPath"));
    VANTOREL_CO_TRY(branch, req.text_arg<std::string>("branchName"));
    VANTOREL_CO_TRY(slug, req.text_arg<std::string>("worktreeSlug"));
    (void)slug;
    VANTOREL_CO_TRY(message, req.text_arg<std::string>("commitMessage"));
    co_return co_await run_command(&squash_merge, path, branch, message);
}

awaitable<Answer> git_rebase_onto_main(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    co_return co_await run_command(&rebase_onto_main, path);
}

awaitable<Answer> git_changed_files_vs_main(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    co_return co_await run_command(&changed_files_vs_main, path);
}

awaitable<Answer> git_sync_working_dir(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("projectPath"));
    co_return co_await run_command(&sync_working_dir, path);
}

}  // namespace vantorel::git::merge
