#include "tools/resources.hpp"

#include "git/answer.hpp"
#include "git/history.hpp"
#include "hooks/setup.hpp"
#include "sys/fd.hpp"
#include "tools/messages.hpp"
#include "util/io.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

#include <mutex>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::tools {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using git::fail;

namespace {

// O_DIRECTORY makes the open fail on anything but a folder, and O_CLOEXEC keeps the descriptor out
// of child processes. Links are still followed; callers add O_NOFOLLOW where the last component
// must not be one.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The names in an open folder, "." and ".." left out. The folder's own
// descriptor stays with the caller.
std::vector<std::string> list_names(int dirfd) {
    // The names are copied out before the caller acts, so entries can be removed while the result
    // is walked. A folder that can't be read gives an empty list.
    std::vector<std::string> names;
    // `closedir` closes the descriptor it was given, so it gets a duplicate. The duplicate shares
    // its read position with the original, hence the rewind: without it a second listing of the
    // same descriptor would start at the end.
    int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return names;
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return names;
    }
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

// Sums the lengths of regular files, depth first. Links and special files add nothing, and entries
// that can't be examined or opened are skipped, so the total is a lower bound. A 100-byte file
// beside a subfolder holding a 50-byte one gives 150. One descriptor stays open per level of
// depth.
uint64_t size_at(int dirfd) {
    uint64_t total = 0;
    for (const auto& name : list_names(dirfd)) {
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            total += static_cast<uint64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            // If the entry became a link after the `fstatat`, this open fails and the entry adds
            // nothing.
            sys::Fd sub(::openat(dirfd, name.c_str(), kDirFlags | O_NOFOLLOW));
            if (sub) total += size_at(sub.get());
        }
    }
    return total;
}

// The folder opened without following a link at its last step, and only
// when this user owns it.
sys::Fd open_owned_dir(const fs::path& dir) {
    sys::Fd fd(::open(dir.c_str(), kDirFlags | O_NOFOLLOW));
    if (!fd) return fd;
    struct stat st {};
    // The check is made on the open descriptor, not on the path, so it holds for the very folder
    // the caller goes on to use.
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return sys::Fd();
    return fd;
}

// Plain text joining: unlike `fs::path`, a `right` that starts with "/" does not replace `left`.
// "/p" and "/p/" both give "/p/x", and an empty `left` gives "/x".
std::string join(std::string_view left, std::string_view right) {
    std::string out(left);
    if (out.empty() || out.back() != '/') out += '/';
    out += right;
    return out;
}

std::string trimmed(std::string_view s) { return std::string(util::trim_unicode(s)); }

// The whole trimmed text must be one number, with at most one leading plus: "12\n" gives 12 and
// "+3" gives 3. Empty text, "-1", "12a" and 4294967296, which is past 32 bits, give nothing.
std::optional<uint32_t> read_count(std::string_view text) {
    std::string_view t = util::trim_unicode(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
    return n;
}

// Lines ending at "\n" or "\r\n"; a last line without an end counts.
std::vector<std::string> text_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = nl == text.npos ? text : text.substr(0, nl);
        // A "\r" goes only when a "\n" follows it; "a\r\n\nb" gives "a", "" and "b", while "a\n"
        // gives just "a".
        if (nl != text.npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        if (nl == text.npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Whole components of `root` lead `path`, and `path` has at least one more.
bool strictly_inside(const fs::path& path, const fs::path& root) {
    // Compares component by component, so "/t/ab" is not inside "/t/a" as a text prefix test would
    // say, and a folder is not inside itself. ".." and links are not interpreted: both paths must
    // be resolved beforehand.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    for (; p != path.end(); ++p)
        if (!p->empty()) return true;
    return false;
}

// `canonical` needs the path to exist, so a missing folder gives nothing.
std::optional<fs::path> resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return r;
}

std::set<std::string> normalised_set(const std::vector<std::string>& paths) {
    std::set<std::string> out;
    for (const auto& p : paths) out.insert(normalised_path(p));
    return out;
}

// The linked worktrees git lists for the project, normalised; empty when
// it lists none or cannot be asked.
awaitable<std::set<std::string>> registered_worktrees(git::GitRunner& git, std::string project) {
    std::set<std::string> out;
    git::GitCall list{{"worktree", "list", "--porcelain"}, project, true};
    auto listed = co_await git.run(std::move(list));
    if (!listed || !listed->ok()) co_return out;
    // Each entry opens with a line such as "worktree /p/wt"; dropping its first 9 characters
    // leaves the path. The other lines of an entry are passed over. Git lists the main working
    // tree too, so it is also in the set.
    for (const auto& line : text_lines(listed->out_text()))
        if (line.starts_with("worktree ")) out.insert(normalised_path(line.substr(9)));
    co_return out;
}

}  // namespace

util::Json to_json(const ProjectResourceScan& s) {
    util::Json worktrees = util::Json::array();
    for (const auto& w : s.orphan_worktrees)
        worktrees.push_back(util::Json{{"dirName", w.dir_name}, {"path", w.path}, {"sizeBytes", w.size_bytes},
                                       {"isDirty", w.is_dirty}, {"lastModified", w.last_modified},
                                       {"kind", w.kind}});
    util::Json branches = util::Json::array();
    for (const auto& b : s.orphan_branches)
        branches.push_back(util::Json{{"name", b.name}, {"aheadCount", b.ahead_count},
                                      {"contentMerged", b.content_merged}, {"lastCommitMsg", b.last_commit_msg},
                                      {"lastCommitDate", b.last_commit_date}});
    util::Json stale = util::Json::array();
    // `stale` holds what the cleanup failed to remove; what it did remove appears only as the
    // number in "autoCleanedCount".
    for (const auto& f : s.cleanup.stale) stale.push_back(util::Json{{"path", f.path}, {"sizeBytes", f.size_bytes}});
    return util::Json{{"defaultBranch", s.default_branch}, {"orphanWorktrees", std::move(worktrees)},
                      {"orphanBranches", std::move(branches)},
                      {"staleFiles", std::move(stale)}, {"autoCleanedCount", s.cleanup.removed}};
}

namespace {
// Guards `root_override`. The reader returns a copy, so nothing refers to the value once the lock
// is gone.
std::mutex root_mutex;
std::optional<fs::path> root_override;
}  // namespace

// The folder `vantorel-attachments` in the user's temporary folder, which
// the scan empties. Not the attachment commands' fixed folder: staged
// attachments there, of this instance or another, are still to be sent.
fs::path attachment_root() {
    std::lock_guard lock(root_mutex);
    if (root_override) return *root_override;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / "vantorel-attachments";
}

// Passing no value brings the default folder back.
void override_attachment_root(std::optional<fs::path> root) {
    std::lock_guard lock(root_mutex);
    root_override = std::move(root);
}

// Without a home folder there is no sessions folder: the scan skips that part, and
// `clean_stale_file` refuses every path.
std::optional<fs::path> ResourceRoots::sessions_dir() const {
    if (!home) return std::nullopt;
    return *home / ".vantorel" / "sessions";
}

ResourceRoots ResourceRoots::for_user() { return ResourceRoots{util::home_dir(), attachment_root()}; }

bool owned_real_dir(const fs::path& dir) { return open_owned_dir(dir).valid(); }

// A link given as `dir` is followed, so a linked worktree entry reports the size of its target;
// links further down are not. A folder that can't be opened counts as 0.
uint64_t dir_size(const fs::path& dir) {
    sys::Fd fd(::open(dir.c_str(), kDirFlags));
    return fd ? size_at(fd.get()) : 0;
}

// Removes the entry `name` of the open folder `dirfd` with all below it. A link is unlinked itself
// and its target left alone, because neither the stat nor the open follows it.
util::Expected<void> remove_tree_at(int dirfd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return util::err(util::os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirfd, name.c_str(), 0) != 0) return util::err(util::os_error_text(errno));
        return {};
    }
    sys::Fd sub(::openat(dirfd, name.c_str(), kDirFlags | O_NOFOLLOW));
    if (!sub) return util::err(util::os_error_text(errno));
    // Everything that can go goes; the first failure is the answer.
    std::optional<util::Error> first;
    for (const auto& child : list_names(sub.get())) {
        auto r = remove_tree_at(sub.get(), child);
        if (!r && !first) first = std::move(r).take_error();
    }
    // With a child left, the folder isn't empty and removing it would fail too; returning here
    // reports the child's own error instead of "not empty".
    if (first) return std::move(*first);
    // Last, since a folder can only be removed once it is empty.
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return util::err(util::os_error_text(errno));
    return {};
}

// The common form for comparing paths; both sides of a comparison must go through it. "." and ".."
// are folded by text first, then links are resolved in the part that exists, so a path already
// gone still gets an answer. Trailing slashes go, except for "/" itself: "/p/x/../wt/" becomes
// "/p/wt" when no links are involved.
std::string normalised_path(const std::string& path) {
    fs::path p = fs::path(path).lexically_normal();
    std::error_code ec;
    fs::path w = fs::weakly_canonical(p, ec);
    if (!ec) p = w;
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

git::Task<std::string> detect_default_branch(git::GitRunner& git, std::string project) {
    // The order decides: a repository with both branches answers "main". Neither branch, or a
    // failing git, also gives "main", so the answer may name a branch that doesn't exist.
    static constexpr std::array<const char*, 2> kCandidates{"main", "master"};
    for (const char* candidate : kCandidates) {
        // The full `refs/heads/` name keeps a tag or a remote branch called "main" from matching.
        git::GitCall probe{{"rev-parse", "--verify", std::string("refs/heads/") + candidate}, project, true};
        auto r = co_await git.run(std::move(probe));
        if (r && r->ok()) co_return std::string(candidate);
    }
    co_return std::string("main");
}

git::Task<std::vector<OrphanWorktree>> scan_orphan_worktrees(git::GitRunner& git, std::string project,
                                                             std::vector<std::string> known) {
    std::vector<OrphanWorktree> out;
    std::string folder = join(join(project, ".vantorel"), "worktrees");
    sys::Fd dirfd(::open(folder.c_str(), kDirFlags));
    // No worktrees folder means nothing to report, and git isn't asked.
    if (!dirfd) co_return out;
    const std::set<std::string> live = normalised_set(known);
    const std::set<std::string> registered = co_await registered_worktrees(git, project);
    for (const auto& name : list_names(dirfd.get())) {
        std::string path = join(folder, name);
        struct stat target {};
        // `stat` follows links, so a link to a folder is listed as well; plain files and dangling
        // links are not.
        if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) continue;
        // The lossy text is for the report and the comparisons; file calls keep using the raw
        // bytes in `path`, which may not be valid UTF-8.
        std::string text = util::lossy_utf8(path);
        if (live.count(normalised_path(text)) != 0) continue;
        OrphanWorktree w;
        w.dir_name = util::lossy_utf8(name);
        w.path = text;
        w.size_bytes = dir_size(path);
        struct stat own {};
        // Looks at the entry itself this time, so a link shows as a link and gives its own
        // modification time, not its target's.
        const bool seen = ::fstatat(dirfd.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0;
        if (seen && own.st_mtim.tv_sec > 0) w.last_modified = static_cast<uint64_t>(own.st_mtim.tv_sec);
        // Being a link is tested first: `normalised_path` resolves it, so a link to a registered
        // worktree would otherwise be reported as that worktree. An entry that is neither keeps
        // the default kind.
        if (seen && S_ISLNK(own.st_mode)) w.kind = kKindLink;
        else if (registered.count(normalised_path(text)) != 0) w.kind = kKindWorktree;
        // Without a .git of its own, git would answer for the project above.
        struct stat dotgit {};
        if (::lstat(join(path, ".git").c_str(), &dotgit) == 0) {
            git::GitCall status{{"status", "--porcelain"}, path, true};
            auto r = co_await git.run(std::move(status));
            // Porcelain status prints nothing for a clean tree, so any output means changes. A
            // failed call leaves this false, the same as clean.
            w.is_dirty = r && r->ok() && !r->out.empty();
        }
        out.push_back(std::move(w));
    }
    co_return out;
}

git::Task<std::vector<OrphanBranch>> scan_orphan_branches(git::GitRunner& git, std::string project,
                                                          std::vector<std::string> known, std::string default_branch) {
    std::vector<OrphanBranch> out;
    git::GitCall list{{"branch", "--list", "vantorel/*", "--format=%(refname:short)"}, project, true};
    auto listed = co_await git.run(std::move(list));
    if (!listed || !listed->ok()) co_return out;
    std::set<std::string> live;
    for (const auto& k : known) live.insert(trimmed(k));
    for (const auto& line : text_lines(listed->out_text())) {
        std::string name = trimmed(line);
        if (name.empty() || live.count(name) != 0) continue;
        OrphanBranch b;
        b.name = name;
        git::GitCall ahead{{"rev-list", "--count", default_branch + ".." + name}, project, true};
        // Counts commits reachable from the branch but not from the default one: with
        // "main..vantorel/x", three such commits print "3". A failed call leaves the field's
        // default.
        auto counted = co_await git.run(std::move(ahead));
        if (counted && counted->ok()) b.ahead_count = read_count(counted->out_text()).value_or(0);
        // With no commits ahead there is nothing to compare, and the extra git work is spared.
        if (b.ahead_count > 0) {
            auto merged = co_await git::history::branch_content_merged(git, project, name);
            b.content_merged = merged && *merged;
        }
        // Prints the subject, a line break, then the author date in strict ISO form. The subject
        // is a single line, so the date is line two even when the subject is empty.
        git::GitCall newest{{"log", "-1", "--format=%s%n%aI", name}, project, true};
        auto logged = co_await git.run(std::move(newest));
        if (logged && logged->ok()) {
            auto lines = text_lines(logged->out_text());
            if (!lines.empty()) b.last_commit_msg = lines[0];
            if (lines.size() > 1) b.last_commit_date = lines[1];
        }
        out.push_back(std::move(b));
    }
    co_return out;
}

// Works on the direct entries of two folders, each skipped unless this user owns it and it isn't a
// link. `removed` counts an attachment folder as one however much it held: two session files and a
// folder of ten make 3. `keep` protects session files only and must hold normalised paths.
StaleCleanup clean_stale_artifacts(const ResourceRoots& roots, const std::set<std::string>& keep) {
    StaleCleanup result;
    if (auto sessions = roots.sessions_dir()) {
        if (sys::Fd dirfd = open_owned_dir(*sessions)) {
            for (const auto& name : list_names(dirfd.get())) {
                struct stat st {};
                if (::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                    continue;
                std::string path = (*sessions / name).string();
                if (keep.count(normalised_path(path)) != 0) continue;
                if (::unlinkat(dirfd.get(), name.c_str(), 0) == 0)
                    ++result.removed;
                else
                    result.stale.push_back({util::lossy_utf8(path), static_cast<uint64_t>(st.st_size)});
            }
        }
    }
    if (sys::Fd dirfd = open_owned_dir(roots.attachments)) {
        for (const auto& name : list_names(dirfd.get())) {
            struct stat st {};
            // Only subfolders go; loose files and links in the attachment folder stay and aren't
            // reported.
            if (::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
            if (remove_tree_at(dirfd.get(), name)) {
                ++result.removed;
                continue;
            }
            fs::path path = roots.attachments / name;
            // The failed removal may have deleted part of the tree, so the size is measured again
            // from what is left.
            sys::Fd left(::openat(dirfd.get(), name.c_str(), kDirFlags | O_NOFOLLOW));
            result.stale.push_back({util::lossy_utf8(path.string()), left ? size_at(left.get()) : 0});
        }
    }
    return result;
}

// The arguments are taken by value because the coroutine is suspended during git calls and must
// not depend on the caller's copies. A step that fails leaves its part of the result empty and the
// next ones still run.
git::Task<ProjectResourceScan> scan_project_resources(git::GitRunner& git, ResourceRoots roots,
                                                      std::set<std::string> keep, std::string project,
                                                      std::vector<std::string> known_worktrees,
                                                      std::vector<std::string> known_branches) {
    ProjectResourceScan scan;
    // Must come first: branches are counted against this name.
    auto branch = co_await detect_default_branch(git, project);
    std::string default_branch = branch ? *branch : std::string("main");
    scan.default_branch = default_branch;
    auto worktrees = co_await scan_orphan_worktrees(git, project, std::move(known_worktrees));
    if (worktrees) scan.orphan_worktrees = std::move(*worktrees);
    auto branches = co_await scan_orphan_branches(git, project, std::move(known_branches), default_branch);
    if (branches) scan.orphan_branches = std::move(*branches);
    scan.cleanup = clean_stale_artifacts(roots, keep);
    co_return scan;
}

util::Expected<void> clean_stale_file(const ResourceRoots& roots, const std::string& path) {
    std::error_code ec;
    // Resolves links and ".." before anything is decided, so the check below judges where the path
    // really leads. A path that doesn't exist ends here.
    fs::path real = fs::canonical(fs::path(path), ec);
    if (ec) return fail(msg::kInvalidPath, path, util::os_error_text(ec.value()));
    auto sessions = roots.sessions_dir();
    if (!sessions) return util::err(msg::kNoHomeToClean);
    // The roots are resolved as well, since `real` is: with a link anywhere above a root, its
    // unresolved form would never match. A root that is missing, a link or owned by someone else
    // allows nothing.
    std::vector<fs::path> allowed;
    if (owned_real_dir(*sessions))
        if (auto r = resolved(*sessions)) allowed.push_back(*r);
    if (owned_real_dir(roots.attachments))
        if (auto r = resolved(roots.attachments)) allowed.push_back(*r);
    const fs::path* root = nullptr;
    // Strictly inside, so neither root can itself be deleted.
    for (const auto& a : allowed)
        if (strictly_inside(real, a)) root = &a;
    if (!root) return fail(msg::kOutsideAllowed, path);

    // Removed relative to its resolved parent, so nothing met on the way is followed.
    sys::Fd parent(::open(real.parent_path().c_str(), kDirFlags));
    if (!parent) return fail(msg::kRemoveFileFailed, util::os_error_text(errno));
    std::string name = real.filename().string();
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return util::err(msg::kPathMissing);
    if (S_ISDIR(st.st_mode)) {
        // Whole folders are accepted under either root, at any depth.
        auto r = remove_tree_at(parent.get(), name);
        if (!r) return fail(msg::kRemoveDirFailed, r.error());
        return {};
    }
    if (!S_ISREG(st.st_mode)) return util::err(msg::kPathMissing);
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return fail(msg::kRemoveFileFailed, util::os_error_text(errno));
    return {};
}

namespace commands {

namespace {
// Session files that registered hooks still use, in the form `clean_stale_artifacts` compares
// with. The paths are copied, so the registry's lock is not held during the scan. Without a
// registry or its lock the set is empty, and no file is then kept back.
std::set<std::string> live_hook_files(const ipc::Request& req) {
    std::set<std::string> keep;
    auto registry = req.state<hooks::setup::HookCleanupRegistry>("registry");
    if (!registry) return keep;
    auto guard = (*registry)->entries.lock();
    if (!guard) return keep;
    for (const auto& [id, entry] : **guard)
        for (const auto& f : entry.files) keep.insert(normalised_path(f));
    return keep;
}
}  // namespace

awaitable<ipc::Answer> scan_project_resources(ipc::Request req) {
    VANTOREL_CO_TRY(project, req.text_arg<std::string>("projectPath"));
    VANTOREL_CO_TRY(worktrees, req.text_arg<std::vector<std::string>>("knownWorktreePaths"));
    VANTOREL_CO_TRY(branches, req.text_arg<std::vector<std::string>>("knownBranchNames"));
    // Taken before the first suspension; files registered later, while git is running, are not in
    // the set.
    auto keep = live_hook_files(req);
    auto git = git::runner();
    auto roots = ResourceRoots::for_user();
    auto scan = co_await tools::scan_project_resources(*git, std::move(roots), std::move(keep), std::move(project),
                                                       std::move(worktrees), std::move(branches));
    co_return git::answer(std::move(scan));
}

awaitable<ipc::Answer> clean_stale_file(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("path"));
    // The request supplies only the path; the folders it may lie in are worked out here for each
    // call. Nothing is awaited, so the removal runs to its end before the answer.
    co_return git::answer(tools::clean_stale_file(ResourceRoots::for_user(), path));
}

}  // namespace commands

}  // namespace vantorel::tools
