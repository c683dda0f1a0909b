/*
 * Builds the program name, the argument list and the place of the prompt for one run of an agent
 * tool. `build_agent_command` picks a builder by the request's tool name; the builder passes
 * context paths as options or names them in the prompt, whichever its tool takes, and the tool
 * forms decide between variants of some options. `prompt_arg` is the index of the prompt within
 * `args`, so it must agree with the point where the prompt is appended. Nothing is run here, and
 * no state is kept between calls; the file system is asked only whether a path is a folder.
 */
#include "agents/command_line.hpp"

#include "agents/messages.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <sys/stat.h>

namespace vantorel::agents::spawn {

namespace {

using Paths = std::vector<std::string>;

// `stat` follows symbolic links, so a link to a folder counts as one. A path that cannot be
// examined is not a folder and is then judged by its name.
bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The text after the last dot of the final component; none for a name
// without a dot or whose only dot leads it.
std::optional<std::string> extension(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                              : std::string_view(path).substr(slash + 1);
    // Only the final component is searched: "/a.b/Makefile" and ".png" have no extension, and
    // "x.tar.GZ" gives "gz".
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view ext = name.substr(dot + 1);
    if (!util::is_valid_utf8(ext)) return std::nullopt;
    std::string lower(ext);
    // Lowers ASCII letters only, so the result does not depend on the locale.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
    return lower;
}

// Goes by the name alone, so "PHOTO.JPG" is an image whatever it contains.
bool is_image(const std::string& path) {
    static constexpr std::array<std::string_view, 7> kImages{"png", "jpg", "gif", "bmp", "svg", "jpeg", "webp"};
    const auto ext = extension(path);
    return ext && std::find(kImages.begin(), kImages.end(), *ext) != kImages.end();
}

// Joins without a final newline: "a" and "b" with "@" before them give "@a\n@b". No paths give an
// empty string, which callers use to leave the block out.
std::string lines(const Paths& paths, std::string_view before, std::string_view after = {}) {
    std::string out;
    for (const auto& p : paths) {
        if (!out.empty()) out.push_back('\n');
        out.append(before).append(p).append(after);
    }
    return out;
}

// The option is repeated for each path, as in "--image a --image b", and no paths add nothing.
void add_each(std::vector<std::string>& args, std::string_view option, const Paths& paths) {
    for (const auto& p : paths) {
        args.emplace_back(option);
        args.push_back(p);
    }
}

// Only an absent value is left out; an empty string is still passed as an argument.
void add_optional(std::vector<std::string>& args, std::string_view option, const std::optional<std::string>& v) {
    if (!v) return;
    args.emplace_back(option);
    args.push_back(*v);
}

struct Sorted {
    Paths files, images, folders;
};

// Paths keep their given order within each group.
Sorted sort_context(const Paths& context) {
    Sorted s;
    for (const auto& p : context) {
        switch (classify_context(p)) {
            case ContextKind::Folder: s.folders.push_back(p); break;
            case ContextKind::Image: s.images.push_back(p); break;
            case ContextKind::File: s.files.push_back(p); break;
        }
    }
    return s;
}

AgentCommand claude(const AgentRequest& r, const forms::ToolForms& f) {
    // Only folders are told apart: files and images both become @ lines.
    Paths at, folders;
    for (const auto& p : r.context_files) (is_folder(p) ? folders : at).push_back(p);
    std::string prompt = at.empty() ? r.prompt : fmt::format("{}\n{}", lines(at, "@"), r.prompt);
    // The 1 is the prompt's index, right after "-p". It holds only while the prompt is the next
    // argument added, so options must come after it.
    AgentCommand c{"claude", {"-p"}, 1, {}};
    if (f.prompt_as_message) {
        // Given as an argument, the prompt is all it reads: it ends after that turn.
        c.first_message = std::move(prompt);
        // No argument holds the prompt in this form, and SIZE_MAX is an index no argument can
        // have.
        c.prompt_arg = SIZE_MAX;
    } else {
        c.args.push_back(std::move(prompt));
    }
    c.args.insert(c.args.end(), {"--output-format", "stream-json", "--input-format", "stream-json", "--verbose",
                                 "--dangerously-skip-permissions"});
    // Each message it reads comes back as a line: the end of its input waits for them all.
    if (f.prompt_as_message) c.args.emplace_back("--replay-user-messages");
    add_optional(c.args, "--model", r.model);
    add_optional(c.args, "--effort", r.effort);
    if (r.continue_session) c.args.emplace_back("--continue");
    add_each(c.args, "--add-dir", folders);
    if (f.append_system_prompt) add_optional(c.args, "--append-system-prompt", r.system_prompt);
    return c;
}

AgentCommand codex(const AgentRequest& r, const forms::ToolForms& f) {
    const Sorted s = sort_context(r.context_files);
    // Only plain files are listed in the prompt; images and folders are passed as options below.
    std::string prompt = s.files.empty()
                             ? r.prompt
                             : fmt::format("Read these attached files first:\n{}\n\n{}", lines(s.files, "- "), r.prompt);
    AgentCommand c{"codex", {"exec"}, 0, {}};
    add_optional(c.args, "--model", r.model);
    if (f.sandbox_flag) c.args.insert(c.args.end(), {"--sandbox", "workspace-write"});
    else c.args.emplace_back("--full-auto");
    c.args.emplace_back("--json");
    // Both conditions are needed: when the form lacks `exec_resume`, a request to continue builds
    // the same command as a new session. When resuming, the folders come before "resume" as
    // options of "exec", and the images after it.
    if (r.continue_session && f.exec_resume) {
        // The folder's last session; the images go with the prompt sent to it.
        add_each(c.args, "--add-dir", s.folders);
        c.args.insert(c.args.end(), {"resume", "--last"});
        add_each(c.args, "--image", s.images);
    } else {
        add_each(c.args, "--image", s.images);
        add_each(c.args, "--add-dir", s.folders);
    }
    // Ends the options, so a prompt that begins with a dash is not read as one.
    c.args.emplace_back("--");
    // Taken before the prompt is pushed, when the size equals the index it will get. The number of
    // options varies, so a fixed index would not do.
    c.prompt_arg = c.args.size();
    c.args.push_back(std::move(prompt));
    return c;
}

AgentCommand cursor(const AgentRequest& r) {
    const Sorted s = sort_context(r.context_files);
    std::string prompt;
    // File a.c and image b.png put "@a.c" and "(attached image: b.png)" on lines of their own
    // ahead of the request's prompt. Empty blocks are skipped so that they leave no blank line.
    for (const std::string& block : {lines(s.files, "@"), lines(s.images, "(attached image: ", ")")}) {
        if (block.empty()) continue;
        prompt += block;
        prompt.push_back('\n');
    }
    prompt += r.prompt;
    AgentCommand c{"agent",
                   {"-p", "--output-format", "stream-json", "--force", "--trust", "--approve-mcps", "--workspace",
                    r.worktree_path},
                   0,
                   {}};
    add_optional(c.args, "--model", r.model);
    if (r.continue_session) c.args.emplace_back("--continue");
    c.prompt_arg = c.args.size();
    c.args.push_back(std::move(prompt));
    return c;
}

AgentCommand opencode(const AgentRequest& r, const forms::ToolForms& f) {
    AgentCommand c{"opencode", {"run", "--format", "json"}, 0, {}};
    // A model without a provider prefix is not one opencode can take.
    if (r.model && r.model->find('/') != std::string::npos) add_optional(c.args, "--model", r.model);
    if (r.continue_session && f.run_continue) c.args.emplace_back("--continue");
    // Files, images and folders all go through the same option here, so nothing is sorted.
    add_each(c.args, "--file", r.context_files);
    // "--file" takes every word after it, the prompt too, until "--".
    c.args.emplace_back("--");
    c.prompt_arg = c.args.size();
    c.args.push_back(r.prompt);
    return c;
}

}  // namespace

ContextKind classify_context(const std::string& path) {
    // Tested before the name, so a folder called "shots.png" is a folder and not an image.
    if (is_folder(path)) return ContextKind::Folder;
    if (is_image(path)) return ContextKind::Image;
    return ContextKind::File;
}

// Names must match exactly, including case; any other gives an error that contains the name. The
// program started can be called differently, as "cursor" runs "agent".
util::Expected<AgentCommand> build_agent_command(const AgentRequest& req, const forms::ToolForms& forms) {
    if (req.tool == "claude") return claude(req, forms);
    if (req.tool == "codex") return codex(req, forms);
    if (req.tool == "cursor") return cursor(req);
    if (req.tool == "opencode") return opencode(req, forms);
    return util::err(fmt::format(msg::kUnsupportedCli, req.tool));
}

}  // namespace vantorel::agents::spawn
