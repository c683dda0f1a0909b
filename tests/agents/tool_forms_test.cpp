// What the installed tools take, read from their own help: the help texts of
// the current releases, a release of the first forms, and tools that hang,
// print garbage or are too old.
#include "agents/messages.hpp"
#include "agents/recordings.hpp"
#include "agents/tool_forms.hpp"
#include "agents/tool_help.hpp"
#include "fixtures/git_repo.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantorel::agents::testing {
namespace {

using namespace std::chrono_literals;
using vantorel::testing::TempDir;

// A name without a fixture file gives an empty string rather than an error, so a misspelt name
// shows up only in the checks that follow.
std::string help_text(const std::string& name) {
    std::ifstream in(fixture_path("help/" + name + ".txt"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ToolHelp, OptionsCommandsAndDescriptionsOfTheReleasesHelp) {
    const auto claude = tool_help::parse_usage(help_text("claude"));
    EXPECT_TRUE(claude.has("--append-system-prompt"));
    EXPECT_TRUE(claude.has("--replay-user-messages"));
    // Short and long spellings of one option, and its aliases, must each be found under their own
    // name.
    EXPECT_TRUE(claude.has("-p") && claude.has("--print"));
    EXPECT_TRUE(claude.has("--allowed-tools") && claude.has("--allowedTools"));
    EXPECT_TRUE(claude.says("--input-format", "only works with --print"));
    EXPECT_TRUE(claude.says("--input-format", "stream-json"));
    EXPECT_TRUE(claude.has_command("update") && claude.has_command("upgrade"));
    EXPECT_FALSE(claude.has_command("installed")) << "a wrapped description is no command";
    EXPECT_FALSE(claude.has("--system-prompt-file")) << "a description naming an option does not list it";

    const auto exec = tool_help::parse_usage(help_text("codex-exec"));
    EXPECT_FALSE(exec.has("--full-auto"));
    EXPECT_TRUE(exec.says("--sandbox", "workspace-write"));
    EXPECT_TRUE(exec.has("--json") && exec.has("-C") && exec.has("--add-dir"));
    EXPECT_TRUE(exec.has_command("resume"));
    // The subcommand has a help text of its own, with options that are looked up separately from
    // those of exec.
    EXPECT_TRUE(tool_help::parse_usage(help_text("codex-exec-resume")).has("--last"));

    // yargs, on stderr, with a banner of escape sequences elsewhere.
    const auto run = tool_help::parse_usage("\x1b[1mopencode run\x1b[0m [message..]\n\n" + help_text("opencode-run"));
    EXPECT_TRUE(run.has("--continue") && run.has("-c") && run.has("--session") && run.has("--file"));
}

// Stand-ins answering `--help` from the texts of a folder, counting each time
// they are asked.
struct StandIn {
    // Must stay the first member: members are initialised in the order of declaration, and log is
    // built from this folder.
    TempDir dir;
    std::string log = (dir / "asked").string();
    std::string path;
    // The default script logs its arguments as one line, then joins the tool name and the words
    // before --help with dashes to pick the answer: "codex exec resume --help" prints
    // codex-exec-resume.txt. A body given by the caller replaces all of that, including the
    // logging, so asked() then stays at 0.
    explicit StandIn(const std::string& tool, const std::string& body = {}) {
        const std::string script =
            body.empty() ? "echo \"$*\" >> '" + log + "'\nname=" + tool +
                               "\nfor w in \"$@\"; do [ \"$w\" = --help ] && break; name=\"$name-$w\"; done\n"
                               "cat '" + dir.str() + "/'\"$name.txt\"\n"
                         : body;
        path = dir.write_script(tool, script).string();
    }
    void text(const std::string& name, const std::string& content) const { dir.write_file(name + ".txt", content); }
    forms::ToolQuery query(const std::string& tool) const { return {tool, path, "/usr/bin:/bin", false, false, false}; }
    // One line is logged per start. If the tool was never started there is no log file, no line is
    // read and the count is 0.
    std::size_t asked() const {
        std::ifstream in(log);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
};

TEST(ToolForms, TheFormsOfEachReleaseAndTheFirstFormsWhereStillTaken) {
    StandIn current("codex");
    current.text("codex-exec", help_text("codex-exec"));
    current.text("codex-exec-resume", help_text("codex-exec-resume"));
    auto q = current.query("codex");
    // Continuing a session involves the help of "exec resume" too, which is why both texts were
    // laid down.
    q.continue_session = true;
    auto f = forms::forms_for(q);
    ASSERT_TRUE(f) << f.error();
    EXPECT_TRUE(f->sandbox_flag);
    EXPECT_TRUE(f->exec_resume);

    // A codex that still lists --full-auto keeps it.
    StandIn older("codex");
    // Only --full-auto, --json and --help are listed, so the sandbox form must not be chosen.
    older.text("codex-exec", "Usage: codex exec [OPTIONS] [PROMPT]\n\nOptions:\n      --full-auto\n          Low-friction "
                             "automatic execution\n      --json\n          JSONL\n  -h, --help\n          Print help\n");
    f = forms::forms_for(older.query("codex"));
    ASSERT_TRUE(f) << f.error();
    EXPECT_FALSE(f->sandbox_flag);

    StandIn claude("claude");
    claude.text("claude", help_text("claude"));
    f = forms::forms_for(claude.query("claude"));
    ASSERT_TRUE(f) << f.error();
    // interactive_terminal is the flag that makes terminal_command leave out claude's stream-json
    // arguments.
    EXPECT_TRUE(f->prompt_as_message && f->append_system_prompt && f->interactive_terminal);

    // A claude that cannot tell which messages it read keeps its prompt as an
    // argument (and then reads no later message).
    std::string text = help_text("claude");
    const auto at = text.find("  --replay-user-messages");
    ASSERT_NE(at, std::string::npos);
    // Cuts the option together with its wrapped description: from its own line up to and including
    // the line break before --restricted, so the text goes on cleanly with that line. This relies
    // on --restricted coming later in the fixture.
    text.erase(at, text.find("\n  --restricted", at) + 1 - at);
    StandIn older_claude("claude");
    older_claude.text("claude", text);
    f = forms::forms_for(older_claude.query("claude"));
    ASSERT_TRUE(f) << f.error();
    EXPECT_FALSE(f->prompt_as_message);
    // Only the form that depends on the removed option changes; the others still follow from the
    // rest of the text.
    EXPECT_TRUE(f->append_system_prompt);
}

TEST(ToolForms, EveryOptionOfACommandLineIsOneTheToolLists) {
    StandIn codex("codex");
    codex.text("codex-exec", help_text("codex-exec"));
    codex.text("codex-exec-resume", help_text("codex-exec-resume"));
    const auto q = codex.query("codex");
    // Options are looked up in the help of the command they follow: --sandbox before "resume"
    // belongs to exec, --last after it to exec resume. Behind "--" nothing is checked, so "-not an
    // option" passes although it starts with a dash.
    EXPECT_TRUE(forms::check_options(q, {"exec", "--sandbox", "workspace-write", "--json", "resume", "--last",
                                         "--image", "a.png", "--", "-not an option"},
                                     SIZE_MAX));
    // --sandbox is exec's, not exec resume's.
    auto wrong = forms::check_options(q, {"exec", "resume", "--sandbox", "workspace-write"}, SIZE_MAX);
    ASSERT_FALSE(wrong);
    // The error names the executable's path and the very help that was consulted, here the one of
    // exec resume.
    EXPECT_EQ(wrong.error(), fmt::format(msg::kToolLacks, "codex", codex.path, "--sandbox", "codex exec resume --help", "codex"));
    auto gone = forms::check_options(q, {"exec", "--full-auto"}, SIZE_MAX);
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().find("does not take --full-auto"), std::string::npos) << gone.error();
}

TEST(ToolForms, HelpIsReadOncePerExecutableUntilItChanges) {
    StandIn opencode("opencode");
    opencode.text("opencode-run", help_text("opencode-run"));
    auto q = opencode.query("opencode");
    q.continue_session = true;
    ASSERT_TRUE(forms::forms_for(q));
    ASSERT_TRUE(forms::forms_for(q));
    ASSERT_TRUE(forms::check_options(q, {"run", "--format", "json", "--continue"}, SIZE_MAX));
    // Two calls of forms_for and one of check_options share a single reading of the help.
    EXPECT_EQ(opencode.asked(), 1u);
    // An update replaces the file: asked again.
    const std::string body = opencode.dir.read_file("opencode") + "\n";
    std::filesystem::remove(opencode.path);
    // The content read back begins with the "#!/bin/sh" line, which is cut off because
    // write_script is given scripts without it. The added line break makes the new file differ in
    // size while it behaves the same.
    opencode.dir.write_script("opencode", body.substr(std::string("#!/bin/sh\n").size()));
    ASSERT_TRUE(forms::forms_for(q));
    EXPECT_EQ(opencode.asked(), 2u);
}

TEST(ToolForms, AToolThatHangsPrintsGarbageIsMissingOrTooOldIsAClearError) {
    StandIn hangs("codex", "sleep 30\n");
    auto started = std::chrono::steady_clock::now();
    // The limit of 500ms appears in the message as 0.5 seconds. The bound of 5 seconds below,
    // against a sleep of 30, shows that the call does not wait for the tool to end by itself.
    auto u = tool_help::usage({hangs.path, "codex", {"exec"}, "/usr/bin:/bin", 500ms});
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), fmt::format(msg::kHelpTimedOut, "codex", "codex exec --help", 0.5));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    StandIn garbage("claude", "printf '\\033[31mSegmentation fault\\033[0m\\n'; exit 139\n");
    u = tool_help::usage({garbage.path, "claude", {}, "/usr/bin:/bin"});
    ASSERT_FALSE(u);
    // The colour sequences around the text are gone from the error, so only the readable words are
    // quoted.
    EXPECT_EQ(u.error(), fmt::format(msg::kHelpUnreadable, "claude --help", "Segmentation fault"));

    // yes never stops printing, so this call can end early only through a limit on the amount of
    // output.
    StandIn floods("claude", "yes 'a line of nothing'\n");
    u = tool_help::usage({floods.path, "claude", {}, "/usr/bin:/bin"});
    ASSERT_FALSE(u);
    EXPECT_NE(u.error().find("printed more than"), std::string::npos) << u.error();

    u = tool_help::usage({"/no/such/codex", "codex", {"exec"}, "/usr/bin:/bin"});
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().starts_with("Could not run `codex exec --help`: ")) << u.error();

    // An opencode whose run takes no --continue cannot continue a session.
    StandIn old("opencode");
    old.text("opencode-run", "opencode run [message..]\n\nOptions:\n  -h, --help  show help\n      --format  format\n");
    auto q = old.query("opencode");
    // Without this the old help would not matter; with it, forms_for has to refuse because "run"
    // lists no --continue.
    q.continue_session = true;
    auto f = forms::forms_for(q);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), fmt::format(msg::kToolLacks, "opencode", old.path, "run --continue", "opencode run --help", "opencode"));
}

// Nothing the tool writes while it answers stays: not in the user's home,
// not where the program runs.
TEST(ToolHelp, WhatTheToolWritesWhileItAnswersIsRemoved) {
    // After writing its lock file the script still prints a valid option line, so usage() succeeds
    // and the checks below are about what is left behind.
    StandIn writes("codex", "mkdir -p \"$HOME/.codex/tmp\" && echo x > \"$HOME/.codex/tmp/lock\"\n"
                            "echo \"$HOME\" > '/dev/null'\necho '  -h, --help  Print help'\n");
    // A temporary folder of its own: other programs' private homes come and
    // go in the shared one meanwhile.
    vantorel::testing::TempDir tmp;
    vantorel::testing::ScopedEnv env;
    env.set("TMPDIR", tmp.str());
    auto u = tool_help::usage({writes.path, "codex", {"exec"}, "/usr/bin:/bin"});
    ASSERT_TRUE(u) << u.error();
    // This is the home of the test process. The script wrote to the HOME it was given, so a lock
    // file here would mean that it was handed the real one.
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home);
    EXPECT_FALSE(std::filesystem::exists(std::string(home) + "/.codex/tmp/lock"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace vantorel::agents::testing
