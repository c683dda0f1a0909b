#include "git/repo_state.hpp"

#include "git/runner.hpp"
#include "git/settings_cache.hpp"
#include "util/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// GCC 12 reports its own coroutine frame's allocation and release as
// mismatched in the reading below (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::git::repo_state {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// A folder changed this close to the state's reading may have changed
// again within one tick of the file clock, unseen.
constexpr auto kSettled = std::chrono::seconds(1);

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

}  // namespace

bool State::operator==(const State& o) const {
    return folder == o.folder && at.own == o.at.own && at.common == o.at.common && env == o.env &&
           head == o.head && files == o.files;
}

awaitable<std::optional<State>> read(std::string folder) {
    State k;
    k.taken = std::chrono::system_clock::now();
    if (folder.empty() || folder.front() != '/') co_return std::nullopt;
    // The local configuration as the settings cache pins it (the worktree
    // has a `.git` of its own, no include).
    auto local = settings_cache::snapshot(folder);
    auto found = refs_on_disk::folders_of_ours(folder);
    if (!local || !found) co_return std::nullopt;
    k.at = std::move(*found);
    struct stat st {};
    if (::lstat((k.at.common / "reftable").c_str(), &st) == 0 || errno != ENOENT) co_return std::nullopt;
    for (const auto& [path, bytes] : local->files)
        if (bytes && util::contains_any_case(*bytes, "refstorage")) co_return std::nullopt;

    k.env = git_env(sys::current_env(), true);
    if (std::string ceiling = ceiling_for(folder); !ceiling.empty()) k.env["GIT_CEILING_DIRECTORIES"] = ceiling;
    auto outside = co_await outside_config_files(k.env);
    if (!outside) co_return std::nullopt;
    k.files = std::move(local->files);
    k.settings_files = k.files.size() + outside->size();
    std::vector<std::string> more = std::move(*outside);
    for (const fs::path& f : {k.at.common / "shallow", k.at.own / "shallow", k.at.common / "info" / "grafts",
                              k.at.common / "packed-refs"})
        more.push_back(f.string());
    for (auto& path : more) {
        auto bytes = settings_cache::file_bytes(path);
        if (!bytes) co_return std::nullopt;
        k.files.emplace_back(std::move(path), std::move(*bytes));
    }
    auto replaced = refs_on_disk::no_replace_refs(k.at, k.packed_refs());
    auto head = refs_on_disk::head_id(k.at, k.packed_refs());
    if (!replaced || !*replaced || !head) co_return std::nullopt;
    k.folder = std::move(folder);
    k.head = std::move(*head);
    co_return k;
}

std::optional<std::vector<FolderStat>> settled_object_folders(const State& state,
                                                              const std::set<std::string>& prefixes) {
    const fs::path objects = state.at.common / "objects";
    std::vector<FolderStat> out;
    for (const std::string& path : {(objects / "pack").string(), (objects / "info" / "alternates").string()}) {
        auto s = folder_stat(path);
        if (!s) return std::nullopt;
        out.push_back(std::move(*s));
    }
    if (out[1].present) return std::nullopt;
    for (const auto& p : prefixes) {
        if (!refs_on_disk::object_id(p + std::string(38, '0'))) return std::nullopt;
        auto s = folder_stat((objects / p).string());
        if (!s) return std::nullopt;
        out.push_back(std::move(*s));
    }
    const int64_t limit =
        std::chrono::duration_cast<std::chrono::nanoseconds>((state.taken - kSettled).time_since_epoch()).count();
    const bool settled = std::all_of(out.begin(), out.end(), [&](const FolderStat& f) {
        return !f.present || (f.mtime_ns < limit && f.ctime_ns < limit);
    });
    if (!settled) return std::nullopt;
    return out;
}

bool unchanged(const std::vector<FolderStat>& folders) {
    return std::all_of(folders.begin(), folders.end(), [](const FolderStat& f) {
        auto now = folder_stat(f.path);
        return now && *now == f;
    });
}

}  // namespace vantorel::git::repo_state
