/*
 * Builds the old and new text of one file for a review. A request enters at get_file_diff;
 * file_diff reduces the path to one relative to the worktree and picks one of four operations by
 * mode. Each operation gets the new text from the disk, the index or a commit, then or before that
 * lets old_side fill in the old text and the new-file mark. A git run without an outcome ends the
 * operation with an error, while one that ran and failed can simply mean that the file is absent
 * on that side.
 */
#include "git/diff.hpp"

#include "git/answer.hpp"
#include "git/probes.hpp"
#include "util/blocking.hpp"
#include "util/io.hpp"
#include "util/messages.hpp"
#include "util/outside_file.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

// GCC 12 reports its own coroutine frame's allocation and release as
// mismatched in the longer operations below (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::git::diff {

using boost::asio::awaitable;
using util::Json;

util::Json to_json(const FileDiff& d) {
    Json j = Json::object();
    j["oldContent"] = d.old_content;
    j["newContent"] = d.new_content;
    j["isNewFile"] = d.is_new_file;
    return j;
}

namespace {

// Path components; empty ones (doubled or trailing slashes) carry nothing.
std::vector<std::string_view> components(std::string_view path) {
    // The parts are views into `path`, so its text must outlive them. For "a//b/" the empty
    // stretches are skipped and the result is "a", "b".
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == path.npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Digits alone cannot start with "-" and be taken for an option, nor carry revision syntax such as
// ":" or "~" into the argument that diff_commit builds. 64 digits is the length of a full SHA-256
// id.
bool is_hex_hash(std::string_view hash) {
    if (hash.size() < 4 || hash.size() > 64) return false;
    for (char c : hash)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

util::Error cannot_read(int err) { return fail(msg::kCannotReadFile, util::os_error_text(err)); }

// One `git show REV:PATH` in the worktree. The pieces come as views of
// named values, so no temporary sits inside the callers' co_await (GCC 12).
awaitable<GitOutcome> show(GitRunner& git, const std::string& worktree, std::string_view rev,
                           const std::string& rel) {
    // An empty `rev` gives ":src/a.c", which git reads as the staged version; "HEAD" gives
    // "HEAD:src/a.c".
    std::string spec = std::string(rev) + ":" + rel;
    std::vector<std::string> args{"show", std::move(spec)};
    auto r = co_await run_in(git, worktree, std::move(args), true);
    co_return r;
}

// The old side into `d`: its text, or none and the file counts as new.
Task<void> old_side(GitRunner& git, const std::string& worktree, std::string_view rev, const std::string& rel,
                    const char* start_failed, FileDiff& d) {
    auto old = co_await show(git, worktree, rev, rel);
    if (!old) co_return fail(start_failed, old.error());
    // A failed run is no error here: a file missing from `rev`, or a `rev` that does not exist,
    // leaves old_content empty and marks the file as new.
    d.is_new_file = !old->ok();
    if (old->ok()) d.old_content = old->out_text();
    co_return util::Expected<void>{};
}

Task<FileDiff> diff_unstaged(GitRunner& git, std::string worktree, std::string rel) {
    // The lambda holds its own copies of both strings, since old_side still needs them after the
    // read.
    auto reading = util::run_blocking(std::function<util::Expected<std::string>()>(
        [worktree, rel] { return read_working_text(worktree, rel); }));
    auto text = co_await std::move(reading);
    // A working file that cannot be read, a deleted one included, ends the operation here, before
    // git is run.
    if (!text) co_return std::move(text).take_error();
    FileDiff d;
    d.new_content = std::move(*text);
    auto old = co_await old_side(git, worktree, "HEAD", rel, msg::kShowFailed, d);
    if (!old) co_return std::move(old).take_error();
    co_return d;
}

Task<FileDiff> diff_staged(GitRunner& git, std::string worktree, std::string rel) {
    auto staged = co_await show(git, worktree, "", rel);
    if (!staged) co_return fail(msg::kShowStagedFailed, staged.error());
    // Unlike the old side, the staged side must exist: a path missing from the index is answered
    // with an error, not with an empty text.
    if (!staged->ok()) co_return util::err(msg::kNotStaged);
    FileDiff d;
    d.new_content = staged->out_text();
    auto old = co_await old_side(git, worktree, "HEAD", rel, msg::kShowHeadFailed, d);
    if (!old) co_return std::move(old).take_error();
    co_return d;
}

Task<FileDiff> diff_against_base(GitRunner& git, std::string worktree, std::string rel) {
    std::optional<std::string> cwd = worktree;
    std::vector<std::string> no_prefix;
    auto base = co_await probes::first_candidate(git, std::move(no_prefix), cwd, "refs/heads/");
    FileDiff d;
    auto old = co_await old_side(git, worktree, base, rel, msg::kShowBaseFailed, d);
    if (!old) co_return std::move(old).take_error();
    auto head = co_await show(git, worktree, "HEAD", rel);
    if (!head) co_return fail(msg::kShowHeadFailed, head.error());
    // A file absent at HEAD leaves new_content empty, so one deleted on the branch shows as old
    // text against nothing. Uncommitted changes play no part in this mode.
    if (head->ok()) d.new_content = head->out_text();
    co_return d;
}

Task<FileDiff> diff_commit(GitRunner& git, std::string worktree, std::string hash, std::string rel) {
    if (!is_hex_hash(hash)) co_return fail(msg::kInvalidCommitHash, hash);
    auto at = co_await show(git, worktree, hash, rel);
    if (!at) co_return fail(msg::kShowCommitFailed, at.error());
    if (!at->ok()) co_return fail(msg::kNotAtCheckpoint, std::string_view(hash).substr(0, 7), at->err_trimmed());
    FileDiff d;
    d.new_content = at->out_text();
    // "~1" is the first parent, so a merge commit is compared with the branch it was merged into.
    // A root commit has no parent; the run fails and old_side marks the file as new.
    const std::string parent = hash + "~1";
    auto old = co_await old_side(git, worktree, parent, rel, msg::kShowParentFailed, d);
    if (!old) co_return std::move(old).take_error();
    co_return d;
}

}  // namespace

util::Expected<std::string> relative_to_worktree(std::string_view worktree, std::string_view file) {
    auto parts = components(file);
    for (auto part : parts)
        if (part == "..") return util::err(msg::kNotInsideWorktree);
    // A relative path is only tidied: "src//a.c/" becomes "src/a.c".
    if (!file.starts_with('/')) {
        std::string rel;
        for (auto part : parts) {
            if (!rel.empty()) rel += '/';
            rel += part;
        }
        return rel;
    }
    auto base = components(worktree);
    // An absolute file under a relative worktree cannot be matched without
    // resolving either path, which this never does.
    if (!worktree.starts_with('/') || parts.size() < base.size()) return util::err(msg::kNotInsideWorktree);
    // With the worktree "/w/app", the file "/w/app/src/a.c" matches two parts and leaves
    // "src/a.c", while "/w/application/a.c" fails at the second part, which a plain prefix test
    // would let through.
    for (size_t i = 0; i < base.size(); ++i)
        if (parts[i] != base[i]) return util::err(msg::kNotInsideWorktree);
    std::string rel;
    // A file equal to the worktree leaves `rel` empty, which read_working_text refuses as a
    // directory.
    for (size_t i = base.size(); i < parts.size(); ++i) {
        if (!rel.empty()) rel += '/';
        rel += parts[i];
    }
    return rel;
}

util::Expected<std::string> read_working_text(const std::string& worktree, const std::string& rel) {
    if (rel.empty()) return util::err(msg::kPathIsDirectory);
    auto root = util::open_outside_folder(AT_FDCWD, worktree, util::Links::Follow);
    if (!root) return fail(msg::kCannotReadFile, root.error());
    // The folders on the way are opened beneath the worktree, so a link
    // among them cannot lead the read out of it.
    util::Fd parent_fd;
    // `parent` only borrows its descriptor, from `root` or from `parent_fd`. Both owners are
    // declared at function level so that it stays open until the last read below.
    int parent = root->get();
    std::string name = rel;
    if (const size_t slash = rel.rfind('/'); slash != std::string::npos) {
        auto opened = util::open_outside_folder(parent, rel.substr(0, slash), util::Links::Beneath);
        if (!opened && opened.error() == util::msg::kLeavesFolder) return util::err(msg::kNotInsideWorktree);
        if (!opened) return fail(msg::kCannotReadFile, opened.error());
        parent_fd = std::move(*opened);
        parent = parent_fd.get();
        name = rel.substr(slash + 1);
    }
    struct stat st {};
    // The look must not follow a link, or S_ISLNK below could never hold and the target's own type
    // would be judged instead.
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return cannot_read(errno);
    if (S_ISDIR(st.st_mode)) return util::err(msg::kPathIsDirectory);
    std::string bytes;
    if (S_ISLNK(st.st_mode)) {
        // readlinkat writes no closing zero and returns the count of bytes, to which the string is
        // then cut: a 5-byte target gets 6 bytes of room and ends as 5. The extra byte also keeps
        // the buffer from being empty, which readlinkat refuses, where the file system reports a
        // link size of 0.
        bytes.resize(static_cast<size_t>(st.st_size) + 1);
        const ssize_t n = ::readlinkat(parent, name.c_str(), bytes.data(), bytes.size());
        if (n < 0) return cannot_read(errno);
        bytes.resize(static_cast<size_t>(n));
    } else {
        // NotLast: a link swapped in after the look is refused, not followed.
        auto read = util::read_outside_file(parent, name, kMaxWorkingFile, util::Links::NotLast);
        if (!read) return fail(msg::kCannotReadFile, read.error());
        bytes = std::move(*read);
    }
    // This holds for a link's target text as well as for a file's content.
    if (!util::is_valid_utf8(bytes)) return fail(msg::kCannotReadFile, msg::kNotUtf8);
    return bytes;
}

Task<FileDiff> file_diff(GitRunner& git, std::string worktree, std::string file, std::string mode) {
    // The path is settled before the mode is looked at, so a path outside the worktree gives the
    // same error in each mode.
    auto rel = relative_to_worktree(worktree, file);
    if (!rel) co_return std::move(rel).take_error();
    // Each mode's task is bound to a name before it is awaited (GCC 12 and
    // temporaries inside a co_await).
    if (mode == "staged") {
        auto task = diff_staged(git, std::move(worktree), std::move(*rel));
        co_return co_await std::move(task);
    }
    if (mode == "against_base") {
        auto task = diff_against_base(git, std::move(worktree), std::move(*rel));
        co_return co_await std::move(task);
    }
    if (mode.starts_with("commit:")) {
        // "commit:" is 7 characters long, so "commit:3fa9" passes on "3fa9". With nothing after
        // the colon the hash is empty, and diff_commit refuses it.
        auto task = diff_commit(git, std::move(worktree), mode.substr(7), std::move(*rel));
        co_return co_await std::move(task);
    }
    auto task = diff_unstaged(git, std::move(worktree), std::move(*rel));
    co_return co_await std::move(task);
}

awaitable<ipc::Answer> get_file_diff(ipc::Request req) {
    VANTOREL_CO_TRY(worktree, req.text_arg<std::string>("worktreePath"));
    VANTOREL_CO_TRY(file, req.text_arg<std::string>("filePath"));
    VANTOREL_CO_TRY(mode, req.opt_text_arg<std::string>("diffMode"));
    // "unstaged" matches none of the tests in file_diff and so reaches its last branch, the
    // working file against HEAD.
    std::string chosen = mode ? *mode : std::string("unstaged");
    co_return co_await run_command(&file_diff, worktree, file, chosen);
}

}  // namespace vantorel::git::diff
