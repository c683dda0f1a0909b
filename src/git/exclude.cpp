/*
 * Resolves a working tree's top to the git folder its repository shares, then reads and edits that
 * folder's info/exclude list. An edit first loads the whole file through open_exclude; additions
 * are appended in place, while removals build a new text and swap it in by rename. A link's entry
 * is a marker line holding the raw path, followed by the escaped pattern. The removal pass
 * rebuilds the pattern from that path and takes only an exact pair, so a change to the marker text
 * or to exact_pattern would orphan entries already on disk.
 */
#include "git/exclude.hpp"

#include "git/changes.hpp"
#include "git/runner.hpp"
#include "util/fd.hpp"
#include "util/io.hpp"
#include "util/outside_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace vantorel::git {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxGitFile = 64u << 10;
constexpr uint64_t kMaxExclude = 16u << 20;

// A carriage return goes only from the back, where a CR LF ending leaves it once the line is cut
// at the LF. The result is a view into `s` and must not outlive it.
std::string_view trim_line(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The folder a one-line file names (a linked worktree's commondir),
// resolved against `base` when relative.
util::Expected<fs::path> named_folder(const fs::path& file, const fs::path& base) {
    auto text = util::read_outside_file(file, kMaxGitFile);
    if (!text) return std::move(text).take_error();
    std::string_view line = *text;
    if (const size_t nl = line.find('\n'); nl != line.npos) line = line.substr(0, nl);
    line = trim_line(line);
    if (line.empty()) return util::err("not a git folder link: " + file.string());
    fs::path named(line);
    // With `../..` in /r/.git/worktrees/w/commondir this gives /r/.git/worktrees/w/../.., and
    // folding the dots is left to the caller.
    return named.is_absolute() ? named : base / named;
}

}  // namespace

// Climbs by name only: `..` is folded in the text of the path, without following links. From
// /r/src it tries /r/src/.git, then /r/.git, and so on up to the root.
std::optional<fs::path> enclosing_top(const fs::path& folder) {
    std::error_code ec;
    fs::path dir = fs::absolute(folder, ec).lexically_normal();
    if (ec) return std::nullopt;
    // "/r/src/" has an empty last part, so its parent is "/r/src"; without this step the answer
    // could carry a trailing separator.
    if (!dir.has_filename()) dir = dir.parent_path();
    for (;;) {
        struct stat st {};
        // lstat accepts an entry of whatever kind, since `.git` is a plain file in a linked
        // worktree.
        if (::lstat((dir / ".git").c_str(), &st) == 0) return dir;
        // The root is its own parent, so the climb must end here once the root itself has been
        // tried.
        if (dir == dir.root_path() || dir.empty()) return std::nullopt;
        dir = dir.parent_path();
    }
}

util::Expected<fs::path> common_git_folder(const fs::path& top) {
    const fs::path dot_git = top / ".git";
    struct stat st {};
    if (::stat(dot_git.c_str(), &st) != 0) return util::err(util::os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return dot_git;
    const std::string named = changes::git_dir_of(top.string());
    if (named.empty()) return util::err("not a git folder link: " + dot_git.string());
    const fs::path git_dir(named);
    // A linked worktree's folder names the shared one; a submodule's is its own.
    auto common = named_folder(git_dir / "commondir", git_dir);
    if (common) {
        // Working_trees tests the last part of this path for ".git", so /r/.git/ has to become
        // /r/.git or the main tree would be missed.
        fs::path normal = common->lexically_normal();
        if (!normal.has_filename()) normal = normal.parent_path();  // "../.." leaves a trailing separator
        return normal;
    }
    struct stat cs {};
    // A commondir that exists but could not be read is an error. Falling back to `git_dir` is
    // right only when there is no such entry, or the exclude lines would land in the worktree's
    // private folder.
    if (::lstat((git_dir / "commondir").c_str(), &cs) == 0) return std::move(common).take_error();
    return git_dir.lexically_normal();
}

std::optional<std::string> exact_pattern(std::string_view relative) {
    std::string out = "/";
    for (char c : relative) {
        // A line break would end the pattern early, and no backslash can carry it.
        if (c == '\n' || c == '\r') return std::nullopt;
        // A backslash makes any character literal, so no wildcard, negation,
        // comment or trailing blank is read into the name.
        if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']' || c == '!' || c == '#' || c == ' ') out += '\\';
        out += c;
    }
    return out;
}

namespace {

// The marker before each line the program writes for one of its links; the
// link's path follows it.
constexpr std::string_view kLinkMark = "# vantorel: a link of the program at ";

// The exclude file of `common`, opened for reading and writing as what it
// is (a link at `info` or at the file refused), with its folder.
struct ExcludeFile {
    // Stays open so that the temporary, the rename and the cleanup all act in the folder that was
    // checked, even if its path changes meanwhile.
    util::Fd info;
    util::Fd file;
    // The content as it was at opening; append_lines does not update it.
    std::string text;
};

// Each open starts from the descriptor of the folder above it. A missing `info` or `exclude` is
// created, so even a call that ends up changing nothing can leave an empty file behind.
util::Expected<ExcludeFile> open_exclude(const fs::path& common) {
    ExcludeFile out;
    util::Fd root(util::retry_eintr([&] { return ::open(common.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!root) return util::err(util::os_error_text(errno));
    if (::mkdirat(root.get(), "info", 0777) != 0 && errno != EEXIST) return util::err(util::os_error_text(errno));
    out.info = util::Fd(util::retry_eintr(
        [&] { return ::openat(root.get(), "info", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!out.info) return util::err("info: " + util::os_error_text(errno));
    out.file = util::Fd(util::retry_eintr([&] {
        // O_NONBLOCK is there for entries that are not regular files, whose open could otherwise
        // wait; the fstat below then turns them away.
        return ::openat(out.info.get(), "exclude", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    }));
    if (!out.file) return util::err("info/exclude: " + util::os_error_text(errno));
    struct stat st {};
    if (::fstat(out.file.get(), &st) != 0) return util::err(util::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return util::err("info/exclude: not a regular file");
    auto text = util::read_outside_file(out.info.get(), "exclude", kMaxExclude, util::Links::NotLast);
    if (!text) return std::move(text).take_error();
    out.text = std::move(*text);
    return out;
}

util::Expected<void> append_lines(ExcludeFile& f, std::string_view lines) {
    std::string added;
    // Text ending in "a" without a line break would otherwise merge with "/b" into the single
    // pattern "a/b".
    if (!f.text.empty() && f.text.back() != '\n') added += '\n';
    added.append(lines);
    // The file is not opened with O_APPEND, so this seek is what puts the text at the end.
    if (::lseek(f.file.get(), 0, SEEK_END) < 0) return util::err(util::os_error_text(errno));
    return util::write_all(f.file.get(), added);
}

bool has_line(std::string_view text, std::string_view pattern) {
    for (std::string_view line : split_lines(text))
        if (line == pattern) return true;
    return false;
}

// A dangling link still counts, as lstat looks at the link itself; a path that cannot be examined
// counts as no link.
bool is_link(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// The pattern is written as given, with no escaping, so wildcards keep their meaning and the
// caller must pass a single line.
util::Expected<bool> add_exclude(const fs::path& top, std::string_view pattern) {
    auto common = common_git_folder(top);
    if (!common) return std::move(common).take_error();
    VANTOREL_TRY(f, open_exclude(*common));
    if (has_line(f.text, pattern)) return false;
    std::string line(pattern);
    line += '\n';
    if (auto w = append_lines(f, line); !w) return std::move(w).take_error();
    return true;
}

std::vector<fs::path> working_trees(const fs::path& common) {
    std::vector<fs::path> out;
    // A common folder with another name, as a bare repository has, adds no main tree.
    if (common.filename() == ".git") out.push_back(common.parent_path());
    std::error_code ec;
    for (fs::directory_iterator it(common / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
        // `gitdir` names the worktree's `.git` file.
        auto named = named_folder(it->path() / "gitdir", it->path());
        // A `gitdir` holding /w/feature/.git yields /w/feature. Entries that cannot be read are
        // skipped.
        if (named && named->filename() == ".git") out.push_back(named->parent_path().lexically_normal());
    }
    return out;
}

util::Expected<bool> add_link_exclude(const fs::path& top, std::string_view relative) {
    const auto pattern = exact_pattern(relative);
    if (!pattern) return util::err("its path holds a line break");
    auto common = common_git_folder(top);
    if (!common) return std::move(common).take_error();
    VANTOREL_TRY(f, open_exclude(*common));
    if (has_line(f.text, *pattern)) return false;
    // The marker keeps the path unescaped, because the removal pass needs it both to look for the
    // link and to rebuild the pattern.
    std::string lines(kLinkMark);
    lines.append(relative);
    lines += '\n';
    lines += *pattern;
    lines += '\n';
    if (auto w = append_lines(f, lines); !w) return std::move(w).take_error();
    return true;
}

util::Expected<size_t> drop_unlinked_excludes(const fs::path& top) {
    auto common = common_git_folder(top);
    if (!common) return std::move(common).take_error();
    VANTOREL_TRY(f, open_exclude(*common));
    if (f.text.find(kLinkMark) == std::string::npos) return size_t{0};
    const auto trees = working_trees(*common);
    std::string kept;
    size_t dropped = 0;
    std::string_view rest = f.text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        // The line keeps its own ending, so what is not dropped is copied byte for byte, including
        // a last line without a break.
        const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        std::string_view bare = line;
        if (bare.ends_with('\n')) bare.remove_suffix(1);
        if (bare.starts_with(kLinkMark)) {
            const std::string relative(bare.substr(kLinkMark.size()));
            const size_t next_end = rest.find('\n');
            std::string_view next = rest.substr(0, next_end);
            const auto pattern = exact_pattern(relative);
            // A marker whose next line was edited or removed no longer matches, and both lines are
            // then kept.
            if (pattern && next == *pattern) {
                // One link in one tree is enough to keep the entry, since all the worktrees share
                // this file.
                const bool linked = std::any_of(trees.begin(), trees.end(),
                                                [&](const fs::path& t) { return is_link(t / relative); });
                if (!linked) {
                    // The marker has already left `rest`, so this takes the pattern line with it.
                    // The pair counts as one in `dropped`.
                    rest.remove_prefix(next_end == std::string_view::npos ? rest.size() : next_end + 1);
                    ++dropped;
                    continue;
                }
            }
        }
        kept.append(line);
    }
    if (dropped == 0) return dropped;
    // Written whole beside it and renamed over it: a reader never sees half.
    util::Fd temp(util::retry_eintr([&] {
        return ::openat(f.info.get(), "exclude.vantorel-new", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0666);
    }));
    if (!temp) return util::err("info/exclude: " + util::os_error_text(errno));
    struct stat st {};
    // The rename puts a new file in place of the old one, so the old permission bits are carried
    // over first; failing to do so is not an error.
    if (::fstat(f.file.get(), &st) == 0) (void)::fchmod(temp.get(), st.st_mode & 07777);
    auto written = util::write_all(temp.get(), kept);
    temp.reset();
    // The rename is not tried after a failed write, which leaves the old list in place. errno is
    // used only when the rename was the step that failed.
    if (!written || ::renameat(f.info.get(), "exclude.vantorel-new", f.info.get(), "exclude") != 0) {
        const std::string why = written ? util::os_error_text(errno) : written.error();
        (void)::unlinkat(f.info.get(), "exclude.vantorel-new", 0);
        return util::err("info/exclude: " + why);
    }
    return dropped;
}

}  // namespace vantorel::git
