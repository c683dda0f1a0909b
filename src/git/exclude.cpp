#include "git/exclude.hpp"

#include "git/changes.hpp"
#include "git/runner.hpp"
#include "util/fd.hpp"
#include "util/io.hpp"
#include "util/outside_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace vantorel::git {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxGitFile = 64u << 10;
constexpr uint64_t kMaxExclude = 16u << 20;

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
    return named.is_absolute() ? named : base / named;
}

}  // namespace

std::optional<fs::path> enclosing_top(const fs::path& folder) {
    std::error_code ec;
    fs::path dir = fs::absolute(folder, ec).lexically_normal();
    if (ec) return std::nullopt;
    if (!dir.has_filename()) dir = dir.parent_path();
    for (;;) {
        struct stat st {};
        if (::lstat((dir / ".git").c_str(), &st) == 0) return dir;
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
    if (common) return common->lexically_normal();
    struct stat cs {};
    if (::lstat((git_dir / "commondir").c_str(), &cs) == 0) return std::move(common).take_error();
    return git_dir.lexically_normal();
}

std::optional<std::string> exact_pattern(std::string_view relative) {
    std::string out = "/";
    for (char c : relative) {
        if (c == '\n' || c == '\r') return std::nullopt;
        // A backslash makes any character literal, so no wildcard, negation,
        // comment or trailing blank is read into the name.
        if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']' || c == '!' || c == '#' || c == ' ') out += '\\';
        out += c;
    }
    return out;
}

util::Expected<bool> add_exclude(const fs::path& top, std::string_view pattern) {
    auto common = common_git_folder(top);
    if (!common) return std::move(common).take_error();
    util::Fd root(util::retry_eintr([&] { return ::open(common->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!root) return util::err(util::os_error_text(errno));
    if (::mkdirat(root.get(), "info", 0777) != 0 && errno != EEXIST) return util::err(util::os_error_text(errno));
    util::Fd info(util::retry_eintr(
        [&] { return ::openat(root.get(), "info", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!info) return util::err("info: " + util::os_error_text(errno));
    util::Fd file(util::retry_eintr([&] {
        return ::openat(info.get(), "exclude", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    }));
    if (!file) return util::err("info/exclude: " + util::os_error_text(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return util::err(util::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return util::err("info/exclude: not a regular file");
    auto text = util::read_outside_file(info.get(), "exclude", kMaxExclude, util::Links::NotLast);
    if (!text) return std::move(text).take_error();
    for (std::string_view line : split_lines(*text))
        if (line == pattern) return false;
    std::string added;
    if (!text->empty() && text->back() != '\n') added += '\n';
    added.append(pattern);
    added += '\n';
    if (::lseek(file.get(), 0, SEEK_END) < 0) return util::err(util::os_error_text(errno));
    auto written = util::write_all(file.get(), added);
    if (!written) return std::move(written).take_error();
    return true;
}

}  // namespace vantorel::git
