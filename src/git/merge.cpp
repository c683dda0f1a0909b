#include "git/merge.hpp"

#include "git/answer.hpp"
#include "git/checkout_update.hpp"
#include "git/head_hash_cache.hpp"
#include "git/name_listing.hpp"
#include "git/own_ignore.hpp"
#include "git/probes.hpp"
#include "sys/fd.hpp"
#include "util/io.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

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

util::Json to_json(const CheckoutState& c) {
    Json j = Json::object();
    j["path"] = c.path;
    j["updated"] = c.updated;
    j["message"] = c.message;
    j["discards"] = c.discards;
    j["overwrites"] = c.overwrites;
    j["ignored"] = c.ignored;
    j["oldHead"] = c.old_head.empty() ? Json(nullptr) : Json(c.old_head);
    return j;
}

util::Json to_json(const MergeResult& r) {
    Json j = Json::object();
    j["success"] = r.success;
    j["message"] = r.message;
    j["checkout"] = r.checkout ? to_json(*r.checkout) : Json(nullptr);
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
    // The page asks again and again: answered as before while nothing the
    // answer depends on has changed.
    std::optional<repo_state::State> key;
    if (git.answers_from_files()) key = co_await repo_state::read(repo);
    if (key) {
        if (auto kept = head_hash_cache::find(*key)) co_return std::move(*kept);
    }
    GitCall call{{"-C", std::move(repo), "rev-parse", "--short", "HEAD", "--"}, std::nullopt, true};
    auto r = co_await git.run(std::move(call));
    if (!r) co_return fail(msg::kRunRevParseFailed, r.error());
    if (!r->ok()) co_return fail(msg::kRevParseFailed, r->err_trimmed());
    std::string shown = first_line(r->out_trimmed());
    if (key) co_await head_hash_cache::keep(std::move(*key), shown);
    co_return shown;
}

Task<void> delete_branch(GitRunner& git, std::string project, std::string branch) {
    if (auto ok = check_revision(branch); !ok) co_return std::move(ok).take_error();
    std::vector<std::string> args{"branch", "-D", branch};
    auto r = co_await run_in(git, project, std::move(args));
    if (!r) co_return fail(msg::kBranchDeleteFailed, r.error());
    if (!r->ok()) co_return fail(msg::kDeleteBranchFailed, r->err_trimmed());
    co_return util::Expected<void>{};
}

// The application's own .gitignore entry: git/own_ignore.hpp.

// --- preflight -------------------------------------------------------------------

namespace {

// Uncommitted files of one checkout; our own .gitignore entry is none of
// them. A status git refuses is no clean checkout: its reason is the call's
// error.
Task<PreflightCheck> dirty_check(GitRunner& git, const std::string& folder, const char* templ, const char* key,
                                 const char* clean, const char* dirty) {
    std::vector<std::string> args{"--no-optional-locks", "status", "--porcelain"};
    auto r = co_await run_in(git, folder, std::move(args), true);
    if (!r) co_return fail(templ, r.error());
    if (!r->ok()) co_return fail(templ, r->err_trimmed());
    const std::string listing = r->out_text();
    PreflightCheck c{key, false, "", parse_porcelain_paths(listing)};
    const auto lines = split_lines(listing);
    const bool maybe_ours = std::any_of(lines.begin(), lines.end(), [](std::string_view line) {
        return line == "?? .gitignore" || line == " M .gitignore";
    });
    if (maybe_ours) {
        OwnEntry entry = co_await own_entry(git, folder);
        if (entry != OwnEntry::None) std::erase(c.files, std::string(kIgnoreFile));
    }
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
    const std::string b = co_await probes::as_branch(git, project, branch);
    auto tip = co_await rev_parse(git, project, b);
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

// The checkout that has `ref` checked out, if any.
awaitable<std::optional<std::string>> checkout_of(GitRunner& git, const std::string& project, const std::string& ref) {
    GitCall call{{"-C", project, "worktree", "list", "--porcelain", "-z"}, std::nullopt, true};
    auto r = co_await git.run(std::move(call));
    if (!r || !r->ok()) co_return std::optional<std::string>();
    std::string path;
    for (auto field : split_nul(r->out)) {
        if (field.starts_with("worktree ")) path = std::string(field.substr(9));
        else if (field.starts_with("branch ") && field.substr(7) == ref) co_return std::optional<std::string>(path);
    }
    co_return std::optional<std::string>();
}

// An entry git does not track that the update would replace, delete or
// write into: git counts an ignored one as expendable, the user does not.
struct InTheWay {
    std::string path;
    bool ignored = false;
};

// The entries git does not track standing where the update of `checkout`
// from `old_head` to `new_head` writes: at a path it adds (a file, a link or
// a folder holding anything untracked), or as a file or link on the way to
// one.
Task<std::vector<InTheWay>> entries_in_the_way(GitRunner& git, const std::string& checkout,
                                                const std::vector<std::string>& added) {
    std::set<std::string> targets, parents;
    for (const auto& name : added) {
        struct stat st {};
        if (::lstat((checkout + "/" + name).c_str(), &st) == 0) targets.insert(name);
        for (size_t slash = name.find('/'); slash != name.npos; slash = name.find('/', slash + 1)) {
            std::string parent = name.substr(0, slash);
            // A real folder on the way is written into, not replaced: what
            // it holds stays untouched unless it stands at an added path.
            if (::lstat((checkout + "/" + parent).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                parents.insert(std::move(parent));
        }
    }
    std::vector<InTheWay> found;
    if (targets.empty() && parents.empty()) co_return found;
    std::vector<std::string> args{"--no-optional-locks", "status", "--porcelain", "-z", "--ignored=matching",
                                  "--untracked-files=normal", "--"};
    for (const auto* set : {&targets, &parents})
        for (const auto& name : *set) args.push_back(":(literal)" + name);
    auto r = co_await run_in(git, checkout, std::move(args), true);
    if (!r) co_return std::move(r).take_error();
    if (!r->ok()) co_return util::err(r->err_trimmed());
    const auto records = split_nul(r->out);
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string_view rec = records[i];
        if (rec.size() < 4) continue;
        if (rec[0] == 'R' || rec[0] == 'C') ++i;  // the earlier path follows
        const bool ignored = rec.starts_with("!! ");
        if (!ignored && !rec.starts_with("?? ")) continue;
        std::string_view path = rec.substr(3);
        if (path.ends_with('/')) path.remove_suffix(1);
        // Under an added path anything counts; of a file or link on the way, only
        // the entry itself.
        std::string_view at = path;
        while (!targets.count(std::string(at)) && !parents.count(std::string(at))) {
            const size_t slash = at.rfind('/');
            if (slash == at.npos) break;
            at = at.substr(0, slash);
        }
        const auto note = [&](const std::string& entry) {
            if (std::none_of(found.begin(), found.end(), [&](const InTheWay& w) { return w.path == entry; }))
                found.push_back({entry, ignored});
        };
        const bool under_target = targets.count(std::string(at)) != 0;
        if (under_target || (parents.count(std::string(at)) && at == path)) {
            note(std::string(under_target ? at : path));
            continue;
        }
        // git names an ignored or untracked folder as a whole: what counts
        // is the added paths inside it, not the folder.
        const std::string folder = std::string(path) + "/";
        for (const auto& t : targets)
            if (t.starts_with(folder)) note(t);
    }
    co_return found;
}

// "the merge would overwrite .env, which git ignores here, and notes.txt,
// which git does not track here".
std::string in_the_way_words(const std::vector<InTheWay>& entries) {
    std::vector<std::string> ignored, untracked;
    for (const auto& e : entries) (e.ignored ? ignored : untracked).push_back(e.path);
    std::string words;
    if (!ignored.empty()) words = fmt::format(fmt::runtime(msg::kIgnoredInTheWay), some_names(ignored));
    if (!untracked.empty()) {
        if (!words.empty()) words += msg::kInTheWayAnd;
        words += fmt::format(fmt::runtime(msg::kUntrackedInTheWay), some_names(untracked));
    }
    return fmt::format(fmt::runtime(msg::kMergeWouldOverwrite), words);
}

// After the default branch `d` moved from `old_head` to `new_head`: its
// checkout brought along when nothing in it differs from `old_head`, else
// what it is left holding and what the update would do there.
awaitable<std::optional<CheckoutState>> bring_checkout_along(GitRunner& git, const std::string& project, const std::string& d,
                                                        const std::string& old_head, const std::string& new_head) {
    auto where = co_await checkout_of(git, project, probes::branch_ref(d));
    if (!where) co_return std::optional<CheckoutState>();
    CheckoutState state{*where, false, "", {}, {}, {}, ""};
    const OwnEntry own = co_await own_entry(git, state.path);

    // The user's uncommitted work, against the commit the checkout was on.
    std::vector<std::string> staged_args{"--no-optional-locks", "diff", "--cached", "--no-renames", "--name-only", "-z",
                                         old_head, "--"};
    auto staged = co_await listed(git, state.path, std::move(staged_args));
    std::vector<std::string> unstaged_args{"--no-optional-locks", "diff", "--no-renames", "--name-only", "-z", "--"};
    auto unstaged = co_await listed(git, state.path, std::move(unstaged_args));
    std::string refusal;
    if (!staged.ok()) refusal = staged.why;
    else if (!unstaged.ok()) refusal = unstaged.why;
    if (refusal.empty()) {
        state.discards = std::move(staged.names);
        for (auto& name : unstaged.names) {
            if (own == OwnEntry::Appended && name == kIgnoreFile) continue;
            if (std::find(state.discards.begin(), state.discards.end(), name) == state.discards.end())
                state.discards.push_back(std::move(name));
        }
    }

    // What the update adds, where an entry git does not track may stand.
    std::vector<std::string> added_args{"diff-tree", "-r", "--no-renames", "--name-only", "-z", "--diff-filter=A",
                                        old_head, new_head, "--"};
    auto added = co_await listed(git, state.path, std::move(added_args));
    std::vector<InTheWay> in_the_way;
    if (refusal.empty() && state.discards.empty()) {
        if (!added.ok()) {
            refusal = added.why;
        } else {
            auto standing = co_await entries_in_the_way(git, state.path, added.names);
            if (!standing) refusal = standing.error();
            else in_the_way = std::move(*standing);
        }
        // Our own file is put aside and back, never replaced.
        std::erase_if(in_the_way, [&](const InTheWay& w) { return own != OwnEntry::None && w.path == kIgnoreFile; });
    }

    if (refusal.empty() && state.discards.empty() && in_the_way.empty()) {
        util::Expected<std::string> updated = std::string();
        {
            OwnEntryAside aside(state.path, own);
            if (own == OwnEntry::Appended) {
                // Cut in place, the file is the index's again, but its stat
                // data no longer says so and git would call it not up to date.
                GitCall refresh{{"-C", state.path, "update-index", "-q", "--refresh", "--", std::string(kIgnoreFile)},
                                std::nullopt, false};
                auto refreshed = co_await git.run(std::move(refresh));
                (void)refreshed;
            }
            // Two trees: files go from the old head to the new one, and git
            // refuses rather than replace an untracked file or a change.
            GitCall call{{"-C", state.path, "read-tree", "-m", "-u", old_head, new_head}, std::nullopt, false};
            auto r = co_await git.run(std::move(call));
            if (!r) updated = util::err(r.error());
            else if (!r->ok()) updated = util::err(r->err_trimmed());
        }
        if (updated) {
            state.updated = true;
            state.message = fmt::format(fmt::runtime(msg::kCheckoutUpdated), state.path, d);
            co_return std::optional<CheckoutState>(std::move(state));
        }
        refusal = updated.error();
    }

    // Left behind: what the update would replace, read as it reads it.
    state.old_head = old_head;
    for (const auto& w : in_the_way) {
        state.overwrites.push_back(w.path);
        if (w.ignored) state.ignored.push_back(w.path);
    }
    if (in_the_way.empty()) {
        auto plan = co_await update_plan(git, state.path, old_head);
        if (plan) {
            state.overwrites = std::move(plan->overwrites);
            state.ignored = std::move(plan->ignored);
        }
    }
    std::string words = fmt::format(fmt::runtime(msg::kCheckoutBehind), state.path, d, d);
    if (!refusal.empty()) words += fmt::format(fmt::runtime(msg::kCheckoutNotUpdated), refusal);
    else if (!in_the_way.empty()) words += in_the_way_words(in_the_way);
    const bool replaces = !state.discards.empty() || !state.overwrites.empty();
    if (!staged.ok() || !unstaged.ok()) words += msg::kUpdateDiscardsAny;
    else if (!replaces) words += msg::kUpdateLosesNothing;
    else if (state.discards.empty()) words += msg::kUpdateResets;
    else words += fmt::format(fmt::runtime(msg::kUpdateDiscards), state.discards.size());
    if (!state.overwrites.empty()) {
        const size_t ignored = state.ignored.size();
        const char* kind = ignored == 0                         ? msg::kUntrackedFiles
                           : ignored == state.overwrites.size() ? msg::kIgnoredFiles
                                                                : msg::kIgnoredOrUntrackedFiles;
        words += fmt::format(fmt::runtime(msg::kUpdateOverwrites), state.overwrites.size(), kind);
    }
    if (replaces) words += msg::kUpdateAsksFirst;
    words += msg::kUntrackedStay;
    state.message = std::move(words);
    co_return std::optional<CheckoutState>(std::move(state));
}

Task<MergeResult> write_merge(GitRunner& git, std::string project, std::string branch, MergeKind kind) {
    if (auto ok = check_revision(branch); !ok) co_return std::move(ok).take_error();
    std::string d = co_await detect_default_branch(git, project);
    auto old_head = co_await rev_parse(git, project, probes::branch_ref(d));
    if (!old_head) co_return std::move(old_head).take_error();
    const std::string b = co_await probes::as_branch(git, project, branch);
    auto tip = co_await rev_parse(git, project, b);
    if (!tip) co_return std::move(tip).take_error();

    // The merge the user asked for: the repository's own merge drivers and
    // settings apply, as in a merge of git's.
    GitCall tree_call{{"-C", project, "merge-tree", "--write-tree", *old_head, *tip}, std::nullopt, false};
    auto tree = co_await git.run(std::move(tree_call));
    if (!tree) co_return fail(msg::kMergeTreeFailed, tree.error());
    if (!tree->ok()) co_return MergeResult{false, text(msg::kMergeConflicts, tree->out_trimmed()), {}};
    auto lines = split_lines(tree->out);
    std::string tree_id = lines.empty() ? std::string() : util::lossy_utf8(lines.front());
    tree_id = std::string(util::trim_unicode(tree_id));
    if (tree_id.empty()) co_return MergeResult{false, msg::kNoMergeTree, {}};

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
    if (!commit->ok()) co_return MergeResult{false, text(msg::kCommitCreationFailed, commit->err_trimmed()), {}};
    std::string new_commit = commit->out_trimmed();

    // The old value makes git refuse if anything moved the branch meanwhile.
    GitCall update_call{{"-C", project, "update-ref", probes::branch_ref(d), new_commit, *old_head}, std::nullopt, false};
    auto update = co_await git.run(std::move(update_call));
    if (!update) co_return fail(msg::kUpdateRefFailed, update.error());
    if (!update->ok()) co_return MergeResult{false, text(msg::kUpdateBranchFailed, update->err_trimmed()), {}};
    auto checkout = co_await bring_checkout_along(git, project, d, *old_head, new_commit);
    co_return MergeResult{true, kind.squash ? msg::kSquashMerged : msg::kMerged, std::move(checkout)};
}

}  // namespace

Task<MergeResult> merge_branch(GitRunner& git, std::string project, std::string branch) {
    MergeKind kind{false, text(msg::kMergeMessage, branch)};
    auto r = co_await write_merge(git, std::move(project), std::move(branch), std::move(kind));
    co_return r;
}

Task<MergeResult> squash_merge(GitRunner& git, std::string project, std::string branch, std::string message) {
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
    const std::string default_name = co_await detect_default_branch(git, worktree);
    const std::string d = probes::branch_ref(default_name);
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
    const std::string default_name = co_await detect_default_branch(git, worktree);
    const std::string d = probes::branch_ref(default_name);
    GitCall call{{"-C", worktree, "diff", "--name-only", "-z", d + "...HEAD", "--"}, std::nullopt, true};
    auto r = co_await git.run(std::move(call));
    if (!r) co_return fail(msg::kRunDiffFailed, r.error());
    if (!r->ok()) co_return fail(msg::kDiffFailed, r->err_trimmed());
    co_return nul_names(r->out);
}

Task<void> sync_working_dir(GitRunner& git, std::string project) {
    auto standing = co_await untracked_in_the_way(git, project);
    if (!standing) co_return std::move(standing).take_error();
    if (!standing->empty()) {
        std::string names;
        for (const auto& n : *standing) names += (names.empty() ? "" : ", ") + n;
        co_return fail(msg::kSyncFailed, fmt::format(fmt::runtime(msg::kWouldReplaceUntracked), names));
    }
    const OwnEntry own = co_await own_entry(git, project);
    GitCall call{{"-C", project, "reset", "--hard", "HEAD"}, std::nullopt, false};
    auto r = co_await git.run(std::move(call));
    if (!r) co_return fail(msg::kResetFailed, r.error());
    if (!r->ok()) co_return fail(msg::kSyncFailed, r->err_trimmed());
    // The reset took our block out with the user's changes, or replaced
    // our file with the one the merge brought.
    if (own != OwnEntry::None) OwnEntryAside::put_back(ignore_path(project));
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
