#pragma once
// What workstreams leave behind: worktree folders and `vantorel/` branches
// the front end no longer names (reported), per-run hook files and
// attachment folders (removed on every scan), and the removal of one such
// path on request. Removal never follows a symbolic link and never leaves
// the folder it started in.
#include "git/runner.hpp"
#include "ipc/request.hpp"
#include "util/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantorel::tools {

// What an entry of the worktrees folder is, which decides how it can go:
// only a worktree git lists for the project is removed by "remove_worktree".
inline constexpr const char* kKindWorktree = "worktree";
inline constexpr const char* kKindFolder = "folder";  // not a worktree of this project
inline constexpr const char* kKindLink = "link";      // a symbolic link to a folder

struct OrphanWorktree {
    std::string dir_name;
    std::string path;
    uint64_t size_bytes = 0;
    bool is_dirty = false;
    uint64_t last_modified = 0;
    std::string kind = kKindFolder;
};

struct OrphanBranch {
    std::string name;
    uint32_t ahead_count = 0;
    // Its commits are not on the default branch, but what they change is
    // (a squash merge): deleting it loses no work.
    bool content_merged = false;
    std::string last_commit_msg;
    std::string last_commit_date;
};

struct StaleFile {
    std::string path;
    uint64_t size_bytes = 0;
};

struct StaleCleanup {
    std::vector<StaleFile> stale;
    uint32_t removed = 0;
};

struct ProjectResourceScan {
    std::string default_branch;
    std::vector<OrphanWorktree> orphan_worktrees;
    std::vector<OrphanBranch> orphan_branches;
    StaleCleanup cleanup;
};
util::Json to_json(const ProjectResourceScan& s);

// Where the scan and the removal look; injectable so tests use their own
// home and temporary folders.
struct ResourceRoots {
    std::optional<std::filesystem::path> home;  // nullopt: no home folder
    std::filesystem::path attachments;          // see attachment_root()

    std::optional<std::filesystem::path> sessions_dir() const;
    static ResourceRoots for_user();
};

// The attachments folder the scan empties and the stale-file removal may
// reach into: `vantorel-attachments` in the temporary folder, never the
// folder the attachment commands write under. Tests point it at their own
// folder; nothing outside the code can.
std::filesystem::path attachment_root();
void override_attachment_root(std::optional<std::filesystem::path> root);

// True when `dir` is a real folder (not a link) owned by this user.
bool owned_real_dir(const std::filesystem::path& dir);

// Total length of the regular files below `dir`; links are not followed.
uint64_t dir_size(const std::filesystem::path& dir);

// Removes `name` in the folder open as `dirfd`, with everything below it
// when it is a folder; a symbolic link is removed as a link, never entered.
// The error is the system's text.
util::Expected<void> remove_tree_at(int dirfd, const std::string& name);

// Lexically normal, trailing separator dropped, links resolved as far as
// the path exists: how known paths are compared with found ones.
std::string normalised_path(const std::string& path);

git::Task<std::string> detect_default_branch(git::GitRunner& git, std::string project);
git::Task<std::vector<OrphanWorktree>> scan_orphan_worktrees(git::GitRunner& git, std::string project,
                                                             std::vector<std::string> known);
git::Task<std::vector<OrphanBranch>> scan_orphan_branches(git::GitRunner& git, std::string project,
                                                          std::vector<std::string> known, std::string default_branch);
// `keep` holds the hook files a live session still uses (normalised paths).
StaleCleanup clean_stale_artifacts(const ResourceRoots& roots, const std::set<std::string>& keep);

git::Task<ProjectResourceScan> scan_project_resources(git::GitRunner& git, ResourceRoots roots,
                                                      std::set<std::string> keep, std::string project,
                                                      std::vector<std::string> known_worktrees,
                                                      std::vector<std::string> known_branches);

// Removes one path strictly inside the sessions folder or the attachment
// root (never a root itself, never elsewhere in ~/.vantorel).
util::Expected<void> clean_stale_file(const ResourceRoots& roots, const std::string& path);

namespace commands {
boost::asio::awaitable<ipc::Answer> scan_project_resources(ipc::Request req);
boost::asio::awaitable<ipc::Answer> clean_stale_file(ipc::Request req);
}  // namespace commands

}  // namespace vantorel::tools
