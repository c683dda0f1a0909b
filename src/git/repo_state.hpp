#pragma once
// What git's answers about a worktree's repository depend on, read from
// its files without a git run, so that an answer may be kept while they
// stay as they were: every configuration file git reads, the environment
// git runs with, the history's rewrites (replace refs, grafts, shallow),
// packed-refs, HEAD's commit id, and the object folders that decide how an
// abbreviated id is written. Anything that cannot be pinned so (a
// reftable, an include, a ref that is a link or another owner's, an
// alternate object store, a change too recent for the file times to tell)
// reads as nullopt: such answers are never kept. The calls block on the
// disk. Internal to git/.
#include "git/refs_on_disk.hpp"
#include "sys/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::git::repo_state {

struct State {
    std::string folder;         // the worktree as the caller named it
    refs_on_disk::Folders at;   // its git folders
    sys::EnvMap env;            // what git runs with there
    std::string head;           // the commit id HEAD names
    // Each file read, with its bytes (nullopt: no such file); packed-refs last.
    std::vector<std::pair<std::string, std::optional<std::string>>> files;
    // How many of `files`, from the first, are configuration files git reads.
    size_t settings_files = 0;
    // When it was read, before any of the runs it is for; not compared.
    std::chrono::system_clock::time_point taken;
    bool operator==(const State& o) const;
    const std::optional<std::string>& packed_refs() const { return files.back().second; }
};

// The state of the repository whose working tree is `folder` (absolute,
// with a `.git` of its own), as the files hold it now.
boost::asio::awaitable<std::optional<State>> read(std::string folder);

// A folder's identity and times; all zero for none there.
struct FolderStat {
    std::string path;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FolderStat&) const = default;
};

// The folders whose entries decide how ids starting with `prefixes` (two
// hexadecimal digits each) are abbreviated: the packs (their object count)
// and the loose-object folder of each prefix (another object sharing it).
// Nullopt when objects come from elsewhere (alternates), a folder is of
// another kind, or one changed too close to `state.taken` for its times to
// show a later change.
std::optional<std::vector<FolderStat>> settled_object_folders(const State& state,
                                                              const std::set<std::string>& prefixes);

// Whether each folder still has the identity and times it had.
bool unchanged(const std::vector<FolderStat>& folders);

// Answers kept per folder, each under the key it was read with while its
// object folders stay as they were; past `Most` folders it starts over.
template <class Key, class Answer, size_t Most = 64>
class Kept {
public:
    std::optional<Answer> find(const std::string& folder, const Key& key) {
        std::lock_guard lock(mu_);
        auto it = by_folder_.find(folder);
        if (it == by_folder_.end() || !(it->second.key == key) || !unchanged(it->second.objects))
            return std::nullopt;
        return it->second.answer;
    }
    void keep(std::string folder, Key key, std::vector<FolderStat> objects, Answer answer) {
        std::lock_guard lock(mu_);
        if (by_folder_.size() >= Most && !by_folder_.contains(folder)) by_folder_.clear();
        by_folder_.insert_or_assign(std::move(folder), Entry{std::move(key), std::move(objects), std::move(answer)});
    }
    void forget() {
        std::lock_guard lock(mu_);
        by_folder_.clear();
    }

private:
    struct Entry {
        Key key;
        std::vector<FolderStat> objects;
        Answer answer;
    };
    std::mutex mu_;
    std::map<std::string, Entry> by_folder_;
};

}  // namespace vantorel::git::repo_state
