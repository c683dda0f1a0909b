#pragma once
// A worktree's change picture, line statistics, the current branch, a
// commit's files, staging, commits and stashes.
#include "git/runner.hpp"
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::git::changes {

struct BranchCommit {
    std::string hash;
    std::string message;
    bool operator==(const BranchCommit&) const = default;
};

struct WorktreeChanges {
    std::string default_branch;
    std::vector<ChangedFile> against_base;
    std::vector<BranchCommit> commits;
    std::vector<ChangedFile> staged;
    std::vector<ChangedFile> unstaged;
    uint32_t ahead = 0;
    uint32_t behind = 0;
};
util::Json to_json(const WorktreeChanges& c);

struct DiffStatEntry {
    std::string path;
    uint32_t additions = 0;
    uint32_t deletions = 0;
    FileStatus status = FileStatus::Modified;
    bool operator==(const DiffStatEntry&) const = default;
};

struct DiffStats {
    std::vector<DiffStatEntry> files;
    uint32_t total_additions = 0;
    uint32_t total_deletions = 0;
};
util::Json to_json(const DiffStats& s);

struct StashEntry {
    uint32_t index = 0;
    std::string message;
    bool operator==(const StashEntry&) const = default;
};

// origin's HEAD, else origin/main, else origin/master, else "main".
boost::asio::awaitable<std::string> detect_default_branch(std::string_view folder);

// Parsers of the decoded output; none fails, unknown records are skipped.
// (staged, unstaged) from "status --porcelain=v2 -z".
std::pair<std::vector<ChangedFile>, std::vector<ChangedFile>> parse_porcelain_v2(std::string_view text);
// "--name-status -z" output; a rename's path is the old path, a tab, the new.
std::vector<ChangedFile> parse_name_status(std::string_view text);
std::vector<BranchCommit> parse_log_oneline(std::string_view text);
// (ahead, behind) from "rev-list --left-right --count".
std::pair<uint32_t, uint32_t> parse_rev_list_count(std::string_view text);
// Entries of "diff --numstat -z", status left at modified.
std::vector<DiffStatEntry> parse_numstat(std::string_view text);
std::vector<StashEntry> parse_stash_list(std::string_view text);

boost::asio::awaitable<ipc::Answer> get_worktree_changes(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_diff_stats(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_current_branch(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_commit_files(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_stage_all(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_stage_file(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_unstage_file(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_commit_staged(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_stash_list(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_stash_push(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_stash_pop(ipc::Request req);

}  // namespace vantorel::git::changes
