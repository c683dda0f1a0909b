#!/usr/bin/env python3
"""The main road in the real window, on the real database: a project folder
typed into Add project (a plain folder first, which is offered to be made a
repository), a workstream created from a task description with its
suggested name, a run of the fake `claude` in its worktree that edits
README.md, a checkpoint saved from the window (the automatic period is five
minutes and no setting shortens it), the checkpoint commit on
vantorel/<slug>, the review pane's diff of the edit in the commit and
against-base modes, unified and side by side, the interactive agent's
prompt box completing the project's own slash command from the keyboard,
and the workstream removed
(folder gone, branch with its unmerged commit kept, row deleted). Rows are
read back through the SQL plugin. Keeps screenshots.

Usage: workstream_road_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import INVOKE, fail  # noqa: E402
from agent_panel_e2e import FIXTURE_BIN, executable  # noqa: E402
from changes_panel_e2e import Page, screenshot  # noqa: E402

EDIT = "edited by the fake agent"
IDENTITY = {"GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.invalid",
            "GIT_COMMITTER_NAME": "T", "GIT_COMMITTER_EMAIL": "t@example.invalid"}

# The sidebar and the new-workstream form as `sidebar`; a snapshot script
# starts with it and adds its own fields.
SIDEBAR_SNAPSHOT = """
const q = s => document.querySelector(s);
const text = s => { const e = q(s); return e ? e.textContent : null; };
const all = s => [...document.querySelectorAll(s)].map(e => e.textContent);
const button = id => { const b = q('[data-testid="' + id + '"]'); return b ? {disabled: b.disabled, title: b.title} : null; };
const sidebar = {
  empty: text('[data-testid="project-list-empty"]'),
  projects: all('[data-testid="sidebar-project"] .project-name'),
  workstreams: all('[data-testid="sidebar-workstream"]'),
  notRepo: text('[data-testid="not-a-repo"] p'),
  addError: text('[data-testid="add-project-error"]'),
  task: !!q('[data-testid="task-description"]'),
  name: (q('[data-testid="workstream-name"]') || {}).value,
  create: button('create-workstream'),
  suggest: button('suggest-name'),
  createError: text('[data-testid="new-workstream-error"]'),
  title: text('[data-testid="workstream-view"]:not([hidden]) [data-testid="workstream-title"]'),
  branch: text('[data-testid="workstream-branch"]'),
  initRepo: text('[data-testid="init-repo"]'),
  recent: all('[data-testid="recent-folders"] button'),
};
"""

SNAPSHOT = SIDEBAR_SNAPSHOT + """
return Object.assign(sidebar, {
  start: button('agent-start'),
  phase: text('[data-testid="agent-phase"]'),
  notice: text('[data-testid="workstream-notice"] p'),
  commits: all('[data-testid="review-commits"] button'),
  files: all('[data-testid="review-files"] button'),
  noFiles: !!q('[data-testid="review-no-files"]'),
  diff: [...document.querySelectorAll('[data-testid="file-diff"] tr')].map(tr =>
      [...tr.querySelectorAll('td.code')].map(td => td.textContent)),
  counts: text('[data-testid="file-diff"] .diff-counts'),
  confirm: text('[data-testid="remove-confirm"] p'),
  // The agent's raw output is its own stream; the rest of the window is prose.
  json: [...document.querySelectorAll('.sidebar, .review-pane, .workstream-view > header, .new-workstream')]
      .some(e => e.innerText.includes('{"')),
});
"""


class RoadPage(Page):
    def snapshot(self):
        self.last = self.driver.execute(SNAPSHOT)
        return self.last


def git(*args, cwd):
    env = dict(os.environ, **IDENTITY)
    return subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True, text=True).stdout


def sql(driver, query, values):
    r = driver.execute_async(INVOKE, ["plugin:sql|select", {"db": "sqlite:vantorel.db", "query": query,
                                                             "values": values}])
    if not r["ok"]:
        fail("the database could not be read: %r" % (r,))
    return r["value"]


def add_project(page, plain, project):
    s = page.wait("the first screen", lambda s: s["empty"] is not None)
    if s["empty"] != "No projects yet \u2014 add a project folder":
        fail("the empty sidebar reads %r" % (s["empty"],))
    page.click("//button[@data-testid='add-project']")
    page.type("//input[@data-testid='project-folder']", plain, clear=True)
    page.click("//button[@data-testid='add-project-submit']")
    s = page.wait("the offer to initialise", lambda s: s["notRepo"] is not None)
    if s["notRepo"] != "%s is not a git repository." % plain or s["projects"]:
        fail("a plain folder was not offered a repository: %r" % (s,))
    page.type("//input[@data-testid='project-folder']", project, clear=True)
    page.click("//button[@data-testid='add-project-submit']")
    s = page.wait("the project in the sidebar", lambda s: s["projects"] == ["project"] and s["task"])
    if s["addError"] is not None:
        fail("adding the project shows an error: %r" % (s["addError"],))


def add_project_mistakes(page, empty):
    """A folder that is not there is said to be missing, offered nothing and
    kept out of Recent folders; a repository without a commit is told what
    it lacks (a first commit), not offered to become a repository."""
    page.click("//button[@data-testid='add-project']")
    page.type("//input[@data-testid='project-folder']", "~/code/nope")
    page.click("//button[@data-testid='add-project-submit']")
    s = page.wait("the missing folder", lambda s: s["addError"])
    if not s["addError"].startswith("Folder not found: ~/code/nope") or s["notRepo"] is not None:
        fail("a missing folder reads %r, offered %r" % (s["addError"], s["notRepo"]))
    if s["recent"]:
        fail("a folder that was not added is listed as recent: %r" % (s["recent"],))
    page.type("//input[@data-testid='project-folder']", empty, clear=True)
    page.click("//button[@data-testid='add-project-submit']")
    s = page.wait("the empty repository", lambda s: s["notRepo"] is not None)
    if "without a first commit" not in s["notRepo"] or s["initRepo"] != "Make the first commit":
        fail("a repository without a commit reads %r and offers %r" % (s["notRepo"], s["initRepo"]))
    if s["addError"] is not None or s["recent"] or s["projects"]:
        fail("the empty repository left %r" % (s,))


def new_workstream(page):
    s = page.snapshot()
    if not s["create"]["disabled"] or s["create"]["title"] != "Describe the task first":
        fail("create does not say what is missing: %r" % (s["create"],))
    page.type("//textarea[@data-testid='task-description']", "Note in the readme that an agent was here")
    page.click("//button[@data-testid='suggest-name']")
    # No key in the environment: the name is the random fallback. Leaving the
    # task box suggests one too; the click's answer may replace it, so wait
    # until no suggestion is pending.
    s = page.wait("the suggested name", lambda s: s["name"] and not s["suggest"]["disabled"])
    if not s["name"].startswith("task-") or len(s["name"]) != 13:
        fail("the fallback name is %r" % (s["name"],))
    slug = s["name"]
    page.click("//button[@data-testid='create-workstream']")
    s = page.wait("the open workstream", lambda s: s["title"] == slug, 30)
    if s["branch"] != "vantorel/" + slug or s["workstreams"] != [slug] or s["createError"]:
        fail("the workstream opened wrong: %r" % (s,))
    return slug


def new_workstream_named(page, task, name):
    """A name typed into the field stays as typed: the suggestion made when
    the task box is left never replaces or joins it; the Agent tab opens
    with the task as its prompt."""
    page.type("//textarea[@data-testid='task-description']", task)
    # Typing into Name leaves the task box, which asks for a suggestion.
    page.type("//input[@data-testid='workstream-name']", name)
    page.wait("the suggestion to answer", lambda s: not s["suggest"]["disabled"])
    time.sleep(1)
    s = page.snapshot()
    if s["name"] != name:
        fail("the typed name %r became %r" % (name, s["name"]))
    page.click("//button[@data-testid='create-workstream']")
    s = page.wait("the open workstream", lambda s: s["title"] == name, 30)
    if s["branch"] != "vantorel/" + name or s["createError"]:
        fail("the workstream opened wrong: %r" % (s,))
    # The Agent tab's code comes in a chunk of its own, fetched when first shown.
    prompt = app_e2e.wait_for("the Agent tab's prompt", lambda: page.driver.execute(
        "const p = document.querySelector('[data-testid=\"workstream-view\"]:not([hidden]) "
        "[data-testid=\"agent-prompt\"]'); return p ? {value: p.value} : null;"), 30)["value"]
    if prompt != task:
        fail("the Agent tab's prompt is %r, not the task" % (prompt,))


def agent_run(page):
    page.type("//textarea[@data-testid='agent-prompt']", "Edit the readme")
    page.wait("an enabled start", lambda s: s["start"] and not s["start"]["disabled"])
    page.click("//button[@data-testid='agent-start']")
    page.wait("the end of the run", lambda s: (s["phase"] or "").startswith("claude ended"), 30)


def review(page, slug, artifacts):
    page.click("//button[@data-testid='save-checkpoint']")
    s = page.wait("the saved checkpoint", lambda s: s["notice"], 30)
    # In words, not git's own line.
    if not re.match(r"^Checkpoint [0-9a-f]{7,40} saved: 1 file$", s["notice"]):
        fail("the saved checkpoint reads %r" % (s["notice"],))
    s = page.wait("the checkpoint in the review pane", lambda s: any("checkpoint" in c for c in s["commits"]))
    page.click("//ul[@data-testid='review-commits']//button[contains(., 'checkpoint')]")
    page.wait("the commit's files", lambda s: "README.md" in s["files"])
    page.click("//ul[@data-testid='review-files']//button[text()='README.md']")
    s = page.wait("the diff of README.md", lambda s: s["diff"])
    if ["+ " + EDIT] not in s["diff"] or ["  # Project"] not in s["diff"] or s["counts"] != "+1 \u22120":
        fail("the commit's diff does not show the edit: %r %r" % (s["diff"], s["counts"]))
    screenshot(page, artifacts, "workstream-road.png")
    page.click("//button[@data-testid='view-against_base']")
    page.click("//ul[@data-testid='review-files']//button[text()='README.md']")
    page.click("//input[@data-testid='diff-split']")
    s = page.wait("the side-by-side diff against the base", lambda s: ["", EDIT] in s["diff"])
    if ["# Project", "# Project"] not in s["diff"]:
        fail("the side-by-side diff lost the common line: %r" % (s["diff"],))
    page.click("//button[@data-testid='view-working']")
    s = page.wait("nothing left unstaged", lambda s: s["noFiles"])
    if s["json"]:
        fail("the window shows raw JSON")
    screenshot(page, artifacts, "workstream-road-split.png")


SLASH = """
const box = document.querySelector('[data-testid="workstream-view"]:not([hidden]) [data-testid="prompt-input"]');
const menu = box && box.closest('[data-testid="prompt-box"]').querySelector('[data-testid="slash-menu"]');
return {
  value: box ? box.value : null,
  caret: box ? box.selectionStart : null,
  options: menu ? [...menu.querySelectorAll('[role="option"]')].map(o => o.textContent) : null,
};
"""
TAB, ESCAPE, BACKSPACE = "\ue004", "\ue00c", "\ue003"


def slash_completion(page):
    """The project's .claude/commands/review-pr.md is offered for "/rev";
    Escape closes the menu, Tab picks and the caret follows the command."""
    page.click("//button[@data-testid='tab-interactive-agent']")
    box = "//*[@data-testid='workstream-view' and not(@hidden)]//textarea[@data-testid='prompt-input']"
    state = lambda: page.driver.execute(SLASH)
    page.type(box, "/rev")
    s = app_e2e.wait_for("the slash menu", lambda: (lambda s: s if s["options"] else None)(state()), 30)
    if len(s["options"]) != 1 or not s["options"][0].startswith("/review-pr") or "Review the open change" not in s["options"][0]:
        fail("the menu offers %r" % (s["options"],))
    page.type(box, ESCAPE)
    s = app_e2e.wait_for("the menu to close", lambda: (lambda s: s if s["options"] is None else None)(state()), 10)
    if s["value"] != "/rev":
        fail("Escape changed the text: %r" % (s["value"],))
    page.type(box, "i")
    s = app_e2e.wait_for("the typed letter", lambda: (lambda s: s if s["value"] == "/revi" else None)(state()), 10)
    if s["options"] is not None:
        fail("the closed menu came back for the same word: %r" % (s,))
    # Emptied and typed again, the word is a new one and the menu opens.
    page.type(box, BACKSPACE * 5 + "/rev")
    app_e2e.wait_for("the slash menu again", lambda: (lambda s: s if s["options"] and s["value"] == "/rev" else None)(state()), 10)
    page.type(box, TAB)
    s = app_e2e.wait_for("the picked command", lambda: (lambda s: s if s["value"] != "/rev" else None)(state()), 10)
    if s["value"] != "/review-pr " or s["caret"] != len("/review-pr ") or s["options"] is not None:
        fail("picking left %r" % (s,))


# What the reload is checked by: the open workstream and tab, its shell, its
# dev server and the question before closing.
# The text of the terminal in view as `screen` (null when none is); a
# snapshot script adds its own fields after it.
TERMINAL_SCREEN = """
const panel = window.__vantorelTerminalPanel;
let screen = null;
if (panel) {
  const b = panel.terminal.buffer.active;
  const rows = [];
  for (let i = 0; i < b.length; i++) { const l = b.getLine(i); rows.push(l ? l.translateToString(true) : ''); }
  screen = rows.join('\\n');
}
"""

RELOAD = TERMINAL_SCREEN + """
const view = document.querySelector('[data-testid="workstream-view"]:not([hidden])');
const inView = s => view ? view.querySelector(s) : null;
const text = e => e ? e.textContent : null;
const stop = inView('[data-testid="dev-server-stop"]');
return {
  title: text(inView('[data-testid="workstream-title"]')),
  tab: text(inView('[data-testid^="tab-"][aria-selected="true"]')),
  shells: [...(view ? view.querySelectorAll('[data-testid^="terminal-tab-"]') : [])].map(e => e.textContent),
  screen,
  server: text(inView('[data-testid="dev-server-status"]')),
  stop: stop ? {disabled: stop.disabled} : null,
  start: !!inView('[data-testid="dev-server-start"]'),
  closing: [...document.querySelectorAll('[data-testid="close-running"] li')].map(e => e.textContent),
};
"""

# A dev server found along the login shell's PATH, told its port by the
# appended --port.
DEV_SERVER = r'''#!/usr/bin/env python3
import http.server, sys
port = int(sys.argv[sys.argv.index("--port") + 1])
server = http.server.HTTPServer(("127.0.0.1", port), http.server.SimpleHTTPRequestHandler)
print("  Local:   http://localhost:%d/" % port, flush=True)
server.serve_forever()
'''


def reload_keeps_what_runs(page, name, tools, artifacts):
    """A shell running a program and a dev server, both started in the
    workstream, outlive a reload of the page: the window comes back to the
    same workstream and tab, reconnects the shell, shows the server as
    running with Stop, and names both in the question before closing."""
    from terminal_flow_e2e import type_keys
    driver = page.driver
    state = lambda: driver.execute(RELOAD)
    executable(os.path.join(tools, "road-dev-server"), DEV_SERVER)
    page.click("//button[@data-testid='tab-dev-server']")
    page.type("//*[@data-testid='workstream-view' and not(@hidden)]//input[@data-testid='dev-server-command']",
              "road-dev-server", clear=True)
    page.click("//*[@data-testid='workstream-view' and not(@hidden)]//button[@data-testid='dev-server-start']")
    s = app_e2e.wait_for("the dev server ready", lambda: (lambda s: s if (s["server"] or "").startswith("Ready at")
                                                          else None)(state()), 30)
    url = s["server"][len("Ready at "):]

    page.click("//button[@data-testid='tab-terminals']")
    app_e2e.wait_for("the shell's prompt", lambda: (state()["screen"] or "").strip(), 30)
    # A shell that names what runs, as many do, through the terminal's title.
    type_keys(driver, "printf '\\033]0;sleep 600\\007'; sleep 600\ue007")
    app_e2e.wait_for("the tab named by what runs", lambda: state()["shells"] == ["1 \u00b7 sleep 600"], 20)
    before = set(driver.execute_async(INVOKE, ["pty_list_sessions", {}])["value"])

    driver.s("POST", "/refresh", {})
    app_e2e.wait_for("the page after the reload", lambda: driver.execute(
        "return document.readyState === 'complete' && !!window.__vantorel"), 30)
    s = app_e2e.wait_for("the same workstream and tab", lambda: (lambda s: s if s["title"] == name and s["tab"] == "Terminals"
                                                                 else None)(state()), 30)
    s = app_e2e.wait_for("the shell reconnected, its command line shown again",
                         lambda: (lambda s: s if "; sleep 600" in (s["screen"] or "") else None)(state()), 30)
    if s["shells"] != ["1 \u00b7 sleep 600"]:
        fail("after the reload the tab reads %r" % (s["shells"],))
    after = set(driver.execute_async(INVOKE, ["pty_list_sessions", {}])["value"])
    if not before <= after or len(after) != len(before):
        fail("the reload changed the core's sessions: %r before, %r after" % (sorted(before), sorted(after)))
    screenshot(page, artifacts, "workstream-road-reloaded.png")

    page.click("//button[@data-testid='tab-dev-server']")
    s = app_e2e.wait_for("the dev server still running", lambda: (lambda s: s if s["stop"] else None)(state()), 30)
    if s["server"] != "Ready at " + url or s["stop"]["disabled"] or s["start"]:
        fail("after the reload the dev server reads %r, Stop %r" % (s["server"], s["stop"]))

    asked = driver.execute_async("const done = arguments[arguments.length - 1];"
                                 "window.__vantorelCloseRequest().then(done, e => done(String(e)));")
    if asked != "asking":
        fail("closing with programs running answered %r" % (asked,))
    s = app_e2e.wait_for("the close question", lambda: (lambda s: s if s["closing"] else None)(state()), 10)
    if sorted(s["closing"]) != sorted(["sleep 600 in " + name, "dev server of " + name]):
        fail("the close question names %r" % (s["closing"],))
    page.click("//button[@data-testid='close-cancel']")

    page.click("//*[@data-testid='workstream-view' and not(@hidden)]//button[@data-testid='dev-server-stop']")
    app_e2e.wait_for("the dev server stopped", lambda: state()["server"] == "Stopped", 30)


def make_project(root):
    """A tools folder, a plain folder and a repository with one commit of
    README.md under ROOT; answers (tools, project, plain)."""
    tools = os.path.join(root, "tools")
    project = os.path.join(root, "project")
    plain = os.path.join(root, "plain")
    for d in (tools, project, plain):
        os.makedirs(d)
    git("init", "-q", "-b", "main", cwd=project)
    with open(os.path.join(project, "README.md"), "w") as f:
        f.write("# Project\n")
    os.makedirs(os.path.join(project, ".claude", "commands"))
    with open(os.path.join(project, ".claude", "commands", "review-pr.md"), "w") as f:
        f.write("---\ndescription: Review the open change\n---\nReview $ARGUMENTS\n")
    git("add", "README.md", ".claude", cwd=project)
    git("commit", "-q", "-m", "first", cwd=project)
    return tools, project, plain


def make_empty_repository(root):
    """A repository under ROOT with no commit yet."""
    empty = os.path.join(root, "empty")
    os.makedirs(empty)
    git("init", "-q", "-b", "main", cwd=empty)
    return empty


def use_road_env(root, tools, on_home=None):
    """The program's environment from here on: a login shell whose PATH
    starts at TOOLS, no model key, a git author; ON_HOME(home) runs once the
    private home is made."""
    shell = os.path.join(root, "login-shell")
    # Asked for its PATH it says it; started for a terminal it is a shell.
    path = "%s:/usr/bin:/bin" % tools
    executable(shell, "#!/bin/sh\n"
                      "if [ \"$2\" = -c ]; then echo '%s'; exit 0; fi\n"
                      "PATH='%s' exec /bin/sh \"$@\"\n" % (path, path))
    base_env = app_e2e.test_env

    def road_env():
        env = base_env()
        env["SHELL"] = shell
        env.pop("ANTHROPIC_API_KEY", None)
        # The checkpoint commits in the worktree need an author.
        with open(os.path.join(env["HOME"], ".gitconfig"), "w") as f:
            f.write("[user]\n\tname = T\n\temail = t@example.invalid\n")
        if on_home:
            on_home(env["HOME"])
        return env

    app_e2e.test_env = road_env


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-road-")
    tools, project, plain = make_project(root)
    executable(os.path.join(tools, "claude"),
               "#!/bin/sh\n"
               "[ \"$1\" = --version ] && { echo 'claude 9.9 (fake)'; exit 0; }\n"
               "FAKE_AGENT_MODE=edit exec '%s/claude' \"$@\"\n" % os.path.realpath(FIXTURE_BIN))
    use_road_env(root, tools)

    empty = make_empty_repository(root)

    def drive(driver):
        page = RoadPage(driver)
        add_project_mistakes(page, empty)
        add_project(page, plain, project)
        recent = driver.execute("return JSON.parse(localStorage.getItem('vantorel.recentFolders'));")
        if recent != [project]:
            fail("recent folders after the mistakes: %r" % (recent,))
        slug = new_workstream(page)
        worktree = os.path.join(project, ".vantorel", "worktrees", slug)
        rows = sql(driver, "SELECT w.name, w.worktree_path, w.branch_name, w.status FROM workstreams w "
                           "JOIN projects p ON p.id = w.project_id WHERE p.path = $1", [project])
        if rows != [{"name": slug, "worktree_path": worktree, "branch_name": "vantorel/" + slug,
                     "status": "active"}]:
            fail("the workstream's row: %r" % (rows,))
        agent_run(page)
        with open(os.path.join(worktree, "README.md")) as f:
            if EDIT not in f.read():
                fail("the fake agent did not edit the worktree's README.md")
        review(page, slug, artifacts)
        slash_completion(page)
        subject = git("log", "-1", "--format=%s", "vantorel/" + slug, cwd=project).strip()
        changed = git("show", "--name-only", "--format=", "vantorel/" + slug, cwd=project).split()
        if not subject.startswith("checkpoint ") or "README.md" not in changed:
            fail("no checkpoint commit of README.md on vantorel/%s: %r %r" % (slug, subject, changed))

        page.click("//button[@data-testid='remove-workstream']")
        s = page.wait("the removal question", lambda s: s["confirm"])
        if worktree not in s["confirm"] or "kept if it has commits not merged" not in s["confirm"]:
            fail("the question does not say what is deleted: %r" % (s["confirm"],))
        page.click("//button[@data-testid='remove-confirm-yes']")
        page.wait("the workstream gone from the sidebar", lambda s: s["workstreams"] == [] and s["title"] is None)
        if os.path.exists(worktree):
            fail("the worktree folder is still there")
        if not git("branch", "--list", "vantorel/" + slug, cwd=project).strip():
            fail("the branch with an unmerged checkpoint was deleted")
        if sql(driver, "SELECT id FROM workstreams WHERE name = $1", [slug]) != []:
            fail("the workstream's row is still there")

        # A second workstream, named by hand, and what runs in it across a reload.
        page.click("//button[@data-testid='new-workstream']")
        new_workstream_named(page, "Keep the server and a long job across a reload", "clash")
        reload_keeps_what_runs(page, "clash", tools, artifacts)

    app_e2e.drive_program(program, artifacts, "e2e-workstream-road.log", drive)
    print("ok: a missing folder and an empty repository told apart, project added, workstream created, fake agent "
          "edited README.md, checkpoint on the branch, its diff in the review pane, workstream removed with its branch "
          "kept, a named workstream's shell and dev server kept across a reload; screenshots in %s" % artifacts)


if __name__ == "__main__":
    main()
