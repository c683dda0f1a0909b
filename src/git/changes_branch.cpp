// The default branch, the checked-out branch, and the readers of the
// branch's comparison with its base.
#include "git/changes.hpp"
#include "git/changes_common.hpp"
#include "git/probes.hpp"
#include "git/refs_on_disk.hpp"
#include "git/exclude.hpp"
#include "util/outside_file.hpp"
#include "util/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace vantorel::git::changes {

using boost::asio::awaitable;

namespace {

// The first line of a rev-parse whose arguments end in "--" (it echoes it).
std::string first_line(const GitResult& r) {
    std::string text = r.out_trimmed();
    return text.substr(0, text.find('\n'));
}

// A ref name git takes as it is written, under refs/remotes/origin/.
bool plain_remote_ref(std::string_view ref) {
    constexpr std::string_view kOrigin = "refs/remotes/origin/";
    return ref.starts_with(kOrigin) && refs_on_disk::plain_branch(ref.substr(kOrigin.size()));
}

// The ref file's text, when it is a plain file (not a link).
std::optional<std::string> loose_ref_text(const std::filesystem::path& file) {
    auto text = util::read_outside_file(file, 4096, util::Links::NotLast);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The common git folder of `folder`, a repository of ours git reads as it
// is; nullopt for any other.
std::optional<std::filesystem::path> common_folder_of_ours(const std::string& folder) {
    auto at = refs_on_disk::folders_of_ours(folder);
    if (!at) return std::nullopt;
    return std::move(at->common);
}

// What `git symbolic-ref refs/remotes/origin/HEAD` prints in `folder`, read
// from the ref's own file where that settles it (a symbolic ref is a loose
// file, never packed): one "ref: " line naming a plain ref that is no
// symbolic ref itself, in a repository of ours git reads as it is.
// Anything else (nullopt) is git's to answer.
std::optional<std::string> remote_head_on_disk(const std::string& folder) {
    namespace fs = std::filesystem;
    struct stat st {};
    const auto common = common_folder_of_ours(folder);
    if (!common) return std::nullopt;
    auto text = loose_ref_text(*common / "refs/remotes/origin/HEAD");
    constexpr std::string_view kRef = "ref: ";
    if (!text || !text->starts_with(kRef)) return std::nullopt;
    std::string_view target = std::string_view(*text).substr(kRef.size());
    if (target.ends_with('\n')) target.remove_suffix(1);
    if (!plain_remote_ref(target)) return std::nullopt;
    // Where the target is itself a symbolic ref, git follows it.
    const fs::path target_file = *common / std::string(target);
    if (::lstat(target_file.c_str(), &st) == 0) {
        auto own = loose_ref_text(target_file);
        if (!own || own->starts_with("ref:")) return std::nullopt;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        return std::nullopt;
    }
    return std::string(target);
}

// Whether `folder` holds no ref that git's lookup of origin's default
// branch could find: nothing under refs/remotes/origin, loose or packed,
// nor any of the longer names git also tries for such a name
// (refs/heads/refs/remotes/origin/main and the like). Then git answers
// "main" after its runs fail; anything less certain is git's to answer.
bool no_origin_on_disk(const std::string& folder) {
    namespace fs = std::filesystem;
    const auto common = common_folder_of_ours(folder);
    if (!common) return false;
    for (const char* name : {"reftable", "refs/remotes/origin", "refs/refs", "refs/tags/refs", "refs/heads/refs",
                             "refs/remotes/refs"}) {
        struct stat st {};
        if (::lstat((*common / name).c_str(), &st) == 0 || errno != ENOENT) return false;
    }
    constexpr uint64_t kLargestPacked = 16u << 20;
    auto packed = util::read_outside_file_if_present(*common / "packed-refs", kLargestPacked, util::Links::NotLast);
    return packed && (!*packed || (*packed)->find("refs/remotes/origin/") == std::string::npos);
}

}  // namespace

std::optional<std::string> default_branch_on_disk(const std::string& folder) {
    if (auto target = remote_head_on_disk(folder)) {
        std::string name = probes::strip_remote_prefix(*target);
        if (probes::usable_branch(name)) return name;
    }
    if (no_origin_on_disk(folder)) return std::string("main");
    return std::nullopt;
}

awaitable<std::string> detect_default_branch(GitRunner& git, std::string folder) {
    if (auto name = default_branch_on_disk(folder)) co_return std::move(*name);
    std::optional<std::string> cwd{std::move(folder)};
    std::vector<std::string> no_prefix;
    if (auto head = co_await probes::remote_head(git, no_prefix, cwd)) co_return *head;
    auto first = co_await probes::first_candidate(git, std::move(no_prefix), cwd, "refs/remotes/origin/");
    co_return first;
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

namespace {
// A "--oneline" line: the hash before the first space, the subject after it.
void add_oneline(std::vector<BranchCommit>& commits, std::string_view line) {
    auto sp = line.find(' ');
    if (sp == line.npos) return;
    commits.push_back({std::string(line.substr(0, sp)), std::string(line.substr(sp + 1))});
}
}  // namespace

std::vector<BranchCommit> parse_log_oneline(std::string_view text) {
    std::vector<BranchCommit> commits;
    for (auto line : split_lines(text)) add_oneline(commits, line);
    return commits;
}

BranchSides parse_left_right_log(std::string_view text) {
    BranchSides sides;
    for (auto line : split_lines(text)) {
        if (line.starts_with('<')) {
            ++sides.behind;
        } else if (line.starts_with('>')) {
            ++sides.ahead;
            add_oneline(sides.commits, line.substr(1));
        }
    }
    return sides;
}

std::pair<uint32_t, uint32_t> parse_rev_list_count(std::string_view text) {
    std::string_view t = util::trim_unicode(text);
    auto tab = t.find('\t');
    if (tab == t.npos || t.find('\t', tab + 1) != t.npos) return {0, 0};
    uint32_t behind = parse_u32(t.substr(0, tab));
    uint32_t ahead = parse_u32(t.substr(tab + 1));
    return {ahead, behind};
}

Task<std::string> current_branch(GitRunner& git, std::string folder) {
    std::vector<std::string> args{"rev-parse", "--abbrev-ref", "HEAD", "--"};
    auto r = co_await run_in(git, folder, std::move(args), true);
    if (!r) co_return fail(msg::kRevParseFailed, r.error());
    if (!r->ok()) {
        if (probes::no_repository(*r)) co_return util::err(msg::kNotARepository);
        // No commit yet reads as no branch to work on, as no repository does;
        // a repository git will not read gives git's reason.
        auto born = co_await probes::base_resolves(git, folder, "HEAD", msg::kRevParseFailed);
        if (!born) co_return std::move(born).take_error();
        if (!*born) co_return util::err(msg::kNotARepository);
        co_return fail(msg::kRevParseFailed, r->err_trimmed());
    }
    co_return first_line(*r);
}

}  // namespace vantorel::git::changes
