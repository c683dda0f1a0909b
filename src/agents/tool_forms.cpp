/*
 * Turns the help of an installed tool into decisions about its command line. forms_for picks the
 * forms before the final arguments are built, and check_options then tests those arguments option
 * by option. Both read help through ask; tool_help::usage keeps successful answers, so asking once
 * per option does not run an unchanged tool each time. A needed form that the help does not list
 * becomes an error from lacks.
 */
#include "agents/tool_forms.hpp"

#include "agents/messages.hpp"
#include "agents/tool_help.hpp"

#include <fmt/format.h>

namespace vantorel::agents::forms {

namespace {

using tool_help::Usage;

util::Expected<Usage> ask(const ToolQuery& q, std::vector<std::string> words = {}) {
    return tool_help::usage(tool_help::HelpRequest{q.program, q.tool, std::move(words), q.path_var});
}

util::Error lacks(const ToolQuery& q, std::string_view what, const Usage& u) {
    return util::err(fmt::format(msg::kToolLacks, q.tool, q.program, what, u.command, q.tool));
}

// The help that lists the options of the words that follow `args[0..at)`:
// codex's "exec" and "exec resume", "resume" in a terminal, opencode's "run".
std::vector<std::string> command_words(const ToolQuery& q, const std::vector<std::string>& args, std::size_t at) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < at && i < args.size(); ++i) {
        const std::string& a = args[i];
        // "resume" counts only as the first subcommand or right after "exec": {"exec", "resume",
        // "--last"} at 2 gives both words, while in {"resume", "resume"} the second is a session
        // id and is left out.
        const bool sub = (q.tool == "codex" && (a == "exec" || (a == "resume" && (words.empty() || words.back() == "exec")))) ||
                         (q.tool == "opencode" && i == 0 && a == "run");
        if (sub) words.push_back(a);
    }
    return words;
}

}  // namespace

util::Expected<ToolForms> forms_for(const ToolQuery& q) {
    ToolForms f;
    if (q.tool == "claude") {
        VANTOREL_TRY(u, ask(q));
        f.append_system_prompt = u.has("--append-system-prompt");
        // "Input format (only works with --print)": a terminal run is the interactive tool.
        f.interactive_terminal = u.says("--input-format", "only works with --print");
        f.prompt_as_message = u.says("--input-format", "stream-json") && u.has("--replay-user-messages");
        // Only a headless run depends on these two options; a terminal run goes on without them.
        if (!q.terminal && !u.says("--input-format", "stream-json")) return lacks(q, "--input-format stream-json", u);
        if (!q.terminal && !f.append_system_prompt) return lacks(q, "--append-system-prompt", u);
    } else if (q.tool == "codex" && !q.terminal) {
        VANTOREL_TRY(u, ask(q, {"exec"}));
        // The first form where it is still taken.
        if (!u.has("--full-auto")) {
            if (!u.says("--sandbox", "workspace-write")) return lacks(q, "--full-auto or --sandbox workspace-write", u);
            f.sandbox_flag = true;
        }
        if (q.continue_session) {
            // The help of exec has to list resume before the help of exec resume is asked for.
            if (!u.has_command("resume")) return lacks(q, "exec resume", u);
            VANTOREL_TRY(r, ask(q, {"exec", "resume"}));
            if (!r.has("--last")) return lacks(q, "exec resume --last", r);
            f.exec_resume = true;
        }
    } else if (q.tool == "opencode" && !q.terminal && q.continue_session) {
        VANTOREL_TRY(u, ask(q, {"run"}));
        if (!u.has("--continue")) return lacks(q, "run --continue", u);
        f.run_continue = true;
    }
    // A tool or mode without a branch above keeps the defaults, and its help is not read here.
    return f;
}

util::Expected<void> check_options(const ToolQuery& q, const std::vector<std::string>& args, std::size_t skip) {
    if (q.tool == "cursor") return {};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") break;
        // A lone "-" is a value, and so is the word at `skip`, even when it begins with a dash.
        if (i == skip || a.size() < 2 || a[0] != '-') continue;
        // "--model=x" is looked up as "--model".
        const std::string name = a.substr(0, a.find('='));
        VANTOREL_TRY(u, ask(q, command_words(q, args, i)));
        if (!u.has(name)) return lacks(q, name, u);
    }
    return {};
}

}  // namespace vantorel::agents::forms
