#include "git/runner.hpp"

#include "git/changes.hpp"
#include "git/settings_cache.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>

// GCC 12 reports its own coroutine frame's allocation and release as
// mismatched in the longer operations below (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::git {

std::string GitResult::out_text() const { return util::lossy_utf8(out); }
std::string GitResult::out_trimmed() const { return std::string(util::trim_unicode(util::lossy_utf8(out))); }
std::string GitResult::err_trimmed() const { return std::string(util::trim_unicode(util::lossy_utf8(err))); }

const std::vector<std::string_view>& dropped_env_vars() {
    // `git rev-parse --local-env-vars` of git 2.39 (a test holds it against
    // the installed git), then the one config variable it leaves out.
    static const std::vector<std::string_view> names{
        "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
        "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE", "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE",
        "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX",
        "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE", "GIT_COMMON_DIR",
    };
    return names;
}

sys::EnvMap git_env(sys::EnvMap env, bool c_locale) {
    // An inherited repository location or configuration (an agent's hook,
    // a parent git) would make every command act on some other repository,
    // or on this one with settings nobody chose here.
    for (std::string_view name : dropped_env_vars()) env.erase(std::string(name));
    // Trace output lands on standard error, where git's reasons are read.
    std::erase_if(env, [](const auto& kv) {
        return kv.first.starts_with("GIT_CONFIG_KEY_") || kv.first.starts_with("GIT_CONFIG_VALUE_") ||
               kv.first.starts_with("GIT_TRACE");
    });
    env["GIT_TERMINAL_PROMPT"] = "0";
    if (c_locale) env["LC_ALL"] = "C";
    return env;
}

namespace {

// Settings that change what a reading command prints, pinned to git's
// defaults, and the ones that make a read run a program the repository
// (or the user's configuration) names.
constexpr const char* kPinned[] = {
    "color.ui=never", "color.diff=never", "color.status=never", "color.branch=never",
    "log.decorate=no", "log.showSignature=false", "format.pretty=medium", "i18n.logOutputEncoding=UTF-8",
    "core.quotePath=false", "core.abbrev=auto", "core.fsmonitor=false",
    "diff.noprefix=false", "diff.mnemonicPrefix=false", "diff.relative=false", "diff.renames=true",
    "diff.algorithm=default", "diff.orderFile=/dev/null",
    "status.renames=true", "status.short=false", "status.branch=false", "status.showUntrackedFiles=normal",
    "status.relativePaths=true",
};

// Of those, the ones a call shown as git prints it leaves as the user set them.
bool kept_for_shown(std::string_view setting) {
    return setting.starts_with("core.quotePath=") || setting.starts_with("status.showUntrackedFiles=");
}

// Subcommands that can show content differences, and so run an external
// diff or a textconv filter unless told not to.
bool compares_content(std::string_view subcommand) {
    for (std::string_view s : {"diff", "diff-files", "diff-index", "diff-tree", "log", "show"})
        if (subcommand == s) return true;
    return false;
}

// Index of the subcommand: the first argument that is no global option
// ("-C" and "-c" take the next one with them).
size_t subcommand_index(const std::vector<std::string>& args) {
    size_t i = 0;
    while (i < args.size() && args[i].starts_with('-')) i += (args[i] == "-C" || args[i] == "-c") ? 2 : 1;
    return i;
}

std::string_view subcommand_of(const GitCall& call) {
    const size_t sub = subcommand_index(call.args);
    return sub < call.args.size() ? std::string_view(call.args[sub]) : std::string_view();
}

// Subcommands that make the repository they then work in.
bool makes_its_own_tree(std::string_view subcommand) { return subcommand == "init" || subcommand == "clone"; }

std::optional<std::string> real_path(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
}

bool is_kind(const std::string& path, mode_t kind) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// git's words for a folder it finds no repository in, in any of its forms
// ("fatal: not a git repository: <link>", "warning: Not a git repository").
bool says_no_repository(std::string_view err) {
    constexpr std::string_view kWords = "ot a git repository";
    return err.find(kWords) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> acting_folder(const GitCall& call) {
    std::optional<std::string> folder = call.cwd;
    const size_t sub = subcommand_index(call.args);
    for (size_t i = 0; i + 1 < call.args.size() && i < sub; ++i) {
        if (call.args[i] == "-c") {
            ++i;
        } else if (call.args[i] == "-C") {
            const std::string& next = call.args[++i];
            if (next.starts_with('/') || !folder) folder = next;
            else if (!next.empty()) folder = *folder + "/" + next;
        }
    }
    return folder;
}

namespace {

// ceiling_for of a folder whose real path is `real` (nullopt: none).
std::string ceiling_of_real(const std::optional<std::string>& real) {
    if (!real || *real == "/") return {};
    const size_t slash = real->rfind('/');
    std::string parent = slash == 0 ? std::string("/") : real->substr(0, slash);
    // The variable is a ':'-separated list with no way to quote one.
    if (parent.find(':') != std::string::npos) return {};
    return parent;
}

// Whether ceiling_of_real can keep git from looking above the folder whose
// real path is `real`: false only for a parent whose path holds ':', where
// the runner asks git first.
bool ceiling_holds(const std::optional<std::string>& real) {
    return !real || *real == "/" || !ceiling_of_real(real).empty();
}

}  // namespace

std::string ceiling_for(const std::string& folder) { return ceiling_of_real(real_path(folder)); }

std::optional<std::string> own_git_folder(const std::string& folder) {
    struct stat st {};
    if (::lstat((folder + "/.git").c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return real_path(folder + "/.git");
        // A worktree's or submodule's link: the folder it names must still
        // be one (a pruned worktree's is gone).
        const std::string named = changes::git_dir_of(folder);
        if (named.empty() || !is_kind(named + "/HEAD", S_IFREG)) return std::nullopt;
        return real_path(named);
    }
    if (is_kind(folder + "/HEAD", S_IFREG) && is_kind(folder + "/objects", S_IFDIR)) return real_path(folder);
    return std::nullopt;
}

bool holds_repository(const std::string& folder) { return own_git_folder(folder).has_value(); }


std::vector<std::string> command_line(const GitCall& call) {
    if (!call.parsed) return call.args;
    std::vector<std::string> argv{"--no-pager"};
    for (const char* setting : kPinned) {
        if (call.shown && kept_for_shown(setting)) continue;
        argv.push_back("-c");
        argv.push_back(setting);
    }
    const size_t sub = subcommand_index(call.args);
    for (size_t i = 0; i < call.args.size(); ++i) {
        argv.push_back(call.args[i]);
        if (i != sub) continue;
        const std::string& name = call.args[i];
        if (compares_content(name)) {
            argv.push_back("--no-ext-diff");
            argv.push_back("--no-textconv");
        }
        // diff.ignoreSubmodules would hide a submodule's new commit.
        if (name == "diff") argv.push_back("--ignore-submodules=none");
        // log.excludeDecoration would empty every commit's decorations.
        if (name == "log") {
            argv.push_back("--decorate-refs=refs/");
            argv.push_back("--decorate-refs=HEAD");
        }
    }
    return argv;
}

bool reads_through_attributes(const GitCall& call) {
    if (!call.parsed) return false;
    const std::string_view name = subcommand_of(call);
    if (name == "status" || name == "diff-files" || name == "merge-tree") return true;
    if (name != "diff" && name != "diff-index") return false;
    // Trees and the index compared among themselves read no working file.
    const size_t sub = subcommand_index(call.args);
    for (size_t i = sub + 1; i < call.args.size() && call.args[i] != "--"; ++i) {
        const std::string& a = call.args[i];
        if (a == "--cached" || a == "--staged") return false;
        if (!a.starts_with('-') && a.find("..") != std::string::npos) return false;
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> neutral_settings(std::string_view listed_keys) {
    std::set<std::string> filters, drivers;
    const auto records = split_nul(listed_keys);
    for (size_t i = 0; i + 1 < records.size(); i += 2) {
        // The user's global and system programs run as in git's own commands;
        // only what the repository itself configures is kept from running.
        if (records[i] != "local" && records[i] != "worktree") continue;
        const std::string_view key = records[i + 1];
        // section.name.variable, where the name may itself hold dots.
        const size_t first = key.find('.');
        const size_t last = key.rfind('.');
        if (first == key.npos || last == first) continue;
        const std::string_view section = key.substr(0, first);
        std::string name(key.substr(first + 1, last - first - 1));
        if (section == "filter") filters.insert(std::move(name));
        else if (section == "merge") drivers.insert(std::move(name));
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : filters) {
        for (const char* var : {"clean", "smudge", "process"}) out.emplace_back("filter." + f + "." + var, "");
        out.emplace_back("filter." + f + ".required", "false");
    }
    for (const auto& d : drivers) out.emplace_back("merge." + d + ".driver", "git merge-file --marker-size=%L %A %O %B");
    return out;
}

std::optional<std::string> unplaced_folder(const GitCall& call) {
    const auto refused = [](const std::string& f) { return f.empty() || f.front() != '/'; };
    if (call.cwd && refused(*call.cwd)) return *call.cwd;
    for (size_t i = 0; i + 1 < call.args.size() && call.args[i] == "-C"; i += 2)
        if (refused(call.args[i + 1])) return call.args[i + 1];
    return std::nullopt;
}

namespace {

// One git child with `env`, its outcome as the runner answers it.
boost::asio::awaitable<GitOutcome> spawn_git(std::vector<std::string> args, std::optional<std::string> cwd,
                                             sys::EnvMap env) {
    sys::SpawnOptions opts;
    opts.program = "git";
    opts.args = std::move(args);
    opts.cwd = std::move(cwd);
    opts.env = std::move(env);
    opts.in = sys::Stdio::Null;
    opts.out = sys::Stdio::Pipe;
    opts.err = sys::Stdio::Pipe;
    // No controlling terminal, so credential helpers and ssh cannot ask: a
    // session of its own where this process has one. Else a group of its
    // own in this session: a new session is also a new scheduling group,
    // which waits its turn behind every busy program on the machine.
    opts.new_session = sys::has_controlling_terminal();
    opts.new_process_group = true;
    // What a hook or git itself leaves running (an ssh master, gpg-agent) is the user's.
    opts.owner = sys::Owner::Tool;
    const std::optional<std::string> folder = opts.cwd;
    auto r = co_await sys::run_async(std::move(opts));
    if (!r) {
        // Git never ran: a folder it cannot be run in (a FIFO, a file, gone)
        // is named, or every command's error reads the same.
        struct stat st {};
        if (folder && (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(folder->c_str(), X_OK) != 0))
            co_return util::err(fmt::format(msg::kCannotRunIn, *folder, r.error()));
        co_return std::move(r).take_error();
    }
    co_return GitResult{r->status, std::move(r->out), std::move(r->err)};
}

// The call's global options that name its folder ("-C" pairs), followed
// by `rest`: another git run in the same place.
std::vector<std::string> in_same_folder(const GitCall& call, std::initializer_list<const char*> rest) {
    std::vector<std::string> args;
    const size_t sub = subcommand_index(call.args);
    for (size_t i = 0; i + 1 < call.args.size() && i < sub; ++i) {
        if (call.args[i] == "-C") {
            args.push_back(call.args[i]);
            args.push_back(call.args[i + 1]);
        }
        if (call.args[i] == "-C" || call.args[i] == "-c") ++i;
    }
    for (const char* a : rest) args.emplace_back(a);
    return args;
}

// The neutral settings where `prefix` (the call's "-C" pairs) and `cwd`
// place git, or git's refusal to list them. Without a prefix, what an
// earlier listing found there while the repository's own configuration is
// unchanged since.
boost::asio::awaitable<std::shared_ptr<const ReadSettings>> list_settings(std::vector<std::string> prefix,
                                                                         std::optional<std::string> cwd,
                                                                         std::function<sys::EnvMap()> env) {
    std::optional<settings_cache::Snapshot> before;
    if (prefix.empty() && cwd) before = settings_cache::snapshot(*cwd);
    if (before) {
        if (auto kept = settings_cache::find(*cwd, *before)) co_return kept;
        // Where git would refuse the listing it refuses the read too, with
        // the same words: without a filter or driver to name, no listing.
        if (auto settled = settings_cache::settled_by(*before)) co_return settled;
    }
    // The format version tells that git read the repository's own file.
    for (const char* a : {"config", "-z", "--show-scope", "--name-only", "--get-regexp",
                          "^(filter|merge)\\.|^core\\.repositoryformatversion$"})
        prefix.emplace_back(a);
    const std::optional<std::string> folder = cwd;
    auto listed = co_await spawn_git(std::move(prefix), std::move(cwd), env());
    auto out = std::make_shared<ReadSettings>();
    if (!listed) {
        out->refused = std::move(listed);
    } else if (!listed->ok() && listed->status.code != 1) {
        // 1: nothing matched. Any other refusal is the read's own.
        out->refused = GitResult{listed->status, {}, std::move(listed->err)};
    } else {
        out->settings = neutral_settings(listed->ok() ? listed->out : std::string());
        // Kept only if no file changed while git read it.
        if (before && listed->ok() && settings_cache::read_own_configuration(listed->out)) {
            if (auto after = settings_cache::snapshot(*folder); after && *after == *before)
                settings_cache::keep(*folder, std::move(*after), out);
        }
    }
    co_return out;
}

// The environment of a parsed read or a change acting in the folder whose
// real path is `real` (nullopt: none, or no folder).
sys::EnvMap env_for(const std::optional<std::string>& real, bool parsed) {
    sys::EnvMap env = git_env(sys::current_env(), parsed);
    // A folder without a repository of its own is no repository, even
    // inside another one (a plain or leftover folder, a subfolder).
    if (std::string ceiling = ceiling_of_real(real); !ceiling.empty()) env["GIT_CEILING_DIRECTORIES"] = ceiling;
    return env;
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<const ReadSettings>> GitRunner::read_settings(std::string) {
    co_return nullptr;
}

boost::asio::awaitable<std::shared_ptr<const ReadSettings>> ProcessGitRunner::read_settings(std::string folder) {
    // A folder run() would refuse lists nothing: its reads answer that.
    if (folder.empty() || folder.front() != '/') co_return nullptr;
    std::optional<std::string> cwd{std::move(folder)};
    // Built only when the kept settings do not answer.
    auto env = [cwd] { return env_for(real_path(*cwd), true); };
    std::vector<std::string> no_prefix;
    auto listed = co_await list_settings(std::move(no_prefix), cwd, env);
    co_return listed;
}

boost::asio::awaitable<GitOutcome> ProcessGitRunner::run(GitCall call) {
    // An empty or relative folder would be this process's own: git would
    // act on whatever checkout the application was started in.
    if (auto folder = unplaced_folder(call))
        co_return util::err(fmt::format(msg::kFolderNotAbsolute, util::Json(*folder).dump()));
    const std::optional<std::string> folder = acting_folder(call);
    // Resolved once: the ceiling and whether it holds both follow from it.
    const std::optional<std::string> real = folder ? real_path(*folder) : std::nullopt;
    sys::EnvMap env = env_for(real, call.parsed);
    if (call.index_file) env["GIT_INDEX_FILE"] = *call.index_file;
    // A folder without a repository of its own answers as every such
    // folder does, whatever git said about the link that led nowhere.
    auto failed_here = [&](GitResult r) {
        r.no_repository = folder && !holds_repository(*folder);
        if (r.no_repository && says_no_repository(r.err)) r.err = std::string(msg::kNoRepositoryHere) + "\n";
        return r;
    };
    auto no_repository_here = [] {
        return GitResult{sys::ExitStatus{128, 0}, {}, std::string(msg::kNoRepositoryHere) + "\n", true};
    };

    if (folder && !ceiling_holds(real) && !makes_its_own_tree(subcommand_of(call))) {
        // No ceiling can name a parent whose path holds ':', so git could
        // search above the folder: it runs only once git, asked first, finds
        // the folder's own repository there.
        const auto own = own_git_folder(*folder);
        if (!own) co_return no_repository_here();
        std::vector<std::string> dir_args = in_same_folder(call, {"rev-parse", "--absolute-git-dir"});
        auto found = co_await spawn_git(std::move(dir_args), call.cwd, env);
        if (!found) co_return found;
        std::string shown = found->out;
        while (shown.ends_with('\n')) shown.pop_back();
        if (!found->ok() || real_path(shown).value_or(shown) != *own) co_return no_repository_here();
    }

    if (!call.parsed && folder && !makes_its_own_tree(subcommand_of(call))) {
        // A change is made only at the top of a working tree: never through
        // a folder whose repository's files are elsewhere (core.worktree, a
        // repository's own folder, a bare one).
        // Argument lists built apart from the co_await: GCC 12 destroys
        // temporaries of a co_await operand twice.
        std::vector<std::string> top_args = in_same_folder(call, {"rev-parse", "--show-toplevel"});
        auto top = co_await spawn_git(std::move(top_args), call.cwd, env);
        if (!top) co_return top;
        if (!top->ok()) co_return failed_here(GitResult{top->status, {}, std::move(top->err)});
        std::string shown = top->out;
        while (shown.ends_with('\n')) shown.pop_back();
        if (shown != real_path(*folder).value_or(*folder)) co_return no_repository_here();
    }

    if (reads_through_attributes(call)) {
        // The names of every filter and merge driver the repository's own
        // configuration defines there, each set to run nothing (or git's own
        // merge) for this read.
        std::shared_ptr<const ReadSettings> listed = call.settings;
        if (!listed) {
            std::vector<std::string> prefix = in_same_folder(call, {});
            listed = co_await list_settings(std::move(prefix), call.cwd, [&env] { return env; });
        }
        if (listed->refused) {
            if (!*listed->refused) co_return *listed->refused;
            co_return failed_here(**listed->refused);
        }
        const auto& settings = listed->settings;
        env["GIT_CONFIG_COUNT"] = std::to_string(settings.size());
        for (size_t i = 0; i < settings.size(); ++i) {
            env["GIT_CONFIG_KEY_" + std::to_string(i)] = settings[i].first;
            env["GIT_CONFIG_VALUE_" + std::to_string(i)] = settings[i].second;
        }
    }

    std::vector<std::string> argv = command_line(call);
    auto r = co_await spawn_git(std::move(argv), std::move(call.cwd), std::move(env));
    if (!r || r->ok()) co_return r;
    co_return failed_here(std::move(*r));
}

namespace {
struct RunnerSlot {
    std::mutex mu;
    std::shared_ptr<GitRunner> current = std::make_shared<ProcessGitRunner>();
};
RunnerSlot& runner_slot() {
    static RunnerSlot slot;
    return slot;
}
}  // namespace

std::shared_ptr<GitRunner> runner() {
    auto& s = runner_slot();
    std::lock_guard lock(s.mu);
    return s.current;
}

std::shared_ptr<GitRunner> set_runner(std::shared_ptr<GitRunner> r) {
    auto& s = runner_slot();
    std::lock_guard lock(s.mu);
    std::swap(s.current, r);
    return r;
}

boost::asio::awaitable<GitOutcome> run_in(GitRunner& git, std::string_view cwd, std::vector<std::string> args,
                                          bool parsed) {
    // Built apart from the co_await: GCC 12 destroys temporaries of a
    // co_await operand twice.
    GitCall call{std::move(args), std::string(cwd), parsed};
    auto result = co_await git.run(std::move(call));
    co_return result;
}

boost::asio::awaitable<GitOutcome> read_in(GitRunner& git, std::string_view cwd, std::vector<std::string> args,
                                           std::shared_ptr<const ReadSettings> settings) {
    GitCall call{std::move(args), std::string(cwd), true};
    call.settings = std::move(settings);
    auto result = co_await git.run(std::move(call));
    co_return result;
}

util::Error fail(const char* templ, std::string_view a) {
    return util::err(fmt::format(fmt::runtime(templ), a));
}

util::Error fail(const char* templ, std::string_view a, std::string_view b) {
    return util::err(fmt::format(fmt::runtime(templ), a, b));
}

util::Expected<void> check_revision(std::string_view rev) {
    if (!rev.empty() && rev.front() == '-') return fail(msg::kInvalidRevision, rev);
    return {};
}

util::Expected<void> check_branch_name(std::string_view b) {
    auto bad = [&] { return fail(msg::kInvalidRevision, b); };
    if (b.empty() || b.front() == '-' || b.front() == '/' || b.back() == '/' || b.back() == '.' || b == "@")
        return bad();
    if (b.find("..") != b.npos || b.find("//") != b.npos || b.find("@{") != b.npos) return bad();
    for (unsigned char c : b) {
        if (c < 0x20 || c == 0x7f) return bad();
        switch (c) {
            case ' ': case '~': case '^': case ':': case '?': case '*': case '[': case '\\': return bad();
            default: break;
        }
    }
    size_t start = 0;
    while (start <= b.size()) {
        size_t end = b.find('/', start);
        if (end == b.npos) end = b.size();
        std::string_view part = b.substr(start, end - start);
        if (part.starts_with('.') || part.ends_with(".lock")) return bad();
        start = end + 1;
    }
    return {};
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == text.npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

std::vector<std::string_view> split_nul(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start < text.size()) {
        size_t z = text.find('\0', start);
        if (z == text.npos) z = text.size();
        parts.push_back(text.substr(start, z - start));
        start = z + 1;
    }
    return parts;
}

uint32_t parse_u32(std::string_view f) {
    if (f.starts_with('+')) f.remove_prefix(1);
    if (f.empty()) return 0;
    uint64_t v = 0;
    for (char c : f) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + uint64_t(c - '0');
        if (v > 0xffffffffull) return 0;
    }
    return uint32_t(v);
}

util::Json to_json(const GitOpResult& r) {
    util::Json j = util::Json::object();
    j["success"] = r.success;
    j["message"] = r.message;
    return j;
}

const char* to_string(FileStatus s) {
    switch (s) {
        case FileStatus::Added: return "added";
        case FileStatus::Modified: return "modified";
        case FileStatus::Deleted: return "deleted";
        case FileStatus::Renamed: return "renamed";
        case FileStatus::Untracked: return "untracked";
    }
    return "modified";
}

util::Json to_json(const ChangedFile& f) {
    // Room for both keys at once: a picture may list thousands of files.
    util::Json j = util::Json::object();
    auto& fields = j.get_ref<util::Json::object_t&>();
    fields.reserve(2);
    fields.emplace("path", f.path);
    fields.emplace("status", to_string(f.status));
    return j;
}

}  // namespace vantorel::git
