/*
 * Runs a tool with --help and turns the printed text into a Usage: its options, what is said about
 * each, and its subcommands. usage identifies the executable and looks in a process-wide cache; on
 * a miss read_usage runs the tool in a throwaway home and parse_usage reads the result line by
 * line. The cache is shared between threads under its mutex, which is not held while a tool runs.
 * Only help that parsed into something recognizable is stored.
 */
#include "agents/tool_help.hpp"

#include "agents/messages.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <tuple>

namespace vantorel::agents::tool_help {

namespace {

// Deeper than this, a line continues a description rather than naming options.
constexpr std::size_t kMaxOptionIndent = 8;
constexpr std::size_t kShownOutput = 200;

// The text without terminal escape sequences (CSI, OSC) and carriage returns.
std::string plain(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') continue;
        if (c != '\x1b') {
            out.push_back(c);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '[') {
            // Stops on the final byte, which the outer loop then steps over: "\x1b[1mUsage" leaves
            // "Usage". A sequence that is cut short takes the rest of the text with it.
            i += 2;
            while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
        } else if (i + 1 < text.size() && text[i + 1] == ']') {
            i += 2;
            while (i < text.size() && text[i] != '\a' && !(text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\')) ++i;
            // An OSC sequence ends in BEL or in ESC and a backslash; the second is two bytes, so
            // this moves on to the backslash.
            if (i < text.size() && text[i] == '\x1b') ++i;
        } else {
            // For any other escape, the one byte after it is dropped too.
            ++i;
        }
    }
    return out;
}

// Only spaces count, so a line that starts with a tab has indent 0.
std::size_t indent_of(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    return n;
}

bool ends_option_name(char c) { return c == ' ' || c == ',' || c == '=' || c == '<' || c == '[' || c == '\t'; }

// "-s, --sandbox <MODE>  text": the names, and where the rest begins.
std::pair<std::vector<std::string>, std::string_view> option_names(std::string_view rest) {
    std::vector<std::string> names;
    for (;;) {
        std::size_t end = 0;
        while (end < rest.size() && !ends_option_name(rest[end])) ++end;
        // A lone "-" is not a name.
        if (end > 1) names.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
        // Removing two characters keeps the dash: after "-s" the rest is ", --sandbox <MODE>", and
        // the next round starts at "--sandbox". A comma followed by anything else belongs to the
        // description.
        if (rest.starts_with(", -")) {
            rest.remove_prefix(2);
            continue;
        }
        return {names, rest};
    }
}

// Cache key: a program that was replaced or updated in place gets a different stamp, so its old
// help is not found again. The words belong to it because each subcommand has its own help.
struct Stamp {
    std::string real_path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    std::vector<std::string> words;
    auto key() const { return std::tie(real_path, dev, ino, size, mtime_ns, words); }
    bool operator<(const Stamp& o) const { return key() < o.key(); }
};

struct Cache {
    std::mutex mu;
    std::map<Stamp, Usage> usages;
};

// Never deleted, so a thread still running during process exit does not meet a destroyed mutex or
// map.
Cache& cache() {
    static Cache* c = new Cache();
    return *c;
}

// A home of its own for the tool while it answers; removed with everything
// the tool put there.
class PrivateHome {
public:
    PrivateHome() {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp writes the chosen name over the X's, so it needs this writable copy.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantorel-help-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
        else error_ = errno;
    }
    ~PrivateHome() {
        // An empty path means that no directory was made, so there is nothing to remove.
        if (path_.empty()) return;
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the directory while the other object still uses it.
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;
    const std::string& path() const { return path_; }
    int error() const { return error_; }

private:
    std::string path_;
    int error_ = 0;
};

std::string shown(std::string_view output) {
    std::string text(util::trim_unicode(plain(output)));
    if (text.empty()) return "no output";
    for (char& c : text)
        if (c == '\n' || c == '\t') c = ' ';
    return util::truncate_with_ellipsis(util::lossy_utf8(text), kShownOutput);
}

util::Expected<Usage> read_usage(const HelpRequest& req, const std::string& command) {
    // Declared first so that it outlives the run; each return below removes it.
    PrivateHome home;
    if (home.path().empty())
        return util::err(fmt::format(msg::kHelpFailed, command, sys::os_error_text(home.error())));
    sys::SpawnOptions o;
    o.program = req.program;
    o.arg0 = req.name;
    o.args = req.words;
    o.args.push_back("--help");
    o.cwd = home.path();
    const std::string& h = home.path();
    // HOME, TMPDIR and the XDG directories all point into the private home, which keeps the user's
    // own settings out of the answer.
    o.env = sys::EnvMap{{"PATH", req.path_var},
                        {"HOME", h},
                        {"XDG_CONFIG_HOME", h + "/.config"},
                        {"XDG_CACHE_HOME", h + "/.cache"},
                        {"XDG_DATA_HOME", h + "/.local/share"},
                        {"XDG_STATE_HOME", h + "/.local/state"},
                        {"TMPDIR", h},
                        {"LANG", "C.UTF-8"},
                        {"NO_COLOR", "1"},
                        {"TERM", "dumb"}};
    o.in = sys::Stdio::Null;
    o.new_process_group = true;
    o.on_drop = sys::OnDrop::KillGroup;
    sys::RunLimits limits;
    limits.timeout = req.timeout;
    limits.max_output = kMaxHelpBytes;
    auto ran = sys::run(o, limits);
    if (!ran) {
        // The count is divided by 1000.0, so 2500 is shown as 2.5 and not cut to 2.
        if (ran.error() == sys::kTimedOut)
            return util::err(fmt::format(msg::kHelpTimedOut, req.name, command, req.timeout.count() / 1000.0));
        return util::err(fmt::format(msg::kHelpFailed, command, ran.error()));
    }
    // Some tools print their help on stderr.
    const std::string& text = ran->out.empty() ? ran->err : ran->out;
    Usage u = parse_usage(text);
    u.command = command;
    // Text that lists no help option is taken for something other than help, such as an error
    // message. Accepting it would make each option look unsupported.
    if (!u.has("--help") && !u.has("-h"))
        return util::err(fmt::format(msg::kHelpUnreadable, command, shown(ran->out + ran->err)));
    return u;
}

}  // namespace

// A plain substring search, false for an option that is not listed. Wrapped lines were joined with
// one space, so "only works" and "with --print" on two lines still match "only works with
// --print".
bool Usage::says(std::string_view option, std::string_view words) const {
    auto it = about.find(std::string(option));
    return it != about.end() && it->second.find(words) != std::string::npos;
}

Usage parse_usage(std::string_view raw) {
    const std::string text = plain(raw);
    Usage u;
    std::vector<std::string> current;  // the options the lines now describe
    bool in_commands = false;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const auto nl = text.find('\n', pos);
        std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // One past the end stops the loop, so a last line without a newline is still read.
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        const std::size_t indent = indent_of(line);
        std::string_view rest = line.substr(indent);
        // A blank line leaves `current` alone, so a description may go on after it.
        if (rest.empty()) continue;
        if (indent == 0) {
            // A heading ("Options:", "Commands:") or the usage line.
            current.clear();
            // Leaving out the first letter matches both "Commands:" and "commands:"; any other
            // unindented line ends the section.
            in_commands = rest.ends_with("ommands:");
            continue;
        }
        if (indent <= kMaxOptionIndent && rest.front() == '-') {
            auto [names, after] = option_names(rest);
            current = names;
            for (const auto& n : names) {
                u.options.insert(n);
                // Appending keeps the earlier text when an option is listed more than once.
                u.about[n].append(util::trim_unicode(after));
            }
            continue;
        }
        if (in_commands && indent <= kMaxOptionIndent) {
            std::size_t end = 0;
            while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
            std::string_view names = rest.substr(0, end);
            // Aliases are split at the bar: "exec|e" gives "exec" from 0 to 4 and "e" from 5 to 6,
            // then start is 7 and the loop ends.
            for (std::size_t start = 0; start <= names.size();) {
                const auto bar = std::min(names.find('|', start), names.size());
                if (bar > start) u.commands.emplace(names.substr(start, bar - start));
                start = bar + 1;
            }
            current.clear();
            continue;
        }
        // With no current option, as under a command or the usage line, the text is dropped.
        for (const auto& n : current) {
            auto& about = u.about[n];
            if (!about.empty()) about.push_back(' ');
            about.append(util::trim_unicode(rest));
        }
    }
    return u;
}

util::Expected<Usage> usage(const HelpRequest& req) {
    std::string command = req.name;
    for (const auto& w : req.words) command += " " + w;
    command += " --help";
    Stamp stamp;
    char real[PATH_MAX];
    struct stat st {};
    // The stamp describes the file behind any links, so pointing a link at another release changes
    // the key.
    if (!::realpath(req.program.c_str(), real) || ::stat(real, &st) != 0)
        return util::err(fmt::format(msg::kHelpFailed, command, sys::os_error_text(errno)));
    stamp.real_path = real;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    // Widened before multiplying to hold nanoseconds: 2 s and 5 ns give 2000000005.
    stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.words = req.words;
    {
        std::lock_guard l(cache().mu);
        if (auto it = cache().usages.find(stamp); it != cache().usages.end()) return it->second;
    }
    // Read outside the lock: one slow tool holds up no other. A failure is
    // not kept, so a tool that hung once is asked again next time.
    auto read = read_usage(req, command);
    if (!read) return read;
    std::lock_guard l(cache().mu);
    // If two threads read the same help at once, the first entry stays and each caller returns its
    // own reading.
    cache().usages.emplace(std::move(stamp), *read);
    return read;
}

}  // namespace vantorel::agents::tool_help
