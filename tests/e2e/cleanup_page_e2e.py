#!/usr/bin/env python3
"""The clean-up page in the real program: a project with two worktrees that
no workstream names (one with uncommitted work) is added as a project and
its Clean-up tab opened from the sidebar; both are listed with size and state, deleting the dirty
one asks first and says its changes will be lost, Cancel keeps it, and
Delete removes the folder and its worktree. A plain folder and a link in
the worktrees folder, which "remove_worktree" cannot remove, are listed
with the reason and no Delete button. A branch squash merged into main is
listed as such and deleted without a word of lost work; one worked on after
its squash merge says how many of its commits the merge took. Keeps screenshots
at 1000x600 and 1600x1000.

Usage: cleanup_page_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail  # noqa: E402
from changes_panel_e2e import Page, git, isolated_git_env, screenshot  # noqa: E402

SNAPSHOT = """
const text = sel => { const e = document.querySelector(sel); return e ? e.textContent : null; };
return {
  worktrees: [...document.querySelectorAll('[data-testid="cleanup-worktrees"] > li')].map(li => li.textContent),
  kept: [...document.querySelectorAll('[data-testid="cleanup-worktrees"] > li')]
    .filter(li => li.querySelector('[data-testid="cleanup-kept"]') && !li.querySelector('button'))
    .map(li => li.querySelector('.cleanup-name').textContent),
  branches: [...document.querySelectorAll('[data-testid="cleanup-branches"] > li')].map(li => li.textContent),
  confirm: text('[data-testid="cleanup-confirm"] p'),
  notice: text('[data-testid="cleanup-notice"]'),
  empty: text('[data-testid="cleanup-empty"]'),
};
"""


SQUASHED = "vantorel/squashed"
CONTINUED = "vantorel/continued"


class CleanupPage(Page):
    def snapshot(self):
        self.last = self.driver.execute(SNAPSHOT)
        return self.last


def make_project(root, env):
    repo = os.path.join(root, "project")
    os.makedirs(repo)
    git(env, repo, "init", "-q", "-b", "main")
    with open(os.path.join(repo, "README.md"), "w") as f:
        f.write("hello\n")
    git(env, repo, "add", "-A")
    git(env, repo, "commit", "-q", "-m", "first")
    # A branch whose work reached main by a squash merge: its commits are not on main, its changes are.
    git(env, repo, "switch", "-q", "-c", SQUASHED)
    for text in ("one\n", "one\ntwo\n"):
        with open(os.path.join(repo, "feature.txt"), "w") as f:
            f.write(text)
        git(env, repo, "add", "-A")
        git(env, repo, "commit", "-q", "-m", "feature " + str(len(text)))
    git(env, repo, "switch", "-q", "main")
    git(env, repo, "merge", "-q", "--squash", SQUASHED)
    git(env, repo, "commit", "-q", "-m", "Squash merge " + SQUASHED)
    # Squash merged the same way, then worked on: two of its three commits are on main.
    git(env, repo, "switch", "-q", "-c", CONTINUED)
    for name in ("later.txt", "later2.txt"):
        with open(os.path.join(repo, name), "w") as f:
            f.write(name + "\n")
        git(env, repo, "add", "-A")
        git(env, repo, "commit", "-q", "-m", "add " + name)
    git(env, repo, "switch", "-q", "main")
    git(env, repo, "merge", "-q", "--squash", CONTINUED)
    git(env, repo, "commit", "-q", "-m", "Squash merge " + CONTINUED)
    git(env, repo, "switch", "-q", CONTINUED)
    with open(os.path.join(repo, "after.txt"), "w") as f:
        f.write("after the merge\n")
    git(env, repo, "add", "-A")
    git(env, repo, "commit", "-q", "-m", "after the merge")
    git(env, repo, "switch", "-q", "main")
    for slug in ("kept", "messy"):
        git(env, repo, "worktree", "add", "-q", "-b", "vantorel/" + slug, ".vantorel/worktrees/" + slug)
    with open(os.path.join(repo, ".vantorel/worktrees/messy/wip.txt"), "w") as f:
        f.write("unsaved work\n")
    # Neither is a worktree: a folder someone made, and a link to another.
    os.makedirs(os.path.join(repo, ".vantorel/worktrees/notes"))
    os.symlink(os.path.join(repo, ".vantorel/worktrees/kept"), os.path.join(repo, ".vantorel/worktrees/alias"))
    return repo


def run(page, env, repo, artifacts):
    app_e2e.open_project_tab(page.driver, repo, "cleanup", "project-cleanup")
    state = page.wait("the four entries", lambda s: len(s["worktrees"]) == 4)
    if sorted(state["kept"]) != ["alias", "notes"]:
        fail("entries offered without Delete: %r" % state["kept"])
    messy = [w for w in state["worktrees"] if w.startswith("messy")]
    if not messy or "Has uncommitted changes" not in messy[0]:
        fail("the dirty worktree is not shown as such: %r" % state["worktrees"])
    state = page.wait("the commits a squash merge took", lambda s: any(
        b.startswith(CONTINUED) and "squash merged" in b for b in s["branches"]))
    if len(state["branches"]) != 4:
        fail("branches listed: %r" % state["branches"])
    continued = [b for b in state["branches"] if b.startswith(CONTINUED)]
    if "3 commits: 2 squash merged into main, 1 commit not on the default branch" not in continued[0]:
        fail("the branch worked on after its squash merge reads %r" % continued)
    squashed = [b for b in state["branches"] if b.startswith(SQUASHED)]
    if not squashed or "2 commits, squash merged into main" not in squashed[0]:
        fail("the squash-merged branch reads %r" % squashed)
    for width, height in ((1000, 600), (1600, 1000)):
        page.driver.s("POST", "/window/rect", {"width": width, "height": height})
        time.sleep(0.5)
        page.find("//button[@aria-label='Delete %s']" % SQUASHED)
        screenshot(page, artifacts, "e2e-cleanup-%dx%d.png" % (width, height))

    page.click("//button[@aria-label='Delete messy']")
    state = page.wait("the confirmation", lambda s: s["confirm"] is not None)
    want = os.path.join(repo, ".vantorel/worktrees/messy")
    if want not in state["confirm"] or "uncommitted changes will be lost" not in state["confirm"]:
        fail("confirmation reads %r" % state["confirm"])
    screenshot(page, artifacts, "e2e-cleanup-confirm.png")
    page.click("//div[@data-testid='cleanup-confirm']/button[text()='Cancel']")
    page.wait("the confirmation to close", lambda s: s["confirm"] is None)
    time.sleep(0.3)
    if not os.path.isdir(want):
        fail("Cancel deleted the folder")

    page.click("//button[@aria-label='Delete messy']")
    page.wait("the confirmation again", lambda s: s["confirm"] is not None)
    page.click("//button[@data-testid='cleanup-confirm-delete']")
    state = page.wait("the folder to go", lambda s: len(s["worktrees"]) == 3 and (s["notice"] or "").startswith("Deleted"))
    if os.path.exists(want):
        fail("the folder is still there")
    if any(w.startswith("messy") for w in state["worktrees"]) or not any(w.startswith("kept") for w in state["worktrees"]):
        fail("the wrong worktree went: %r" % state["worktrees"])

    # The squash-merged branch goes without a word of lost work.
    page.click("//button[@aria-label='Delete %s']" % SQUASHED)
    state = page.wait("the branch's confirmation", lambda s: s["confirm"] is not None)
    if state["confirm"] != "Delete the branch %s? Its changes are on main (squash merged): no work is lost." % SQUASHED:
        fail("the squash-merged branch's confirmation reads %r" % state["confirm"])
    screenshot(page, artifacts, "e2e-cleanup-squashed-confirm.png")
    page.click("//button[@data-testid='cleanup-confirm-delete']")
    page.wait("the branch to go", lambda s: not any(b.startswith(SQUASHED) for b in s["branches"])
              and (s["notice"] or "").startswith("Deleted"))
    if git(env, repo, "branch", "--list", SQUASHED) != "":
        fail("the squash-merged branch is still there")


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    root = app_e2e.scratch_folder("vantorel-e2e-cleanup-")
    env = isolated_git_env(root)
    repo = make_project(root, env)
    app_e2e.drive_program(program, artifacts, "e2e-cleanup-page.log",
                          lambda driver: run(CleanupPage(driver), env, repo, artifacts))
    print("ok: clean-up page lists orphan worktrees with their state, confirms and deletes; screenshot in %s" % artifacts)


if __name__ == "__main__":
    main()
