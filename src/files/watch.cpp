#include "files/watch.hpp"

#include "files/messages.hpp"
#include "files/walk.hpp"
#include "sys/fd.hpp"
#include "sys/inotify.hpp"
#include "sys/io.hpp"
#include "util/log.hpp"
#include "util/outside_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace vantorel::files::watch {

namespace {

using Clock = std::chrono::steady_clock;

// Deep enough for any source tree; the folder bound stops a huge one first.
constexpr int kWatchDepth = 64;
constexpr std::size_t kMaxGitFile = 4096;
// Folders looked at in turn once no watch is left for them, per worktree.
constexpr std::size_t kMostPolled = 50000;

constexpr std::uint32_t kTreeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                    IN_EXCL_UNLINK;
constexpr std::uint32_t kGitMask =
    IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

// The entries of a git folder whose change changes what git status and the
// branch say: the index, HEAD and the state of an operation under way. Lock
// files, objects and refs written on the way are noise.
constexpr std::array<std::string_view, 9> kGitNames{"HEAD",        "index",        "ORIG_HEAD",
                                                   "MERGE_HEAD",  "CHERRY_PICK_HEAD", "REVERT_HEAD",
                                                   "REBASE_HEAD", "rebase-merge", "rebase-apply"};

bool git_name(std::string_view name) { return std::find(kGitNames.begin(), kGitNames.end(), name) != kGitNames.end(); }

std::string real_path(const std::string& p) {
    std::array<char, PATH_MAX> buf;
    return ::realpath(p.c_str(), buf.data()) ? std::string(buf.data()) : std::string();
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return std::string(s);
}

// The git folder of a worktree root: its `.git` folder, or the folder a
// `.git` file names ("gitdir: ..."); empty when there is none.
std::string git_folder(const std::string& root) {
    const std::string dotgit = root + "/.git";
    struct stat st {};
    if (::lstat(dotgit.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) return dotgit;
    if (!S_ISREG(st.st_mode)) return {};
    auto text = util::read_outside_file(AT_FDCWD, dotgit.c_str(), kMaxGitFile, util::Links::NotLast);
    if (!text || text->rfind("gitdir:", 0) != 0) return {};
    std::string dir = trimmed(std::string_view(*text).substr(7));
    if (dir.empty()) return {};
    if (dir[0] != '/') dir = root + "/" + dir;
    return real_path(dir);
}

enum class Kind { Tree, GitDir, GitLogs };

// What a folder without a watch looked like when last read: its entries'
// names, inodes, sizes and times (`all`), the same less the ignored ones
// (`kept`), and its subfolders' names with its ignore files (`folders`).
struct Look {
    std::uint64_t all = 0, kept = 0, folders = 0;
};

// A folder of a worktree followed by looking at it in turn.
struct Polled {
    std::string abs;
    Kind kind = Kind::Tree;
    Look look;
};

// FNV-style mixing: a cheap, order-sensitive fingerprint.
std::uint64_t mixed(std::uint64_t h, std::uint64_t v) { return (h ^ v) * 0x100000001b3ULL + (v >> 17); }

std::uint64_t mixed(std::uint64_t h, std::string_view text) {
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
    return mixed(h, text.size());
}

std::uint64_t stamp_of(const struct stat& st) {
    std::uint64_t h = mixed(0xcbf29ce484222325ULL, static_cast<std::uint64_t>(st.st_ino));
    h = mixed(h, static_cast<std::uint64_t>(st.st_size));
    h = mixed(h, static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + st.st_mtim.tv_nsec);
    return mixed(h, static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000ULL + st.st_ctim.tv_nsec);
}

struct Folder {
    std::string root;  // the worktree as the page named it
    std::string abs;
    Kind kind = Kind::Tree;
};

struct Tree {
    std::string real;  // the root's real path
    std::string gitdir;
    bool pending = false;
    bool rescan = false;
    bool gone = false;
    bool bounded = false;  // the folder bound was met (logged once)
    bool short_of_watches = false;  // the kernel had none left (logged once)
    Clock::time_point first{}, last{};
    std::size_t folders = 0;
    std::vector<Polled> polled;  // the folders no watch was had for
    std::unordered_map<std::string, bool> ignored;  // entry path (a trailing "/" for a folder) → verdict
};

class Watcher {
public:
    ~Watcher() { stop(); }

    void follow(const runtime::AppHandle& app, std::vector<std::string> folders) {
        std::lock_guard l(mu_);
        app_ = app;
        std::sort(folders.begin(), folders.end());
        folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
        wanted_ = std::move(folders);
        changed_ = true;
        if (!wake_) wake_ = sys::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!thread_.joinable() && !wanted_.empty()) {
            stopping_ = false;
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error& e) {
                util::log(msg::kLogWatchThread, e.what());
                return;
            }
        }
        if (wake_) sys::post_eventfd(wake_.get());
    }

    std::vector<std::pair<std::string, std::size_t>> followed() {
        std::lock_guard l(mu_);
        return shown_;
    }

    void set_timings(Timings t) {
        std::lock_guard l(mu_);
        timings_ = t;
    }

    void stop() {
        std::thread t;
        {
            std::lock_guard l(mu_);
            stopping_ = true;
            wanted_.clear();
            changed_ = true;
            t = std::move(thread_);
            if (wake_) sys::post_eventfd(wake_.get());
        }
        if (t.joinable()) t.join();
        std::lock_guard l(mu_);
        shown_.clear();
        if (wake_) sys::clear_eventfd(wake_.get());
    }

private:
    void run() {
        auto notify = sys::Inotify::create();
        if (!notify) {
            util::log(msg::kLogWatchCreate, notify.error());
            return;
        }
        Timings t;
        int wake = -1;
        {
            std::lock_guard l(mu_);
            t = timings_;
            wake = wake_.get();
        }
        inotify_ = &*notify;
        timings_in_use_ = t;
        auto looked = Clock::now();
        std::vector<sys::Inotify::Raw> raws;
        for (;;) {
            std::vector<std::string> wanted;
            bool changed = false;
            std::weak_ptr<runtime::App> app;
            {
                std::lock_guard l(mu_);
                if (stopping_) break;
                if (changed_) {
                    wanted = wanted_;
                    changed = true;
                    changed_ = false;
                }
                app = app_;
            }
            if (changed) sync(wanted);
            const auto now = Clock::now();
            if (now - looked >= t.listening) {
                looked = now;
                auto a = app.lock();
                if (!a || !a->listening(kEvent)) {
                    // Nobody would hear it: the page went or stopped listening.
                    std::lock_guard l(mu_);
                    wanted_.clear();
                    changed_ = true;
                    continue;
                }
            }
            raws.clear();
            const auto w = notify->wait_raw(timeout(now), raws, wake);
            if (w == sys::Inotify::Wait::Woken) sys::clear_eventfd(wake);
            if (w == sys::Inotify::Wait::Failed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto at = Clock::now();
            for (const auto& ev : raws) take(ev, at);
            if (polling() && at - polled_at_ >= t.poll) {
                poll(at);
                polled_at_ = Clock::now();
            }
            tell_due(app.lock(), Clock::now());
        }
        sync({});
        inotify_ = nullptr;
    }

    std::chrono::milliseconds timeout(Clock::time_point now) const {
        std::chrono::milliseconds limit = trees_.empty() ? std::chrono::milliseconds(60000) : timings_in_use_.listening;
        if (polling()) {
            const auto next = polled_at_ + timings_in_use_.poll;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
            limit = std::min(limit, std::max(left, std::chrono::milliseconds(0)));
        }
        for (const auto& [root, tree] : trees_) {
            if (!tree.pending) continue;
            const auto due = std::min(tree.last + timings_in_use_.settle, tree.first + timings_in_use_.longest);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
            limit = std::min(limit, std::max(left, std::chrono::milliseconds(0)));
        }
        return limit;
    }

    bool polling() const {
        return std::any_of(trees_.begin(), trees_.end(), [](const auto& t) { return !t.second.polled.empty(); });
    }

    void publish() {
        std::vector<std::pair<std::string, std::size_t>> shown;
        for (const auto& [root, tree] : trees_)
            if (!tree.gone) shown.emplace_back(root, tree.folders);
        std::lock_guard l(mu_);
        shown_ = std::move(shown);
    }

    // Follows exactly `wanted`: new worktrees scanned, dropped ones unwatched.
    void sync(const std::vector<std::string>& wanted) {
        for (auto it = trees_.begin(); it != trees_.end();) {
            if (std::binary_search(wanted.begin(), wanted.end(), it->first)) {
                ++it;
                continue;
            }
            unwatch(it->first);
            it = trees_.erase(it);
        }
        for (const auto& root : wanted) {
            if (trees_.count(root) || root.empty() || root[0] != '/') continue;
            Tree tree;
            tree.real = real_path(root);
            if (tree.real.empty()) continue;
            tree.gitdir = git_folder(tree.real);
            trees_.emplace(root, std::move(tree));
            scan(root);
        }
        publish();
    }

    void unwatch(const std::string& root) {
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (it->second.root != root) {
                ++it;
                continue;
            }
            inotify_->remove(it->first);
            it = folders_.erase(it);
        }
    }

    // Returns false when the kernel has no watch left for `abs`.
    bool add(const std::string& root, const std::string& abs, Kind kind, std::uint32_t mask, std::set<int>& seen) {
        const int wd = inotify_->add(abs, mask);
        if (wd == -ENOSPC) return false;
        if (wd < 0) return true;
        auto [it, fresh] = folders_.try_emplace(wd, Folder{root, abs, kind});
        // The same folder reached through another followed worktree stays its.
        if (!fresh && it->second.root != root) return true;
        it->second.abs = abs;
        it->second.kind = kind;
        seen.insert(wd);
        return true;
    }

    // Watches the folders the ignore rules keep and the git folder; the
    // folders past the bounds are looked at in turn instead. The watches
    // had before stay until the walk is over (a folder watched already
    // keeps its watch), and only then go those of folders no longer there,
    // now ignored, or past the bounds. The bound on all watches counts
    // the other worktrees' only.
    void scan(const std::string& root) {
        Tree& tree = trees_.at(root);
        tree.rescan = false;
        tree.ignored.clear();
        tree.polled.clear();
        std::size_t others = 0;
        for (const auto& [wd, f] : folders_)
            if (f.root != root) ++others;
        const std::size_t room = timings_in_use_.max_watches > others ? timings_in_use_.max_watches - others : 0;
        std::set<int> seen;
        auto place = [&](const std::string& abs, Kind kind, std::uint32_t mask) {
            if (seen.size() < room && add(root, abs, kind, mask, seen)) return;
            if (seen.size() < room && !tree.short_of_watches) {
                util::log(msg::kLogWatchLimit, root);
                tree.short_of_watches = true;
            }
            if (tree.polled.size() < kMostPolled) tree.polled.push_back(Polled{abs, kind, {}});
        };
        // The git folder first: the index and HEAD say the most for two watches.
        if (!tree.gitdir.empty()) {
            place(tree.gitdir, Kind::GitDir, kGitMask);
            place(tree.gitdir + "/logs", Kind::GitLogs, kGitMask);
        }
        const std::size_t git_watches = seen.size();
        const std::size_t limit = timings_in_use_.max_folders;
        walk_folders(
            tree.real, kWatchDepth,
            [&](std::string_view rel) {
                const std::string abs = rel.empty() ? tree.real : tree.real + "/" + std::string(rel);
                if (seen.size() - git_watches >= limit) {
                    if (!tree.bounded) util::log(msg::kLogWatchBounded, limit, root);
                    tree.bounded = true;
                    if (tree.polled.size() < kMostPolled) tree.polled.push_back(Polled{abs, Kind::Tree, {}});
                } else {
                    place(abs, Kind::Tree, kTreeMask);
                }
                return tree.polled.size() < kMostPolled;
            },
            &rules_);
        tree.folders = seen.size() - git_watches;
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (it->second.root == root && !seen.count(it->first)) {
                inotify_->remove(it->first);
                it = folders_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& p : tree.polled) p.look = look_at(tree, p, nullptr);
    }

    // How the polled folder looks now. The ignored entries are judged only
    // where the rest changed since `before`.
    Look look_at(Tree& tree, const Polled& p, const Look* before) {
        Look now;
        if (p.kind != Kind::Tree) {
            std::uint64_t h = 0xcbf29ce484222325ULL;
            struct stat st {};
            for (std::string_view name : kGitNames) {
                const std::string path = p.abs + "/" + std::string(name);
                h = mixed(h, ::lstat(path.c_str(), &st) == 0 ? stamp_of(st) : 0);
            }
            if (::lstat((p.abs + "/HEAD").c_str(), &st) == 0) h = mixed(h, stamp_of(st));
            now.all = now.kept = h;
            return now;
        }
        sys::Fd fd(::open(p.abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) return now;
        DIR* dir = ::fdopendir(fd.get());
        if (!dir) return now;
        fd.release();
        struct Entry {
            std::string name;
            std::uint64_t stamp;
            bool is_dir;
        };
        std::vector<Entry> entries;
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name(e->d_name);
            if (name == "." || name == ".." || name == ".git") continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const bool is_dir = S_ISDIR(st.st_mode);
            // A subfolder's own changes are its listing's: only its name and inode count here.
            const std::uint64_t stamp = is_dir ? mixed(1, static_cast<std::uint64_t>(st.st_ino)) : stamp_of(st);
            entries.push_back(Entry{std::string(name), stamp, is_dir});
        }
        ::closedir(dir);
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
        now.all = now.folders = 0xcbf29ce484222325ULL;
        for (const auto& e : entries) now.all = mixed(mixed(now.all, e.name), e.stamp);
        if (before && before->all == now.all) {
            now.kept = before->kept;
            now.folders = before->folders;
            return now;
        }
        now.kept = 0xcbf29ce484222325ULL;
        for (const auto& e : entries) {
            if (ignored_entry(tree, p.abs + "/" + e.name, e.is_dir)) continue;
            now.kept = mixed(mixed(now.kept, e.name), e.stamp);
            if (e.is_dir) now.folders = mixed(now.folders, e.name);
            // A changed ignore file changes verdicts beneath it: a rescan too.
            if (e.name == ".gitignore" || e.name == ".ignore")
                now.folders = mixed(mixed(now.folders, e.name), e.stamp);
        }
        return now;
    }

    // Looks at each polled folder: a change is marked as a watch's event
    // would be; a folder made or gone there asks for a rescan.
    void poll(Clock::time_point at) {
        for (auto& [root, tree] : trees_) {
            for (auto& p : tree.polled) {
                const Look now = look_at(tree, p, &p.look);
                if (now.kept != p.look.kept) mark(tree, at);
                if (now.folders != p.look.folders) tree.rescan = true;
                p.look = now;
            }
        }
    }

    void mark(Tree& tree, Clock::time_point at) {
        if (!tree.pending) tree.first = at;
        tree.pending = true;
        tree.last = at;
    }

    bool ignored_entry(Tree& tree, const std::string& path, bool is_dir) {
        const std::string key = is_dir ? path + "/" : path;
        auto it = tree.ignored.find(key);
        if (it != tree.ignored.end()) return it->second;
        const bool v = rules_.ignored(path, is_dir);
        tree.ignored.emplace(key, v);
        return v;
    }

    void take(const sys::Inotify::Raw& ev, Clock::time_point at) {
        if (ev.wd < 0) {
            if (ev.mask & IN_Q_OVERFLOW)
                for (auto& [root, tree] : trees_) {
                    mark(tree, at);
                    tree.rescan = true;
                }
            return;
        }
        auto found = folders_.find(ev.wd);
        if (found == folders_.end()) return;
        const Folder folder = found->second;
        auto t = trees_.find(folder.root);
        if (t == trees_.end()) return;
        Tree& tree = t->second;
        if (ev.mask & IN_IGNORED) {
            folders_.erase(found);
            if (folder.kind == Kind::Tree && folder.abs == tree.real) {
                tree.gone = true;
                mark(tree, at);
            }
            return;
        }
        const bool is_dir = (ev.mask & IN_ISDIR) != 0;
        switch (folder.kind) {
            case Kind::GitDir:
                if (git_name(ev.name)) mark(tree, at);
                if (ev.name == "logs" && (ev.mask & (IN_CREATE | IN_MOVED_TO))) tree.rescan = true;
                return;
            case Kind::GitLogs:
                if (ev.name == "HEAD") mark(tree, at);
                return;
            case Kind::Tree:
                break;
        }
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            if (folder.abs == tree.real) {
                tree.gone = true;
                mark(tree, at);
            }
            return;
        }
        if (ev.name.empty() || ev.name == ".git") return;
        const bool rules = ev.name == ".gitignore" || ev.name == ".ignore";
        const bool folder_moved = is_dir && (ev.mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM));
        if (tree.pending && !rules && !folder_moved) return;  // told already
        if (rules) {
            rules_.forget(folder.abs + "/" + ev.name);
            tree.rescan = true;
            mark(tree, at);
            return;
        }
        if (ignored_entry(tree, folder.abs + "/" + ev.name, is_dir)) return;
        mark(tree, at);
        if (folder_moved) tree.rescan = true;
    }

    void tell_due(const runtime::AppHandle& app, Clock::time_point now) {
        bool dropped = false;
        for (auto it = trees_.begin(); it != trees_.end();) {
            const std::string root = it->first;
            Tree& tree = it->second;
            const auto due = std::min(tree.last + timings_in_use_.settle, tree.first + timings_in_use_.longest);
            if (!tree.pending || now < due) {
                ++it;
                continue;
            }
            tree.pending = false;
            dropped = dropped || tree.gone || tree.rescan;
            if (tree.gone) {
                // Followed again when the page next names it and it is back.
                unwatch(root);
                it = trees_.erase(it);
            } else {
                if (tree.rescan) scan(root);
                ++it;
            }
            // Watches first, then the word: what changes after it is seen.
            if (app) app->emit(kEvent, util::Json{{"path", root}});
        }
        if (dropped) publish();
    }

    std::mutex mu_;
    std::weak_ptr<runtime::App> app_;
    std::vector<std::string> wanted_;
    bool changed_ = false;
    bool stopping_ = false;
    Timings timings_;
    sys::Fd wake_;
    std::thread thread_;
    std::vector<std::pair<std::string, std::size_t>> shown_;

    // The thread's own.
    sys::Inotify* inotify_ = nullptr;
    Timings timings_in_use_;
    std::map<std::string, Tree> trees_;
    std::unordered_map<int, Folder> folders_;
    IgnoreRules rules_;
    Clock::time_point polled_at_{};
};

Watcher& watcher() {
    static Watcher w;
    return w;
}

}  // namespace

void follow(const runtime::AppHandle& app, std::vector<std::string> folders) {
    watcher().follow(app, std::move(folders));
}

std::vector<std::pair<std::string, std::size_t>> followed() { return watcher().followed(); }

void set_timings(Timings t) { watcher().set_timings(t); }

void stop() { watcher().stop(); }

}  // namespace vantorel::files::watch
