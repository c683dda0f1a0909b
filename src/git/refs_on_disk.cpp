#include "git/refs_on_disk.hpp"

#include "git/exclude.hpp"
#include "git/runner.hpp"
#include "util/outside_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace vantorel::git::refs_on_disk {

namespace fs = std::filesystem;

namespace {

// Symbolic refs followed before giving up, as git itself stops somewhere.
constexpr int kMostSteps = 5;
constexpr uint64_t kLargestRefFile = 4096;

// A loose ref file's text; nullopt inner: nothing there (ENOENT), so the
// packed one counts. Nullopt: anything else git might read otherwise.
std::optional<std::optional<std::string>> loose_text(const fs::path& file) {
    auto opened = util::OutsideFile::open_if_present(file, util::Links::NotLast);
    if (!opened) return std::nullopt;
    if (!*opened) {
        // Only a plain absence leaves the answer to packed-refs.
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
        return std::optional<std::string>{};
    }
    struct stat st {};
    if (::fstat((*opened)->fd(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
    auto text = (*opened)->read_all(kLargestRefFile);
    if (!text) return std::nullopt;
    return std::optional<std::string>(std::move(*text));
}

// The id on the line "<id> <ref>" of packed-refs; nullopt inner: not listed.
std::optional<std::optional<std::string>> packed_id(const std::optional<std::string>& packed, std::string_view ref) {
    if (!packed) return std::optional<std::string>{};
    std::string_view rest = *packed;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == rest.npos ? rest.size() : nl + 1);
        if (line.empty() || line.front() == '#' || line.front() == '^') continue;
        const size_t sp = line.find(' ');
        if (sp == line.npos) return std::nullopt;
        if (line.substr(sp + 1) != ref) continue;
        if (!object_id(line.substr(0, sp))) return std::nullopt;
        return std::optional<std::string>(std::string(line.substr(0, sp)));
    }
    return std::optional<std::string>{};
}

// One ref's text, loose first: an id, or "ref: <target>".
std::optional<std::string> ref_text(const fs::path& folder, std::string_view ref,
                                    const std::optional<std::string>& packed) {
    auto loose = loose_text(folder / std::string(ref));
    if (!loose) return std::nullopt;
    if (*loose) return std::move(**loose);
    auto listed = packed_id(packed, ref);
    if (!listed || !*listed) return std::nullopt;
    return **listed + "\n";
}

// Follows `text` (a ref file's) to an id through branches only.
std::optional<std::string> follow(const Folders& at, std::string text, const std::optional<std::string>& packed) {
    constexpr std::string_view kRef = "ref: refs/heads/";
    for (int step = 0; step <= kMostSteps; ++step) {
        if (!text.ends_with('\n')) return std::nullopt;
        text.pop_back();
        if (object_id(text)) return text;
        if (!text.starts_with(kRef)) return std::nullopt;
        const std::string_view branch = std::string_view(text).substr(kRef.size());
        if (!plain_branch(branch)) return std::nullopt;
        auto next = ref_text(at.common, "refs/heads/" + std::string(branch), packed);
        if (!next) return std::nullopt;
        text = std::move(*next);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Folders> folders_of_ours(const std::string& folder) {
    struct stat st {};
    if (::lstat((fs::path(folder) / ".git").c_str(), &st) != 0) return std::nullopt;
    const auto own = own_git_folder(folder);
    const auto common = common_git_folder(folder);
    if (!own || !common) return std::nullopt;
    Folders at{fs::path(*own), *common};
    for (const fs::path& p : {fs::path(folder), fs::path(folder) / ".git", at.own, at.common})
        if (::stat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
    return at;
}

bool object_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    for (char ch : text)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    return true;
}

bool plain_branch(std::string_view name) {
    if (name.empty() || name.back() == '.' || name.back() == '/' || name.front() == '/') return false;
    if (name.find("..") != name.npos || name.find("//") != name.npos) return false;
    for (unsigned char ch : name)
        if (!std::isalnum(ch) && ch != '-' && ch != '_' && ch != '.' && ch != '/') return false;
    std::string_view rest = name;
    for (;;) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.starts_with('.') || part.ends_with(".lock")) return false;
        if (slash == rest.npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

std::optional<std::string> branch_id(const Folders& at, std::string_view branch,
                                     const std::optional<std::string>& packed) {
    if (!plain_branch(branch)) return std::nullopt;
    return follow(at, "ref: refs/heads/" + std::string(branch) + "\n", packed);
}

std::optional<std::string> head_id(const Folders& at, const std::optional<std::string>& packed) {
    auto text = loose_text(at.own / "HEAD");
    if (!text || !*text) return std::nullopt;
    return follow(at, std::move(**text), packed);
}

std::optional<bool> no_replace_refs(const Folders& at, const std::optional<std::string>& packed) {
    if (packed && packed->find(" refs/replace/") != std::string::npos) return false;
    std::error_code ec;
    const fs::path loose = at.common / "refs" / "replace";
    struct stat st {};
    if (::lstat(loose.c_str(), &st) != 0) return errno == ENOENT ? std::optional<bool>(true) : std::nullopt;
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    fs::directory_iterator it(loose, ec);
    if (ec) return std::nullopt;
    return it == fs::directory_iterator();
}

}  // namespace vantorel::git::refs_on_disk
