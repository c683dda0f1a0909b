// The default branch, the checked-out branch, and the readers of the
// branch's comparison with its base.
#include "git/changes.hpp"
#include "git/changes_common.hpp"
#include "git/probes.hpp"
#include "util/text.hpp"

namespace vantorel::git::changes {

using boost::asio::awaitable;

namespace {

// The first line of a rev-parse whose arguments end in "--" (it echoes it).
std::string first_line(const GitResult& r) {
    std::string text = r.out_trimmed();
    return text.substr(0, text.find('\n'));
}

}  // namespace

awaitable<std::string> detect_default_branch(GitRunner& git, std::string folder) {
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

std::vector<BranchCommit> parse_log_oneline(std::string_view text) {
    std::vector<BranchCommit> commits;
    for (auto line : split_lines(text)) {
        auto sp = line.find(' ');
        if (sp == line.npos) continue;
        commits.push_back({std::string(line.substr(0, sp)), std::string(line.substr(sp + 1))});
    }
    return commits;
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
