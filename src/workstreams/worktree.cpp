#include "workstreams/worktree.hpp"

#include "git/exclude.hpp"
#include "git/history.hpp"
#include "sys/fd.hpp"
#include "util/blocking.hpp"
#include "util/ids.hpp"
#include "util/io.hpp"
#include "util/log.hpp"
#include "util/outside_file.hpp"
#include "workstreams/messages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

// GCC 12 reports its own coroutine frame's allocation and release as
// mismatched in the longer operations below (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::workstreams {

using boost::asio::awaitable;
using git::fail;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_bytes(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Opens `path` without following a final link; anything but a regular file
// is refused with the system's text (ELOOP for a link, EISDIR for a folder).
util::Expected<sys::Fd> open_regular(const std::string& path, int flags) {
    // O_NONBLOCK: a FIFO under that name must not hold the open.
    sys::Fd fd(util::retry_eintr([&] { return ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666); }));
    if (!fd) return util::err(util::os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return util::err(util::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return util::err(util::os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    return fd;
}

bool exists_no_follow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether the folder or the branch of `slug` is taken already: tested
// directly, so the retry never depends on the words of git's message.
awaitable<bool> slug_taken(git::GitRunner& git, const std::string& project, const std::string& slug) {
    if (exists_no_follow(worktree_path(project, slug))) co_return true;
    auto taken = co_await git::history::branch_exists(git, project, branch_for(slug));
    co_return taken;
}

// git checks a worktree out wherever a linked .vantorel or worktrees folder
// leads, and the leftover scan would then list that folder's entries as
// our worktrees: a link on the way is refused, naming it.
util::Expected<void> refuse_linked_folders(const std::string& project) {
    std::string folder = project;
    for (const char* part : {".vantorel", "worktrees"}) {
        if (!folder.empty() && folder.back() != '/') folder += '/';
        folder += part;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(msg::kWorktreeFolderIsLink, folder);
    }
    return {};
}

enum class AddOutcome { Added, Taken, Failed };

struct AddResult {
    AddOutcome outcome = AddOutcome::Failed;
    util::Expected<WorktreeInfo> info = util::err("");
};

// One `worktree add -b`: the record, or whether the slug turned out taken.
awaitable<AddResult> add_new(git::GitRunner& git, const std::string& project, const std::string& slug,
                             const std::string& base) {
    WorktreeInfo info{worktree_path(project, slug), branch_for(slug)};
    std::vector<std::string> args{"worktree", "add", info.path, "-b", info.branch_name, base};
    auto r = co_await git::run_in(git, project, std::move(args));
    if (!r) co_return AddResult{AddOutcome::Failed, fail(msg::kRunGitFailed, r.error())};
    if (r->ok()) co_return AddResult{AddOutcome::Added, std::move(info)};
    // Another call may have taken it between the test and the run.
    bool taken = co_await slug_taken(git, project, slug);
    co_return AddResult{taken ? AddOutcome::Taken : AddOutcome::Failed,
                        fail(msg::kWorktreeAddFailed, r->err_trimmed())};
}

}  // namespace

util::Json to_json(const WorktreeInfo& w) {
    util::Json j = util::Json::object();
    j["path"] = w.path;
    j["branchName"] = w.branch_name;
    return j;
}

std::string worktree_path(std::string_view project, std::string_view slug) {
    std::string p(project);
    for (std::string_view part : {std::string_view(".vantorel"), std::string_view("worktrees"), slug}) {
        if (!p.empty() && p.back() != '/') p += '/';
        p += part;
    }
    return p;
}

std::string branch_for(std::string_view slug) { return "vantorel/" + std::string(slug); }

git::Task<void> check_slug(git::GitRunner& git, std::string slug) {
    const bool plain = !slug.empty() && slug != "." && slug != ".." && slug.front() != '-' &&
                       slug.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
    if (!plain) co_return fail(msg::kInvalidSlug, slug);
    std::vector<std::string> args{"check-ref-format", "--branch", branch_for(slug)};
    git::GitCall call{std::move(args), std::nullopt, true};
    auto r = co_await git.run(std::move(call));
    if (!r) co_return fail(msg::kRunGitFailed, r.error());
    if (!r->ok()) co_return fail(msg::kInvalidSlug, slug);
    co_return util::Expected<void>{};
}

bool ignores_worktrees(std::string_view text) {
    for (std::string_view line : git::split_lines(text)) {
        std::string_view t = trim_bytes(line);
        if (t == ".vantorel/" || t == ".vantorel") return true;
    }
    return false;
}

util::Expected<void> ensure_ignored(const std::string& project) {
    const std::string file = project.empty() || project.back() == '/' ? project + ".gitignore" : project + "/.gitignore";
    // Git reads no .gitignore that is a link, so only a regular file's
    // lines count, and only a regular file (or none) is appended to; under
    // a link, a FIFO or a folder, or when the file cannot be written, the
    // entry goes to the repository's own exclude file instead.
    struct stat st {};
    const bool present = ::lstat(file.c_str(), &st) == 0;
    std::string refused = msg::kNotRegularFile;
    if (!present || S_ISREG(st.st_mode)) {
        auto text = util::read_outside_file(file, kMaxGitignore, util::Links::NotLast);
        if (text && ignores_worktrees(*text)) return {};
        auto fd = open_regular(file, O_WRONLY | O_APPEND | O_CREAT);
        if (fd) return util::write_all(fd->get(), kIgnoreBlock);
        refused = fd.error();
    }
    auto excluded = git::add_exclude(project, kExcludeEntry);
    if (!excluded) {
        util::log(msg::kLogExcludeFailed, file, refused, excluded.error());
        return fail(msg::kGitignoreFailed, refused);
    }
    util::log(msg::kLogGitignoreNotUsed, file, refused);
    return {};
}

git::Task<WorktreeInfo> create_worktree(git::GitRunner& git, std::string project, std::string slug) {
    auto valid = co_await check_slug(git, slug);
    if (!valid) co_return std::move(valid).take_error();
    const std::string dot_git = project.empty() || project.back() == '/' ? project + ".git" : project + "/.git";
    struct stat st {};
    if (::stat(dot_git.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
        co_return util::err(msg::kNotARepository);
    if (auto plain = refuse_linked_folders(project); !plain) co_return std::move(plain).take_error();
    auto ignoring = util::run_blocking(std::function<util::Expected<void>()>([project] { return ensure_ignored(project); }));
    if (auto ignored = co_await std::move(ignoring); !ignored) co_return std::move(ignored).take_error();
    std::string base = co_await git::history::detect_default_branch(git, project);

    bool taken = co_await slug_taken(git, project, slug);
    if (!taken) {
        auto first = co_await add_new(git, project, slug, base);
        if (first.outcome != AddOutcome::Taken) co_return std::move(first.info);
    }
    // One more try under a fresh suffix; no third.
    std::string retry = slug + "-" + util::uuid_v4().substr(0, 6);
    auto second = co_await add_new(git, project, retry, base);
    co_return std::move(second.info);
}

git::Task<WorktreeInfo> reopen_worktree(git::GitRunner& git, std::string project, std::string slug,
                                        std::string branch) {
    auto valid = co_await check_slug(git, slug);
    if (!valid) co_return std::move(valid).take_error();
    if (branch.empty() || branch.front() == '-') co_return fail(msg::kInvalidBranch, branch);
    if (auto plain = refuse_linked_folders(project); !plain) co_return std::move(plain).take_error();
    WorktreeInfo info{worktree_path(project, slug), branch};
    std::vector<std::string> args{"worktree", "add", info.path, branch};
    auto r = co_await git::run_in(git, project, std::move(args));
    if (!r) co_return fail(msg::kRunGitFailed, r.error());
    if (!r->ok()) co_return fail(msg::kWorktreeAddFailed, r->err_trimmed());
    co_return info;
}

git::Task<void> remove_worktree(git::GitRunner& git, std::string project, std::string slug) {
    auto valid = co_await check_slug(git, slug);
    if (!valid) co_return std::move(valid).take_error();
    // git follows a link named like a slug and removes the worktree it leads
    // to, which may be another workstream's.
    struct stat st {};
    if (::lstat(worktree_path(project, slug).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        co_return fail(msg::kWorktreeIsLink, worktree_path(project, slug));
    std::vector<std::string> remove{"worktree", "remove", "--force", worktree_path(project, slug)};
    auto r = co_await git::run_in(git, project, std::move(remove));
    if (!r) co_return fail(msg::kRunGitFailed, r.error());
    if (!r->ok()) co_return fail(msg::kWorktreeRemoveFailed, r->err_trimmed());
    // The exclude lines for links that went with the worktree go too.
    if (auto dropped = git::drop_unlinked_excludes(project); !dropped)
        util::log(msg::kLogExcludesKept, project, dropped.error());
    // -d, not -D: a branch with unmerged commits stays, and that is no failure.
    std::vector<std::string> del{"branch", "-d", branch_for(slug)};
    auto ignored = co_await git::run_in(git, project, std::move(del));
    (void)ignored;
    co_return util::Expected<void>{};
}

}  // namespace vantorel::workstreams
