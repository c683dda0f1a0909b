#include "git/settings_cache.hpp"

#include "git/changes.hpp"
#include "git/exclude.hpp"
#include "util/outside_file.hpp"
#include "util/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace vantorel::git::settings_cache {

namespace {

// Larger configuration files are listed every time.
constexpr size_t kLargestFile = 1 << 20;
// Folders kept at once; past it the cache starts over.
constexpr size_t kMostFolders = 256;

// The file's bytes, nullopt content when there is none; nullopt when it
// cannot be read whole (also a FIFO or a device, refused unopened).
std::optional<std::optional<std::string>> contents(const std::string& path) {
    auto file = util::OutsideFile::open_if_present(path);
    if (!file) return std::nullopt;
    if (!*file) return std::optional<std::string>{};
    auto bytes = (*file)->read_all(kLargestFile);
    if (!bytes) return std::nullopt;
    return std::optional<std::string>(std::move(*bytes));
}

// Any spelling of "include", in a section name or anywhere else.
bool names_include(std::string_view text) { return util::contains_any_case(text, "include"); }

struct Kept {
    Snapshot seen;
    std::shared_ptr<const ReadSettings> settings;
};

struct Store {
    std::mutex mu;
    std::map<std::string, Kept> by_folder;
};

Store& store() {
    static Store s;
    return s;
}

}  // namespace

std::optional<Snapshot> snapshot(const std::string& folder) {
    // A bare repository's own folder is left out: git may decline to enter
    // one (safe.bareRepository) by a setting outside the repository.
    struct stat st {};
    if (::lstat((folder + "/.git").c_str(), &st) != 0) return std::nullopt;
    const auto git_folder = own_git_folder(folder);
    if (!git_folder) return std::nullopt;
    const auto common = common_git_folder(folder);
    if (!common) return std::nullopt;
    std::vector<std::string> paths{(*common / "config").string(), (*common / "config.worktree").string(),
                                   *git_folder + "/config.worktree"};
    Snapshot s;
    for (auto& path : paths) {
        auto bytes = file_bytes(path);
        if (!bytes) return std::nullopt;
        s.files.emplace_back(std::move(path), std::move(*bytes));
    }
    return s;
}

std::optional<std::optional<std::string>> file_bytes(const std::string& path) {
    auto bytes = contents(path);
    if (!bytes || (*bytes && names_include(**bytes))) return std::nullopt;
    return bytes;
}

std::shared_ptr<const ReadSettings> settled_by(const Snapshot& seen) {
    for (const auto& [path, bytes] : seen.files)
        if (bytes && (util::contains_any_case(*bytes, "filter") || util::contains_any_case(*bytes, "merge")))
            return nullptr;
    static const auto none = std::make_shared<const ReadSettings>();
    return none;
}

void forget() {
    auto& s = store();
    std::lock_guard lock(s.mu);
    s.by_folder.clear();
}

bool read_own_configuration(std::string_view listed) {
    const auto records = split_nul(listed);
    for (size_t i = 0; i + 1 < records.size(); i += 2)
        if (records[i] == "local" && records[i + 1] == "core.repositoryformatversion") return true;
    return false;
}

std::shared_ptr<const ReadSettings> find(const std::string& folder, const Snapshot& seen) {
    auto& s = store();
    std::lock_guard lock(s.mu);
    auto it = s.by_folder.find(folder);
    if (it == s.by_folder.end() || !(it->second.seen == seen)) return nullptr;
    return it->second.settings;
}

void keep(const std::string& folder, Snapshot seen, std::shared_ptr<const ReadSettings> settings) {
    auto& s = store();
    std::lock_guard lock(s.mu);
    if (s.by_folder.size() >= kMostFolders && !s.by_folder.contains(folder)) s.by_folder.clear();
    s.by_folder[folder] = Kept{std::move(seen), std::move(settings)};
}

}  // namespace vantorel::git::settings_cache
