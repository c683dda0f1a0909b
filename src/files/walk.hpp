#pragma once
// The project walk: depth first, in the file system's order, at most eight
// levels deep, links never followed, hidden entries skipped unless an ignore
// rule re-includes them. Ignore rules: ".ignore" files anywhere, and inside a
// git repository its ".gitignore" files from the repository's root down, its
// info/exclude (through "gitdir:" and "commondir" for linked worktrees) and
// the user's global excludes file. Whatever cannot be read is passed over.
#include "files/ignore.hpp"
#include "util/outside_file.hpp"

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>

namespace vantorel::files {

inline constexpr int kMaxDepth = 8;

struct WalkEntry {
    std::string_view rel;  // relative to the starting path, "/"-joined; empty for the start itself
    int dirfd = -1;        // the folder holding the file (AT_FDCWD for a starting file)
    const char* name = ""; // the file's name in that folder (the whole path for a starting file)
};

// Calls `on_file` for every regular file the walk yields, in walk order, until
// it answers false. Returns false when nothing exists at `start`.
bool walk(const std::string& start, const std::function<bool(const WalkEntry&)>& on_file);

// The walk's ignore files kept parsed for one owner (not shared between
// threads): each is read again only once its size, times or inode changed,
// or once forgotten.
class IgnoreRules {
public:
    // Whether the walk's rules ignore the entry at `abs_path`, as `ignored` tells.
    bool ignored(const std::string& abs_path, bool is_dir);
    // The file at `path` changed: read it again when next needed.
    void forget(const std::string& path);
    // The patterns of the ignore file `name` in `dirfd` (`path` names it);
    // null when it cannot be read.
    std::shared_ptr<const IgnoreFile> file(int dirfd, const char* name, util::Links links, const std::string& path);

private:
    struct Stamp {
        dev_t dev;
        ino_t ino;
        off_t size;
        time_t mtime;
        long mtime_ns;
        time_t ctime;
        long ctime_ns;
        bool operator==(const Stamp&) const = default;
    };
    struct Cached {
        Stamp stamp;
        std::shared_ptr<const IgnoreFile> rules;
    };
    std::unordered_map<std::string, Cached> files_;
};

// Calls `on_folder` for `start` (rel "") and each folder below it that the
// ignore rules keep, hidden ones included and `.git` never, at most
// `max_depth` levels deep, links never followed, until it answers false.
// Returns false when `start` is no folder. With `rules`, the ignore files
// are read through them.
bool walk_folders(const std::string& start, int max_depth, const std::function<bool(std::string_view rel)>& on_folder,
                  IgnoreRules* rules = nullptr);

// Whether the ignore rules of the walk ignore the entry at `abs_path` (an
// absolute path), read from its folder and the folders above it.
bool ignored(const std::string& abs_path, bool is_dir);

// The user's global excludes file: core.excludesFile of the global git
// configuration (GIT_CONFIG_GLOBAL when set, else the XDG file and
// ~/.gitconfig), else git's default `${XDG_CONFIG_HOME:-~/.config}/git/ignore`.
std::optional<std::string> global_excludes_path();

// The value of core.excludesFile in one git configuration text, if any
// (the last one given wins; "~/" is left for the caller).
std::optional<std::string> excludes_file_setting(std::string_view config);

}  // namespace vantorel::files
