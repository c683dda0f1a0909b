#!/usr/bin/env python3
"""The merge road in the real program: a project on main with a workstream
worktree on vantorel/road holding two commits. Opens the branch through the
page's form, reads its history (two commits and the fork point, not
merged), checks the merge (four passed checks, the merge button on only
then), squash merges with a typed message, updates the project checkout,
sees the branch reported as merged by its content, has its deletion
refused while the worktree holds it, then deletes it. Every step is read
back from git. Keeps screenshots.

Usage: merge_road_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail  # noqa: E402
from changes_panel_e2e import Page, git, isolated_git_env, screenshot, write  # noqa: E402

BRANCH = "vantorel/road"
MESSAGE = "Squash the road"

SNAPSHOT = """
const all = sel => [...document.querySelectorAll(sel)];
const text = sel => { const e = document.querySelector(sel); return e ? e.textContent : null; };
const button = id => { const b = document.querySelector('[data-testid="' + id + '"]');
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
  loading: !!document.querySelector('.branch-panel .loading'),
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
    write(os.path.join(worktree, "feature.txt"), "one\ntwo\n")
    git(env, worktree, "commit", "-q", "-am", "Polish the feature")
    return project, worktree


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
    state = page.wait("the branch history", lambda s: len(s["history"]) == 3 and not s["loading"])
    if state["history"] != [["Polish the feature", False], ["Add the feature", False], ["initial", True]]:
        fail("history rows: %r" % state["history"])
    if state["summary"] != "%s vs main: 2 ahead, 0 behind" % BRANCH or state["merged"] != "Not merged into main":
        fail("summary %r / merged state %r" % (state["summary"], state["merged"]))
    if not state["merge"]["disabled"] or state["merge"]["title"] != "Check the merge first":
        fail("the merge button before the check: %r" % state["merge"])

    page.click("//button[@data-testid='preflight-button']")
    state = page.wait("the merge checks", lambda s: len(s["preflight"]) == 4)
    expected = [["passed", "Worktree is clean"], ["passed", "Main is clean"], ["passed", "Main is up to date"],
                ["passed", "No merge conflicts"]]
    if state["preflight"] != expected or state["merge"]["disabled"]:
        fail("checks %r, merge button %r" % (state["preflight"], state["merge"]))
    screenshot(page, artifacts, "e2e-merge-road-preflight.png")

    before = git(env, project, "rev-parse", "main")
    page.type("//textarea[@data-testid='squash-message']", MESSAGE, clear=True)
    page.click("//button[@data-testid='merge-button']")
    state = page.wait("the squash merge", lambda s: s["notice"] == "Squash merged successfully")
    if git(env, project, "log", "-1", "--format=%P %s", "main") != "%s %s" % (before, MESSAGE):
        fail("main's new commit is not one commit on the old head with the typed message")
    # The clean checkout of main is brought to the merge: nothing staged there
    # would undo it.
    if git(env, project, "status", "--porcelain") != "":
        fail("the merge left the project checkout holding changes")
    if not os.path.exists(os.path.join(project, "feature.txt")):
        fail("the merge did not bring the project checkout along")

    page.click("//button[@data-testid='sync-button']")
    state = page.wait("the updated checkout", lambda s: (s["notice"] or "").startswith("The project checkout is at"))
    if git(env, project, "status", "--porcelain") != "":
        fail("the project checkout is not clean after the update")
    with open(os.path.join(project, "feature.txt")) as f:
        if f.read() != "one\ntwo\n":
            fail("the project checkout does not hold the merged file")

    state = page.wait("the merged state", lambda s: s["merged"] == "Its changes are on main (squash merged)")
    if state["remove"] is None or state["remove"]["disabled"]:
        fail("no deletion offered for the merged branch: %r" % state["remove"])
    screenshot(page, artifacts, "e2e-merge-road-merged.png")

    # The worktree still holds the branch: git refuses, and the page says so.
    page.click("//button[@data-testid='delete-branch']")
    confirm(page, "Delete branch", "Delete branch %s?" % BRANCH)
    state = page.wait("the refusal", lambda s: s["notice"] == "The git action failed.")
    if not (state["details"] or "").startswith("Failed to delete branch: "):
        fail("refusal details: %r" % state["details"])

    # What removing the workstream will do; then the deletion goes through.
    git(env, project, "worktree", "remove", worktree)
    page.click("//button[@data-testid='delete-branch']")
    confirm(page, "Delete branch", "Delete branch %s?" % BRANCH)
    state = page.wait("the deletion", lambda s: s["notice"] == "Deleted branch %s" % BRANCH)
    if git(env, project, "branch", "--list", BRANCH) != "":
        fail("the branch is still there")
    page.wait("the gone branch", lambda s: s["merged"] == "No local branch %s" % BRANCH and s["remove"] is None)
    screenshot(page, artifacts, "e2e-merge-road-deleted.png")


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix="vantorel-e2e-merge-")
    env = isolated_git_env(root)
    project, worktree = make_project(root, env)
    app_e2e.drive_program(program, artifacts, "e2e-merge-road.log",
                          lambda driver: run(RoadPage(driver), env, project, worktree, artifacts))
    shutil.rmtree(root, ignore_errors=True)
    print("ok: merge road: history, preflight, squash merge, checkout update, merged by content, branch deletion; "
          "screenshots in %s" % artifacts)


if __name__ == "__main__":
    main()
