#include "git/changes.hpp"

#include "git/answer.hpp"
#include "git/probes.hpp"
#include "util/text.hpp"

#include <cctype>

#include <unordered_map>
#include <unordered_set>

// GCC 12 reports its own coroutine frame's allocation and release as
// mismatched in the longer operations below (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::git::changes {

namespace {

using boost::asio::awaitable;
using ipc::Answer;
using util::Json;

FileStatus status_from_letter(char c) {
    switch (c) {
        case 'A': return FileStatus::Added;
        case 'D': return FileStatus::Deleted;
        case 'R': return FileStatus::Renamed;
        case '?': return FileStatus::Untracked;
        default: return FileStatus::Modified;
    }
}

// Splits at each space into at most `max` fields, the last keeping the rest.
std::vector<std::string_view> split_fields(std::string_view s, size_t max) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < max) {
        auto sp = s.find(' ');
        if (sp == s.npos) break;
        out.push_back(s.substr(0, sp));
        s.remove_prefix(sp + 1);
    }
    out.push_back(s);
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool renames(std::string_view status) {
    return !status.empty() && (status.front() == 'R' || status.front() == 'C');
}

// A run that only reads and must not take the index lock an agent's own
// commit may need at the same moment.
std::vector<std::string> read_only(std::vector<std::string> args) {
    args.insert(args.begin(), "--no-optional-locks");
    return args;
}

// A caller's path, read by git as exactly that file (no glob, no magic).
std::vector<std::string> literal(std::vector<std::string> args) {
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

util::Json to_json(const WorktreeChanges& c) {
    Json j = Json::object();
    j["defaultBranch"] = c.default_branch;
    j["againstBase"] = to_json(c.against_base);
    j["commits"] = to_json(c.commits);
    j["staged"] = to_json(c.staged);
    j["unstaged"] = to_json(c.unstaged);
    j["ahead"] = c.ahead;
    j["behind"] = c.behind;
    return j;
}

util::Json to_json(const DiffStatEntry& e) {
    Json j = Json::object();
    j["path"] = e.path;
    j["additions"] = e.additions;
    j["deletions"] = e.deletions;
    j["status"] = to_string(e.status);
    return j;
}

util::Json to_json(const DiffStats& s) {
    Json j = Json::object();
    j["files"] = to_json(s.files);
    j["totalAdditions"] = s.total_additions;
    j["totalDeletions"] = s.total_deletions;
    return j;
}

util::Json to_json(const StashEntry& e) {
    Json j = Json::object();
    j["index"] = e.index;
    j["message"] = e.message;
    return j;
}

awaitable<std::string> detect_default_branch(GitRunner& git, std::string folder) {
    std::optional<std::string> cwd{std::move(folder)};
    std::vector<std::string> no_prefix;
    if (auto head = co_await probes::remote_head(git, no_prefix, cwd)) co_return *head;
    auto first = co_await probes::first_candidate(git, std::move(no_prefix), cwd, "refs/remotes/origin/");
    co_return first;
}

// --- parsers ------------------------------------------------------------------

std::pair<std::vector<ChangedFile>, std::vector<ChangedFile>> parse_porcelain_v2(std::string_view text) {
    std::vector<ChangedFile> staged, unstaged;
    auto records = split_nul(text);
    for (size_t i = 0; i < records.size(); ++i) {
        std::string_view rec = records[i];
        bool ordinary = rec.starts_with("1 ");
        bool renamed = rec.starts_with("2 ");
        if (renamed) ++i;  // the path it came from is the next record
        if (ordinary || renamed) {
            size_t want = ordinary ? 9 : 10;
            auto f = split_fields(rec, want);
            if (f.size() < want) continue;
            char x = f[1].size() > 0 ? f[1][0] : '.';
            char y = f[1].size() > 1 ? f[1][1] : '.';
            std::string path(f.back());
            if (x != '.') staged.push_back({path, status_from_letter(x)});
            if (y != '.') unstaged.push_back({path, status_from_letter(y)});
        } else if (rec.starts_with("? ")) {
            std::string_view path = rec.substr(2);
            if (path.ends_with('/')) continue;  // a whole untracked folder
            unstaged.push_back({std::string(path), FileStatus::Untracked});
        }
    }
    return {std::move(staged), std::move(unstaged)};
}

std::vector<ChangedFile> parse_name_status(std::string_view text) {
    std::vector<ChangedFile> files;
    auto parts = split_nul(text);
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string_view status = trim_ascii(parts[i]);
        if (status.empty()) continue;
        if (i + 1 >= parts.size()) break;
        std::string path(parts[++i]);
        if (renames(status) && i + 1 < parts.size()) {
            path += '\t';
            path += parts[++i];
        }
        FileStatus s = status_from_letter(status.front());
        files.push_back({std::move(path), s == FileStatus::Untracked ? FileStatus::Modified : s});
    }
    return files;
}

std::vector<BranchCommit> parse_log_oneline(std::string_view text) {
    std::vector<BranchCommit> commits;
    for (auto line : split_lines(text)) {
        auto sp = line.find(' ');
        if (sp == line.npos) continue;
        commits.push_back({std::string(line.substr(0, sp)), std::string(line.substr(sp + 1))});
    }
    return commits;
}

std::pair<uint32_t, uint32_t> parse_rev_list_count(std::string_view text) {
    std::string_view t = util::trim_unicode(text);
    auto tab = t.find('\t');
    if (tab == t.npos || t.find('\t', tab + 1) != t.npos) return {0, 0};
    uint32_t behind = parse_u32(t.substr(0, tab));
    uint32_t ahead = parse_u32(t.substr(tab + 1));
    return {ahead, behind};
}

std::vector<DiffStatEntry> parse_numstat(std::string_view text) {
    std::vector<DiffStatEntry> entries;
    auto parts = split_nul(text);
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string_view rec = parts[i];
        auto t1 = rec.find('\t');
        auto t2 = t1 == rec.npos ? rec.npos : rec.find('\t', t1 + 1);
        if (t2 == rec.npos) continue;
        DiffStatEntry e;
        e.additions = parse_u32(rec.substr(0, t1));
        e.deletions = parse_u32(rec.substr(t1 + 1, t2 - t1 - 1));
        e.path = std::string(rec.substr(t2 + 1));
        // A rename leaves the path empty and names both sides next.
        if (e.path.empty() && i + 2 < parts.size()) {
            e.path = std::string(parts[i + 1]) + '\t' + std::string(parts[i + 2]);
            i += 2;
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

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

Task<WorktreeChanges> worktree_changes(GitRunner& git, std::string worktree) {
    WorktreeChanges c;
    c.default_branch = co_await detect_default_branch(git, worktree);
    const std::string& d = c.default_branch;

    std::vector<std::string> status_args = read_only({"status", "--porcelain=v2", "-z"});
    auto status = co_await run_in(git, worktree, std::move(status_args), true);
    if (!status) co_return fail(msg::kStatusFailed, status.error());
    std::tie(c.staged, c.unstaged) = parse_porcelain_v2(status->out_text());

    std::vector<std::string> diff_args = read_only({"diff", "--name-status", "-z", d + "...HEAD"});
    auto diff = co_await run_in(git, worktree, std::move(diff_args), true);
    if (diff && diff->ok()) c.against_base = parse_name_status(diff->out_text());

    std::vector<std::string> log_args{"log", "--oneline", d + "..HEAD"};
    auto log = co_await run_in(git, worktree, std::move(log_args), true);
    if (log && log->ok()) c.commits = parse_log_oneline(log->out_text());

    std::vector<std::string> count_args{"rev-list", "--left-right", "--count", d + "...HEAD"};
    auto count = co_await run_in(git, worktree, std::move(count_args), true);
    if (count && count->ok()) std::tie(c.ahead, c.behind) = parse_rev_list_count(count->out_text());

    co_return std::move(c);
}

Task<DiffStats> diff_stats(GitRunner& git, std::string worktree) {
    std::string d = co_await detect_default_branch(git, worktree);
    DiffStats stats;

    std::vector<std::string> numstat_args = read_only({"diff", "--numstat", "-z", d});
    auto numstat = co_await run_in(git, worktree, std::move(numstat_args), true);
    if (!numstat) co_return fail(msg::kNumstatFailed, numstat.error());
    if (!numstat->ok()) co_return std::move(stats);
    stats.files = parse_numstat(numstat->out_text());
    std::unordered_set<std::string> listed;
    for (const auto& f : stats.files) {
        stats.total_additions += f.additions;
        stats.total_deletions += f.deletions;
        listed.insert(f.path);
    }

    std::vector<std::string> names_args = read_only({"diff", "--name-status", "-z", d});
    auto names = co_await run_in(git, worktree, std::move(names_args), true);
    if (names && names->ok()) {
        std::unordered_map<std::string, FileStatus> by_path;
        for (auto& f : parse_name_status(names->out_text())) by_path[std::move(f.path)] = f.status;
        for (auto& f : stats.files) {
            if (auto it = by_path.find(f.path); it != by_path.end()) f.status = it->second;
        }
    }

    std::vector<std::string> others_args{"ls-files", "-z", "--others", "--exclude-standard"};
    auto others = co_await run_in(git, worktree, std::move(others_args), true);
    if (others && others->ok()) {
        std::string listing = others->out_text();
        for (auto file : split_nul(listing)) {
            if (file.empty() || listed.contains(std::string(file))) continue;
            std::string name(file);
            std::vector<std::string> measure_args{"diff", "--numstat", "--no-index", "--", "/dev/null", name};
            auto measured = co_await run_in(git, worktree, std::move(measure_args), true);
            uint32_t additions = 0;
            if (measured) {
                std::string text = measured->out_text();
                auto lines = split_lines(text);
                if (!lines.empty()) additions = parse_u32(lines.front().substr(0, lines.front().find('\t')));
            }
            stats.files.push_back({std::move(name), additions, 0, FileStatus::Added});
            stats.total_additions += additions;
        }
    }
    co_return std::move(stats);
}

Task<std::string> current_branch(GitRunner& git, std::string folder) {
    std::vector<std::string> args{"rev-parse", "--abbrev-ref", "HEAD"};
    auto r = co_await run_in(git, folder, std::move(args), true);
    if (!r) co_return fail(msg::kRevParseFailed, r.error());
    if (!r->ok()) co_return util::err(msg::kNotARepository);
    co_return r->out_trimmed();
}

Task<std::vector<ChangedFile>> commit_files(GitRunner& git, std::string worktree, std::string hash) {
    if (auto ok = check_revision(hash); !ok) co_return std::move(ok).take_error();
    std::vector<std::string> args{"diff-tree", "--no-commit-id", "--name-status", "-z", "-r", hash};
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
    auto r = co_await run_in(git, worktree, std::move(args));
    if (!r) co_return fail(on_start, r.error());
    if (!r->ok()) co_return fail(on_exit, r->err_trimmed());
    co_return util::Expected<void>{};
}
}  // namespace

Task<void> stage_all(GitRunner& git, std::string worktree) {
    std::vector<std::string> args{"add", "-A"};
    auto r = co_await must_run(git, worktree, std::move(args), msg::kAddFailed, msg::kAddAllFailed);
    co_return r;
}

Task<void> stage_file(GitRunner& git, std::string worktree, std::string file) {
    std::vector<std::string> args = literal({"add", "--", file});
    auto r = co_await must_run(git, worktree, std::move(args), msg::kAddFailed, msg::kAddFailed);
    co_return r;
}

Task<void> unstage_file(GitRunner& git, std::string worktree, std::string file) {
    std::vector<std::string> args = literal({"restore", "--staged", "--", file});
    auto r = co_await must_run(git, worktree, std::move(args), msg::kRestoreFailed, msg::kRestoreStagedFailed);
    co_return r;
}

Task<std::string> commit_staged(GitRunner& git, std::string worktree, std::string message) {
    std::vector<std::string> commit_args{"commit", "-m", message};
    auto commit = co_await must_run(git, worktree, std::move(commit_args), msg::kCommitFailed, msg::kCommitFailed);
    if (!commit) co_return std::move(commit).take_error();
    std::vector<std::string> head_args{"rev-parse", "HEAD"};
    auto head = co_await run_in(git, worktree, std::move(head_args), true);
    if (!head) co_return fail(msg::kRevParseFailed, head.error());
    co_return head->out_trimmed();
}

Task<std::vector<StashEntry>> stash_list(GitRunner& git, std::string worktree) {
    std::vector<std::string> args{"stash", "list", "--format=%gd|%gs"};
    auto r = co_await run_in(git, worktree, std::move(args), true);
    if (!r) co_return fail(msg::kStashListFailed, r.error());
    if (!r->ok()) co_return std::vector<StashEntry>{};
    co_return parse_stash_list(r->out_text());
}

Task<void> stash_push(GitRunner& git, std::string worktree, std::optional<std::string> message) {
    std::vector<std::string> args{"stash", "push", "--include-untracked"};
    if (message) {
        args.push_back("-m");
        args.push_back(*message);
    }
    auto r = co_await must_run(git, worktree, std::move(args), msg::kStashPushFailed, msg::kStashPushFailed);
    co_return r;
}

Task<void> stash_pop(GitRunner& git, std::string worktree) {
    std::vector<std::string> args{"stash", "pop"};
    auto r = co_await must_run(git, worktree, std::move(args), msg::kStashPopFailed, msg::kStashPopFailed);
    co_return r;
}

// --- commands -----------------------------------------------------------------
// Each reads its arguments by the dispatcher's rules and runs its operation
// on the process-wide runner.

awaitable<Answer> get_worktree_changes(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.arg<std::string>("worktreePath"));
    co_return co_await run_command(&worktree_changes, path);
}

awaitable<Answer> git_diff_stats(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.arg<std::string>("worktreePath"));
    co_return co_await run_command(&diff_stats, path);
}

awaitable<Answer> git_current_branch(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.arg<std::string>("path"));
    co_return co_await run_command(&current_branch, path);
}

awaitable<Answer> git_commit_files(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(hash, req.arg<std::string>("hash"));
    co_return co_await run_command(&commit_files, path, hash);
}

awaitable<Answer> git_stage_all(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.arg<std::string>("worktreePath"));
    co_return co_await run_command(&stage_all, path);
}

awaitable<Answer> git_stage_file(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(file, req.arg<std::string>("filePath"));
    co_return co_await run_command(&stage_file, path, file);
}

awaitable<Answer> git_unstage_file(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(file, req.arg<std::string>("filePath"));
    co_return co_await run_command(&unstage_file, path, file);
}

awaitable<Answer> git_commit_staged(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(message, req.arg<std::string>("message"));
    co_return co_await run_command(&commit_staged, path, message);
}

awaitable<Answer> git_stash_list(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.arg<std::string>("worktreePath"));
    co_return co_await run_command(&stash_list, path);
}

awaitable<Answer> git_stash_push(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(message, req.opt_arg<std::string>("message"));
    co_return co_await run_command(&stash_push, path, message);
}

awaitable<Answer> git_stash_pop(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.arg<std::string>("worktreePath"));
    co_return co_await run_command(&stash_pop, path);
}

}  // namespace vantorel::git::changes
