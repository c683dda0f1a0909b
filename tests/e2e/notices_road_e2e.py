#!/usr/bin/env python3
"""The road's notices and words at the smallest usable window and a large
one, as a person goes it: every click is the pointer pressed at the centre
of what it clicks, and each size has a workstream of its own. A staged pure
rename counts "renamed" in the list as its diff says; "Committed …" and
"Checkpoint … saved" go once the worktree changes after them; the Merge
tab's checks go when a rebase starts, and after Abort nothing says the
earlier rebase finished; the proposed squash message leaves the automatic
checkpoint out; a dev server stopped from its tab reads "Stopped"; a
resumed interactive agent says it runs. The program is then closed and
started again: each workstream's shell says that Vantorel was closed, and
removing the squash-merged workstream says so and deletes its branch too.
Keeps screenshots of each size.

Usage: notices_road_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail, wait_for  # noqa: E402
from agent_panel_e2e import CLAUDE_HELP, executable  # noqa: E402
from interactive_agent_e2e import FAKE_CLAUDE, SESSION_ID  # noqa: E402
from changes_panel_e2e import Page, screenshot  # noqa: E402
from window_road_e2e import SHOWN, SIZES, click_centre, fill_and_create, git, resize, sidebar_click, type_keys  # noqa: E402
from workstream_road_e2e import DEV_SERVER, RoadPage, add_project, make_project, use_road_env  # noqa: E402

AUTO_CHECKPOINT = "checkpoint: auto-save 2026-12-16 20:05 (SQUASH ME)"
CLOSED = "[terminal ended when Vantorel was closed]"

STATE = """
const vis = s => [...document.querySelectorAll(s)].find(e => !e.closest('[hidden]')) || null;
const text = s => { const e = vis(s); return e ? e.textContent : null; };
const button = s => { const b = vis(s); return b ? {disabled: b.disabled, title: b.title} : null; };
const pane = vis('[data-testid="review-pane"]');
const road = vis('.workstream-view .branch-panel');
const agent = vis('.terminal-agent-panel');
const box = vis('[data-testid="remove-branch"] input');
return {
  selected: text('[data-testid="sidebar-workstream"][aria-current="page"]'),
  workstreams: [...document.querySelectorAll('[data-testid="sidebar-workstream"]')].map(e => e.textContent),
  name: (vis('[data-testid="workstream-name"]') || {}).value,
  suggest: button('[data-testid="suggest-name"]'),
  wsNotice: text('[data-testid="workstream-notice"] p'),
  paneNotice: text('[data-testid="review-notice"] p'),
  status: text('[data-testid="review-status"]'),
  ahead: text('[data-testid="review-ahead"]'),
  rows: pane ? Object.fromEntries([...pane.querySelectorAll('[data-testid="review-files"] li')]
      .filter(li => li.querySelector('.review-file'))
      .map(li => [li.querySelector('.review-file').title, (li.querySelector('.file-stat') || {}).textContent || null])) : {},
  diffTitle: text('[data-testid="review-diff"] h3'),
  diffEmpty: text('[data-testid="diff-empty"]'),
  summary: road && (road.querySelector('[data-testid="branch-summary"]') || {}).textContent,
  preflight: road ? [...road.querySelectorAll('[data-testid="preflight"] > li')].map(li =>
      li.querySelector('.message').textContent) : [],
  roadNotice: road && (road.querySelector('[data-testid="branch-notice"] p') || {}).textContent,
  roadRebase: !!(road && road.querySelector('[data-testid="rebase-state"]')),
  roadLoading: !!(road && road.querySelector('.loading:not(.idle)')),
  rebase: button('.workstream-view .branch-panel [data-testid="rebase-button"]'),
  merge: button('.workstream-view .branch-panel [data-testid="merge-button"]'),
  squash: (vis('.workstream-view [data-testid="squash-message"]') || {}).value,
  merged: road && (road.querySelector('[data-testid="merged-state"]') || {}).textContent,
  server: text('[data-testid="dev-server-status"]'),
  agentStatus: agent ? [...agent.querySelectorAll('[role="status"]')].map(e => e.textContent) : [],
  captured: text('[data-testid="terminal-agent-captured"]'),
  agentTerminal: agent ? (agent.querySelector('.xterm-rows') || {}).innerText || '' : '',
  shell: (vis('.terminal-tab-pane .xterm-rows') || {}).innerText || '',
  confirm: text('[data-testid="remove-confirm"] p'),
  deleteBranch: box ? box.checked : null,
  // Every word the main pane and the review pane show.
  words: [...document.querySelectorAll('.main-pane, [data-testid="review-pane"]')].filter(e => !e.closest('[hidden]'))
      .map(e => e.innerText).join('\\n'),
};
"""


class NoticePage(Page):
    def snapshot(self):
        self.last = self.driver.execute(STATE)
        return self.last


VIEW = "//*[@data-testid='workstream-view']" + SHOWN


def click(page, testid, what, inside=""):
    """The pointer at the centre of the shown control TESTID names."""
    return click_centre(page.driver, "%s//*[@data-testid='%s']%s" % (inside, testid, SHOWN), what)


def tab(page, name):
    click(page, "tab-" + name, "the %s tab" % name, VIEW)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def create(page, name, tag):
    """A workstream made through the form, every field clicked first."""
    sidebar_click(page.driver, "new-workstream", "New workstream\u2026", "New workstream…")
    fill_and_create(page, "Show the notices at " + tag, name)
    page.wait("the new workstream open", lambda s: s["selected"] == name, 30)


def rename_and_commit(page, worktree, tag, artifacts):
    """A staged pure rename reads "renamed" in the list and in its diff; its
    commit's "Committed …" goes once the worktree changes again."""
    moved = "doc-%s.md \u2192 guide-%s.md" % (tag, tag)
    git("mv", "doc-%s.md" % tag, "guide-%s.md" % tag, cwd=worktree)
    s = page.wait("the rename in the list", lambda s: s["rows"].get(moved), 20)
    if s["rows"] != {moved: "renamed"}:
        fail("at %s the pure rename counts %r" % (tag, s["rows"]))
    click_centre(page.driver, "//ul[@data-testid='review-files']//button[@title='%s']" % moved, "the rename's row")
    s = page.wait("the rename's diff", lambda s: s["diffTitle"] == moved and s["diffEmpty"])
    if s["diffEmpty"] != moved + ": renamed, no content change.":
        fail("at %s the rename's diff reads %r" % (tag, s["diffEmpty"]))
    screenshot(page, artifacts, "notices-%s-rename.png" % tag)
    click_centre(page.driver, "//aside[@data-testid='review-pane']//div[@class='commit-box']/textarea", "the commit box")
    type_keys(page.driver, "Rename the readme " + tag)
    click(page, "commit-button", "Commit", "//aside[@data-testid='review-pane']")
    page.wait("the commit told", lambda s: (s["paneNotice"] or "").startswith("Committed ") and s["status"] == "Clean")
    # It stayed for the session before.
    # Each size's own file: a later size's merge leaves this one's on main.
    notes = "NOTES-%s.md" % tag
    write(os.path.join(worktree, notes), "notes at %s\n" % tag)
    page.wait("\"Committed …\" gone with the new file", lambda s: s["paneNotice"] is None
              and s["rows"].get(notes) is not None, 20)


def checkpoint_notice(page, worktree, tag, artifacts):
    """"Checkpoint … saved" tells the commit it made, and goes once the
    worktree changes after it."""
    click(page, "save-checkpoint", "Save checkpoint")
    s = page.wait("the saved checkpoint", lambda s: s["wsNotice"] and s["status"] == "Clean", 30)
    if not re.match(r"^Checkpoint [0-9a-f]{7,40} saved: 1 file$", s["wsNotice"]):
        fail("at %s the checkpoint reads %r" % (tag, s["wsNotice"]))
    time.sleep(1.5)
    if page.snapshot()["wsNotice"] != s["wsNotice"]:
        fail("at %s the checkpoint's notice went before anything changed" % tag)
    screenshot(page, artifacts, "notices-%s-checkpoint.png" % tag)
    later = os.path.join(worktree, "later.txt")
    write(later, "later\n")
    page.wait("\"Checkpoint … saved\" gone with a later change", lambda s: s["wsNotice"] is None, 20)
    os.remove(later)
    page.wait("the clean worktree again", lambda s: s["status"] == "Clean", 20)


def rebase_click(page, project, branch, tag):
    """Rebase onto main, clicked once the tab has read main's last commit."""
    behind, ahead = (int(n) for n in git("rev-list", "--left-right", "--count", "main..." + branch, cwd=project).split())
    summary = "%s vs main: %d ahead, %d behind" % (branch, ahead, behind)
    page.wait("the Merge tab read at %s" % tag, lambda s: s["summary"] == summary and not s["roadLoading"]
              and s["rebase"] and not s["rebase"]["disabled"], 30)
    click(page, "rebase-button", "Rebase onto main", VIEW)


def check_merge(page, tag):
    click(page, "preflight-button", "Check merge", VIEW)
    return page.wait("the merge checks at %s" % tag, lambda s: len(s["preflight"]) == 4
                     and s["merge"]["title"] != "Another git action is running", 30)


def rebase_notices(page, project, worktree, branch, tag, artifacts):
    """A finished rebase's words go with the next change; a rebase that
    stops clears the checks from before it, and after Abort only the abort
    is told."""
    write(os.path.join(project, "main-%s.txt" % tag), "main\n")
    git("add", "main-%s.txt" % tag, cwd=project)
    git("commit", "-q", "-m", "main moves at " + tag, cwd=project)
    tab(page, "merge")
    # Clicked as soon as it shows on the tab's first opening: the lists read
    # after it moved it from under the pointer.
    check_merge(page, tag)
    rebase_click(page, project, branch, tag)
    finished = "The rebase is finished: %s is now on top of main." % branch
    page.wait("the finished rebase", lambda s: s["roadNotice"] == finished, 60)
    # Main and the branch change config.txt each their own way.
    write(os.path.join(project, "config.txt"), "main %s\n" % tag)
    git("commit", "-q", "-am", "main changes config " + tag, cwd=project)
    write(os.path.join(worktree, "config.txt"), "branch %s\n" % tag)
    git("commit", "-q", "-am", "branch changes config " + tag, cwd=worktree)
    page.wait("the finished rebase's words gone with the branch's new commit",
              lambda s: s["roadNotice"] is None and finished not in s["words"], 20)
    check_merge(page, tag)
    rebase_click(page, project, branch, tag)
    s = page.wait("the stopped rebase", lambda s: s["roadRebase"] and (s["roadNotice"] or "").startswith(
        "The rebase stopped on conflicts"), 60)
    if s["preflight"]:
        fail("at %s the checks from before the rebase are still shown: %r" % (tag, s["preflight"]))
    screenshot(page, artifacts, "notices-%s-rebase-stopped.png" % tag)
    click(page, "rebase-abort", "Abort the rebase", VIEW)
    aborted = "The rebase was aborted: %s is back as it was before it." % branch
    s = page.wait("the abort", lambda s: not s["roadRebase"] and s["roadNotice"] == aborted, 60)
    if "rebase is finished" in s["words"] or "stopped on conflicts" in s["words"]:
        fail("at %s after Abort the window still says %r" % (tag, s["words"]))
    screenshot(page, artifacts, "notices-%s-rebase-aborted.png" % tag)
    # The branch's conflicting commit goes, so that the merge is clean.
    git("reset", "-q", "--hard", "HEAD~1", cwd=worktree)
    page.wait("the abort's words gone with the reset", lambda s: s["roadNotice"] is None, 20)


def squash_merge(page, project, worktree, branch, tag, artifacts):
    """The automatic checkpoint's subject is left out of the proposed
    squash message; the merge goes through."""
    write(os.path.join(worktree, "auto-%s.txt" % tag), "auto\n")
    git("add", "-A", cwd=worktree)
    git("commit", "-q", "-m", AUTO_CHECKPOINT, cwd=worktree)
    s = check_merge(page, tag)
    if "SQUASH ME" in s["squash"] or "- Rename the readme " + tag not in s["squash"]:
        fail("at %s the proposed squash message reads %r" % (tag, s["squash"]))
    screenshot(page, artifacts, "notices-%s-squash-message.png" % tag)
    click(page, "merge-button", "Squash merge", VIEW)
    page.wait("the squash merge", lambda s: (s["roadNotice"] or "").startswith("Squash merged successfully"), 60)
    page.wait("the merged state", lambda s: s["merged"] == "Its changes are on main (squash merged)", 30)
    if "SQUASH ME" in git("log", "-1", "--format=%B", "main", cwd=project):
        fail("at %s the automatic checkpoint's subject landed in main's history" % tag)


def dev_server_stopped(page, tag, artifacts):
    tab(page, "dev-server")
    page.type("//*[@data-testid='dev-server-command']" + SHOWN, "road-dev-server", clear=True)
    click(page, "dev-server-start", "Start the dev server")
    page.wait("the dev server ready", lambda s: (s["server"] or "").startswith("Ready at"), 30)
    click(page, "dev-server-stop", "Stop the dev server")
    s = page.wait("the stopped server", lambda s: s["server"] == "Stopped", 30)
    time.sleep(1)
    if page.snapshot()["server"] != "Stopped":
        fail("at %s the stopped server reads %r" % (tag, page.last["server"]))
    screenshot(page, artifacts, "notices-%s-dev-server-stopped.png" % tag)


def resumed_agent(page, tag, artifacts):
    """Started, its session captured, stopped and resumed: the status says
    the resumed session runs, not that it is still resuming."""
    tab(page, "interactive-agent")
    click(page, "terminal-agent-start", "Start Claude")
    page.wait("the captured session", lambda s: SESSION_ID in (s["captured"] or ""), 30)
    click(page, "terminal-agent-stop", "Stop Claude")
    page.wait("the stopped agent", lambda s: "Stopped." in s["agentStatus"], 20)
    click(page, "terminal-agent-resume", "Resume")
    running = "Claude is running (resumed session %s)." % SESSION_ID
    s = page.wait("the resumed agent running", lambda s: running in s["agentStatus"]
                  and "waits for a message" in s["agentTerminal"], 30)
    time.sleep(1)
    s = page.snapshot()
    if any("Resuming" in line for line in s["agentStatus"]) or running not in s["agentStatus"]:
        fail("at %s the running resumed agent's status: %r" % (tag, s["agentStatus"]))
    screenshot(page, artifacts, "notices-%s-resumed.png" % tag)
    click(page, "terminal-agent-stop", "Stop the resumed Claude")
    page.wait("the resumed agent stopped", lambda s: "Stopped." in s["agentStatus"], 20)


def first_run(page, project, tag, artifacts):
    name = "notes-" + tag
    worktree = os.path.join(project, ".vantorel", "worktrees", name)
    branch = "vantorel/" + name
    create(page, name, tag)
    page.wait("a clean review", lambda s: s["status"] == "Clean", 30)
    rename_and_commit(page, worktree, tag, artifacts)
    checkpoint_notice(page, worktree, tag, artifacts)
    rebase_notices(page, project, worktree, branch, tag, artifacts)
    squash_merge(page, project, worktree, branch, tag, artifacts)
    dev_server_stopped(page, tag, artifacts)
    resumed_agent(page, tag, artifacts)
    # A shell left running when the program closes.
    tab(page, "terminals")
    page.wait("the shell's prompt", lambda s: s["shell"].strip(), 30)


def after_restart(page, project, tag, artifacts):
    """The shell the closed program left says so; the squash-merged
    workstream's removal says where its changes are and deletes its branch."""
    name = "notes-" + tag
    branch = "vantorel/" + name
    click_centre(page.driver, "//button[@data-testid='sidebar-workstream' and normalize-space(.)='%s']" % name,
                 "the workstream in the sidebar")
    page.wait("the workstream shown", lambda s: s["selected"] == name, 20)
    tab(page, "terminals")
    s = page.wait("the closed note", lambda s: CLOSED in s["shell"], 30)
    if "page reloaded" in s["shell"]:
        fail("at %s after a restart the shell reads %r" % (tag, s["shell"]))
    screenshot(page, artifacts, "notices-%s-restarted.png" % tag)
    click(page, "remove-workstream", "Remove…")
    said = "The branch %s is squash merged into main: its changes are on main." % branch
    s = page.wait("the removal question", lambda s: s["confirm"] and said in s["confirm"] and s["deleteBranch"], 20)
    screenshot(page, artifacts, "notices-%s-remove.png" % tag)
    click(page, "remove-confirm-yes", "Remove")
    page.wait("the workstream gone", lambda s: name not in s["workstreams"], 30)
    wait_for("the squash-merged branch deleted", lambda: git("branch", "--list", branch, cwd=project) == "", 10)


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-notices-")
    tools, project, plain = make_project(root)
    write(os.path.join(project, "config.txt"), "base\n")
    # A document of each size's own to move: the merge of one size's branch
    # leaves the next one's alone.
    for size in SIZES:
        write(os.path.join(project, "doc-%dx%d.md" % size), "A document\nmoved without a change\n")
    git("add", "-A", cwd=project)
    git("commit", "-q", "-m", "config", cwd=project)
    executable(os.path.join(tools, "road-dev-server"), DEV_SERVER)
    # The interactive road's claude: a fresh run waits for a message, a resumed one reads until ended.
    use_road_env(root, tools, lambda home: executable(os.path.join(tools, "claude"), FAKE_CLAUDE % {
        "dump": os.path.join(root, "claude"), "home": home, "session": SESSION_ID, "help": CLAUDE_HELP}))
    # One home for both runs: the second finds the first one's rows.
    env = app_e2e.test_env()
    app_e2e.test_env = lambda: dict(env)
    took = {}

    def first(driver):
        page = NoticePage(driver)
        add_project(RoadPage(driver), plain, project)
        for size in SIZES:
            tag = "%dx%d" % size
            began = time.time()
            resize(driver, size)
            first_run(page, project, tag, artifacts)
            took[tag] = time.time() - began

    def second(driver):
        page = NoticePage(driver)
        for size in SIZES:
            tag = "%dx%d" % size
            began = time.time()
            resize(driver, size)
            after_restart(page, project, tag, artifacts)
            took[tag] += time.time() - began

    app_e2e.drive_program(program, artifacts, "e2e-notices-road.log", first)
    app_e2e.drive_program(program, artifacts, "e2e-notices-road-restarted.log", second)
    shutil.rmtree(env["HOME"], ignore_errors=True)
    print("ok: at %s (%s) a pure rename counted as its diff says, each notice went with the next change, the "
          "checks went when the rebase started and Abort was told alone, the squash message left the automatic "
          "checkpoint out, a stopped dev server read Stopped, a resumed agent said it runs, a restart was told as "
          "Vantorel closed and the squash-merged branch went with its workstream; screenshots in %s"
          % (" and ".join(took), ", ".join("%s %.0f s" % kv for kv in took.items()), artifacts))


if __name__ == "__main__":
    main()
