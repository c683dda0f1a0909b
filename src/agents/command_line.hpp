#pragma once
// The program and exact argument list of one headless run of an agent tool.
// Pure apart from asking, per context path, whether it is a folder.
#include "agents/tool_forms.hpp"
#include "util/expected.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::agents::spawn {

struct AgentCommand {
    std::string program;  // looked up along the login-shell PATH
    std::vector<std::string> args;
    std::size_t prompt_arg = 0;  // index of the prompt text in args (the log line cuts it)
    // The prompt text when it goes as the first message of a conversation on
    // the tool's input rather than in `args`; later messages follow it there.
    std::optional<std::string> first_message;
};

struct AgentRequest {
    std::string tool;  // "claude", "codex", "cursor" or "opencode", compared exactly
    std::string prompt;
    std::vector<std::string> context_files;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    bool continue_session = false;
    std::string worktree_path;
    // Text appended to the tool's system prompt, where it takes one.
    std::optional<std::string> system_prompt;
};

enum class ContextKind { Folder, Image, File };

// Folder (an existing directory, links followed), else image (by the final
// component's extension, any case), else file.
ContextKind classify_context(const std::string& path);

// The default forms are the first ones built; `forms` names those the
// installed release takes instead.
util::Expected<AgentCommand> build_agent_command(const AgentRequest& req, const forms::ToolForms& forms = {});


}  // namespace vantorel::agents::spawn
