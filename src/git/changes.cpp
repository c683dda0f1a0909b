#include "git/changes.hpp"

#include "git/answer.hpp"
#include "git/probes.hpp"
#include "util/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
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

// git's "-<TAB>-" of a numstat line: no lines counted, a binary file.
bool counted_binary(std::string_view counts) { return counts == "-\t-"; }

bool renames(std::string_view status) {
    return !status.empty() && (status.front() == 'R' || status.front() == 'C');
}

// A run that only reads and must not take the index lock an agent's own
// commit may need at the same moment.
std::vector<std::string> read_only(std::vector<std::string> args) {
    args.insert(args.begin(), "--no-optional-locks");
    return args;
}

using probes::no_repository;

// The first line of a rev-parse whose arguments end in "--" (it echoes it).
std::string first_line(const GitResult& r) {
    std::string text = r.out_trimmed();
    return text.substr(0, text.find('\n'));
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
    std::unordered_map<std::string_view, std::string_view> from;
    for (const auto& [path, earlier] : c.renamed_from) from.emplace(path, earlier);
    std::unordered_set<std::string_view> unchanged(c.renamed_unchanged.begin(), c.renamed_unchanged.end());
    // A renamed entry names the path it came from, and whether only its name changed.
    auto entries = [&](const std::vector<ChangedFile>& files, Json list) {
        for (const auto& f : files) {
            Json e = to_json(f);
            if (auto it = from.find(f.path); f.status == FileStatus::Renamed && it != from.end()) {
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

util::Json to_json(const DiffStatEntry& e) {
    Json j = Json::object();
    j["path"] = e.path;
    j["additions"] = e.additions;
    j["deletions"] = e.deletions;
    j["status"] = to_string(e.status);
    j["binary"] = e.binary;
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

std::vector<std::string> parse_unmerged(std::string_view text) {
    std::vector<std::string> paths;
    for (auto rec : split_nul(text)) {
        if (!rec.starts_with("u ")) continue;
        auto f = split_fields(rec, 11);
        if (f.size() == 11) paths.emplace_back(f.back());
    }
    return paths;
}

std::vector<std::pair<std::string, std::string>> parse_renames(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> renames;
    auto records = split_nul(text);
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        if (!records[i].starts_with("2 ")) continue;
        auto f = split_fields(records[i], 10);
        if (f.size() == 10) renames.emplace_back(std::string(f.back()), std::string(records[i + 1]));
        ++i;
    }
    return renames;
}

std::vector<std::string> parse_unchanged_renames(std::string_view text) {
    std::vector<std::string> paths;
    auto records = split_nul(text);
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        if (!records[i].starts_with("2 ")) continue;
        auto f = split_fields(records[i], 10);
        if (f.size() == 10 && (f[8] == "R100" || f[8] == "C100")) paths.emplace_back(f.back());
        ++i;
    }
    return paths;
}

StatusHeads parse_status_heads(std::string_view text) {
    constexpr std::string_view kOid = "# branch.oid ", kHead = "# branch.head ";
    StatusHeads heads;
    for (auto rec : split_nul(text)) {
        if (!rec.starts_with("# ")) break;  // the headers come first
        if (rec.starts_with(kOid)) {
            auto oid = rec.substr(kOid.size());
            heads.head = oid == "(initial)" ? std::string() : std::string(oid);
        } else if (rec.starts_with(kHead)) {
            auto name = rec.substr(kHead.size());
            heads.branch = name == "(detached)" ? std::string() : std::string(name);
        }
    }
    return heads;
}

std::string operation_in_progress(const std::string& git_dir) {
    namespace fs = std::filesystem;
    if (git_dir.empty()) return {};
    std::error_code ec;
    const fs::path dir(git_dir);
    if (fs::exists(dir / "rebase-merge", ec) || fs::exists(dir / "rebase-apply", ec)) return "rebase";
    if (fs::exists(dir / "MERGE_HEAD", ec)) return "merge";
    if (fs::exists(dir / "CHERRY_PICK_HEAD", ec)) return "cherry-pick";
    return {};
}

std::string git_dir_of(const std::string& worktree) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path dot = fs::path(worktree) / ".git";
    auto st = fs::status(dot, ec);
    if (ec) return {};
    if (fs::is_directory(st)) return dot.string();
    if (!fs::is_regular_file(st)) return {};
    // "gitdir: <folder>", relative to the worktree when not absolute.
    std::ifstream in(dot);
    std::string line;
    constexpr std::string_view kPrefix = "gitdir: ";
    if (!std::getline(in, line) || line.size() > 4096 || !line.starts_with(kPrefix)) return {};
    fs::path target(std::string(trim_ascii(std::string_view(line).substr(kPrefix.size()))));
    if (target.empty()) return {};
    return (target.is_absolute() ? target : fs::path(worktree) / target).string();
}

std::vector<std::string> parse_conflict_markers(std::string_view text) {
    constexpr std::string_view kMarker = ": leftover conflict marker";
    std::vector<std::string> paths;
    for (auto line : split_lines(text)) {
        if (!line.ends_with(kMarker)) continue;
        line.remove_suffix(kMarker.size());
        auto colon = line.rfind(':');  // before the line number
        if (colon == line.npos) continue;
        std::string path(line.substr(0, colon));
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
    }
    return paths;
}

std::vector<DiffStatEntry> parse_new_numstat(std::string_view text) {
    std::vector<DiffStatEntry> entries;
    auto parts = split_nul(text);
    // "adds<TAB>dels<TAB>", then the two sides: nothing and the new file.
    for (size_t i = 0; i + 2 < parts.size(); i += 3) {
        std::string_view rec = parts[i];
        auto t1 = rec.find('\t');
        if (t1 == rec.npos) break;
        auto t2 = rec.find('\t', t1 + 1);
        if (t2 == rec.npos) break;
        DiffStatEntry e{std::string(parts[i + 2]), parse_u32(rec.substr(0, t1)),
                        parse_u32(rec.substr(t1 + 1, t2 - t1 - 1)), FileStatus::Added};
        e.binary = counted_binary(rec.substr(0, t2));
        entries.push_back(std::move(e));
    }
    return entries;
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
        e.binary = counted_binary(rec.substr(0, t2));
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

namespace {

using probes::base_resolves;
using probes::branch_ref;

// Jobs pulled one at a time by a few workers on one strand: the git runs
// overlap, the bookkeeping does not.
struct Jobs {
    size_t next = 0;
    size_t count = 0;
    std::function<awaitable<void>(size_t)> work;
};

awaitable<void> worker(Jobs* jobs) {
    while (jobs->next < jobs->count) {
        size_t i = jobs->next++;
        co_await jobs->work(i);
    }
}

// On the strand: starts `width` workers and waits until the last has ended.
// Everything here and in the workers' completions runs on that strand.
awaitable<void> run_workers(Jobs* jobs, size_t width) {
    namespace asio = boost::asio;
    auto strand = co_await asio::this_coro::executor;
    auto all_done = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
    auto left = std::make_shared<size_t>(width);
    auto failure = std::make_shared<std::exception_ptr>();
    for (size_t k = 0; k < width; ++k) {
        asio::co_spawn(strand, worker(jobs), [all_done, left, failure](std::exception_ptr e) {
            if (e && !*failure) *failure = e;
            if (--*left == 0) all_done->cancel();
        });
    }
    if (*left > 0) {
        boost::system::error_code ignored;
        co_await all_done->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (*failure) std::rethrow_exception(*failure);
}

// Runs every job, at most `width` at a time (0: as many as there are
// cores). Named awaitables only: GCC 12 destroys a temporary inside a
// co_await expression twice.
awaitable<void> run_bounded(Jobs& jobs, size_t width = 0) {
    namespace asio = boost::asio;
    if (jobs.count == 0) co_return;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    if (width == 0) width = std::thread::hardware_concurrency();
    width = std::clamp<size_t>(width, 1, jobs.count);
    auto run = asio::co_spawn(strand, run_workers(&jobs, width), asio::use_awaitable);
    co_await std::move(run);
}

// Each of `runs` at once; their outcomes in their order.
awaitable<std::vector<GitOutcome>> run_together(GitRunner& git, const std::string& cwd,
                                                std::vector<std::vector<std::string>> runs) {
    std::vector<GitOutcome> out(runs.size(), GitOutcome(util::err("")));
    Jobs jobs;
    jobs.count = runs.size();
    jobs.work = [&](size_t i) -> awaitable<void> { out[i] = co_await run_in(git, cwd, std::move(runs[i]), true); };
    co_await run_bounded(jobs, runs.size());
    co_return out;
}

}  // namespace

Task<WorktreeChanges> worktree_changes(GitRunner& git, std::string worktree) {
    WorktreeChanges c;
    // The status walks the working tree; the rest reads refs and trees and
    // runs meanwhile. Outcomes are judged afterwards in one fixed order.
    std::optional<GitOutcome> status, check;
    std::vector<GitOutcome> others;  // remote, then the three comparisons
    Jobs halves;
    halves.count = 2;
    halves.work = [&](size_t half) -> awaitable<void> {
        if (half == 0) {
            std::vector<std::string> args =
                read_only({"status", "--porcelain=v2", "-z", "--branch", "--no-ahead-behind", "--untracked-files=all"});
            status = co_await run_in(git, worktree, std::move(args), true);
            if (!*status || !(*status)->ok()) co_return;
            auto picture = parse_porcelain_v2((*status)->out_text());
            if (picture.first.empty()) co_return;
            // Exit 2 is the finding itself; only a refusal above that is one.
            std::vector<std::string> check_args = read_only({"diff", "--cached", "--check", "--"});
            check = co_await run_in(git, worktree, std::move(check_args), true);
            co_return;
        }
        c.default_branch = co_await detect_default_branch(git, worktree);
        const std::string d = branch_ref(c.default_branch);
        std::vector<std::vector<std::string>> runs{
            {"remote"},
            read_only({"diff", "--name-status", "-z", d + "...HEAD", "--"}),
            {"log", "--oneline", d + "..HEAD", "--"},
            {"rev-list", "--left-right", "--count", d + "...HEAD", "--"},
        };
        others = co_await run_together(git, worktree, std::move(runs));
    };
    co_await run_bounded(halves, 2);

    if (!*status) co_return fail(msg::kStatusFailed, status->error());
    if (!(*status)->ok()) {
        if (no_repository(**status)) co_return std::move(c);
        co_return fail(msg::kStatusFailed, (*status)->err_trimmed());
    }
    std::string listing = (*status)->out_text();
    std::tie(c.staged, c.unstaged) = parse_porcelain_v2(listing);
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
        if ((*check)->status.code > 2 || (*check)->status.signal != 0)
            co_return fail(msg::kCheckFailed, (*check)->err_trimmed());
        c.conflict_markers = parse_conflict_markers((*check)->out_text());
    }

    // A comparison git refused: nothing to compare with when the default
    // branch does not resolve, else that refusal is the error.
    const char* templates[] = {msg::kDiffFailed, msg::kLogFailed, msg::kRevListFailed};
    for (size_t i = 1; i < others.size(); ++i) {
        if (!others[i]) co_return fail(templates[i - 1], others[i].error());
    }
    for (size_t i = 1; i < others.size(); ++i) {
        if (others[i]->ok()) continue;
        auto resolves = co_await base_resolves(git, worktree, branch_ref(c.default_branch), templates[i - 1]);
        if (!resolves) co_return std::move(resolves).take_error();
        if (!*resolves) co_return std::move(c);
        co_return fail(templates[i - 1], others[i]->err_trimmed());
    }
    c.against_base = parse_name_status(others[1]->out_text());
    c.commits = parse_log_oneline(others[2]->out_text());
    std::tie(c.ahead, c.behind) = parse_rev_list_count(others[3]->out_text());
    co_return std::move(c);
}

namespace {

// An untracked file's lines, and whether git took it for binary.
struct Measured {
    uint32_t lines = 0;
    bool binary = false;
};

// The worktree's read settings, listed once while the first runs of the
// line statistics go on; the reads that need them wait for that listing.
// Everything here runs on the one strand of those runs.
class SharedSettings {
public:
    explicit SharedSettings(const boost::asio::any_io_executor& ex)
        : ready_(ex, boost::asio::steady_timer::time_point::max()) {}
    SharedSettings(const SharedSettings&) = delete;
    SharedSettings& operator=(const SharedSettings&) = delete;

    awaitable<void> list(GitRunner& git, std::string folder) {
        // Waiters wake however the listing ends; without settings each
        // read lists its own.
        struct Done {
            SharedSettings* s;
            ~Done() {
                s->done_ = true;
                s->ready_.cancel();
            }
        } done{this};
        value_ = co_await git.read_settings(std::move(folder));
    }
    awaitable<std::shared_ptr<const ReadSettings>> get() {
        if (!done_) {
            boost::system::error_code ignored;
            co_await ready_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        }
        co_return value_;
    }

private:
    std::shared_ptr<const ReadSettings> value_;
    bool done_ = false;
    boost::asio::steady_timer ready_;
};

// A read of the line statistics, with the shared settings when there are.
awaitable<GitOutcome> stats_read(GitRunner& git, const std::string& worktree, std::vector<std::string> args,
                                 SharedSettings* shared) {
    std::shared_ptr<const ReadSettings> settings;
    if (shared) settings = co_await shared->get();
    auto r = co_await read_in(git, worktree, std::move(args), std::move(settings));
    co_return r;
}

// Lines of one untracked file, as "diff --no-index" against nothing counts
// them; 0 when git cannot measure it.
awaitable<Measured> measure_one(GitRunner& git, const std::string& worktree, std::string name,
                                SharedSettings* shared = nullptr) {
    std::vector<std::string> args{"diff", "--numstat", "--no-index", "--", "/dev/null", std::move(name)};
    auto measured = co_await stats_read(git, worktree, std::move(args), shared);
    if (!measured) co_return Measured{};
    auto lines = split_lines(measured->out);
    if (lines.empty()) co_return Measured{};
    std::string_view first = lines.front();
    auto t1 = first.find('\t');
    auto t2 = t1 == first.npos ? first.npos : first.find('\t', t1 + 1);
    co_return Measured{parse_u32(first.substr(0, t1)), t2 != first.npos && counted_binary(first.substr(0, t2))};
}

// An empty folder of our own to compare new folders with; gone with it.
class EmptyFolder {
public:
    EmptyFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantorel-empty-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~EmptyFolder() {
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    EmptyFolder(const EmptyFolder&) = delete;
    EmptyFolder& operator=(const EmptyFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

bool is_symlink(const std::string& worktree, const std::string& name) {
    struct stat st{};
    std::string full = worktree + "/" + name;
    return ::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Untracked files (raw bytes, in git's listing order) and their line counts.
struct Untracked {
    std::vector<std::string> names;
    std::vector<Measured> counts;
};

// One run per file, in the order of the full listing: the reference.
Task<Untracked> untracked_one_by_one(GitRunner& git, const std::string& worktree) {
    std::vector<std::string> args{"ls-files", "-z", "--others", "--exclude-standard"};
    auto others = co_await run_in(git, worktree, std::move(args), true);
    if (!others) co_return fail(msg::kLsFilesFailed, others.error());
    if (!others->ok()) co_return fail(msg::kLsFilesFailed, others->err_trimmed());
    Untracked u;
    for (auto file : split_nul(others->out))
        if (!file.empty()) u.names.emplace_back(file);
    for (const auto& name : u.names) u.counts.push_back(co_await measure_one(git, worktree, name));
    co_return u;
}

// How deep a folder listed alone is split into subfolders measured by a run each.
constexpr int kSplitDepth = 16;

// One walk of the tree names the untracked files outside new folders and
// the new folders themselves; a second walk beside it names the ignored
// entries. Each new folder is measured by one run against an empty folder,
// which also names its files, unless it holds ignored files (that run
// would read them all), another repository or a file git cannot compare
// (a FIFO): such a folder is listed alone, and its subfolders free of
// those are measured by a run each; its other files one by one. A path the
// folder run may count otherwise than a run of its own (a link, which it
// does not follow), and every file outside new folders, is measured alone,
// a few at a time. The names come out in the full listing's order (git sorts it
// bytewise).
Task<Untracked> untracked_batched(GitRunner& git, const std::string& worktree, SharedSettings& shared) {
    std::vector<std::vector<std::string>> walks{
        {"ls-files", "-z", "--others", "--exclude-standard", "--directory", "--no-empty-directory"},
        {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"},
    };
    auto listings = co_await run_together(git, worktree, std::move(walks));
    // git's reason for refusing a listing, or nothing.
    auto refusal = [](const GitOutcome& r) -> std::optional<util::Error> {
        if (!r) return fail(msg::kLsFilesFailed, r.error());
        if (!r->ok()) return fail(msg::kLsFilesFailed, r->err_trimmed());
        return std::nullopt;
    };
    const GitOutcome& top = listings[0];
    if (auto e = refusal(top)) co_return std::move(*e);
    std::vector<std::string> loose, folders;
    for (auto entry : split_nul(top->out)) {
        if (entry.empty()) continue;
        (entry.ends_with('/') ? folders : loose).emplace_back(entry);
    }
    // The ignored entries matter only to new folders.
    std::vector<std::string_view> ignored_entries;
    if (!folders.empty()) {
        if (auto e = refusal(listings[1])) co_return std::move(*e);
        ignored_entries = split_nul(listings[1]->out);
        std::sort(ignored_entries.begin(), ignored_entries.end());
    }
    // Sorted, the entries beneath a folder follow its own name.
    auto holds_ignored = [&](std::string_view folder) {
        auto it = std::lower_bound(ignored_entries.begin(), ignored_entries.end(), folder);
        return it != ignored_entries.end() && it->starts_with(folder);
    };

    struct Folder {
        std::vector<std::string> files;
        std::unordered_map<std::string, Measured> walked;
        bool listed_alone = false;
    };
    std::vector<Folder> found(folders.size());
    std::vector<util::Expected<void>> folder_errors(folders.size(), util::Expected<void>{});
    EmptyFolder empty;
    Jobs per_folder;
    per_folder.count = folders.size();
    // The entries of one run comparing `folder` with the empty folder;
    // nullopt when git could not compare all of it or it holds another
    // repository.
    auto walk_folder = [&](const std::string& folder) -> awaitable<std::optional<util::Expected<std::vector<DiffStatEntry>>>> {
        std::vector<std::string> args{"diff", "--no-index", "--numstat", "-z", "--", empty.path(), folder};
        auto r = co_await stats_read(git, worktree, std::move(args), &shared);
        if (!r) co_return util::Expected<std::vector<DiffStatEntry>>(fail(msg::kNumstatFailed, r.error()));
        // Exit 1 means differences were found, as they always are here;
        // above that git met something it cannot compare.
        if (!r->status.exited() || r->status.code > 1) co_return std::nullopt;
        auto entries = parse_new_numstat(r->out);
        const bool nested = std::any_of(entries.begin(), entries.end(), [](const DiffStatEntry& e) {
            return ("/" + e.path + "/").find("/.git/") != std::string::npos;
        });
        if (nested) co_return std::nullopt;
        co_return util::Expected<std::vector<DiffStatEntry>>(std::move(entries));
    };
    per_folder.work = [&](size_t i) -> awaitable<void> {
        Folder& f = found[i];
        if (!holds_ignored(folders[i]) && !empty.path().empty()) {
            auto walked = co_await walk_folder(folders[i]);
            if (walked && !*walked) {
                folder_errors[i] = std::move(*walked).take_error();
                co_return;
            }
            if (walked) {
                for (auto& e : **walked) {
                    f.files.push_back(e.path);
                    f.walked.emplace(std::move(e.path), Measured{e.additions, e.binary});
                }
                co_return;
            }
        }
        std::vector<std::string> list_args{"ls-files", "-z", "--others", "--exclude-standard", "--", folders[i]};
        auto listed = co_await run_in(git, worktree, std::move(list_args), true);
        if (auto e = refusal(listed)) {
            folder_errors[i] = std::move(*e);
            co_return;
        }
        for (auto file : split_nul(listed->out))
            if (!file.empty()) f.files.emplace_back(file);
        f.listed_alone = true;
    };
    co_await run_bounded(per_folder);
    for (auto& e : folder_errors)
        if (!e) co_return std::move(e).take_error();

    // A folder listed alone still has parts one run can measure: each
    // subfolder holding no ignored entry nor another repository gets a run
    // of its own, level by level; a run git cannot finish (a FIFO) splits
    // that subfolder further. What is left is measured file by file.
    struct Part {
        size_t folder;
        std::string path;
        std::vector<std::string_view> names;
    };
    std::vector<Part> level;
    for (size_t i = 0; i < found.size(); ++i) {
        if (!found[i].listed_alone || empty.path().empty()) continue;
        Part whole{i, folders[i], {}};
        for (const auto& name : found[i].files) whole.names.push_back(name);
        level.push_back(std::move(whole));
    }
    for (int depth = 0; depth < kSplitDepth && !level.empty(); ++depth) {
        std::vector<Part> clean, next;
        for (auto& part : level) {
            std::map<std::string_view, std::vector<std::string_view>> children;
            for (std::string_view name : part.names) {
                const std::string_view rest = name.substr(part.path.size());
                const size_t slash = rest.find('/');
                // A file of the part itself, or another repository's entry.
                if (slash == std::string_view::npos || slash + 1 == rest.size()) continue;
                children[name.substr(0, part.path.size() + slash + 1)].push_back(name);
            }
            for (auto& [child, names] : children) {
                const bool repository_inside =
                    std::any_of(names.begin(), names.end(), [](std::string_view n) { return n.ends_with('/'); });
                Part sub{part.folder, std::string(child), std::move(names)};
                (repository_inside || holds_ignored(sub.path) ? next : clean).push_back(std::move(sub));
            }
        }
        std::vector<std::optional<util::Expected<std::vector<DiffStatEntry>>>> walked(clean.size());
        Jobs runs;
        runs.count = clean.size();
        runs.work = [&](size_t k) -> awaitable<void> { walked[k] = co_await walk_folder(clean[k].path); };
        co_await run_bounded(runs);
        for (size_t k = 0; k < clean.size(); ++k) {
            if (!walked[k]) {
                next.push_back(std::move(clean[k]));
                continue;
            }
            // A run that could not start leaves its files to be measured alone.
            if (!*walked[k]) continue;
            auto& into = found[clean[k].folder].walked;
            for (auto& e : **walked[k]) into.emplace(std::move(e.path), Measured{e.additions, e.binary});
        }
        level = std::move(next);
    }

    Untracked u;
    std::vector<std::optional<Measured>> known;
    for (auto& name : loose) {
        u.names.push_back(std::move(name));
        known.emplace_back();
    }
    for (auto& f : found) {
        for (auto& name : f.files) {
            std::optional<Measured> count;
            if (auto it = f.walked.find(name); it != f.walked.end() && !is_symlink(worktree, name)) count = it->second;
            u.names.push_back(std::move(name));
            known.push_back(count);
        }
    }
    // The full listing's order: bytewise by path.
    std::vector<size_t> order(u.names.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return u.names[a] < u.names[b]; });
    Untracked sorted;
    std::vector<size_t> alone;
    for (size_t i : order) {
        if (!known[i]) alone.push_back(sorted.names.size());
        sorted.names.push_back(std::move(u.names[i]));
        sorted.counts.push_back(known[i].value_or(Measured{}));
    }
    Jobs singles;
    singles.count = alone.size();
    singles.work = [&](size_t k) -> awaitable<void> {
        size_t i = alone[k];
        sorted.counts[i] = co_await measure_one(git, worktree, sorted.names[i], &shared);
    };
    co_await run_bounded(singles);
    co_return std::move(sorted);
}

}  // namespace

Task<DiffStats> diff_stats(GitRunner& git, std::string worktree) {
    auto r = co_await diff_stats_by(git, std::move(worktree), Measure::Batched);
    co_return r;
}

std::pair<std::vector<DiffStatEntry>, std::unordered_map<std::string, FileStatus>> parse_raw_numstat(
    std::string_view text) {
    std::unordered_map<std::string, FileStatus> by_path;
    auto parts = split_nul(text);
    size_t i = 0;
    // ":<modes> <ids> <status>" records with their one or two paths first.
    while (i < parts.size() && parts[i].starts_with(':')) {
        std::string_view rec = parts[i++];
        auto sp = rec.rfind(' ');
        std::string_view status = sp == rec.npos ? std::string_view() : rec.substr(sp + 1);
        if (i >= parts.size()) break;
        std::string path(parts[i++]);
        if (renames(status) && i < parts.size()) {
            path += '\t';
            path += parts[i++];
        }
        FileStatus s = status.empty() ? FileStatus::Modified : status_from_letter(status.front());
        by_path[std::move(path)] = s == FileStatus::Untracked ? FileStatus::Modified : s;
    }
    std::string rest;
    for (; i < parts.size(); ++i) {
        rest.append(parts[i]);
        rest.push_back('\0');
    }
    return {parse_numstat(rest), std::move(by_path)};
}

Task<DiffStats> diff_stats_by(GitRunner& git, std::string worktree, Measure measure) {
    // The tracked files' one walk and the untracked files' listing and
    // measuring run at once, and the settings their comparisons share are
    // listed meanwhile; outcomes are judged afterwards in one order.
    std::string d_name;
    std::optional<GitOutcome> tracked;
    std::optional<util::Expected<Untracked>> untracked;
    const auto executor = co_await boost::asio::this_coro::executor;
    SharedSettings shared(executor);
    Jobs parts;
    parts.count = 3;
    parts.work = [&](size_t part) -> awaitable<void> {
        if (part == 0) {
            co_await shared.list(git, worktree);
        } else if (part == 1) {
            d_name = co_await detect_default_branch(git, worktree);
            // Statuses and line counts from one comparison with the working tree.
            std::vector<std::string> args = read_only({"diff", "--raw", "--numstat", "-z", branch_ref(d_name), "--"});
            tracked = co_await stats_read(git, worktree, std::move(args), &shared);
        } else if (measure == Measure::Batched) {
            untracked = co_await untracked_batched(git, worktree, shared);
        } else {
            untracked = co_await untracked_one_by_one(git, worktree);
        }
    };
    co_await run_bounded(parts, 3);

    DiffStats stats;
    if (!*tracked) co_return fail(msg::kNumstatFailed, tracked->error());
    if (!(*tracked)->ok()) {
        auto resolves = co_await base_resolves(git, worktree, branch_ref(d_name), msg::kNumstatFailed);
        if (!resolves) co_return std::move(resolves).take_error();
        if (!*resolves) co_return std::move(stats);
        co_return fail(msg::kNumstatFailed, (*tracked)->err_trimmed());
    }
    auto [files, by_path] = parse_raw_numstat((*tracked)->out_text());
    stats.files = std::move(files);
    std::unordered_set<std::string> listed;
    for (auto& f : stats.files) {
        stats.total_additions += f.additions;
        stats.total_deletions += f.deletions;
        listed.insert(f.path);
        if (auto it = by_path.find(f.path); it != by_path.end()) f.status = it->second;
    }

    if (!*untracked) co_return std::move(*untracked).take_error();
    Untracked& u = **untracked;
    // Raw names reached git unchanged; the answer spells them as UTF-8.
    for (size_t i = 0; i < u.names.size(); ++i) {
        std::string name = util::lossy_utf8(u.names[i]);
        if (listed.contains(name)) continue;
        DiffStatEntry e{std::move(name), u.counts[i].lines, 0, FileStatus::Added};
        e.binary = u.counts[i].binary;
        stats.files.push_back(std::move(e));
        stats.total_additions += u.counts[i].lines;
    }
    co_return std::move(stats);
}

Task<std::string> current_branch(GitRunner& git, std::string folder) {
    std::vector<std::string> args{"rev-parse", "--abbrev-ref", "HEAD", "--"};
    auto r = co_await run_in(git, folder, std::move(args), true);
    if (!r) co_return fail(msg::kRevParseFailed, r.error());
    if (!r->ok()) {
        if (no_repository(*r)) co_return util::err(msg::kNotARepository);
        // No commit yet reads as no branch to work on, as no repository does;
        // a repository git will not read gives git's reason.
        auto born = co_await base_resolves(git, folder, "HEAD", msg::kRevParseFailed);
        if (!born) co_return std::move(born).take_error();
        if (!*born) co_return util::err(msg::kNotARepository);
        co_return fail(msg::kRevParseFailed, r->err_trimmed());
    }
    co_return first_line(*r);
}

Task<std::vector<ChangedFile>> commit_files(GitRunner& git, std::string worktree, std::string hash) {
    if (auto ok = check_revision(hash); !ok) co_return std::move(ok).take_error();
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
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    co_return co_await run_command(&worktree_changes, path);
}

awaitable<Answer> git_diff_stats(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    co_return co_await run_command(static_cast<Task<DiffStats> (*)(GitRunner&, std::string)>(&diff_stats), path);
}

awaitable<Answer> git_current_branch(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("path"));
    co_return co_await run_command(&current_branch, path);
}

awaitable<Answer> git_commit_files(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(hash, req.text_arg<std::string>("hash"));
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
    co_return co_await run_command(&commit_staged, path, message);
}

awaitable<Answer> git_stash_list(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    co_return co_await run_command(&stash_list, path);
}

awaitable<Answer> git_stash_push(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(message, req.opt_text_arg<std::string>("message"));
    co_return co_await run_command(&stash_push, path, message);
}

awaitable<Answer> git_stash_pop(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("worktreePath"));
    co_return co_await run_command(&stash_pop, path);
}

}  // namespace vantorel::git::changes
