#pragma once
// Commit ids read from a repository's ref files, without a git run, where
// the files settle them beyond doubt: a ref of the files backend that is a
// plain file of ours holding one id or one symbolic "ref: " line, loose
// before packed. Anything else (a link, a folder, an odd line, a ref of
// another owner, a name git might read otherwise) is nullopt: git's to
// answer. Plain file work; the calls block on the disk. Internal to git/.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::git::refs_on_disk {

// The two folders refs live in: the worktree's own git folder (HEAD) and
// the common one (branches, packed-refs).
struct Folders {
    std::filesystem::path own;
    std::filesystem::path common;
};

// The folders of the repository whose working tree is `folder` (it has a
// `.git` of its own), when it and they are ours: git reads no repository
// of another owner, and answers that itself. Nullopt for any other.
std::optional<Folders> folders_of_ours(const std::string& folder);

// 40 or 64 lowercase hexadecimal digits: a full object id.
bool object_id(std::string_view text);

// A branch name git takes as written under refs/heads/: plain components
// of letters, digits, '-', '_' and '.', none starting with '.' or ending in
// ".lock", no "..", not ending in '.'.
bool plain_branch(std::string_view name);

// The id of refs/heads/<branch>, `packed` being the common folder's
// packed-refs text (nullopt: no such file).
std::optional<std::string> branch_id(const Folders& at, std::string_view branch,
                                     const std::optional<std::string>& packed);

// The id HEAD names in the worktree: detached, or a branch followed
// through at most a few symbolic refs.
std::optional<std::string> head_id(const Folders& at, const std::optional<std::string>& packed);

// Whether the repository has no replace ref (refs/replace/, loose or
// packed); nullopt when that cannot be told.
std::optional<bool> no_replace_refs(const Folders& at, const std::optional<std::string>& packed);

}  // namespace vantorel::git::refs_on_disk
