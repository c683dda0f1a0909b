#!/usr/bin/env python3
"""The page reads each record with its keys in the order the core writes
them. Replies used to reach the page as values that WebKit carried over,
and its transfer put an object's keys in another order; now the page gets
the reply's JSON text and parses it itself. One answer of each record kind,
from a scratch project in a private home, is compared key by key (nested
records too) with the order its writer declares.

Usage: reply_order_e2e.py PROGRAM ARTIFACT_DIR
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402  (driver, start and stop helpers)
from app_e2e import fail  # noqa: E402

# Calls in order (a later one may need what an earlier one made), each with
# the records to check: a path into the answer (numbers index lists) and the
# keys that record declares, in their order.
def table(p):
    repo, wt = p["repo"], p["wt"]
    return [
        ("git_stash_push", {"worktreePath": wt, "message": "kept"}, []),
        ("git_stash_list", {"worktreePath": wt}, [((0,), ["index", "message"])]),
        ("get_worktree_changes", {"worktreePath": wt}, [
            ((), ["defaultBranch", "againstBase", "commits", "staged", "unstaged", "ahead", "behind",
                  "conflictMarkers", "remotes", "head", "branch", "operation"]),
            (("againstBase", 0), ["path", "status"]),
            (("commits", 0), ["hash", "message"])]),
        ("git_diff_stats", {"worktreePath": wt}, [
            ((), ["files", "totalAdditions", "totalDeletions"]),
            (("files", 0), ["path", "additions", "deletions", "status", "binary"])]),
        ("get_file_diff", {"worktreePath": wt, "filePath": "b.txt", "diffMode": "branch"}, [
            ((), ["oldContent", "newContent", "isNewFile"])]),
        ("git_branch_history", {"projectPath": repo, "branchName": "merged"}, [
            ((), ["defaultBranch", "branchName", "branchExists", "commits", "mergeInfo", "ahead", "behind"]),
            (("commits", 0), ["hash", "message", "author", "timestamp", "parents", "refs"]),
            (("mergeInfo",), ["mergeHash", "mergeType", "mergeMessage"])]),
        ("git_default_branch_history", {"projectPath": repo, "limit": 5}, [((), ["defaultBranch", "commits"])]),
        ("git_commit_files", {"worktreePath": wt, "hash": p["topic"]}, [((0,), ["path", "status"])]),
        ("git_merge_preflight", {"projectPath": repo, "worktreePath": wt, "branchName": "topic"}, [
            ((), ["checks", "ready"]),
            (("checks", 0), ["key", "passed", "message", "files"])]),
        ("git_fetch_all", {"projectPath": repo}, [((), ["success", "message"])]),
        ("git_push_branch", {"projectPath": repo, "branchName": "topic"}, [((), ["success", "remoteUrl", "message"])]),
        ("search_in_files", {"path": repo, "query": "needle"}, [((0,), ["file", "line", "text"])]),
        ("detect_editor_settings", {}, [
            ((), ["tab_size", "insert_spaces", "word_wrap", "trim_trailing_whitespace", "insert_final_newline",
                  "detected_from"])]),
        ("check_git_repo", {"path": repo}, [((), ["is_git_repo", "has_commits"])]),
        ("enclosing_git_repo", {"path": repo}, [((), ["top", "linkedWorktree", "mainWorktree"])]),
        ("health_check", {}, [((), ["version", "platform", "plugins_loaded"])]),
        ("detect_clis", {}, [((0,), ["name", "available", "version", "path"])]),
        ("detect_dev_server", {"path": p["web"]}, [((), ["command", "port", "detectedFrom"])]),
        ("discover_commands", {"projectPath": repo, "agentCli": "claude"}, [
            ((0,), ["name", "source", "description", "template", "hasArgs"])]),
        ("create_worktree", {"projectPath": repo, "slug": "order-check"}, [((), ["path", "branchName"])]),
        ("scan_project_resources", {"projectPath": repo, "knownWorktreePaths": [wt], "knownBranchNames": ["topic"]}, [
            ((), ["defaultBranch", "orphanWorktrees", "orphanBranches", "staleFiles", "autoCleanedCount"]),
            (("orphanBranches", 0), ["name", "aheadCount", "contentMerged", "lastCommitMsg", "lastCommitDate"])]),
        ("mcp_stage_attachments", {"workstreamId": "order-check", "attachments": [
            {"isImage": False, "mimeType": "text/plain", "path": os.path.join(repo, "a.txt")}]}, []),
        ("mcp_get_attachments", {"workstreamId": "order-check"}, [((0,), ["path", "mimeType", "isImage"])]),
        ("mcp_clear_attachments", {"workstreamId": "order-check"}, []),
        ("validate_api_key", {"provider": "nowhere", "apiKey": "k"}, [((), ["valid", "models", "error"])]),
        ("fetch_provider_models", {"provider": "nowhere", "apiKey": "k", "awsProfile": "", "awsRegion": ""}, [
            ((), ["models", "error"])]),
        ("detect_claude_login", {}, [((), ["detected", "email", "org_name"])]),
        ("detect_codex_login", {}, [((), ["detected", "email", "account_id"])]),
        ("detect_cursor_login", {}, [((), ["detected", "email"])]),
        ("detect_opencode_login", {}, [((), ["detected", "email", "provider"])]),
        ("detect_all_logins", {}, [((), ["claude", "codex", "cursor", "opencode", "aws"])]),
        ("detect_login_from_config_dir", {"path": p["home"]}, [
            ((), ["detected", "provider", "email", "org_name", "config_dir", "error"])]),
    ]


def project():
    """A repository whose worktree has a commit, a changed file and a stash;
    a branch merged with a merge commit; a web folder; a slash command."""
    top = app_e2e.scratch_folder("vantorel-e2e-order-")
    repo, wt, web = (os.path.join(top, d) for d in ("repo", "wt", "web"))
    os.makedirs(repo)
    os.makedirs(web)
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")

    def git(cwd, *args):
        subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", *args], cwd=cwd, env=env,
                       check=True, capture_output=True)

    def write(path, text):
        with open(path, "w") as f:
            f.write(text)

    git(repo, "init", "-q", "-b", "main")
    write(os.path.join(repo, "a.txt"), "a needle here\n")
    git(repo, "add", "-A")
    git(repo, "commit", "-qm", "first")
    git(repo, "checkout", "-q", "-b", "merged")
    write(os.path.join(repo, "m.txt"), "m\n")
    git(repo, "add", "-A")
    git(repo, "commit", "-qm", "on merged")
    git(repo, "checkout", "-q", "main")
    git(repo, "merge", "-q", "--no-ff", "-m", "Merge merged", "merged")
    git(repo, "branch", "vantorel/left-behind")
    git(repo, "worktree", "add", "-q", "-b", "topic", wt)
    write(os.path.join(wt, "b.txt"), "b\n")
    git(wt, "add", "-A")
    git(wt, "commit", "-qm", "on topic")
    topic = subprocess.run(["git", "rev-parse", "HEAD"], cwd=wt, capture_output=True, text=True,
                           check=True).stdout.strip()
    write(os.path.join(wt, "a.txt"), "a needle here\nstashed\n")
    write(os.path.join(web, "package.json"), json.dumps({"scripts": {"dev": "vite --port 5173"}}))
    return {"top": top, "repo": repo, "wt": wt, "web": web, "topic": topic}


CALLS = """
const done = arguments[arguments.length - 1];
const [calls] = arguments;
const v = window.__vantorel;
(async () => {
  const out = [];
  for (const [cmd, args, records] of calls) {
    let answer;
    try { answer = await v.invoke(cmd, args); } catch (e) { out.push({cmd, error: String(e)}); continue; }
    const seen = [];
    for (const [path] of records) {
      let at = answer;
      for (const step of path) at = at == null ? at : at[step];
      seen.push(at !== null && typeof at === 'object' && !Array.isArray(at) ? Object.keys(at) : null);
    }
    out.push({cmd, seen});
  }
  done(out);
})().catch(e => done([{error: String(e)}]));
"""


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    p = project()
    base_env = app_e2e.test_env

    def env_with_commands():
        env = base_env()
        p["home"] = env["HOME"]
        # The resource scan cleans the temporary folder's attachment folders.
        env["TMPDIR"] = os.path.join(p["top"], "tmp")
        os.makedirs(env["TMPDIR"])
        commands = os.path.join(env["HOME"], ".vantorel", "commands")
        os.makedirs(commands)
        with open(os.path.join(commands, "review.md"), "w") as f:
            f.write("---\ndescription: Review the change\n---\nReview $ARGUMENTS\n")
        return env

    app_e2e.test_env = env_with_commands
    wrong = []

    def drive(driver):
        calls = table(dict(p, home=p.get("home", "")))
        driver.s("POST", "/timeouts", {"script": 120000})
        results = driver.s("POST", "/execute/async", {"script": CALLS, "args": [calls]}, timeout=180)
        for (cmd, _, records), result in zip(calls, results):
            if result.get("cmd") != cmd:
                fail("the calls answered %r" % (results,))
            if "error" in result:
                if records:
                    wrong.append("%s failed: %s" % (cmd, result["error"]))
                continue
            for (path, keys), seen in zip(records, result["seen"]):
                if seen != keys:
                    wrong.append("%s %s: keys %r, declared %r" % (cmd, list(path), seen, keys))

    app_e2e.drive_program(program, artifacts, "e2e-reply-order.log", drive)
    if wrong:
        fail("records reached the page out of their order:\n  " + "\n  ".join(wrong))
    kinds = sum(len(r) for _, _, r in table(p))
    print("ok: %d record kinds kept their declared key order" % kinds)


if __name__ == "__main__":
    main()
