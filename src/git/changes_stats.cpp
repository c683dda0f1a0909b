// Line statistics against the default branch, untracked files counted
// as added.
#include "git/changes.hpp"
#include "git/changes_common.hpp"
#include "git/probes.hpp"
#include "util/text.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace vantorel::git::changes {

using boost::asio::awaitable;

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

namespace {

using probes::base_resolves;
using probes::branch_ref;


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

}  // namespace vantorel::git::changes
