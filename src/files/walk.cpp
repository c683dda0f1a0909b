/*
 * Walks a folder tree and reports the files, or in the other mode the folders, that the ignore
 * rules leave in, and answers whether a single path is ignored. A Walker first collects the rule
 * files from the folders above the start, then goes down folder by folder, pushing each folder's
 * own rules on entry and popping them on the way out. Names are judged by absolute path while
 * callers get paths relative to the start. The ancestors must be loaded before anything is judged,
 * since the verdict only reads the stacks as they stand. IgnoreRules can keep parsed rule files
 * between walks, checked against the file's stat data.
 */
#include "files/walk.hpp"
#include "sys/fd.hpp"

#include "files/ignore.hpp"
#include "util/io.hpp"
#include "util/outside_file.hpp"
#include "util/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace vantorel::files {

namespace {

// The cap holds for everything read through read_small, so git configs, "gitdir:" files and
// "commondir" too; a larger file counts as missing.
constexpr size_t kMaxIgnoreFile = 16 * 1024 * 1024;

using sys::Fd;

// Large enough for a folder of a thousand entries in one call.
constexpr size_t kDentsBuffer = 64 * 1024;

// A file's whole content through the one reader of outside files; nullopt
// when it is missing, not regular, too large or unreadable.
std::optional<std::string> read_small(int dirfd, const char* name, util::Links links) {
    auto text = util::read_outside_file(dirfd, name, kMaxIgnoreFile, links);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> read_path(const std::string& path) {
    return read_small(AT_FDCWD, path.c_str(), util::Links::Follow);
}

// Line ends are cut only at the back, blanks at both ends. The content of a "gitdir:" or
// "commondir" file needs this, as a kept newline would become part of the path.
std::string trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return std::string(s);
}

// An absolute `rel` replaces `dir` altogether, which lets "gitdir:" and "commondir" hold either
// kind of path. Nothing is normalised: "/r" and "../m" give "/r/../m".
std::string join(const std::string& dir, std::string_view rel) {
    if (!rel.empty() && rel[0] == '/') return std::string(rel);
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += rel;
    return out;
}

// "/a/b" gives "/a", and "/a" gives "/". The root is its own parent, so a loop going up has to
// stop at "/" itself.
std::string parent_of(const std::string& abs) {
    const size_t slash = abs.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : abs.substr(0, slash);
}

// A ".git" that is a symbolic link does not count, because the link itself is looked at.
bool is_git_marker(int dirfd) {
    struct stat st {};
    return ::fstatat(dirfd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
}

// The repository's info/exclude for a worktree root whose ".git" is a folder
// or a "gitdir:" file; a linked worktree's "commondir" names the shared one.
std::optional<std::string> exclude_path(const std::string& root) {
    // For a linked worktree, ".git" may hold "gitdir: /m/.git/worktrees/w" and the "commondir"
    // there "../..", which gives "/m/.git/worktrees/w/../../info/exclude". Without a "commondir"
    // the git folder itself is the common one. The answer is only a path; whether the file exists
    // shows when it is loaded.
    std::string gitdir = join(root, ".git");
    struct stat st {};
    if (::lstat(gitdir.c_str(), &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode)) {
        auto text = read_path(gitdir);
        if (!text || text->rfind("gitdir:", 0) != 0) return std::nullopt;
        gitdir = join(root, trim(std::string_view(*text).substr(7)));
    }
    std::string common = gitdir;
    if (auto c = read_path(join(gitdir, "commondir"))) common = join(gitdir, trim(*c));
    return join(common, "info/exclude");
}

// One rule file and the folder its patterns are relative to. The length of `base` is cut off the
// front of a path before matching, so the trailing "/" must be there. A null `file` occurs only
// for the exclude and global sources.
struct Source {
    std::string base;  // absolute folder with a trailing "/"
    std::shared_ptr<const IgnoreFile> file;
};

std::string with_slash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

// What a folder walk calls for each folder; files are not looked at.
using OnFolder = std::function<bool(std::string_view rel)>;

class Walker {
public:
    explicit Walker(const std::function<bool(const WalkEntry&)>& on_file) : on_file_(on_file) {}
    // A walk of folders as git sees them: hidden ones too, `.git` never.
    Walker(const std::function<bool(const WalkEntry&)>& on_file, const OnFolder& on_folder, int max_depth)
        : on_file_(on_file), on_folder_(&on_folder), max_depth_(max_depth) {}
    // Ignore files read through `rules`: each parsed once while it stays the same.
    void keep_rules_in(IgnoreRules* rules) { rules_ = rules; }

    // Expects an absolute path. For "/a/b/c" the chain is "/a/b", "/a", "/". The start's own rule
    // files are not read here; `dir` reads them when the walk enters it.
    void load_ancestors(const std::string& abs_start) {
        std::vector<std::string> chain;  // from the start's parent up to "/"
        for (std::string d = abs_start; d != "/";) {
            d = parent_of(d);
            chain.push_back(d);
        }
        std::optional<size_t> repo;
        // The nearest repository wins. When the start is itself a root, `repo` stays empty and no
        // .gitignore from above is pushed.
        if (is_git_marker_at(abs_start)) repo_root(abs_start);
        else
            for (size_t i = 0; i < chain.size() && !repo; ++i)
                if (is_git_marker_at(chain[i])) repo = i;
        // From "/" downwards, so that the nearest folder ends up at the back of each stack, where
        // `verdict` begins. With the repository at "/a" (index 1 of the chain above), the
        // .gitignore files of "/a" and "/a/b" are read but not that of "/", while .ignore files
        // are taken from all three.
        for (size_t i = chain.size(); i-- > 0;) {
            const std::string& d = chain[i];
            Fd fd(util::retry_eintr([&] { return ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
            if (fd.get() < 0) continue;
            if (repo && i == *repo) repo_root(d);
            push(ignore_, fd.get(), ".ignore", d);
            if (repo && i <= *repo) push(git_, fd.get(), ".gitignore", d);
        }
    }

    // False only when a callback asked to stop; a start that cannot be opened counts as a finished
    // walk. The start folder is reported with an empty `rel`, and its ignore verdict is not asked.
    bool run(const std::string& start, const std::string& abs_start) {
        Fd fd(util::retry_eintr([&] { return ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        if (fd.get() < 0) return true;
        std::string rel;
        if (on_folder_ && !(*on_folder_)(rel)) return false;
        return dir(fd.get(), with_slash(abs_start), rel, 0);
    }

    // The first source with an opinion decides: .ignore files from the nearest folder outwards,
    // then, inside a repository, .gitignore files in the same order, then info/exclude, then the
    // global file. The stacks hold only folders above `abs`, which is what makes the unchecked
    // `substr` valid.
    Verdict verdict(const std::string& abs, bool is_dir) const {
        for (auto it = ignore_.rbegin(); it != ignore_.rend(); ++it)
            if (Verdict v = it->file->match(std::string_view(abs).substr(it->base.size()), is_dir); v != Verdict::None)
                return v;
        if (!in_git_) return Verdict::None;
        for (auto it = git_.rbegin(); it != git_.rend(); ++it)
            if (Verdict v = it->file->match(std::string_view(abs).substr(it->base.size()), is_dir); v != Verdict::None)
                return v;
        for (const Source* s : {&exclude_, &global_}) {
            if (!s->file || s->file->empty()) continue;
            // Unlike the stacks, these two can have a base that is not above `abs`. Asking about
            // the repository root "/r" itself meets the base "/r/", which is longer than the path,
            // so the source is passed over.
            if (abs.size() < s->base.size() || abs.compare(0, s->base.size(), s->base) != 0) continue;
            if (Verdict v = s->file->match(std::string_view(abs).substr(s->base.size()), is_dir); v != Verdict::None)
                return v;
        }
        return Verdict::None;
    }

private:
    static bool is_git_marker_at(const std::string& d) {
        Fd fd(util::retry_eintr([&] { return ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        return fd.get() >= 0 && is_git_marker(fd.get());
    }

    // Makes `root` the repository whose exclude and global files apply.
    void repo_root(const std::string& root) {
        // Both sources get the root as base, since their patterns apply from there and not from
        // the folder the files lie in. This overwrites the current repository's state; `dir` saves
        // it beforehand.
        in_git_ = true;
        const std::string base = with_slash(root);
        exclude_ = Source{base, {}};
        global_ = Source{base, {}};
        if (auto p = exclude_path(root)) exclude_.file = load(AT_FDCWD, p->c_str(), util::Links::Follow, *p);
        if (auto p = global_excludes_path()) global_.file = load(AT_FDCWD, p->c_str(), util::Links::Follow, *p);
    }

    // A ".gitignore" that is a link is not read, as git does not read one;
    // an ".ignore" may be one.
    bool push(std::vector<Source>& stack, int dirfd, const char* name, const std::string& dir) {
        // The answer tells `dir` whether there is something to pop. An empty or unreadable file is
        // not pushed, so it must not be popped either.
        const bool gitignore = std::string_view(name) == ".gitignore";
        std::string base = with_slash(dir);
        auto f = load(dirfd, name, gitignore ? util::Links::NotLast : util::Links::Follow, base + name);
        if (!f || f->empty()) return false;
        stack.push_back(Source{std::move(base), std::move(f)});
        return true;
    }

    // The patterns of one ignore file (`path` names it for the cache);
    // null when it cannot be read.
    std::shared_ptr<const IgnoreFile> load(int dirfd, const char* name, util::Links links, const std::string& path) {
        if (rules_) return rules_->file(dirfd, name, links, path);
        auto text = read_small(dirfd, name, links);
        if (!text) return nullptr;
        return std::make_shared<const IgnoreFile>(*text);
    }

    // The entries of the folder open at `fd`, read whole before any is
    // walked: the names one after another, each ended by a NUL.
    struct Item {
        // An offset and not a pointer, because `names` can move in memory while it still grows.
        std::uint32_t at;  // in names
        unsigned char type;
    };
    struct Listing {
        std::string names;
        std::vector<Item> items;
        bool has_git = false, has_gitignore = false, has_ignore = false;
    };

    // Straight from getdents64 into one buffer: no stream of its own per
    // folder, no allocation per entry.
    void list(int fd, Listing& out) {
        // One buffer can serve the whole recursion because a folder is listed to its end before
        // any subfolder is entered. It is allocated on first use, so a Walker that only gives
        // verdicts never pays for it.
        if (dents_.empty()) dents_.resize(kDentsBuffer);
        for (;;) {
            const ssize_t n = util::retry_eintr([&] { return ::getdents64(fd, dents_.data(), dents_.size()); });
            // Zero is the end of the folder; an error ends the listing too, with the entries
            // gathered so far.
            if (n <= 0) return;
            for (ssize_t off = 0; off < n;) {
                const auto* e = reinterpret_cast<const dirent64*>(dents_.data() + off);
                // Records vary in length. The step comes before the `continue` below, or "." would
                // be read over and over.
                off += e->d_reclen;
                const std::string_view name(e->d_name);
                if (name == "." || name == "..") continue;
                out.has_git = out.has_git || name == ".git";
                out.has_gitignore = out.has_gitignore || name == ".gitignore";
                out.has_ignore = out.has_ignore || name == ".ignore";
                // The offset is taken before the name is added: "a" and "bc" get 0 and 2 in
                // "a\0bc\0".
                out.items.push_back(Item{static_cast<std::uint32_t>(out.names.size()), e->d_type});
                out.names.append(name);
                out.names += '\0';
            }
        }
    }

    // Walks the folder open at `fd` (absolute path `abs`, with trailing "/").
    // Answers false once the caller asked to stop.
    bool dir(int fd, const std::string& abs, std::string& rel, int depth) {
        Listing listing;
        list(fd, listing);
        const bool has_git = listing.has_git, has_gitignore = listing.has_gitignore, has_ignore = listing.has_ignore;

        // A repository met inside the walk (a nested clone, a submodule)
        // governs its own subtree: git reads no .gitignore above its root.
        const bool saved_git = in_git_;
        // Filled only when a nested repository takes over, and put back at the end so that the
        // following siblings are judged by the outer one again. The .ignore stack is not set
        // aside: those rules reach across repository borders.
        std::optional<Source> saved_exclude, saved_global;
        std::optional<std::vector<Source>> saved_gitignores;
        if (has_git && is_git_marker(fd)) {
            saved_exclude = std::move(exclude_);
            saved_global = std::move(global_);
            saved_gitignores = std::exchange(git_, {});
            repo_root(abs.size() > 1 ? abs.substr(0, abs.size() - 1) : abs);
        }
        const bool pushed_ignore = has_ignore && push(ignore_, fd, ".ignore", abs);
        // Must come after `repo_root`, which sets `in_git_`, and after `git_` was emptied, so that
        // this file becomes the first of the nested repository.
        const bool pushed_git = in_git_ && has_gitignore && push(git_, fd, ".gitignore", abs);

        bool go_on = true;
        const size_t rel_len = rel.size();
        std::string child_abs;
        for (const Item& it : listing.items) {
            const char* name = listing.names.c_str() + it.at;
            const std::string_view name_view(name);
            unsigned char type = it.type;
            // Some file systems do not fill in the type, so it is asked for here. DT_LNK then
            // stands for whatever is neither folder nor regular file; the next check drops it,
            // which also means links inside the tree are not followed.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type != DT_DIR && type != DT_REG) continue;
            const bool is_dir = type == DT_DIR;
            if (on_folder_ && (!is_dir || name_view == ".git")) continue;
            // The start has depth 0. With a limit of 1 no subfolder is entered or reported, with 2
            // only the direct ones.
            if (is_dir && depth + 1 >= max_depth_) continue;  // its entries would lie too deep
            child_abs.assign(abs).append(name_view);
            const Verdict v = verdict(child_abs, is_dir);
            // Hidden names are left out unless a rule gives a verdict other than None and Ignore.
            // A folder walk takes them when no rule speaks.
            if (v == Verdict::Ignore || (v == Verdict::None && name[0] == '.' && !on_folder_)) continue;
            // `rel` is one string shared by the whole recursion: "src" grows to "src/a.cpp" for
            // the entry and is cut back to length 3 afterwards. At the start it is empty and gets
            // no leading "/".
            if (rel_len) rel += '/';
            rel += name_view;
            if (is_dir) {
                // O_NOFOLLOW keeps the walk in the tree should a link have replaced the folder
                // since it was listed.
                Fd sub(util::retry_eintr([&] {
                    return ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                }));
                // A folder that cannot be opened is neither reported nor entered, and the walk
                // goes on. A false from the callback ends the whole walk, not just this subtree.
                if (sub.get() >= 0) go_on = (!on_folder_ || (*on_folder_)(rel)) && dir(sub.get(), child_abs + '/', rel, depth + 1);
            } else {
                // The descriptor is the containing folder's and is closed once that folder is
                // done, so it must be used during the call.
                go_on = on_file_(WalkEntry{rel, fd, name});
            }
            rel.resize(rel_len);
            if (!go_on) break;
        }

        // Before the restore below: popping afterwards would take a rule file from the outer
        // repository's stack.
        if (pushed_git) git_.pop_back();
        if (pushed_ignore) ignore_.pop_back();
        if (saved_exclude) {
            exclude_ = std::move(*saved_exclude);
            global_ = std::move(*saved_global);
            git_ = std::move(*saved_gitignores);
        }
        in_git_ = saved_git;
        return go_on;
    }

    // A reference, so the function must outlive the Walker. Callers therefore keep theirs in a
    // named variable instead of passing a temporary.
    const std::function<bool(const WalkEntry&)>& on_file_;
    std::vector<char> dents_;  // getdents64's buffer, shared by every folder of the walk
    // Set means folder mode: files are skipped, and hidden folders are taken.
    const OnFolder* on_folder_ = nullptr;
    IgnoreRules* rules_ = nullptr;
    int max_depth_ = kMaxDepth;
    std::vector<Source> ignore_;
    std::vector<Source> git_;
    Source exclude_;
    Source global_;
    // Whether .gitignore, exclude and global rules count at all; .ignore files apply outside
    // repositories too.
    bool in_git_ = false;
};

// A variable set to nothing counts as unset.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Only a leading "~/" is replaced; "~name/x" stays as it is, as does everything when no home
// folder is known.
std::string expand_home(const std::string& p) {
    if (p.rfind("~/", 0) == 0)
        if (auto home = util::home_dir()) return join(home->string(), p.substr(2));
    return p;
}

}  // namespace

// The last setting in the text wins. No setting gives nullopt, while one without a value gives an
// empty string; `global_excludes_path` treats the two differently.
std::optional<std::string> excludes_file_setting(std::string_view config) {
    std::optional<std::string> found;
    bool in_core = false;
    size_t pos = 0;
    while (pos < config.size()) {
        size_t nl = config.find('\n', pos);
        if (nl == config.npos) nl = config.size();
        std::string line = trim(config.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        // A key may follow its header on the same line, as in "[core] excludesFile = x", so the
        // rest after "]" is kept and parsed. A header with a subsection does not equal "core" and
        // switches the section off.
        if (line[0] == '[') {
            const size_t close = line.find(']');
            std::string name = line.substr(1, close == line.npos ? line.npos : close - 1);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            in_core = trim(name) == "core";
            line = close == line.npos ? "" : trim(std::string_view(line).substr(close + 1));
            if (line.empty()) continue;
        }
        if (!in_core) continue;
        const size_t eq = line.find('=');
        std::string key = trim(std::string_view(line).substr(0, eq));
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key != "excludesfile" || eq == line.npos) continue;
        // The value: quotes group, "#" and ";" outside them start a comment.
        std::string value;
        // For the raw value ' "a#b" # note' the first "#" is quoted and kept, the second ends the
        // loop, and trimming leaves "a#b".
        bool quoted = false;
        std::string_view raw = std::string_view(line).substr(eq + 1);
        for (size_t i = 0; i < raw.size(); ++i) {
            const char c = raw[i];
            if (c == '"') quoted = !quoted;
            else if (c == '\\' && i + 1 < raw.size()) {
                const char n = raw[++i];
                value += n == 'n' ? '\n' : n == 't' ? '\t' : n;
            } else if (!quoted && (c == '#' || c == ';')) break;
            else value += c;
        }
        found = trim(value);
    }
    return found;
}

// GIT_CONFIG_GLOBAL replaces both usual configs. Otherwise ~/.gitconfig is read last, so its
// setting overrides the one under the XDG folder.
std::optional<std::string> global_excludes_path() {
    const auto home = util::home_dir();
    const std::optional<std::string> xdg = env("XDG_CONFIG_HOME");
    std::vector<std::string> configs;
    if (auto g = env("GIT_CONFIG_GLOBAL")) {
        configs.push_back(*g);
    } else {
        if (xdg) configs.push_back(join(*xdg, "git/config"));
        else if (home) configs.push_back(join(home->string(), ".config/git/config"));
        if (home) configs.push_back(join(home->string(), ".gitconfig"));
    }
    std::optional<std::string> setting;
    for (const auto& c : configs)
        if (auto text = read_path(c))
            if (auto v = excludes_file_setting(*text)) setting = v;
    // An empty setting turns the global file off; it does not fall back to the default places
    // below.
    if (setting) return setting->empty() ? std::nullopt : std::optional(expand_home(*setting));
    if (xdg) return join(*xdg, "git/ignore");
    if (home) return join(home->string(), ".config/git/ignore");
    return std::nullopt;
}

std::shared_ptr<const IgnoreFile> IgnoreRules::file(int dirfd, const char* name, util::Links links,
                                                   const std::string& path) {
    struct stat st {};
    // When links are followed, the stat describes the target, so an edit there is noticed.
    // Otherwise a link fails the regular-file check and yields no rules.
    const int flags = links == util::Links::Follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(dirfd, name, &st, flags) != 0 || !S_ISREG(st.st_mode)) {
        files_.erase(path);
        return nullptr;
    }
    // The change time is part of the stamp because an edit can keep the size and have its
    // modification time set back.
    const Stamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                      st.st_ctim.tv_nsec};
    if (auto it = files_.find(path); it != files_.end() && it->second.stamp == stamp) return it->second.rules;
    // Read after the stat: if the file changes in between, the stored stamp is already out of date
    // and the next call reads it again.
    auto text = read_small(dirfd, name, links);
    if (!text) {
        files_.erase(path);
        return nullptr;
    }
    // Shared ownership lets a Walker go on using the old rules after the cache has replaced or
    // dropped them.
    auto rules = std::make_shared<const IgnoreFile>(*text);
    files_[path] = Cached{stamp, rules};
    return rules;
}

void IgnoreRules::forget(const std::string& path) { files_.erase(path); }

// The path need not exist, but `is_dir` must come from the caller. A hidden name without a verdict
// is not ignored here, though `walk` would leave it out.
bool IgnoreRules::ignored(const std::string& abs_path, bool is_dir) {
    if (abs_path.empty() || abs_path[0] != '/') return false;
    const std::function<bool(const WalkEntry&)> no_files = [](const WalkEntry&) { return true; };
    Walker w(no_files);
    w.keep_rules_in(this);
    w.load_ancestors(abs_path);
    return w.verdict(abs_path, is_dir) == Verdict::Ignore;
}

// False means the start is no folder or cannot be resolved; a stop by the callback still gives
// true. `rules` may be null, and each file is then parsed afresh.
bool walk_folders(const std::string& start, int max_depth, const std::function<bool(std::string_view rel)>& on_folder,
                  IgnoreRules* rules) {
    struct stat st {};
    if (start.empty() || ::stat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::array<char, PATH_MAX> buf;
    if (!::realpath(start.c_str(), buf.data())) return false;
    // Rules are matched on the resolved path, so a start reached through a link gets the ignore
    // files above its real place.
    const std::string abs = buf.data();
    const std::function<bool(const WalkEntry&)> no_files = [](const WalkEntry&) { return true; };
    Walker w(no_files, on_folder, max_depth);
    w.keep_rules_in(rules);
    w.load_ancestors(abs);
    w.run(start, abs);
    return true;
}

// The same answer without a cache: each call reads the rule files of all the folders above again.
bool ignored(const std::string& abs_path, bool is_dir) {
    if (abs_path.empty() || abs_path[0] != '/') return false;
    const std::function<bool(const WalkEntry&)> no_files = [](const WalkEntry&) { return true; };
    Walker w(no_files);
    w.load_ancestors(abs_path);
    return w.verdict(abs_path, is_dir) == Verdict::Ignore;
}

bool walk(const std::string& start, const std::function<bool(const WalkEntry&)>& on_file) {
    struct stat st {};
    if (start.empty() || ::stat(start.c_str(), &st) != 0) return false;
    std::array<char, PATH_MAX> buf;
    if (!::realpath(start.c_str(), buf.data())) return true;
    const std::string abs = buf.data();
    Walker w(on_file);
    // A start that is a file is reported whatever the ignore rules say, with an empty relative
    // path and a name to be opened from the working folder.
    if (S_ISREG(st.st_mode)) {
        on_file(WalkEntry{"", AT_FDCWD, start.c_str()});
        return true;
    }
    // A start that exists but is neither file nor folder counts as a walk that found nothing.
    if (!S_ISDIR(st.st_mode)) return true;
    w.load_ancestors(abs);
    w.run(start, abs);
    return true;
}

}  // namespace vantorel::files
