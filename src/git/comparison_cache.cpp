#include "git/comparison_cache.hpp"

#include "git/changes_common.hpp"
#include "git/exclude.hpp"
#include "git/refs_on_disk.hpp"
#include "git/settings_cache.hpp"
#include "util/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

namespace vantorel::git::comparison_cache {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// Worktrees kept at once; past it the cache starts over.
constexpr size_t kMostFolders = 64;
// Larger answers are run every time.
constexpr size_t kLargestAnswer = 8u << 20;
// A folder changed this close to the key's reading may have changed again
// within one tick of the file clock, unseen.
constexpr auto kSettled = std::chrono::seconds(1);

// A folder's identity and times; all zero for none there.
struct FolderStat {
    std::string path;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FolderStat&) const = default;
};

int64_t ns(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::optional<FolderStat> folder_stat(std::string path) {
    FolderStat s;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::nullopt;
        s.path = std::move(path);
        return s;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    s = FolderStat{std::move(path), true, st.st_dev, st.st_ino, ns(st.st_mtim), ns(st.st_ctim)};
    return s;
}

struct Entry {
    Key key;
    std::vector<FolderStat> objects;
    std::vector<GitOutcome> outcomes;
};

struct Store {
    std::mutex mu;
    std::map<std::string, Entry> by_folder;
};

Store& store() {
    static Store s;
    return s;
}

// The system configuration git was built to read, asked of git once per
// PATH: its editor for that file, set to print the name instead.
struct SystemPaths {
    std::mutex mu;
    std::map<std::string, std::optional<std::string>> by_path;
};

SystemPaths& system_paths() {
    static SystemPaths s;
    return s;
}

std::string value_of(const sys::EnvMap& env, const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

// Not a repository read: the runner's folder and settings rules have
// nothing to act on, and the environment here is this one's alone.
awaitable<std::optional<std::string>> built_in_system_config(const sys::EnvMap& env) {
    const std::string search = value_of(env, "PATH");
    {
        auto& s = system_paths();
        std::lock_guard lock(s.mu);
        if (auto it = s.by_path.find(search); it != s.by_path.end()) co_return it->second;
    }
    sys::SpawnOptions o;
    o.program = "git";
    o.args = {"config", "--system", "--edit"};
    o.cwd = "/";
    sys::EnvMap e = env;
    e.erase("GIT_CONFIG_SYSTEM");
    e["GIT_EDITOR"] = "echo";
    o.env = std::move(e);
    o.new_session = true;
    auto r = co_await sys::run_async(std::move(o));
    std::optional<std::string> found;
    if (r && r->status.success() && r->out.ends_with('\n')) {
        std::string path = r->out.substr(0, r->out.size() - 1);
        if (path.starts_with('/') && path.find('\n') == path.npos) found = std::move(path);
    }
    auto& s = system_paths();
    std::lock_guard lock(s.mu);
    s.by_path[search] = found;
    co_return found;
}

// The configuration files git reads besides the repository's own, by its
// rules for the environment it gets; nullopt where one is not placed for
// certain (a relative name).
awaitable<std::optional<std::vector<std::string>>> outside_config_files(const sys::EnvMap& env) {
    std::vector<std::string> files;
    auto named = [&](const std::string& var) -> std::optional<bool> {
        auto it = env.find(var);
        if (it == env.end()) return false;
        if (it->second.empty()) return true;
        if (!it->second.starts_with('/')) return std::nullopt;
        files.push_back(it->second);
        return true;
    };
    auto system = named("GIT_CONFIG_SYSTEM");
    if (!system) co_return std::nullopt;
    if (!*system) {
        // Read whether or not GIT_CONFIG_NOSYSTEM turns it off: a file
        // kept without need is no wrong answer.
        auto built_in = co_await built_in_system_config(env);
        if (!built_in) co_return std::nullopt;
        files.push_back(*built_in);
    }
    auto global = named("GIT_CONFIG_GLOBAL");
    if (!global) co_return std::nullopt;
    if (!*global) {
        const std::string home = value_of(env, "HOME"), xdg = value_of(env, "XDG_CONFIG_HOME");
        if ((!home.empty() && !home.starts_with('/')) || (!xdg.empty() && !xdg.starts_with('/')))
            co_return std::nullopt;
        if (!xdg.empty()) files.push_back(xdg + "/git/config");
        if (!home.empty()) {
            files.push_back(home + "/.config/git/config");
            files.push_back(home + "/.gitconfig");
        }
    }
    co_return files;
}

// The folders whose entries decide how long an abbreviated id of the log
// is: the packs (their object count) and the loose-object folder of each
// id shown (another object of the same prefix). Nullopt: a line of another
// shape, or objects from elsewhere (alternates).
std::optional<std::vector<FolderStat>> object_folders(const fs::path& common, std::string_view log) {
    const fs::path objects = common / "objects";
    std::set<std::string> prefixes;
    for (auto line : split_lines(log)) {
        if (line.size() < 3 || (line.front() != '<' && line.front() != '>')) return std::nullopt;
        const std::string prefix(line.substr(1, 2));
        if (!refs_on_disk::object_id(prefix + std::string(38, '0'))) return std::nullopt;
        prefixes.insert(prefix);
    }
    std::vector<FolderStat> out;
    for (const std::string& path : {(objects / "pack").string(), (objects / "info" / "alternates").string()}) {
        auto s = folder_stat(path);
        if (!s) return std::nullopt;
        out.push_back(std::move(*s));
    }
    if (out[1].present) return std::nullopt;
    for (const auto& p : prefixes) {
        auto s = folder_stat((objects / p).string());
        if (!s) return std::nullopt;
        out.push_back(std::move(*s));
    }
    return out;
}

bool settled(const std::vector<FolderStat>& folders, std::chrono::system_clock::time_point taken) {
    const int64_t limit =
        std::chrono::duration_cast<std::chrono::nanoseconds>((taken - kSettled).time_since_epoch()).count();
    return std::all_of(folders.begin(), folders.end(),
                       [&](const FolderStat& f) { return !f.present || (f.mtime_ns < limit && f.ctime_ns < limit); });
}

}  // namespace

bool Key::operator==(const Key& o) const {
    return folder == o.folder && branch == o.branch && own == o.own && common == o.common && env == o.env &&
           head == o.head && base == o.base && files == o.files;
}

bool free_of_attributes(std::string_view name_status) {
    bool added = false, deleted = false;
    const auto parts = split_nul(name_status);
    for (size_t i = 0; i < parts.size(); i += 2) {
        const std::string_view status = parts[i];
        if (status.empty() || changes::renames(status)) return false;
        added = added || status.front() == 'A';
        deleted = deleted || status.front() == 'D';
    }
    return !(added && deleted);
}

awaitable<std::optional<Key>> read_key(std::string folder, std::string branch) {
    Key k;
    k.taken = std::chrono::system_clock::now();
    if (!refs_on_disk::plain_branch(branch) || folder.empty() || folder.front() != '/') co_return std::nullopt;
    // The local configuration as the settings cache pins it (the worktree
    // has a `.git` of its own, no include).
    auto local = settings_cache::snapshot(folder);
    const auto found = refs_on_disk::folders_of_ours(folder);
    if (!local || !found) co_return std::nullopt;
    const refs_on_disk::Folders& at = *found;
    struct stat st {};
    if (::lstat((at.common / "reftable").c_str(), &st) == 0 || errno != ENOENT) co_return std::nullopt;
    for (const auto& [path, bytes] : local->files)
        if (bytes && util::contains_any_case(*bytes, "refstorage")) co_return std::nullopt;

    k.env = git_env(sys::current_env(), true);
    if (std::string ceiling = ceiling_for(folder); !ceiling.empty()) k.env["GIT_CEILING_DIRECTORIES"] = ceiling;
    auto outside = co_await outside_config_files(k.env);
    if (!outside) co_return std::nullopt;
    k.files = std::move(local->files);
    k.settings_files = k.files.size() + outside->size();
    std::vector<std::string> more = std::move(*outside);
    for (const fs::path& f : {at.common / "shallow", at.own / "shallow", at.common / "info" / "grafts",
                              at.common / "packed-refs"})
        more.push_back(f.string());
    for (auto& path : more) {
        auto bytes = settings_cache::file_bytes(path);
        if (!bytes) co_return std::nullopt;
        k.files.emplace_back(std::move(path), std::move(*bytes));
    }
    const std::optional<std::string>& packed = k.files.back().second;
    auto replaced = refs_on_disk::no_replace_refs(at, packed);
    auto head = refs_on_disk::head_id(at, packed);
    auto base = refs_on_disk::branch_id(at, branch, packed);
    if (!replaced || !*replaced || !head || !base) co_return std::nullopt;
    k.folder = std::move(folder);
    k.branch = std::move(branch);
    k.own = at.own.string();
    k.common = at.common.string();
    k.head = std::move(*head);
    k.base = std::move(*base);
    co_return k;
}

std::optional<std::vector<GitOutcome>> find(const Key& key) {
    auto& s = store();
    std::lock_guard lock(s.mu);
    auto it = s.by_folder.find(key.folder);
    if (it == s.by_folder.end() || !(it->second.key == key)) return std::nullopt;
    for (const auto& f : it->second.objects) {
        auto now = folder_stat(f.path);
        if (!now || !(*now == f)) return std::nullopt;
    }
    return it->second.outcomes;
}

awaitable<void> keep(Key before, const std::vector<GitOutcome>& outcomes) {
    if (outcomes.size() != 3) co_return;
    size_t bytes = 0;
    for (const auto& o : outcomes) {
        if (!o || !o->ok()) co_return;
        bytes += o->out.size() + o->err.size();
    }
    if (bytes > kLargestAnswer || !free_of_attributes(outcomes[1]->out)) co_return;
    auto objects = object_folders(before.common, outcomes[2]->out);
    if (!objects || !settled(*objects, before.taken)) co_return;
    auto after = co_await read_key(before.folder, before.branch);
    if (!after || !(*after == before)) co_return;
    auto& s = store();
    std::lock_guard lock(s.mu);
    if (s.by_folder.size() >= kMostFolders && !s.by_folder.contains(before.folder)) s.by_folder.clear();
    std::string folder = before.folder;
    s.by_folder.insert_or_assign(std::move(folder), Entry{std::move(before), std::move(*objects), outcomes});
}

void forget() {
    auto& s = store();
    std::lock_guard lock(s.mu);
    s.by_folder.clear();
}

}  // namespace vantorel::git::comparison_cache
