#!/usr/bin/env python3
"""The merge road in the real program: a project on main with a workstream
worktree on vantorel/road holding three commits, one an automatic
checkpoint. Opens the branch through the page's form, reads its history
(the three and the fork point, not merged), checks the merge (four passed
checks, the merge button on only then), finds the automatic checkpoint left
out of the proposed squash message, squash merges with a typed message,
updates the project checkout,
sees the branch reported as merged by its content, has its deletion
offered only once no worktree holds it, then deletes it. Every step is read
back from git. Keeps screenshots.

Usage: merge_road_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail  # noqa: E402
from changes_panel_e2e import Page, git, isolated_git_env, screenshot, write  # noqa: E402
from workstream_road_e2e import SIDEBAR_SNAPSHOT, add_project, new_workstream, use_road_env  # noqa: E402
from workstream_road_e2e import git as ws_git, make_project as make_ws_project  # noqa: E402

BRANCH = "vantorel/road"
MESSAGE = "Squash the road"
AUTO_CHECKPOINT = "checkpoint: auto-save 2026-12-16 20:05 (SQUASH ME)"

SNAPSHOT = """
// The branch panel in view: a workstream's Merge tab stays mounted while hidden.
const root = [...document.querySelectorAll('.branch-opener')].find(e => e.offsetParent !== null) || document;
const all = sel => [...root.querySelectorAll(sel)];
const text = sel => { const e = root.querySelector(sel); return e ? e.textContent : null; };
const button = id => { const b = root.querySelector('[data-testid="' + id + '"]');
  return b ? {disabled: b.disabled, title: b.title} : null; };
return {
  summary: text('[data-testid="branch-summary"]'),
  merged: text('[data-testid="merged-state"]'),
  history: all('[data-testid="branch-history"] > li').map(li => [li.querySelector('.subject').textContent,
    li.classList.contains('fork-point')]),
  preflight: all('[data-testid="preflight"] > li').map(li => [li.className, li.querySelector('.message').textContent]),
  merge: button('merge-button'),
  sync: button('sync-button'),
  remove: button('delete-branch'),
  notice: text('[data-testid="branch-notice"] p'),
  details: text('[data-testid="branch-notice"] pre'),
  confirm: text('[data-testid="branch-confirm"] p'),
  squash: (root.querySelector('[data-testid="squash-message"]') || {}).value,
  loading: !!root.querySelector('.branch-panel .loading:not(.idle)'),
};
"""


class RoadPage(Page):
    def snapshot(self):
        self.last = self.driver.execute(SNAPSHOT)
        return self.last


def make_project(root, env):
    project = os.path.join(root, "project")
    git(env, root, "init", "-q", "-b", "main", project)
    write(os.path.join(project, "README.md"), "hello\n")
    git(env, project, "add", "-A")
    git(env, project, "commit", "-q", "-m", "initial")
    with open(os.path.join(project, ".git", "info", "exclude"), "a") as f:
        f.write("/.vantorel/\n")
    worktree = os.path.join(project, ".vantorel", "worktrees", "road")
    git(env, project, "worktree", "add", "-q", "-b", BRANCH, worktree)
    write(os.path.join(worktree, "feature.txt"), "one\n")
    git(env, worktree, "add", "-A")
    git(env, worktree, "commit", "-q", "-m", "Add the feature")
    write(os.path.join(worktree, "notes.txt"), "draft\n")
    git(env, worktree, "add", "-A")
    git(env, worktree, "commit", "-q", "-m", AUTO_CHECKPOINT)
    write(os.path.join(worktree, "feature.txt"), "one\ntwo\n")
    git(env, worktree, "commit", "-q", "-am", "Polish the feature")
    return project, worktree


def checking(state):
    """The check's action still runs (the tab reads again after it)."""
    return state["merge"]["title"] == "Another git action is running"


def merge_words(notice, head):
    """The merge's words name the new head; what the core did with the
    project checkout, when it tells, follows them."""
    said = "Squash merged successfully: main is now at %s." % head
    return notice == said or (notice or "").startswith(said + " ")


def confirm(page, label, expected_start):
    state = page.wait("the question", lambda s: s["confirm"] is not None)
    if not state["confirm"].startswith(expected_start):
        fail("the question reads %r" % state["confirm"])
    page.click("//div[@data-testid='branch-confirm']/button[text()='%s']" % label)


def run(page, env, project, worktree, artifacts):
    app_e2e.open_folder_tools(page.driver)
    page.type("//input[@data-testid='branch-project']", project)
    page.type("//input[@data-testid='branch-name']", BRANCH)
    page.click("//button[@data-testid='open-branch']")
    state = page.wait("the branch history", lambda s: len(s["history"]) == 4 and not s["loading"])
    if state["history"] != [["Polish the feature", False], [AUTO_CHECKPOINT, False], ["Add the feature", False],
                            ["initial", True]]:
        fail("history rows: %r" % state["history"])
    if state["summary"] != "%s vs main: 3 ahead, 0 behind" % BRANCH or state["merged"] != "Not merged into main":
        fail("summary %r / merged state %r" % (state["summary"], state["merged"]))
    if not state["merge"]["disabled"] or state["merge"]["title"] != "Check the merge first":
        fail("the merge button before the check: %r" % state["merge"])

    page.click("//section[@class='branch-opener']//button[@data-testid='preflight-button']")
    state = page.wait("the merge checks", lambda s: len(s["preflight"]) == 4 and not checking(s))
    expected = [["passed", "Worktree is clean"], ["passed", "Main is clean"], ["passed", "Main is up to date"],
                ["passed", "No merge conflicts"]]
    if state["preflight"] != expected or state["merge"]["disabled"]:
        fail("checks %r, merge button %r" % (state["preflight"], state["merge"]))
    screenshot(page, artifacts, "e2e-merge-road-preflight.png")

    # The automatic checkpoint's subject would land in main's history: it is left out of the proposal.
    if state["squash"] != "Squash merge %s\n\n- Polish the feature\n- Add the feature" % BRANCH:
        fail("the proposed squash message reads %r" % state["squash"])
    before = git(env, project, "rev-parse", "main")
    page.type("//section[@class='branch-opener']//textarea[@data-testid='squash-message']", MESSAGE, clear=True)
    page.click("//section[@class='branch-opener']//button[@data-testid='merge-button']")
    state = page.wait("the squash merge", lambda s: (s["notice"] or "").startswith("Squash merged successfully"))
    if not merge_words(state["notice"], git(env, project, "rev-parse", "--short", "main")):
        fail("the merge's words: %r" % state["notice"])
    if git(env, project, "log", "-1", "--format=%P %s", "main") != "%s %s" % (before, MESSAGE):
        fail("main's new commit is not one commit on the old head with the typed message")
    # The clean checkout of main is brought to the merge: nothing staged there
    # would undo it, and no update is left to offer.
    if state["sync"] is not None:
        fail("the clean project checkout was left for an update: %r" % state["notice"])
    if git(env, project, "status", "--porcelain") != "":
        fail("the merge left the project checkout holding changes")
    if not os.path.exists(os.path.join(project, "feature.txt")):
        fail("the merge did not bring the project checkout along")
    if git(env, project, "status", "--porcelain") != "":
        fail("the project checkout is not clean after the update")
    with open(os.path.join(project, "feature.txt")) as f:
        if f.read() != "one\ntwo\n":
            fail("the project checkout does not hold the merged file")

    state = page.wait("the merged state", lambda s: s["merged"] == "Its changes are on main (squash merged)")
    # The worktree still holds the branch: deletion is off, and says why.
    held = "%s is checked out in %s; removing the workstream removes that folder first" % (BRANCH, worktree)
    if state["remove"] != {"disabled": True, "title": held}:
        fail("deletion while the worktree holds the branch: %r" % state["remove"])
    screenshot(page, artifacts, "e2e-merge-road-merged.png")

    # What removing the workstream does; read again, the deletion goes through.
    git(env, project, "worktree", "remove", worktree)
    page.click("//section[@class='branch-opener']//button[@data-testid='merge-refresh']")
    page.wait("deletion offered", lambda s: s["remove"] is not None and not s["remove"]["disabled"])
    page.click("//section[@class='branch-opener']//button[@data-testid='delete-branch']")
    confirm(page, "Delete branch", "Delete branch %s?" % BRANCH)
    state = page.wait("the deletion", lambda s: s["notice"] == "Deleted branch %s" % BRANCH)
    if git(env, project, "branch", "--list", BRANCH) != "":
        fail("the branch is still there")
    page.wait("the gone branch", lambda s: s["merged"] == "No local branch %s" % BRANCH and s["remove"] is None)
    screenshot(page, artifacts, "e2e-merge-road-deleted.png")


# The workstream's own road: the review pane and the Merge tab as the
# window shows them, each state compared with git's own answers.
WS_SNAPSHOT = SIDEBAR_SNAPSHOT + """
const pane = q('[data-testid="review-pane"]');
const view = q('[data-testid="workstream-view"]:not([hidden])');
const road = view && view.querySelector('.branch-panel');
const inside = (root, s) => root ? root.querySelector(s) : null;
const t = (root, s) => { const e = inside(root, s); return e ? e.textContent : null; };
const b = (root, id) => { const e = inside(root, '[data-testid="' + id + '"]'); return e ? {disabled: e.disabled, title: e.title} : null; };
return Object.assign(sidebar, {
  head: t(pane, '[data-testid="review-head"]'),
  detached: t(pane, '[data-testid="review-detached"]'),
  ahead: t(pane, '[data-testid="review-ahead"]'),
  status: t(pane, '[data-testid="review-status"]'),
  rows: pane ? [...pane.querySelectorAll('[data-testid="review-files"] > li')].map(li =>
      li.classList.contains('group-row') ? '[' + li.textContent + ']' : (li.querySelector('.review-file') || {}).title) : [],
  stageAll: b(pane, 'stage-all'),
  commit: b(pane, 'commit-button'),
  push: b(pane, 'review-push'),
  paneRebase: !!inside(pane, '[data-testid="rebase-state"]'),
  paneNotice: t(pane, '[data-testid="review-notice"] p'),
  wsNotice: t(view, '[data-testid="workstream-notice"] p'),
  roadShown: !!road && road.offsetParent !== null,
  summary: t(road, '[data-testid="branch-summary"]'),
  merged: t(road, '[data-testid="merged-state"]'),
  remove: b(road, 'delete-branch'),
  sync: b(road, 'sync-button'),
  merge: b(road, 'merge-button'),
  preflight: road ? [...road.querySelectorAll('[data-testid="preflight"] > li')].map(li =>
      [li.className, li.querySelector('.message').textContent]) : [],
  roadNotice: t(road, '[data-testid="branch-notice"] p'),
  roadDetails: t(road, '[data-testid="branch-notice"] pre'),
  confirm: t(road, '[data-testid="branch-confirm"] p'),
  roadRebase: !!inside(road, '[data-testid="rebase-state"]'),
  cont: b(road, 'rebase-continue'),
  abort: b(road, 'rebase-abort'),
  rebase: b(road, 'rebase-button'),
  roadLoading: !!inside(road, '.loading:not(.idle)'),
});
"""
TERMINAL = '[data-testid="workstream-view"]:not([hidden]) .terminal-tab-pane:not([hidden]) .xterm-helper-textarea'


class WorkstreamPage(Page):
    def snapshot(self):
        self.last = self.driver.execute(WS_SNAPSHOT)
        return self.last


def typed(page, line):
    """LINE typed into the workstream's shell, as the user would, and Enter."""
    found = app_e2e.wait_for("the terminal", lambda: page.driver.s(
        "POST", "/element", {"using": "css selector", "value": TERMINAL}), 30)
    page.driver.s("POST", "/element/%s/value" % found[app_e2e.ELEMENT], {"text": line + "\ue007"})


def counts(project, branch):
    """git's own (behind, ahead) of BRANCH against main."""
    behind, ahead = ws_git("rev-list", "--left-right", "--count", "main..." + branch, cwd=project).split()
    return int(behind), int(ahead)


def short(cwd, rev="HEAD"):
    return ws_git("rev-parse", "--short", rev, cwd=cwd).strip()


def workstream_road(page, root, project, plain, origin, artifacts):
    add_project(page, plain, project)
    slug = new_workstream(page)
    branch = "vantorel/" + slug
    wt = os.path.join(project, ".vantorel", "worktrees", slug)
    s = page.wait("a clean review", lambda s: s["status"] == "Clean" and s["ahead"] == "0 ahead, 0 behind main")
    # The app's own .gitignore entry is told once, when it is added.
    told = ("Created .gitignore in %s with the line \u201c.vantorel/\u201d: workstreams keep their worktrees in that "
            "folder, and git would otherwise list them as changes of the project." % project)
    if s["wsNotice"] != told:
        fail("the new .gitignore was not told: %r" % s["wsNotice"])
    with open(os.path.join(project, ".gitignore")) as f:
        if f.read() != "\n# Vantorel worktrees\n.vantorel/\n":
            fail("the .gitignore holds something else")
    if s["stageAll"] != {"disabled": True, "title": "Nothing to stage"}:
        fail("Stage all on a clean tree: %r" % s["stageAll"])

    # Lines typed into the worktree's shell: the pane follows without a click.
    page.click("//button[@data-testid='tab-terminals']")
    typed(page, "printf 'one\\n' > feature.txt; mkdir notes; printf 'a\\n' > notes/file10.txt; printf 'b\\n' > notes/file2.txt")
    page.wait("the typed files", lambda s: s["rows"] == ["[Not staged (3)]", "feature.txt", "notes/file2.txt",
                                                          "notes/file10.txt"], 30)
    s = page.wait("the summary", lambda s: s["status"] == "3 files changed: 3 untracked")

    page.click("//button[@data-testid='save-checkpoint']")
    s = page.wait("the checkpoint", lambda s: s["status"] == "Clean" and s["ahead"] == "1 ahead, 0 behind main", 30)
    if s["head"] != short(wt):
        fail("the pane's HEAD %r is not git's %r" % (s["head"], short(wt)))

    typed(page, "printf 'two\\n' > second.txt")
    page.wait("the new file", lambda s: "second.txt" in s["rows"], 30)
    page.click("//ul[@data-testid='review-files']//button[@aria-label='Stage second.txt']")
    page.wait("the staged file", lambda s: s["rows"] == ["[Staged (1)]", "second.txt"])
    page.type("//aside[@data-testid='review-pane']//div[@class='commit-box']/textarea", "Second file")
    page.click("//aside[@data-testid='review-pane']//button[@data-testid='commit-button']")
    s = page.wait("the commit", lambda s: (s["paneNotice"] or "").startswith("Committed ") and s["status"] == "Clean"
                  and s["ahead"] == "2 ahead, 0 behind main")
    if counts(project, branch) != (0, 2) or s["head"] != short(wt):
        fail("git says %r ahead/behind, HEAD %s; the pane %r" % (counts(project, branch), short(wt), s))

    # The Merge tab, opened for the first time now, reads the branch as it is.
    page.click("//button[@data-testid='tab-merge']")
    s = page.wait("the merge tab", lambda s: s["roadShown"] and s["summary"] == "%s vs main: 2 ahead, 0 behind" % branch)
    if s["merged"] != "Not merged into main" or s["remove"] is not None:
        fail("a branch 2 ahead reads %r, deletion %r" % (s["merged"], s["remove"]))
    screenshot(page, artifacts, "e2e-merge-road-workstream.png")

    page.click("//div[@role='tabpanel' and not(@hidden)]//button[@data-testid='preflight-button']")
    s = page.wait("the merge checks", lambda s: len(s["preflight"]) == 4 and not checking(s))
    expected = [["passed", "Worktree is clean"], ["passed", "Main is clean"], ["passed", "Main is up to date"],
                ["passed", "No merge conflicts"]]
    if s["preflight"] != expected:
        fail("the app's own .gitignore counted against the merge: %r" % s["preflight"])
    before = ws_git("rev-parse", "main", cwd=project).strip()
    page.click("//div[@role='tabpanel' and not(@hidden)]//button[@data-testid='merge-button']")
    s = page.wait("the squash merge", lambda s: (s["roadNotice"] or "").startswith("Squash merged successfully"))
    if not merge_words(s["roadNotice"], short(project, "main")):
        fail("the merge's words: %r" % s["roadNotice"])
    if ws_git("log", "-1", "--format=%P", "main", cwd=project).strip() != before:
        fail("main's new commit is not one commit on its old head")
    # The review pane and the Merge tab agree with git, without a click; the
    # pane's "Committed …" told the state before the merge and goes with it.
    s = page.wait("the pane after the merge", lambda s: s["ahead"] == "2 ahead, 1 behind main"
                  and s["summary"] == "%s vs main: 2 ahead, 1 behind" % branch and s["paneNotice"] is None)
    if counts(project, branch) != (1, 2) or s["merged"] != "Its changes are on main (squash merged)":
        fail("git says %r; the tab %r" % (counts(project, branch), s["merged"]))
    held = "%s is checked out in %s; removing the workstream removes that folder first" % (branch, wt)
    if s["remove"] != {"disabled": True, "title": held}:
        fail("deletion while the worktree holds the branch: %r" % s["remove"])

    # The project checkout: edited after the merge, the update asks first
    # and names the edit; the app's untracked .gitignore is kept.
    if s["sync"] is not None:
        with open(os.path.join(project, "README.md"), "a") as f:
            f.write("edited after the merge\n")
        page.click("//div[@role='tabpanel' and not(@hidden)]//button[@data-testid='sync-button']")
        s = page.wait("the question", lambda s: s["confirm"] is not None)
        if "It replaces your uncommitted changes to: README.md." not in s["confirm"]:
            fail("the question does not name the edit: %r" % s["confirm"])
        page.click("//div[@data-testid='branch-confirm']/button[text()='Cancel']")
        with open(os.path.join(project, "README.md")) as f:
            if "edited after the merge" not in f.read():
                fail("Cancel lost the edit")
        ws_git("checkout", "--", "README.md", cwd=project)
        page.click("//div[@role='tabpanel' and not(@hidden)]//button[@data-testid='sync-button']")
        s = page.wait("the update", lambda s: (s["roadNotice"] or "").startswith("The project checkout is at the new head"))
    tracked = [l for l in ws_git("status", "--porcelain", cwd=project).splitlines() if not l.startswith("??")]
    if tracked or not os.path.exists(os.path.join(project, "second.txt")):
        fail("the project checkout is not at main's new head: %r" % tracked)

    # Opened again, the tab reads again.
    page.click("//button[@data-testid='tab-agent']")
    page.click("//button[@data-testid='tab-merge']")
    page.wait("the tab read again", lambda s: s["merged"] == "Its changes are on main (squash merged)"
              and s["summary"] == "%s vs main: 2 ahead, 1 behind" % branch)
    return slug, branch, wt


def rebase_road(page, project, slug, branch, wt, origin, artifacts):
    """A rebase that stops on a conflict: shown as such in both places,
    aborted from the Merge tab and from a terminal, then resolved and
    continued; push and a detached HEAD."""
    page.click("//button[@data-testid='tab-terminals']")
    typed(page, "printf 'mine\\n' > README.md; git commit -qam mine")
    page.wait("the new commit", lambda s: s["ahead"] == "3 ahead, 1 behind main", 30)
    tip = ws_git("rev-parse", "HEAD", cwd=wt).strip()
    with open(os.path.join(project, "README.md"), "w") as f:
        f.write("theirs\n")
    ws_git("commit", "-qam", "theirs", cwd=project)

    def stop(check_first=False):
        page.click("//button[@data-testid='tab-merge']")
        # Read after main's new commit: a reading that lands after the click
        # moves the button under the pointer.
        behind, ahead = counts(project, branch)
        summary = "%s vs main: %d ahead, %d behind" % (branch, ahead, behind)
        page.wait("the merge tab read", lambda s: s["roadShown"] and not s["roadLoading"] and s["rebase"]
                  and not s["rebase"]["disabled"] and s["summary"] == summary)
        if check_first:
            page.click("//div[@role='tabpanel' and not(@hidden)]//button[@data-testid='preflight-button']")
            page.wait("the checks before the rebase", lambda s: len(s["preflight"]) == 4 and not checking(s)
                      and s["rebase"] and not s["rebase"]["disabled"])
        page.click("//div[@role='tabpanel' and not(@hidden)]//button[@data-testid='rebase-button']")
        # The result is told once the views have read again: wait for it too.
        return page.wait("the stopped rebase", lambda s: s["roadRebase"] and s["paneRebase"] and s["roadNotice"], 60)

    s = stop(check_first=True)
    if not (s["roadNotice"] or "").startswith("The rebase stopped on conflicts in 1 file(s)"):
        fail("the stop reads %r" % s["roadNotice"])
    # The checks were of the branch before the rebase.
    if s["preflight"]:
        fail("the merge checks from before the rebase are still shown: %r" % (s["preflight"],))
    if s["detached"] != "Rebase in progress (at %s)" % short(wt) or "README.md" not in s["rows"] \
            or s["rows"][0] != "[In conflict (1)]":
        fail("the pane in the stopped rebase: %r %r" % (s["detached"], s["rows"]))
    if s["cont"] != {"disabled": True, "title": "Resolve and stage the file in conflict first: README.md"} \
            or s["abort"]["disabled"] or s["rebase"] is not None:
        fail("continue %r, abort %r, rebase %r" % (s["cont"], s["abort"], s["rebase"]))
    if s["commit"]["title"] != "A rebase is in progress: stage the resolved files and continue the rebase" \
            or s["push"] != {"disabled": True, "title": "A rebase is in progress: finish or abort it first"}:
        fail("commit %r, push %r in a stopped rebase" % (s["commit"], s["push"]))
    screenshot(page, artifacts, "e2e-merge-road-rebase-stopped.png")

    page.click("//div[@role='tabpanel' and not(@hidden)]//button[@data-testid='rebase-abort']")
    s = page.wait("the abort", lambda s: not s["roadRebase"] and s["roadNotice"]
                  == "The rebase was aborted: %s is back as it was before it." % branch, 60)
    if ws_git("rev-parse", "HEAD", cwd=wt).strip() != tip or ws_git("status", "--porcelain", cwd=wt) != "":
        fail("the abort did not bring the branch back")

    # Aborted in a terminal: the pane leaves the rebase by itself.
    stop()
    page.click("//button[@data-testid='tab-terminals']")
    typed(page, "git rebase --abort")
    s = page.wait("the pane after the abort in the terminal", lambda s: not s["paneRebase"] and s["detached"] is None
                  and s["status"] == "Clean", 30)
    if ws_git("rev-parse", "HEAD", cwd=wt).strip() != tip:
        fail("the terminal's abort did not bring the branch back")

    # Resolved, staged from the pane, continued.
    stop()
    with open(os.path.join(wt, "README.md"), "w") as f:
        f.write("resolved\n")
    page.click("//ul[@data-testid='review-files']//button[@aria-label='Stage README.md']")
    s = page.wait("continue offered", lambda s: s["cont"] is not None and not s["cont"]["disabled"])
    page.click("//div[@role='tabpanel' and not(@hidden)]//button[@data-testid='rebase-continue']")
    s = page.wait("the finished rebase", lambda s: not s["roadRebase"] and s["roadNotice"]
                  == "The rebase is finished: %s is now on top of main." % branch, 60)
    ws_git("merge-base", "--is-ancestor", "main", branch, cwd=project)
    with open(os.path.join(wt, "README.md")) as f:
        if f.read() != "resolved\n":
            fail("the resolution was lost")
    s = page.wait("the pane after the rebase", lambda s: s["ahead"] == "1 ahead, 0 behind main" and s["status"] == "Clean")
    screenshot(page, artifacts, "e2e-merge-road-rebased.png")

    # Push says what it pushed where; a detached HEAD cannot push.
    page.click("//aside[@data-testid='review-pane']//button[@data-testid='review-push']")
    s = page.wait("the push", lambda s: (s["paneNotice"] or "").startswith("Pushed "), 60)
    if s["paneNotice"] != "Pushed %s to origin" % branch:
        fail("the push reads %r" % s["paneNotice"])
    if ws_git("rev-parse", "refs/heads/" + branch, cwd=origin).strip() != ws_git("rev-parse", "HEAD", cwd=wt).strip():
        fail("origin does not hold the pushed branch")
    page.click("//button[@data-testid='tab-terminals']")
    typed(page, "git checkout -q --detach")
    detached = "Not on a branch (detached at %s)"
    s = page.wait("the detached HEAD", lambda s: s["detached"] is not None and s["detached"].startswith("Not on a branch"), 30)
    if s["detached"] != detached % short(wt) or s["push"] != {"disabled": True, "title": detached % short(wt)}:
        fail("detached: %r, push %r" % (s["detached"], s["push"]))
    # "Pushed …" and "The rebase is finished…" told the branch before the checkout, not the detached HEAD.
    page.wait("the pane's notice gone", lambda s: s["paneNotice"] is None, 10)
    page.click("//button[@data-testid='tab-merge']")
    s = page.wait("the Merge tab's notice gone", lambda s: s["roadShown"] and not s["roadLoading"]
                  and s["roadNotice"] is None, 20)
    screenshot(page, artifacts, "e2e-merge-road-detached.png")


def make_origin(root, project):
    """A bare origin holding main, tracked by the project's main."""
    origin = os.path.join(root, "origin.git")
    ws_git("init", "-q", "--bare", "-b", "main", origin, cwd=root)
    ws_git("remote", "add", "origin", origin, cwd=project)
    ws_git("push", "-q", "-u", "origin", "main", cwd=project)
    return origin


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    root = app_e2e.scratch_folder("vantorel-e2e-merge-")
    env = isolated_git_env(root)
    project, worktree = make_project(root, env)
    ws_root = os.path.join(root, "ws")
    os.makedirs(ws_root)
    tools, ws_project, plain = make_ws_project(ws_root)
    origin = make_origin(ws_root, ws_project)
    use_road_env(ws_root, tools)
    # The workstream's shell: the login shell reports its PATH, and is an
    # interactive bash in the terminal.
    with open(os.path.join(ws_root, "login-shell"), "w") as f:
        f.write("#!/bin/sh\n[ \"$2\" = -c ] && { echo '%s:/usr/bin:/bin'; exit 0; }\n"
                "exec /bin/bash --noprofile --norc -i\n" % tools)

    def drive(driver):
        slug, branch, wt = workstream_road(WorkstreamPage(driver), ws_root, ws_project, plain, origin, artifacts)
        rebase_road(WorkstreamPage(driver), ws_project, slug, branch, wt, origin, artifacts)
        run(RoadPage(driver), env, project, worktree, artifacts)

    app_e2e.drive_program(program, artifacts, "e2e-merge-road.log", drive)
    print("ok: merge road: a workstream's checkpoint and commit read by the review pane and the Merge tab opened "
          "later, squash merge, checkout update decided at the click, a stopped rebase aborted from the tab and a "
          "terminal and continued, push, detached HEAD; the branch road through the folder tools with deletion; "
          "screenshots in %s" % artifacts)


if __name__ == "__main__":
    main()
