#include "git/runner.hpp"

#include "util/text.hpp"

#include <fmt/format.h>

#include <mutex>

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

sys::EnvMap git_env(const sys::EnvMap& base, bool c_locale) {
    sys::EnvMap env = base;
    // An inherited repository location or configuration (an agent's hook,
    // a parent git) would make every command act on some other repository,
    // or on this one with settings nobody chose here.
    for (std::string_view name : dropped_env_vars()) env.erase(std::string(name));
    std::erase_if(env, [](const auto& kv) {
        return kv.first.starts_with("GIT_CONFIG_KEY_") || kv.first.starts_with("GIT_CONFIG_VALUE_");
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

}  // namespace

std::vector<std::string> command_line(const GitCall& call) {
    if (!call.parsed) return call.args;
    std::vector<std::string> argv{"--no-pager"};
    for (const char* setting : kPinned) {
        argv.push_back("-c");
        argv.push_back(setting);
    }
    const size_t sub = subcommand_index(call.args);
    for (size_t i = 0; i < call.args.size(); ++i) {
        argv.push_back(call.args[i]);
        if (i == sub && compares_content(call.args[i])) {
            argv.push_back("--no-ext-diff");
            argv.push_back("--no-textconv");
        }
    }
    return argv;
}

std::optional<std::string> unplaced_folder(const GitCall& call) {
    const auto refused = [](const std::string& f) { return f.empty() || f.front() != '/'; };
    if (call.cwd && refused(*call.cwd)) return *call.cwd;
    for (size_t i = 0; i + 1 < call.args.size() && call.args[i] == "-C"; i += 2)
        if (refused(call.args[i + 1])) return call.args[i + 1];
    return std::nullopt;
}

boost::asio::awaitable<GitOutcome> ProcessGitRunner::run(GitCall call) {
    // An empty or relative folder would be this process's own: git would
    // act on whatever checkout the application was started in.
    if (auto folder = unplaced_folder(call))
        co_return util::err(fmt::format(msg::kFolderNotAbsolute, util::Json(*folder).dump()));
    sys::SpawnOptions opts;
    opts.program = "git";
    opts.args = command_line(call);
    opts.cwd = std::move(call.cwd);
    opts.env = git_env(sys::current_env(), call.parsed);
    opts.in = sys::Stdio::Null;
    opts.out = sys::Stdio::Pipe;
    opts.err = sys::Stdio::Pipe;
    // No controlling terminal: credential helpers and ssh cannot ask.
    opts.new_session = true;
    auto r = co_await sys::run_async(std::move(opts));
    if (!r) co_return std::move(r).take_error();
    co_return GitResult{r->status, std::move(r->out), std::move(r->err)};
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
    util::Json j = util::Json::object();
    j["path"] = f.path;
    j["status"] = to_string(f.status);
    return j;
}

}  // namespace vantorel::git
