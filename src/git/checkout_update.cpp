/*
 * Brings a checkout's index and files to its HEAD commit by a hard reset, once the caller has
 * agreed to what that replaces. update_plan works out the entries at stake; update_checkout holds
 * them against the confirmed list, moves the existing ones to free names beside them and resets.
 * The order carries the guarantee: ignore patterns for the copies are written before the moves,
 * and the moves come before the reset. When a move or the reset fails, the copies are moved back.
 */
#include "git/checkout_update.hpp"

#include "git/answer.hpp"
#include "git/exclude.hpp"
#include "git/name_listing.hpp"
#include "git/own_ignore.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::git::merge {

using boost::asio::awaitable;
using ipc::Answer;
using util::Json;

util::Json to_json(const CheckoutUpdate& u) {
    Json saved = Json::array();
    for (const auto& s : u.saved) saved.push_back(Json{{"path", s.path}, {"savedAs", s.saved_as}});
    Json j = Json::object();
    j["updated"] = u.updated;
    j["message"] = u.message;
    j["discards"] = u.plan.discards;
    j["overwrites"] = u.plan.overwrites;
    j["ignored"] = u.plan.ignored;
    j["unconfirmed"] = u.unconfirmed;
    j["saved"] = std::move(saved);
    return j;
}

namespace {

// lstat does not follow links, so a link whose target is gone still counts as standing there.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether a folder holds anything at all.
bool holds_anything(const std::string& path) {
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec);
    // A folder that cannot be read counts as holding something, so it is reported rather than
    // passed over as empty.
    return ec || it != std::filesystem::directory_iterator();
}

// Entries git does not track that stand where a reset to HEAD writes.
awaitable<Listed> in_the_way(GitRunner& git, const std::string& checkout, const std::set<std::string>& skip) {
    // Paths HEAD has and the index lacks: the reset creates them.
    // (Plumbing: outside a repository git diff would compare folders.)
    std::vector<std::string> create_args{"--no-optional-locks", "diff-index", "--cached", "--no-renames",
                                         "--name-only", "-z", "--diff-filter=D", "HEAD", "--"};
    auto created = co_await listed(git, checkout, std::move(create_args));
    if (!created.ok()) co_return created;
    std::set<std::string> standing, parents;
    for (const auto& p : created.names) {
        // Down from the top, never through a link: the first entry that is
        // no folder is in the way, as a whole.
        bool blocked = false;
        // For "a/b/c.txt" this looks at "a", then "a/b". If "a" is a file or a link, "a" itself is
        // recorded and the full path is not looked at.
        for (size_t slash = p.find('/'); slash != p.npos; slash = p.find('/', slash + 1)) {
            const std::string q = p.substr(0, slash);
            struct stat st {};
            if (::lstat((checkout + "/" + q).c_str(), &st) != 0) {
                blocked = true;  // nothing there, nothing further down either
                break;
            }
            if (!S_ISDIR(st.st_mode)) {
                parents.insert(q);
                blocked = true;
                break;
            }
        }
        if (blocked) continue;
        struct stat st {};
        const std::string full = checkout + "/" + p;
        if (::lstat(full.c_str(), &st) != 0) continue;
        // An empty folder goes without anything of the user's in it.
        if (S_ISDIR(st.st_mode) && !holds_anything(full)) continue;
        standing.insert(p);
    }
    if (!parents.empty()) {
        // A tracked file on the way is the user's change, not an untracked entry.
        std::vector<std::string> args{"--no-optional-locks", "ls-files", "-z", "--cached", "--"};
        // The literal prefix keeps names with characters such as * or [ from matching other paths.
        for (const auto& q : parents) args.push_back(":(literal)" + q);
        auto tracked = co_await listed(git, checkout, std::move(args));
        if (!tracked.ok()) co_return tracked;
        for (const auto& t : tracked.names) parents.erase(t);
        standing.insert(parents.begin(), parents.end());
    }
    // The set hands the names out in bytewise order. update_plan keeps that order when it fills
    // `ignored`, and the binary search in update_checkout depends on it.
    Listed out;
    for (const auto& s : standing)
        if (!skip.count(s)) out.names.push_back(s);
    co_return out;
}

// Sorted and without duplicates: {b, a} with {a} gives {a, b}. The set_intersection in update_plan
// needs its inputs in this order.
std::vector<std::string> merged_names(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    return a;
}

// Follows the split update_checkout makes: one message when git ran and refused, the other when
// the run gave no result.
util::Error failed(const Listed& l) { return l.started ? fail(msg::kSyncFailed, l.why) : fail(msg::kResetFailed, l.why); }


// Both what must be confirmed and what is moved aside come from this one list; a path at stake for
// both reasons appears once.
std::vector<std::string> entries_of(const UpdatePlan& plan) { return merged_names(plan.discards, plan.overwrites); }

// `path` moved to `to` unless something is there already.
int move_aside(const std::string& path, const std::string& to) {
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two codes mean the flag or the call is not supported here. Any other, EEXIST for a
    // taken name included, is the final answer.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: the name was free a moment ago.
    if (exists(to)) return EEXIST;
    return ::rename(path.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The copies put back where they were, after a step that did not happen.
void put_back(const std::string& checkout, const std::vector<SavedCopy>& saved) {
    // Undone in reverse order of the moves. The result is dropped on purpose: where something
    // stands at the old path again, the copy stays under its saved name.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
        (void)move_aside(checkout + "/" + it->saved_as, checkout + "/" + it->path);
}

}  // namespace

Task<UpdatePlan> update_plan(GitRunner& git, std::string checkout, std::string since) {
    // The branch may have moved on while the index still holds the old commit. If HEAD went from A
    // to B and B changed f, the index differs from B in f though the user did nothing; compared
    // with A it does not, and f stays out of `discards`. An empty `since`, one that fails the
    // check or one that is no ancestor of HEAD leaves HEAD as the base.
    std::string base = "HEAD";
    if (!since.empty() && check_revision(since)) {
        GitCall ancestor{{"-C", checkout, "merge-base", "--is-ancestor", since, "HEAD"}, std::nullopt, true};
        auto r = co_await git.run(std::move(ancestor));
        if (r && r->ok()) base = since;
    }
    const OwnEntry own = co_await own_entry(git, checkout);

    // The user's: the index against the commit the checkout was on, and the
    // files against the index.
    std::vector<std::string> staged_args{"--no-optional-locks", "diff", "--cached", "--no-renames", "--name-only", "-z", base, "--"};
    // Without rename detection a renamed file is listed under both names; with it, the old name
    // would be missing.
    auto staged = co_await listed(git, checkout, std::move(staged_args));
    if (!staged.ok()) co_return failed(staged);
    std::vector<std::string> unstaged_args{"--no-optional-locks", "diff", "--no-renames", "--name-only", "-z", "--"};
    auto unstaged = co_await listed(git, checkout, std::move(unstaged_args));
    if (!unstaged.ok()) co_return failed(unstaged);
    // What the reset changes: index or files that differ from HEAD.
    std::vector<std::string> files_args{"--no-optional-locks", "diff", "--no-renames", "--name-only", "-z", "HEAD", "--"};
    auto files_vs_head = co_await listed(git, checkout, std::move(files_args));
    if (!files_vs_head.ok()) co_return failed(files_vs_head);
    std::vector<std::string> index_args{"--no-optional-locks", "diff", "--cached", "--no-renames", "--name-only", "-z", "HEAD", "--"};
    // Needed beside the comparison of files: a file staged and then set back to HEAD's content
    // differs in the index alone.
    auto index_vs_head = co_await listed(git, checkout, std::move(index_args));
    if (!index_vs_head.ok()) co_return failed(index_vs_head);

    UpdatePlan plan;
    const auto mine = merged_names(staged.names, unstaged.names);
    const auto touched = merged_names(files_vs_head.names, index_vs_head.names);
    // Only the user's changes that the reset would alter are lost. With mine {a, b} and touched
    // {b, c} the result is {b}: a already matches HEAD, and c is not the user's.
    std::set_intersection(mine.begin(), mine.end(), touched.begin(), touched.end(), std::back_inserter(plan.discards));
    // Our own block is put aside and back, never lost.
    if (own == OwnEntry::Appended) std::erase(plan.discards, std::string(kIgnoreFile));

    std::set<std::string> skip;
    if (own != OwnEntry::None) skip.insert(std::string(kIgnoreFile));
    auto standing = co_await in_the_way(git, checkout, skip);
    if (!standing.ok()) co_return failed(standing);
    plan.overwrites = std::move(standing.names);

    // With no path after "--" git would list the ignored files of the whole checkout, so an empty
    // list must not get this far.
    if (!plan.overwrites.empty()) {
        // An entry is ignored when git ignores it or anything in it.
        std::vector<std::string> args{"--no-optional-locks", "ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--"};
        for (const auto& o : plan.overwrites) args.push_back(":(literal)" + o);
        auto ignored = co_await listed(git, checkout, std::move(args));
        if (!ignored.ok()) co_return failed(ignored);
        for (const auto& o : plan.overwrites) {
            // The slash matters: "build/x.o" makes "build" ignored, while "builder/x.o" does not.
            const bool any = std::any_of(ignored.names.begin(), ignored.names.end(),
                                         [&](const std::string& i) { return i == o || i.starts_with(o + "/"); });
            if (any) plan.ignored.push_back(o);
        }
    }
    co_return plan;
}

// Gives the same list as `overwrites` in update_plan, without working out the user's changes to
// tracked files.
Task<std::vector<std::string>> untracked_in_the_way(GitRunner& git, std::string checkout) {
    const OwnEntry own = co_await own_entry(git, checkout);
    std::set<std::string> skip;
    if (own != OwnEntry::None) skip.insert(std::string(kIgnoreFile));
    auto standing = co_await in_the_way(git, checkout, skip);
    if (!standing.ok()) co_return failed(standing);
    co_return std::move(standing.names);
}

// The plan is made afresh on each call, so the agreement is checked against the present state and
// not against what an earlier answer showed. No `confirmed` list only asks and changes nothing; an
// empty list goes ahead if nothing is at stake.
Task<CheckoutUpdate> update_checkout(GitRunner& git, std::string checkout, std::string since,
                                     std::optional<std::vector<std::string>> confirmed) {
    auto plan = co_await update_plan(git, checkout, since);
    if (!plan) co_return std::move(plan).take_error();
    CheckoutUpdate u;
    u.plan = std::move(*plan);
    const auto entries = entries_of(u.plan);
    if (!confirmed) {
        u.unconfirmed = entries;
        u.message = entries.empty() ? fmt::format(fmt::runtime(msg::kUpdateReplacesNothing), checkout)
                                    : fmt::format(fmt::runtime(msg::kUpdateWouldReplace), checkout, some_names(entries));
        co_return u;
    }
    // Names agreed to but no longer at stake do no harm, while a new one stops the update: entries
    // {a, c} against {a, b} leave c unconfirmed.
    const std::set<std::string> agreed(confirmed->begin(), confirmed->end());
    for (const auto& e : entries)
        if (!agreed.count(e)) u.unconfirmed.push_back(e);
    if (!u.unconfirmed.empty()) {
        u.message = fmt::format(fmt::runtime(msg::kUpdateNotConfirmed), checkout, some_names(u.unconfirmed));
        co_return u;
    }

    // Free names beside each entry: nothing there, nothing the reset writes.
    std::vector<std::string> tree_args{"--no-optional-locks", "ls-tree", "-r", "-z", "--name-only", "HEAD"};
    auto created = co_await listed(git, checkout, std::move(tree_args));
    if (!created.ok()) co_return failed(created);
    std::set<std::string> taken(created.names.begin(), created.names.end());
    taken.insert(entries.begin(), entries.end());
    std::vector<SavedCopy> planned;
    for (const auto& e : entries) {
        // A change can be a deletion, which leaves no file to keep.
        if (!exists(checkout + "/" + e)) continue;
        std::string name = e + std::string(kSavedSuffix);
        // With the suffix written as S, "a" becomes "aS", then "aS-2", "aS-3" and so on until a
        // name is free. Each chosen name joins `taken`, so two copies cannot share one.
        for (int k = 2; exists(checkout + "/" + name) || taken.count(name); ++k)
            name = e + std::string(kSavedSuffix) + "-" + std::to_string(k);
        taken.insert(name);
        planned.push_back({e, name});
    }

    // A copy of what git ignores stays ignored: a secret kept aside must
    // not become a file a commit of everything takes.
    std::vector<std::string> of_ignored;
    for (const auto& s : planned)
        if (std::binary_search(u.plan.ignored.begin(), u.plan.ignored.end(), s.path)) of_ignored.push_back(s.saved_as);
    if (!of_ignored.empty()) {
        // Names that do not exist yet, one a line as git prints them: a
        // name it quotes reads as not ignored and gets a line of its own.
        std::vector<std::string> args{"check-ignore", "--no-index", "--"};
        args.insert(args.end(), of_ignored.begin(), of_ignored.end());
        GitCall call{{"-C", checkout}, std::nullopt, true};
        call.args.insert(call.args.end(), args.begin(), args.end());
        auto checked = co_await git.run(std::move(call));
        if (!checked) co_return fail(msg::kResetFailed, checked.error());
        // check-ignore exits with 1 when none of the names is ignored, which is a valid answer
        // here; anything else but success is an error.
        if (!checked->ok() && !(checked->status.exited() && checked->status.code == 1))
            co_return fail(msg::kSyncFailed, checked->err_trimmed());
        Listed still;
        for (auto line : split_lines(checked->out)) still.names.emplace_back(line);
        const auto top = enclosing_top(checkout).value_or(std::filesystem::path(checkout));
        const auto rel = std::filesystem::path(checkout).lexically_relative(top).generic_string();
        // Exclude patterns count from the top of the repository: with top /r and checkout /r/sub,
        // the prefix is "sub/".
        const std::string prefix = rel.empty() || rel == "." ? "" : rel + "/";
        for (const auto& name : of_ignored) {
            if (std::find(still.names.begin(), still.names.end(), name) != still.names.end()) continue;
            auto pattern = exact_pattern(prefix + name);
            if (!pattern) co_return fail(msg::kKeepAsideFailed, name, "the name holds a line break");
            auto added = add_exclude(top, *pattern);
            if (!added) co_return fail(msg::kKeepAsideFailed, name, added.error());
        }
    }

    // Grows with each move that succeeded, so a failure halfway puts back exactly those.
    std::vector<SavedCopy> moved;
    for (const auto& s : planned) {
        if (int e = move_aside(checkout + "/" + s.path, checkout + "/" + s.saved_as); e != 0) {
            put_back(checkout, moved);
            co_return fail(msg::kKeepAsideFailed, s.path, std::strerror(e));
        }
        moved.push_back(s);
    }

    // Read before the reset, which can rewrite the ignore file; afterwards the file would no
    // longer show what has to be put back.
    const OwnEntry own = co_await own_entry(git, checkout);
    GitCall reset{{"-C", checkout, "reset", "--hard", "HEAD"}, std::nullopt, false};
    auto r = co_await git.run(std::move(reset));
    if (!r || !r->ok()) {
        put_back(checkout, moved);
        if (!r) co_return fail(msg::kResetFailed, r.error());
        co_return fail(msg::kSyncFailed, r->err_trimmed());
    }
    if (own != OwnEntry::None) OwnEntryAside::put_back(ignore_path(checkout));
    u.updated = true;
    u.saved = std::move(moved);
    u.message = fmt::format(fmt::runtime(msg::kUpdateDone), checkout);
    if (!u.saved.empty()) {
        std::vector<std::string> pairs;
        for (const auto& s : u.saved) pairs.push_back(s.path + " \u2192 " + s.saved_as);
        u.message += fmt::format(fmt::runtime(msg::kUpdateKept), some_names(pairs));
    }
    co_return u;
}

// A missing `since` becomes an empty string, so the plan compares with HEAD. A missing `confirmed`
// stays unset, which makes the call a question and not an update.
awaitable<Answer> git_update_checkout(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("projectPath"));
    VANTOREL_CO_TRY(since, req.opt_text_arg<std::string>("since"));
    VANTOREL_CO_TRY(confirmed, req.opt_text_arg<std::vector<std::string>>("confirmed"));
    co_return co_await run_command(&update_checkout, path, since.value_or(std::string()), confirmed);
}

}  // namespace vantorel::git::merge
