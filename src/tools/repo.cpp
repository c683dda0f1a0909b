#include "tools/repo.hpp"

#include "checkpoint/by_hand.hpp"
#include "git/answer.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <ctime>
#include <exception>
#include <filesystem>

// GCC 12 reports its own coroutine frame's allocation and release as
// mismatched in the longer operations below (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::tools {

using boost::asio::awaitable;
using git::fail;

namespace {

// What a failed step says: git's standard error, else its output, else the
// exit status, so the answer never ends in an empty cause.
std::string cause(const git::GitResult& r) {
    std::string e = r.err_trimmed();
    if (e.empty()) e = r.out_trimmed();
    if (e.empty()) e = r.status.exited() ? "exit status " + std::to_string(r.status.code) : "ended by signal " + std::to_string(r.status.signal);
    return e;
}

util::Expected<void> step(git::GitRunner& git, const std::string& path, std::vector<std::string> args,
                          const char* templ) {
    auto r = run_blocking(git, git::GitCall{std::move(args), path, false});
    if (!r) return fail(templ, r.error());
    if (!r->ok()) return fail(templ, cause(*r));
    return {};
}

std::vector<std::string> in_worktree(const std::string& worktree, std::initializer_list<const char*> args) {
    std::vector<std::string> v{"-C", worktree};
    for (const char* a : args) v.emplace_back(a);
    return v;
}

bool has_entry(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> real_folder(const std::string& path) {
    std::error_code ec;
    auto real = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return real.string();
}

// The folders above `path` (absolute, lexically normal), nearest first.
std::vector<std::string> folders_above(std::string path) {
    std::vector<std::string> out;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (size_t slash = path.rfind('/'); slash != std::string::npos && path != "/"; slash = path.rfind('/')) {
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
        out.push_back(path);
    }
    return out;
}

std::optional<std::string> parsed_line(git::GitRunner& git, const std::string& folder, std::vector<std::string> args) {
    auto r = run_blocking(git, git::GitCall{std::move(args), folder, true});
    if (!r || !r->ok()) return std::nullopt;
    return r->out_trimmed();
}

// Whether the working tree whose top is `top` tracks a file in `path`
// (which lies beneath it), the folder `rel` in it.
bool tracks_in(git::GitRunner& git, const std::string& top, const std::string& rel) {
    auto r = run_blocking(git, git::GitCall{{"ls-files", "-z", "--", ":(literal)" + rel}, top, true});
    return r && r->ok() && !r->out.empty();
}

// The first folder above `path` that is the top of a working tree, as git
// would find it when it searched upward: a `.git` there that git takes, and
// that tracks something in `path`. One that ignores `path`, or tracks
// nothing in it (a dotfiles repository at the home), holds no part of it.
std::optional<std::string> top_above(git::GitRunner& git, const std::string& path) {
    for (const std::string& folder : folders_above(path)) {
        if (!has_entry(folder + "/.git")) continue;
        auto top = parsed_line(git, folder, {"rev-parse", "--show-toplevel"});
        if (!top || top->empty() || top != real_folder(folder)) continue;
        const std::string rel = path.substr(folder == "/" ? 1 : folder.size() + 1);
        if (tracks_in(git, folder, rel)) return folder;
        return std::nullopt;  // git would have found this one first
    }
    return std::nullopt;
}

// Whether the working tree at `folder` is a linked worktree (its git folder
// is not the common one), and the main working tree then.
void note_worktree(git::GitRunner& git, const std::string& folder, EnclosingRepo& s) {
    auto dirs = run_blocking(git, git::GitCall{{"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"},
                                               folder, true});
    if (!dirs || !dirs->ok()) return;
    const std::string text = dirs->out_text();
    auto lines = git::split_lines(text);
    if (lines.size() < 2 || lines[0].empty() || lines[0] == lines[1]) return;
    s.linked_worktree = true;
    std::filesystem::path common{std::string(lines[1])};
    if (common.filename() == ".git") s.main_worktree = common.parent_path().string();
}

}  // namespace

util::Json to_json(const GitRepoStatus& s) {
    util::Json j = util::Json::object();
    j["is_git_repo"] = s.is_git_repo;
    j["has_commits"] = s.has_commits;
    return j;
}

util::Json to_json(const EnclosingRepo& r) {
    util::Json j = util::Json::object();
    j["top"] = r.top ? util::Json(*r.top) : util::Json(nullptr);
    j["linkedWorktree"] = r.linked_worktree;
    j["mainWorktree"] = r.main_worktree ? util::Json(*r.main_worktree) : util::Json(nullptr);
    return j;
}

git::GitOutcome run_blocking(git::GitRunner& git, git::GitCall call) {
    boost::asio::io_context ctx;
    std::optional<git::GitOutcome> result;
    std::exception_ptr failure;
    auto body = [&]() -> awaitable<void> { result.emplace(co_await git.run(std::move(call))); };
    boost::asio::co_spawn(ctx, body, [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

std::string folder_name(std::string_view path) {
    while (!path.empty()) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        size_t slash = path.rfind('/');
        std::string_view last = slash == path.npos ? path : path.substr(slash + 1);
        if (last == ".") {
            path.remove_suffix(last.size());
            continue;
        }
        if (last == "..") return {};
        return util::lossy_utf8(last);
    }
    return {};
}

GitRepoStatus check_git_repo(git::GitRunner& git, const std::string& path) {
    GitRepoStatus s;
    if (!has_entry(path + "/.git")) return s;
    s.is_git_repo = true;
    auto r = run_blocking(git, git::GitCall{{"rev-parse", "HEAD"}, path, true});
    s.has_commits = r && r->ok();
    return s;
}

EnclosingRepo enclosing_git_repo(git::GitRunner& git, const std::string& path) {
    EnclosingRepo s;
    if (has_entry(path + "/.git")) {
        note_worktree(git, path, s);
        return s;
    }
    // Without a `.git` of its own, an existing folder may still be part of a
    // working tree above it: looked for by its path as given, then by its
    // real one (git itself goes by the real one).
    if (path.empty() || path.front() != '/' || !is_folder(path)) return s;
    std::string given = std::filesystem::path(path).lexically_normal().string();
    while (given.size() > 1 && given.back() == '/') given.pop_back();
    s.top = top_above(git, given);
    if (auto real = real_folder(path); !s.top && real && *real != given) s.top = top_above(git, *real);
    if (s.top) note_worktree(git, *s.top, s);
    return s;
}

util::Expected<void> init_git_repo(git::GitRunner& git, const std::string& path) {
    // An empty folder would be the application's own current folder.
    if (path.empty()) return fail(msg::kInitFailed, msg::kEmptyPath);
    // A repository inside another's working tree would have both track the
    // same files; a linked worktree's commits would land on its branch.
    const EnclosingRepo found = enclosing_git_repo(git, path);
    if (found.top) return fail(msg::kInitFailed, fmt::format(fmt::runtime(msg::kInsideRepository), *found.top));
    if (found.linked_worktree)
        return fail(msg::kInitFailed, found.main_worktree
                                          ? fmt::format(fmt::runtime(msg::kLinkedWorktree), *found.main_worktree)
                                          : std::string(msg::kLinkedWorktreeBare));
    if (auto init = step(git, path, {"init"}, msg::kInitFailed); !init) return init;
    if (auto add = step(git, path, {"add", "-A"}, msg::kStageFailed); !add) return add;
    std::string message = fmt::format(fmt::runtime(msg::kInitialMessage), folder_name(path));
    return step(git, path, {"commit", "-m", message, "--allow-empty"}, msg::kInitialCommitFailed);
}

size_t count_entries(std::string_view porcelain) {
    size_t n = 0;
    for (std::string_view line : git::split_lines(porcelain))
        if (!line.empty()) ++n;
    return n;
}

std::string default_checkpoint_message(size_t changed) {
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
    return fmt::format("checkpoint {} \u2014 {} file{} changed", stamp, changed, changed == 1 ? "" : "s");
}

git::Task<std::string> git_checkpoint(git::GitRunner& git, std::string worktree, std::optional<std::string> message) {
    git::GitCall add{in_worktree(worktree, {"add", "-A"}), std::nullopt, false};
    auto added = co_await git.run(std::move(add));
    if (!added) co_return fail(msg::kRunAddFailed, added.error());
    if (!added->ok()) co_return fail(git::msg::kAddFailed, added->err_trimmed());

    // Only the output decides; the status's exit code is not looked at.
    git::GitCall status{in_worktree(worktree, {"status", "--porcelain"}), std::nullopt, true};
    auto listed = co_await git.run(std::move(status));
    if (!listed) co_return fail(msg::kRunStatusFailed, listed.error());
    std::string porcelain = listed->out_text();
    if (util::trim_unicode(porcelain).empty()) co_return std::string(msg::kNothingToCommit);

    std::string text = message ? *message : default_checkpoint_message(count_entries(porcelain));
    std::vector<std::string> args{"-C", worktree, "commit", "-m", std::move(text)};
    git::GitCall commit{std::move(args), std::nullopt, false};
    auto committed = co_await git.run(std::move(commit));
    if (!committed) co_return fail(msg::kRunCommitFailed, committed.error());
    if (!committed->ok()) co_return fail(git::msg::kCommitFailed, committed->err_trimmed());
    // Recorded as made by hand, so that the automatic one waits its
    // interval after it, whatever message the user gave.
    git::GitCall made{in_worktree(worktree, {"rev-parse", "--absolute-git-dir", "HEAD"}), std::nullopt, true};
    auto found = co_await git.run(std::move(made));
    if (found && found->ok()) {
        const std::string dirs = found->out_text();
        auto lines = git::split_lines(dirs);
        if (lines.size() >= 2) {
            auto noted = checkpoint::note_made_by_hand(std::string(lines[0]), std::string(lines[1]));
            if (!noted) util::log(fmt::runtime(msg::kNotRecorded), worktree, noted.error());
        }
    }
    co_return committed->out_trimmed();
}

git::Task<std::vector<std::string>> checkpoints_by_hand(git::GitRunner& git, std::string worktree) {
    git::GitCall dir{in_worktree(worktree, {"rev-parse", "--absolute-git-dir"}), std::nullopt, true};
    auto found = co_await git.run(std::move(dir));
    if (!found) co_return fail(git::msg::kRunRevParseFailed, found.error());
    if (!found->ok()) co_return fail(git::msg::kRevParseFailed, found->err_trimmed());
    co_return checkpoint::made_by_hand(found->out_trimmed());
}

git::Task<std::string> git_status_short(git::GitRunner& git, std::string worktree) {
    // git's own short status: its path quoting and untracked-file settings
    // are the user's, as in a terminal.
    git::GitCall status{in_worktree(worktree, {"status", "--short"}), std::nullopt, true, true};
    auto r = co_await git.run(std::move(status));
    if (!r) co_return fail(msg::kRunStatusFailed, r.error());
    if (!r->ok()) co_return fail(git::msg::kStatusFailed, r->err_trimmed());
    std::string text = r->out_text();
    if (util::trim_unicode(text).empty()) co_return std::string(msg::kTreeClean);
    co_return text;
}

namespace commands {

ipc::Answer check_git_repo(ipc::Request& req) {
    VANTOREL_TRY(path, req.text_arg<std::string>("path"));
    auto git = git::runner();
    return to_json(tools::check_git_repo(*git, path));
}

ipc::Answer enclosing_git_repo(ipc::Request& req) {
    VANTOREL_TRY(path, req.text_arg<std::string>("path"));
    auto git = git::runner();
    return to_json(tools::enclosing_git_repo(*git, path));
}

ipc::Answer init_git_repo(ipc::Request& req) {
    VANTOREL_TRY(path, req.text_arg<std::string>("path"));
    auto git = git::runner();
    return git::answer(tools::init_git_repo(*git, path));
}

awaitable<ipc::Answer> git_checkpoint(ipc::Request req) {
    VANTOREL_CO_TRY(worktree, req.text_arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(message, req.opt_text_arg<std::string>("message"));
    co_return co_await git::run_command(&tools::git_checkpoint, worktree, message);
}

awaitable<ipc::Answer> git_checkpoints_by_hand(ipc::Request req) {
    VANTOREL_CO_TRY(worktree, req.text_arg<std::string>("worktreePath"));
    co_return co_await git::run_command(&tools::checkpoints_by_hand, worktree);
}

awaitable<ipc::Answer> git_status_short(ipc::Request req) {
    VANTOREL_CO_TRY(worktree, req.text_arg<std::string>("worktreePath"));
    co_return co_await git::run_command(&tools::git_status_short, worktree);
}

}  // namespace commands

}  // namespace vantorel::tools
