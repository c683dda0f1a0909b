#pragma once
// Branch history: the default branch's latest commits, what it gained since
// a branch forked, a branch's own commits with how it was merged, and
// whether a branch's content is on the default branch. Also the local
// default-branch rule and the local-branch test the other modules use.
#include "git/runner.hpp"
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::git::history {

using git::to_json;

// Local main, else local master, else "main"; remotes are not consulted.
boost::asio::awaitable<std::string> detect_default_branch(GitRunner& git, std::string folder);

// True when refs/heads/<branch> exists.
boost::asio::awaitable<bool> branch_exists(GitRunner& git, std::string folder, std::string branch);

struct BranchHistoryCommit {
    std::string hash;
    std::string message;
    std::string author;
    int64_t timestamp = 0;  // seconds since the epoch; 0 when the date did not read
    std::vector<std::string> parents;
    std::vector<std::string> refs;
    bool operator==(const BranchHistoryCommit&) const = default;
};
util::Json to_json(const BranchHistoryCommit& c);

struct MergeInfo {
    std::string merge_hash;
    std::string merge_type;  // "merge" or "squash"
    std::string merge_message;
    bool operator==(const MergeInfo&) const = default;
};
util::Json to_json(const MergeInfo& m);

struct BranchHistory {
    std::string default_branch;
    std::string branch_name;
    bool branch_exists = false;
    std::vector<BranchHistoryCommit> commits;
    std::optional<MergeInfo> merge_info;
    uint32_t ahead = 0;
    uint32_t behind = 0;
};
util::Json to_json(const BranchHistory& h);

struct DefaultBranchHistory {
    std::string default_branch;
    std::vector<BranchHistoryCommit> commits;
};
util::Json to_json(const DefaultBranchHistory& h);

// The one log format every history read uses: hash, parents, subject,
// author, strict ISO date, decorations, separated by the unit separator
// (0x1f), which no ref name or date can hold.
inline constexpr const char* kLogFormat = "--format=%H%x1f%P%x1f%s%x1f%aN%x1f%aI%x1f%D";
inline constexpr char kLogFieldSeparator = '\x1f';

// One line of that format; nothing for a line with fewer than six fields.
// Should the subject hold the separator, the fields after it are counted
// from the end.
std::optional<BranchHistoryCommit> parse_log_line(std::string_view line);
// Every line of a log in that format, in its order, unreadable lines skipped.
std::vector<BranchHistoryCommit> parse_log(std::string_view text);
// "2024-03-01T12:00:00+05:30" -> seconds since the epoch (a fraction is
// dropped, the offset applied); nullopt when it is no RFC 3339 date-time.
std::optional<int64_t> parse_rfc3339(std::string_view text);
// Newest first; equal times keep their order.
void sort_newest_first(std::vector<BranchHistoryCommit>& commits);

// --- operations, each in the project folder ----------------------------------
// The latest `limit` commits of the default branch; none when it does not
// resolve.
Task<DefaultBranchHistory> default_branch_history(GitRunner& git, std::string project, uint32_t limit);
// Commits the default branch gained since `branch` forked from it; none
// when they share no history or the branch does not resolve.
Task<std::vector<BranchHistoryCommit>> main_commits_since_fork(GitRunner& git, std::string project,
                                                              std::string branch);
// The branch's own commits and its fork-point commit, ahead and behind, and
// how it reached the default branch once its tip is contained in it.
Task<BranchHistory> branch_history(GitRunner& git, std::string project, std::string branch);
// Whether every file the branch changed since its fork holds on the
// default branch what it holds on the branch. Files are compared by name
// with renames split into a deletion and an addition, so "true" always means
// the branch's work is on the default branch.
Task<bool> branch_content_merged(GitRunner& git, std::string project, std::string branch);
// How many of the branch's oldest commits since its fork (first parents)
// have all their changes on the default branch, by the same comparison: a
// squash merge followed by more work counts the commits it took.
Task<uint32_t> merged_commit_count(GitRunner& git, std::string project, std::string branch);

// --- the IPC commands over them ----------------------------------------------
boost::asio::awaitable<ipc::Answer> git_default_branch_history(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_main_commits_since_fork(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_branch_history(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_branch_content_merged(ipc::Request req);
boost::asio::awaitable<ipc::Answer> git_branch_merged_commits(ipc::Request req);

}  // namespace vantorel::git::history
