// Readers of "status --porcelain=v2 -z" and of what git has under way.
#include "git/changes.hpp"
#include "git/changes_common.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace vantorel::git::changes {

// Sorts changed files by side: the first status letter is HEAD against the index, the second the
// index against the files. "AM" puts a path in both lists, added in staged and modified in
// unstaged, while "M." puts it in staged alone. Unmerged records fall through here; parse_unmerged
// reads them.
std::pair<std::vector<ChangedFile>, std::vector<ChangedFile>> parse_porcelain_v2(std::string_view text) {
    std::vector<ChangedFile> staged, unstaged;
    auto records = split_nul(text);
    for (size_t i = 0; i < records.size(); ++i) {
        std::string_view rec = records[i];
        bool ordinary = rec.starts_with("1 ");
        bool renamed = rec.starts_with("2 ");
        // Skipped before the field check, so that a malformed record cannot leave its old path to
        // be read as a record of its own.
        if (renamed) ++i;  // the path it came from is the next record
        if (ordinary || renamed) {
            // A renamed entry carries a similarity score before the path, hence one field more.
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

// git's placeholders become empty strings: an empty head is a repository without commits, an empty
// branch a detached HEAD.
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

// Rebase is tested first, so a folder that also holds CHERRY_PICK_HEAD still reads as a rebase. A
// path that cannot be examined counts as absent.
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
    // For worktree /w/a, the target ../r/.git gives /w/a/../r/.git; the path is joined but not
    // normalised.
    return (target.is_absolute() ? target : fs::path(worktree) / target).string();
}

std::vector<std::string> parse_conflict_markers(std::string_view text) {
    constexpr std::string_view kMarker = ": leftover conflict marker";
    std::vector<std::string> paths;
    for (auto line : split_lines(text)) {
        if (!line.ends_with(kMarker)) continue;
        line.remove_suffix(kMarker.size());
        // "a:b.c:12" is cut at its last colon, so a path with a colon in it stays whole: "a:b.c".
        auto colon = line.rfind(':');  // before the line number
        if (colon == line.npos) continue;
        std::string path(line.substr(0, colon));
        // A file with several markers is named once, at the place of its first.
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
    }
    return paths;
}

}  // namespace vantorel::git::changes
