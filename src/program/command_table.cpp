// The name table of the system's own commands. Each row names its mode and
// the function that implements it. Every synchronous command reads files or
// runs programs, so each is a Sync row: its wrapper runs on the pool for
// blocking work, never on the thread that reads the page's posts.
#include "program/command_table.hpp"

#include "agents/commands.hpp"
#include "hooks/commands.hpp"
#include "processes/commands.hpp"
#include "provider_api/commands.hpp"
#include "providers/commands.hpp"
#include "pty/commands.hpp"
#include "tools/clis.hpp"
#include "tools/install.hpp"
#include "tools/repo.hpp"
#include "tools/resources.hpp"
#include "tools/slash.hpp"
#include "workstreams/commands.hpp"
#include "git/changes.hpp"
#include "git/history.hpp"
#include "git/checkout_update.hpp"
#include "git/merge.hpp"
#include "git/push.hpp"
#include "git/sync.hpp"
#include "git/diff.hpp"
#include "checkpoint/commands.hpp"
#include "files/commands.hpp"

#include <array>

namespace vantorel::program {

namespace {

using ipc::Answer;
using ipc::CommandEntry;
using ipc::CommandMode;
using ipc::Request;

// --- synchronous wrappers -------------------------------------------------

Answer wrap_detect_all_logins(Request& req) { return providers::commands::detect_all_logins(req); }
// Like its neighbours, this wrapper only forwards the request by reference and returns the
// command's Answer. It gives the third field of a kCommands row a plain function of the shape
// Answer(Request&). A Sync row sets that field and leaves the fourth null, and an Async row does
// the reverse, so a command that changes mode has to change the mode and both pointers together.
Answer wrap_detect_claude_login(Request& req) { return providers::commands::detect_claude_login(req); }
Answer wrap_detect_codex_login(Request& req) { return providers::commands::detect_codex_login(req); }
Answer wrap_detect_cursor_login(Request& req) { return providers::commands::detect_cursor_login(req); }
// Each login command has its own wrapper and row, so the page can ask about one provider without
// running detect_all_logins. A new one needs the wrapper, a row under the same name and a larger
// array length. The length is written out by hand: one row too many does not compile, while one
// too few compiles and leaves a value-initialised row at the end.
Answer wrap_detect_opencode_login(Request& req) { return providers::commands::detect_opencode_login(req); }
Answer wrap_detect_aws_profiles(Request& req) { return providers::commands::detect_aws_profiles(req); }
// No argument is read or checked here. The whole request goes through, so whatever the command
// needs from it, and its answer when that is missing, is settled in providers::commands.
Answer wrap_detect_login_from_config_dir(Request& req) { return providers::commands::detect_login_from_config_dir(req); }

// The one wrapper that does more than forward: it runs the detection, turns the result into JSON
// with clis_json and lets that convert to an Answer. The request stays unnamed because nothing in
// it is used, but the parameter has to remain for the function to fit the row's pointer type.
Answer wrap_detect_clis(Request&) { return tools::clis_json(tools::detect_clis()); }
Answer wrap_health_check(Request& req) { return tools::commands::health_check(req); }
// Implemented with the file commands, though its row stands among the project tools. The grouping
// in the table is for readers only; the pointer in the row decides what runs.
Answer wrap_detect_editor_settings(Request& req) { return files::commands::detect_editor_settings(req); }

Answer wrap_check_git_repo(Request& req) { return tools::commands::check_git_repo(req); }
// Kept apart from check_git_repo with a row of its own: the page picks between the two by command
// name, and neither wrapper falls back to the other.
Answer wrap_enclosing_git_repo(Request& req) { return tools::commands::enclosing_git_repo(req); }

Answer wrap_init_git_repo(Request& req) { return tools::commands::init_git_repo(req); }

// The answer is handed back whole as the return value, so a long listing is complete before the
// caller sees any of it. The same holds for search_in_files below.
Answer wrap_list_project_files(Request& req) { return files::commands::list_project_files(req); }

Answer wrap_search_in_files(Request& req) { return files::commands::search_in_files(req); }

// The only Sync row in the terminal and dev-server group. Starting and stopping a server are Async
// rows that point straight at their functions and so have no wrapper here.
Answer wrap_detect_dev_server(Request& req) { return processes::commands::detect_dev_server(req); }

// --- the table ------------------------------------------------------------

const std::array<CommandEntry, 98> kCommands{{
    // Terminal sessions and dev servers
    {"pty_spawn", CommandMode::Async, nullptr, &pty::commands::pty_spawn},
    {"pty_spawn_command", CommandMode::Async, nullptr, &pty::commands::pty_spawn_command},
    {"pty_write", CommandMode::Async, nullptr, &pty::commands::pty_write},
    {"pty_resize", CommandMode::Async, nullptr, &pty::commands::pty_resize},
    {"pty_kill", CommandMode::Async, nullptr, &pty::commands::pty_kill},
    {"pty_list_sessions", CommandMode::Async, nullptr, &pty::commands::pty_list_sessions},
    {"pty_replay", CommandMode::Async, nullptr, &pty::commands::pty_replay},
    {"start_dev_server", CommandMode::Async, nullptr, &processes::commands::start_dev_server},
    {"stop_dev_server", CommandMode::Async, nullptr, &processes::commands::stop_dev_server},
    {"open_preview_window", CommandMode::Async, nullptr, &processes::commands::open_preview_window},
    {"close_preview_window", CommandMode::Async, nullptr, &processes::commands::close_preview_window},
    {"get_dev_server_errors", CommandMode::Async, nullptr, &processes::commands::get_dev_server_errors},
    {"set_error_monitoring", CommandMode::Async, nullptr, &processes::commands::set_error_monitoring},
    {"detect_dev_server", CommandMode::Sync, &wrap_detect_dev_server, nullptr},
    // Agent runs
    {"spawn_agent", CommandMode::Async, nullptr, &agents::commands::spawn_agent},
    {"kill_agent", CommandMode::Async, nullptr, &agents::commands::kill_agent},
    {"spawn_terminal_agent", CommandMode::Async, nullptr, &agents::commands::spawn_terminal_agent},
    {"resume_terminal_agent", CommandMode::Async, nullptr, &agents::commands::resume_terminal_agent},
    {"cleanup_session_hooks", CommandMode::Async, nullptr, &hooks::cleanup_session_hooks},
    {"resolve_identity_env", CommandMode::Async, nullptr, &agents::commands::resolve_identity_env},
    {"save_clipboard_image", CommandMode::Async, nullptr, &agents::commands::save_clipboard_image},
    {"save_dropped_file", CommandMode::Async, nullptr, &agents::commands::save_dropped_file},
    {"cleanup_attachment_temps", CommandMode::Async, nullptr, &agents::commands::cleanup_attachment_temps},
    {"mcp_stage_attachments", CommandMode::Async, nullptr, &agents::commands::mcp_stage_attachments},
    {"mcp_get_attachments", CommandMode::Async, nullptr, &agents::commands::mcp_get_attachments},
    {"mcp_clear_attachments", CommandMode::Async, nullptr, &agents::commands::mcp_clear_attachments},
    {"agent_send_message", CommandMode::Async, nullptr, &agents::commands::agent_send_message},
    {"read_transcript_actions", CommandMode::Async, nullptr, &agents::commands::read_transcript_actions},
    // Git operations
    {"get_worktree_changes", CommandMode::Async, nullptr, &git::changes::get_worktree_changes},
    {"git_branch_content_merged", CommandMode::Async, nullptr, &git::history::git_branch_content_merged},
    {"git_branch_merged_commits", CommandMode::Async, nullptr, &git::history::git_branch_merged_commits},
    {"git_branch_history", CommandMode::Async, nullptr, &git::history::git_branch_history},
    {"git_changed_files_vs_main", CommandMode::Async, nullptr, &git::merge::git_changed_files_vs_main},
    {"git_commit_files", CommandMode::Async, nullptr, &git::changes::git_commit_files},
    {"git_commit_staged", CommandMode::Async, nullptr, &git::changes::git_commit_staged},
    {"git_current_branch", CommandMode::Async, nullptr, &git::changes::git_current_branch},
    {"git_default_branch_history", CommandMode::Async, nullptr, &git::history::git_default_branch_history},
    {"git_delete_branch", CommandMode::Async, nullptr, &git::merge::git_delete_branch},
    {"git_diff_stats", CommandMode::Async, nullptr, &git::changes::git_diff_stats},
    {"git_fetch_all", CommandMode::Async, nullptr, &git::sync::git_fetch_all},
    {"git_head_hash", CommandMode::Async, nullptr, &git::merge::git_head_hash},
    {"git_main_commits_since_fork", CommandMode::Async, nullptr, &git::history::git_main_commits_since_fork},
    {"git_merge", CommandMode::Async, nullptr, &git::merge::git_merge},
    {"git_merge_preflight", CommandMode::Async, nullptr, &git::merge::git_merge_preflight},
    {"git_pull_main", CommandMode::Async, nullptr, &git::sync::git_pull_main},
    {"git_push_branch", CommandMode::Async, nullptr, &git::push::git_push_branch},
    {"git_rebase_onto_main", CommandMode::Async, nullptr, &git::merge::git_rebase_onto_main},
    {"git_squash_merge", CommandMode::Async, nullptr, &git::merge::git_squash_merge},
    {"git_stage_all", CommandMode::Async, nullptr, &git::changes::git_stage_all},
    {"git_stage_file", CommandMode::Async, nullptr, &git::changes::git_stage_file},
    {"git_stash_list", CommandMode::Async, nullptr, &git::changes::git_stash_list},
    {"git_stash_pop", CommandMode::Async, nullptr, &git::changes::git_stash_pop},
    {"git_stash_push", CommandMode::Async, nullptr, &git::changes::git_stash_push},
    {"git_sync_working_dir", CommandMode::Async, nullptr, &git::merge::git_sync_working_dir},
    {"git_update_checkout", CommandMode::Async, nullptr, &git::merge::git_update_checkout},
    {"git_unstage_file", CommandMode::Async, nullptr, &git::changes::git_unstage_file},
    // Workstreams and checkpoints
    {"create_worktree", CommandMode::Async, nullptr, &workstreams::commands::create_worktree},
    {"reopen_worktree", CommandMode::Async, nullptr, &workstreams::commands::reopen_worktree},
    {"remove_worktree", CommandMode::Async, nullptr, &workstreams::commands::remove_worktree},
    {"get_file_diff", CommandMode::Async, nullptr, &git::diff::get_file_diff},
    {"generate_workstream_name", CommandMode::Async, nullptr, &workstreams::commands::generate_workstream_name},
    {"checkpoint_start", CommandMode::Async, nullptr, &checkpoint::checkpoint_start},
    {"checkpoint_stop", CommandMode::Async, nullptr, &checkpoint::checkpoint_stop},
    {"checkpoint_register_worktree", CommandMode::Async, nullptr, &checkpoint::checkpoint_register_worktree},
    {"checkpoint_unregister_worktree", CommandMode::Async, nullptr, &checkpoint::checkpoint_unregister_worktree},
    // Provider accounts
    {"detect_all_logins", CommandMode::Sync, &wrap_detect_all_logins, nullptr},
    {"detect_claude_login", CommandMode::Sync, &wrap_detect_claude_login, nullptr},
    {"detect_codex_login", CommandMode::Sync, &wrap_detect_codex_login, nullptr},
    {"detect_cursor_login", CommandMode::Sync, &wrap_detect_cursor_login, nullptr},
    {"detect_opencode_login", CommandMode::Sync, &wrap_detect_opencode_login, nullptr},
    {"detect_aws_profiles", CommandMode::Sync, &wrap_detect_aws_profiles, nullptr},
    {"detect_login_from_config_dir", CommandMode::Sync, &wrap_detect_login_from_config_dir, nullptr},
    {"cursor_cli_login", CommandMode::Async, nullptr, &providers::commands::cursor_cli_login},
    {"run_opencode_auth", CommandMode::Async, nullptr, &providers::commands::run_opencode_auth},
    {"validate_api_key", CommandMode::Async, nullptr, &provider_api::commands::validate_api_key},
    {"validate_credential", CommandMode::Async, nullptr, &providers::commands::validate_credential},
    {"list_bedrock_models", CommandMode::Async, nullptr, &provider_api::commands::list_bedrock_models},
    {"fetch_provider_models", CommandMode::Async, nullptr, &provider_api::commands::fetch_provider_models},
    {"start_openai_oauth", CommandMode::Async, nullptr, &provider_api::commands::start_openai_oauth},
    {"refresh_openai_token", CommandMode::Async, nullptr, &provider_api::commands::refresh_openai_token},
    // Project tools
    {"search_in_files", CommandMode::Sync, &wrap_search_in_files, nullptr},
    {"detect_editor_settings", CommandMode::Sync, &wrap_detect_editor_settings, nullptr},
    {"init_git_repo", CommandMode::Sync, &wrap_init_git_repo, nullptr},
    {"check_git_repo", CommandMode::Sync, &wrap_check_git_repo, nullptr},
    {"enclosing_git_repo", CommandMode::Sync, &wrap_enclosing_git_repo, nullptr},
    {"list_project_files", CommandMode::Sync, &wrap_list_project_files, nullptr},
    {"detect_clis", CommandMode::Sync, &wrap_detect_clis, nullptr},
    {"health_check", CommandMode::Sync, &wrap_health_check, nullptr},
    {"read_text_file", CommandMode::Async, nullptr, &files::commands::read_text_file},
    {"write_text_file", CommandMode::Async, nullptr, &files::commands::write_text_file},
    {"watch_worktrees", CommandMode::Async, nullptr, &files::commands::watch_worktrees},
    {"scan_project_resources", CommandMode::Async, nullptr, &tools::commands::scan_project_resources},
    {"clean_stale_file", CommandMode::Async, nullptr, &tools::commands::clean_stale_file},
    {"discover_commands", CommandMode::Async, nullptr, &tools::commands::discover_commands},
    {"git_checkpoint", CommandMode::Async, nullptr, &tools::commands::git_checkpoint},
    {"git_checkpoints_by_hand", CommandMode::Async, nullptr, &tools::commands::git_checkpoints_by_hand},
    {"git_status_short", CommandMode::Async, nullptr, &tools::commands::git_status_short},
    {"install_cli", CommandMode::Async, nullptr, &tools::commands::install_cli},
}};

}  // namespace

// A view of the static array, not a copy: it stays valid for the life of the process, and its rows
// come in the order written above. Callers get const rows, so the table cannot be changed through
// it.
std::span<const CommandEntry> command_table() { return kCommands; }

namespace {
// The one lookup object behind find_command, command_names and, through find_command,
// dispatch_ipc_command. Sharing it means a name that is listed and a name that can be dispatched
// come from the same rows.
const ipc::CommandTable& table() {
    // Built on the first call and kept until the process ends. The language makes this safe when
    // several threads arrive at once: one builds it and the others wait. If the constructor
    // throws, the object counts as not built and the next call tries again. As a plain local it
    // would be rebuilt for each lookup, and the reference returned below would dangle.
    static const ipc::CommandTable t(kCommands);
    return t;
}
}  // namespace

// Null means that no row has this name, and callers must test for it before use. A found row
// belongs to the table and must not be freed. For example, "pty_spawn" gives a row whose mode is
// Async and whose third field is null, so code that uses a row directly has to look at the mode
// before it picks a function.
const CommandEntry* find_command(std::string_view name) { return table().find(name); }

// Returns a vector of the caller's own, taken from the table that dispatch searches. A row added
// to kCommands therefore shows up here without a second list to keep in step.
std::vector<std::string> command_names() { return table().names(); }

// The result says whether the name was ours, not whether the command succeeded. "health_check"
// gives true even if the check itself goes badly, while a name with no row, such as
// "no_such_command", gives false.
bool dispatch_ipc_command(ipc::Call& call) {
    const CommandEntry* entry = find_command(call.command);
    // This has to come before anything that could use up or answer the call. On false the caller
    // still holds it and sends the not-found answer itself, so answering here as well would give
    // one call two replies.
    if (!entry) return false;
    // The row alone is enough to run the command, since it carries both the mode and the function.
    // It lies in static storage, so a reference to it stays good even if the work goes on after
    // this function returns. The call is passed as non-const and may be taken over, so nothing
    // below this line reads it.
    ipc::run_command(*entry, call);
    // Reached for every name that was found, whatever its mode. run_command reports nothing back
    // here, so a command's failure has to reach the page through the call's own answer. Returning
    // false at this point would make the shell treat a command already under way as unknown.
    return true;
}

}  // namespace vantorel::program
