/*
 * Builds the list of slash commands for one project and agent tool. `discover_commands` walks the
 * folders `command_search_list` names and hands each Markdown file to `parse_command_file`, which
 * settles links and encoding before `parse_command_text` splits the text into a description and a
 * template. An unusable file is left out, while a folder that exists but cannot be opened fails
 * the whole listing. The coroutine in `commands` runs this on the blocking pool and answers with
 * JSON.
 */
#include "tools/slash.hpp"

#include "git/runner.hpp"
#include "tools/messages.hpp"
#include "util/blocking.hpp"
#include "util/io.hpp"
#include "util/outside_file.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>

namespace vantorel::tools {

namespace fs = std::filesystem;

namespace {

// Lines end at "\n" (a "\r" before it is no part of the line); a last piece
// without an end is a line; an empty text has none.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = nl == text.npos ? text : text.substr(0, nl);
        if (nl != text.npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // Without this break, `npos + 1` would wrap to 0, nothing would be removed and the loop
        // would never end.
        if (nl == text.npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Compares whole components, so `/a/bc` is not inside `/a/b`, and `root` itself does not count. It
// looks only at the spelling: both paths must be canonical first, or `..` and links would mislead
// it.
bool inside(const fs::path& path, const fs::path& root) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end() && p != path.end();
}

}  // namespace

util::Json to_json(const SlashCommand& c) {
    return util::Json{{"name", c.name}, {"source", c.source}, {"description", c.description},
                      {"template", c.template_text}, {"hasArgs", c.has_args}};
}

util::Json to_json(const std::vector<SlashCommand>& list) {
    util::Json out = util::Json::array();
    for (const auto& c : list) out.push_back(to_json(c));
    return out;
}

std::vector<std::pair<fs::path, std::string>> command_search_list(const fs::path& project, const fs::path& home,
                                                                  std::string_view agent_cli) {
    std::vector<std::pair<fs::path, std::string>> list;
    auto add = [&](const fs::path& base, std::string_view tool) {
        list.emplace_back(base / ("." + std::string(tool)) / "commands", std::string(tool));
    };
    // These two tools are searched in the project and in the home folder, the next two in the
    // project only; a different name gets just the `vantorel` folders. So "codex" gives three
    // folders and "claude" four.
    if (agent_cli == "claude" || agent_cli == "cursor") {
        add(project, agent_cli);
        add(home, agent_cli);
    } else if (agent_cli == "codex" || agent_cli == "opencode") {
        add(project, agent_cli);
    }
    add(project, "vantorel");
    add(home, "vantorel");
    return list;
}

SlashCommand parse_command_text(std::string name, std::string source, std::string_view text) {
    SlashCommand c;
    c.name = std::move(name);
    c.source = std::move(source);
    std::string_view t = util::trim_unicode(text);
    // Front matter needs both marks: a text that opens with `---` but never repeats it is taken
    // whole as the template. In `---\ndescription: Fix\n---\nBody`, `close` is 21, the description
    // `Fix` and the template `Body`.
    size_t close = t.rfind("---", 0) == 0 ? t.find("---", 3) : std::string_view::npos;
    if (close != std::string_view::npos) {
        std::string_view front = t.substr(3, close - 3);
        for (std::string_view line : lines_of(front)) {
            std::string_view l = util::trim_unicode(line);
            constexpr std::string_view key = "description:";
            if (l.rfind(key, 0) == 0) {
                c.description = std::string(util::trim_unicode(l.substr(key.size())));
                break;
            }
        }
        c.template_text = std::string(util::trim_unicode(t.substr(close + 3)));
    } else {
        auto lines = lines_of(t);
        if (!lines.empty()) {
            std::string_view first = util::trim_unicode(lines.front());
            // `## Fix bug` becomes `Fix bug`. For a line of only `#` the search gives `npos`,
            // which `min` turns into the full length, as `remove_prefix` must not go past the end.
            first.remove_prefix(std::min(first.find_first_not_of('#'), first.size()));
            c.description = std::string(util::trim_unicode(first));
        }
        c.template_text = std::string(t);
    }
    c.has_args = c.template_text.find("$ARGUMENTS") != std::string::npos;
    return c;
}

std::optional<SlashCommand> parse_command_file(const fs::path& folder, const fs::path& file, const std::string& source) {
    fs::path stem = file.stem();
    if (stem.empty()) return std::nullopt;
    fs::path target = file;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(file, ec))) {
        // A link is read only when it leads to a file of the same folder.
        fs::path real = fs::canonical(file, ec);
        if (ec) return std::nullopt;
        // The folder is resolved too, so that one reached through a link still matches its own
        // files.
        fs::path root = fs::canonical(folder, ec);
        if (ec || !inside(real, root)) return std::nullopt;
        target = real;
    }
    // `target` holds no link by now; one swapped in meanwhile is refused.
    auto text = util::read_outside_file(target, kCommandFileCap, util::Links::NotLast);
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    // The name comes from the link, not its target: `a.md` pointing to `b.md` is listed as `a`.
    return parse_command_text(util::lossy_utf8(stem.string()), source, *text);
}

util::Expected<std::vector<SlashCommand>> discover_commands(const std::string& project, const std::string& agent_cli,
                                                            const std::optional<fs::path>& home) {
    if (!home) return util::err(msg::kNoHome);
    std::vector<SlashCommand> found;
    for (const auto& [folder, source] : command_search_list(project, *home, agent_cli)) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        DIR* d = ::opendir(folder.c_str());
        if (!d) return git::fail(msg::kCannotRead, folder.string(), util::os_error_text(errno));
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        ::closedir(d);
        for (const auto& name : names) {
            fs::path file = folder / name;
            // The match is exact: `x.MD` is passed over, and so is a file named just `.md`, which
            // has no extension.
            if (file.extension() != ".md") continue;
            if (auto c = parse_command_file(folder, file, source)) found.push_back(std::move(*c));
        }
    }
    // The system's own commands come first, then those of the agent tool, each group by name.
    // Same-named commands are all kept, and the stable sort leaves them in search order, the
    // project's before the home folder's.
    std::stable_sort(found.begin(), found.end(), [](const SlashCommand& a, const SlashCommand& b) {
        bool a_tool = a.source != "vantorel", b_tool = b.source != "vantorel";
        if (a_tool != b_tool) return !a_tool;
        return a.name < b.name;
    });
    return found;
}

namespace commands {

boost::asio::awaitable<ipc::Answer> discover_commands(ipc::Request req) {
    VANTOREL_CO_TRY(project, req.text_arg<std::string>("projectPath"));
    VANTOREL_CO_TRY(agent, req.arg<std::string>("agentCli"));
    // Folders and files are read on the pool for blocking work.
    auto discovering = util::run_blocking(std::function<util::Expected<std::vector<SlashCommand>>()>(
        [project = std::move(project), agent = std::move(agent)] {
            return tools::discover_commands(project, agent, util::home_dir());
        }));
    auto r = co_await std::move(discovering);
    if (!r) co_return std::move(r).take_error();
    co_return to_json(*r);
}

}  // namespace commands

}  // namespace vantorel::tools
