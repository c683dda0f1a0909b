#include "files/watch.hpp"

#include "files/messages.hpp"
#include "files/walk.hpp"
#include "sys/fd.hpp"
#include "sys/inotify.hpp"
#include "sys/io.hpp"
#include "util/log.hpp"
#include "util/outside_file.hpp"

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
// All followed worktrees together: the user's watches are shared with other programs.
constexpr std::size_t kMostWatches = 16384;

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
    Clock::time_point first{}, last{};
    std::size_t folders = 0;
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
            tell_due(app.lock(), at);
        }
        sync({});
        inotify_ = nullptr;
    }

    std::chrono::milliseconds timeout(Clock::time_point now) const {
        std::chrono::milliseconds limit = trees_.empty() ? std::chrono::milliseconds(60000) : timings_in_use_.listening;
        for (const auto& [root, tree] : trees_) {
            if (!tree.pending) continue;
            const auto due = std::min(tree.last + timings_in_use_.settle, tree.first + timings_in_use_.longest);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
            limit = std::min(limit, std::max(left, std::chrono::milliseconds(0)));
        }
        return limit;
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

    // Returns false once no more watches can be had.
    bool add(const std::string& root, const std::string& abs, Kind kind, std::uint32_t mask, std::set<int>& seen) {
        const int wd = inotify_->add(abs, mask);
        if (wd == -ENOSPC) {
            util::log(msg::kLogWatchLimit, root);
            return false;
        }
        if (wd < 0) return true;
        auto [it, fresh] = folders_.try_emplace(wd, Folder{root, abs, kind});
        // The same folder reached through another followed worktree stays its.
        if (!fresh && it->second.root != root) return true;
        it->second.abs = abs;
        it->second.kind = kind;
        seen.insert(wd);
        return true;
    }

    // Watches the folders the ignore rules keep and the git folder; drops
    // the watches of folders no longer there or now ignored.
    void scan(const std::string& root) {
        Tree& tree = trees_.at(root);
        tree.rescan = false;
        tree.ignored.clear();
        std::set<int> seen;
        std::size_t count = 0;
        bool room = true;
        const std::size_t limit = timings_in_use_.max_folders;
        walk_folders(tree.real, kWatchDepth, [&](std::string_view rel) {
            if (count >= limit || folders_.size() >= kMostWatches) {
                if (!tree.bounded) util::log(msg::kLogWatchBounded, limit, root);
                tree.bounded = true;
                return false;
            }
            const std::string abs = rel.empty() ? tree.real : tree.real + "/" + std::string(rel);
            room = add(root, abs, Kind::Tree, kTreeMask, seen);
            if (seen.size() > count) count = seen.size();
            return room;
        });
        tree.folders = count;
        if (room && !tree.gitdir.empty()) {
            add(root, tree.gitdir, Kind::GitDir, kGitMask, seen);
            add(root, tree.gitdir + "/logs", Kind::GitLogs, kGitMask, seen);
        }
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (it->second.root == root && !seen.count(it->first)) {
                inotify_->remove(it->first);
                it = folders_.erase(it);
            } else {
                ++it;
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
        const bool v = ignored(path, is_dir);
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
