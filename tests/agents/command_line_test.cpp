/*
 * Pins the exact command line build_agent_command gives for claude, codex, cursor and opencode.
 * Context makes real files and folders, since a path's kind decides how it is passed on. The first
 * table uses the default forms; the second passes ToolForms that switch on newer ones, which can
 * move the prompt out of the arguments. Arguments are compared as whole lists, so their order
 * counts. The last two tests cover tool names that are refused and the sorting of paths into
 * folders, images and files.
 */
#include "agents/command_line.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vantorel::agents::spawn {
namespace {

using Args = std::vector<std::string>;

// F a file, I a file with an upper-case image extension, D a folder, M a
// model without a slash, P the prompt.
struct Context {
    vantorel::testing::TempDir dir;
    // W is the folder handed over with each request; among the expected lines only cursor's name
    // it, after --workspace.
    std::string F, I, D, W;
    Context() {
        F = dir.write_file("notes.txt", "x").string();
        I = dir.write_file("shot.PNG", "x").string();
        D = dir.make_dir("lib").string();
        W = dir.make_dir("wt").string();
    }
};

// The program is kept apart from the tool because the two can differ: cursor is started as agent.
struct Case {
    const char* name;
    std::string tool;
    std::vector<std::string> context;
    // No value leaves the flag out, while an empty string still counts as a model: claude then
    // gets --model followed by an empty argument.
    std::optional<std::string> model, effort;
    bool cont = false;
    std::string program;
    Args args;
};

TEST(BuildAgentCommand, CommandLinesOfEachTool) {
    Context c;
    const std::string P = "fix the bug";
    const std::string M = "sonnet";
    const Args claude_head{"--output-format", "stream-json", "--input-format", "stream-json", "--verbose",
                           "--dangerously-skip-permissions"};
    // The prompt follows -p directly, then come the fixed flags, then what the case adds.
    auto claude = [&](std::string prompt, Args tail) {
        Args a{"-p", std::move(prompt)};
        a.insert(a.end(), claude_head.begin(), claude_head.end());
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    const Args cursor_head{"-p", "--output-format", "stream-json", "--force", "--trust", "--approve-mcps",
                           "--workspace", c.W};
    // Here the prompt is the last argument, so each case passes it at the end of its tail, after
    // any model or --continue.
    auto cursor = [&](Args tail) {
        Args a = cursor_head;
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    // Each tool takes context its own way. For claude, files and images become @ lines before the
    // prompt and folders go to --add-dir; codex lists files in the prompt but passes images by
    // flag; cursor names both in the prompt and leaves the folder out; opencode passes everything
    // with --file. Options a tool has no form for here are dropped without an error: codex, cursor
    // and opencode are given an effort of "high" and none shows it.
    const std::vector<Case> cases = {
        {"claude with file, image, folder", "claude", {c.F, c.I, c.D}, M, std::nullopt, true, "claude",
         claude("@" + c.F + "\n@" + c.I + "\n" + P, {"--model", M, "--continue", "--add-dir", c.D})},
        {"claude with effort, no context", "claude", {}, std::nullopt, "high", false, "claude",
         claude(P, {"--effort", "high"})},
        {"claude with an empty model", "claude", {}, "", std::nullopt, false, "claude", claude(P, {"--model", ""})},
        {"claude: a missing path is a file", "claude", {"/no/such/file"}, std::nullopt, std::nullopt, false,
         "claude", claude("@/no/such/file\n" + P, {})},
        {"codex with file, image, folder", "codex", {c.F, c.I, c.D}, M, "high", true, "codex",
         {"exec", "--model", M, "--full-auto", "--json", "--image", c.I, "--add-dir", c.D, "--",
          "Read these attached files first:\n- " + c.F + "\n\n" + P}},
        {"codex with only an image", "codex", {c.I}, std::nullopt, std::nullopt, false, "codex",
         {"exec", "--full-auto", "--json", "--image", c.I, "--", P}},
        {"cursor with file, image, folder", "cursor", {c.F, c.I, c.D}, M, "high", true, "agent",
         cursor({"--model", M, "--continue", "@" + c.F + "\n(attached image: " + c.I + ")\n" + P})},
        {"cursor without context", "cursor", {}, std::nullopt, std::nullopt, false, "agent", cursor({P})},
        {"opencode drops a model without a slash", "opencode", {c.F, c.D}, M, "high", true, "opencode",
         {"run", "--format", "json", "--file", c.F, "--file", c.D, "--", P}},
        {"opencode with a provider model", "opencode", {c.I}, "anthropic/claude", std::nullopt, false, "opencode",
         {"run", "--format", "json", "--model", "anthropic/claude", "--file", c.I, "--", P}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The last member, left empty here, is the extra system prompt that the next test fills
        // with S.
        auto built = build_agent_command({k.tool, P, k.context, k.model, k.effort, k.cont, c.W, std::nullopt});
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->program, k.program);
        EXPECT_EQ(built->args, k.args);
        // The log line cuts the argument that carries the prompt.
        EXPECT_NE(built->args.at(built->prompt_arg).find(P), std::string::npos);
    }
}

// The forms the current releases take where they moved: claude keeps reading
// its input after the prompt, codex runs in a sandbox of the worktree and
// continues with `exec resume --last`, opencode with `--continue`.
TEST(BuildAgentCommand, CommandLinesTheCurrentReleasesTake) {
    Context c;
    const std::string P = "fix the bug";
    // S goes into each request below but appears only in claude's arguments, where
    // append_system_prompt is on; the other tools leave it out silently.
    const std::string S = "commit often";
    forms::ToolForms claude_forms;
    // Takes the prompt off the command line: -p is followed straight by the flags,
    // --replay-user-messages is added, and the text, with its @ lines for files, comes back as
    // first_message.
    claude_forms.prompt_as_message = true;
    claude_forms.append_system_prompt = true;
    forms::ToolForms codex_forms;
    // Puts --sandbox workspace-write where --full-auto stood.
    codex_forms.sandbox_flag = true;
    // Matters only when the request continues. The resume subcommand then splits the options:
    // --add-dir stays before it, while --image comes after --last.
    codex_forms.exec_resume = true;
    forms::ToolForms opencode_forms;
    // Allows --continue but does not force it; the case that does not ask to continue has no such
    // flag.
    opencode_forms.run_continue = true;
    struct Release {
        const char* name;
        std::string tool;
        forms::ToolForms forms;
        std::vector<std::string> context;
        bool cont;
        Args args;
        // Empty when the prompt travels as an argument.
        std::optional<std::string> first_message;
    };
    const std::vector<Release> cases = {
        {"claude: the prompt is the first message on its input", "claude", claude_forms, {c.F, c.D}, true,
         {"-p", "--output-format", "stream-json", "--input-format", "stream-json", "--verbose",
          "--dangerously-skip-permissions", "--replay-user-messages", "--continue", "--add-dir", c.D,
          "--append-system-prompt", S},
         "@" + c.F + "\n" + P},
        {"codex in a sandbox of the worktree", "codex", codex_forms, {c.I, c.D}, false,
         {"exec", "--sandbox", "workspace-write", "--json", "--image", c.I, "--add-dir", c.D, "--", P},
         std::nullopt},
        {"codex continues the folder's last session", "codex", codex_forms, {c.I, c.D}, true,
         {"exec", "--sandbox", "workspace-write", "--json", "--add-dir", c.D, "resume", "--last", "--image", c.I,
          "--", P},
         std::nullopt},
        {"opencode continues the folder's last session", "opencode", opencode_forms, {c.F}, true,
         {"run", "--format", "json", "--continue", "--file", c.F, "--", P}, std::nullopt},
        {"opencode without continue", "opencode", opencode_forms, {}, false, {"run", "--format", "json", "--", P},
         std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        AgentRequest req{k.tool, P, k.context, std::nullopt, std::nullopt, k.cont, c.W, S};
        auto built = build_agent_command(req, k.forms);
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->args, k.args);
        EXPECT_EQ(built->first_message, k.first_message);
        // The argument must equal the prompt here, not just contain it: these codex and opencode
        // cases pass their context by flags, so nothing is put before the text.
        if (!k.first_message) {
            EXPECT_EQ(built->args.at(built->prompt_arg), P);
        }
    }
}

// Names are matched without trimming or folding case, so "claude " with its space is refused, and
// the message repeats the name as it came.
TEST(BuildAgentCommand, OtherNamesAreUnsupportedExactlyAsGiven) {
    for (const std::string tool : {"Claude", "claude ", "", "gemini", "CURSOR"}) {
        auto built = build_agent_command({tool, "p", {}, std::nullopt, std::nullopt, false, "/", std::nullopt});
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), "Unsupported agent CLI: " + tool);
    }
}

TEST(ClassifyContext, FoldersThenImageExtensionsThenFiles) {
    vantorel::testing::TempDir dir;
    const auto folder = dir.make_dir("img.png").string();  // a folder, whatever its name
    // Only the first path exists on disk. The others are judged by their text alone, so a path
    // that is not there still gets a kind. Case does not matter in the extension, and one with a
    // byte that is not UTF-8 is simply no image: the g ends the hex escape, leaving the single
    // byte ff.
    const struct {
        std::string path;
        ContextKind kind;
    } cases[] = {
        {folder, ContextKind::Folder},
        {"/x/a.PNG", ContextKind::Image},
        {"/x/a.jpeg", ContextKind::Image},
        {"/x/a.WebP", ContextKind::Image},
        {"/x/.png", ContextKind::File},      // a hidden file without extension
        {"/x/a.png.txt", ContextKind::File}, // the last extension counts
        {"/x/png", ContextKind::File},
        {"/x.png/readme", ContextKind::File},  // only the final component
        {"/x/a.p\xffg", ContextKind::File},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_context(c.path), c.kind) << c.path;
}

}  // namespace
}  // namespace vantorel::agents::spawn
