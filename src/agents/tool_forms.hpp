#pragma once
// Which command-line forms the installed agent tool takes, where its
// releases have moved away from the forms first built: decided from the
// tool's own help, never guessed. The Cursor agent's help is not read.
#include "util/expected.hpp"

#include <string>
#include <vector>

namespace vantorel::agents::forms {

// Every choice false is the first form built; each true one the form the
// installed release takes instead, or in addition.
struct ToolForms {
    // claude, headless: the prompt goes as the first stream-json message on
    // its input, which it keeps reading (messages are echoed back as read).
    bool prompt_as_message = false;
    // claude: the commit policy and notes reach the model as an appended
    // system prompt.
    bool append_system_prompt = false;
    // claude in a terminal: the interactive tool, which takes no stream-json.
    bool interactive_terminal = false;
    // codex, headless: `--sandbox workspace-write` in place of `--full-auto`.
    bool sandbox_flag = false;
    // codex: `exec resume --last` continues the folder's last session.
    bool exec_resume = false;
    // opencode: `run --continue` continues the folder's last session.
    bool run_continue = false;
};

struct ToolQuery {
    std::string tool;      // "claude", "codex", "cursor", "opencode"
    std::string program;   // the executable's full path
    std::string path_var;  // PATH the tool's launcher needs
    bool terminal = false;  // terminal mode, else headless
    bool resume = false;    // terminal resume
    bool continue_session = false;  // headless continue
};

// The forms the tool takes. Fails when the tool cannot be asked, or takes
// neither the first form nor its replacement of something the run needs.
util::Expected<ToolForms> forms_for(const ToolQuery& q);

// Every option of `args` (a word beginning with "-", up to a "--" and
// except the word at `skip`) is one that the tool's help lists for the
// command it goes to; the error names the first that is not.
util::Expected<void> check_options(const ToolQuery& q, const std::vector<std::string>& args, std::size_t skip);

}  // namespace vantorel::agents::forms
