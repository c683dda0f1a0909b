#!/usr/bin/env python3
"""The automatic checkpoint beside a commit the user is composing, in the
real window: 6 of 16 edited files are staged; a pass of the checkpoint
service commits nothing and leaves the staging as it was, and the review
pane says that saving waits for the staged files; the user's commit
holds exactly those six; the next pass saves the other ten and the review
pane says so ("Auto-saved 10 files as abc1234"). Keeps screenshots.

Usage: auto_checkpoint_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import INVOKE, fail  # noqa: E402
from changes_panel_e2e import screenshot  # noqa: E402
from workstream_road_e2e import RoadPage, add_project, git, make_project, new_workstream_named, use_road_env  # noqa: E402

PANE = """
const q = s => [...document.querySelectorAll(s)].find(e => !e.closest('[hidden]')) || null;
const notice = q('[data-testid="review-notice"] p');
const waits = q('[data-testid="autosave-waits"]');
return {notice: notice ? notice.textContent : null, waits: waits ? waits.textContent : null};
"""
NAMES = ["file%02d.txt" % i for i in range(16)]


def invoke(page, command, args=None):
    r = page.driver.execute_async(INVOKE, [command, args or {}])
    if not r["ok"]:
        fail("%s failed: %s" % (command, r["error"]))


def checkpoint_pass(page):
    """A new task of the service, whose first pass runs at once."""
    invoke(page, "checkpoint_stop")
    invoke(page, "checkpoint_start")


def pane_notice(page):
    return page.driver.execute(PANE)["notice"]


def drive_road(page, plain, project, artifacts):
    add_project(page, plain, project)
    new_workstream_named(page, "Sixteen edits", "sixteen")
    worktree = os.path.join(project, ".vantorel", "worktrees", "sixteen")
    for name in NAMES:
        with open(os.path.join(worktree, name), "w") as f:
            f.write("second\n")
    git("add", "--", *NAMES[:6], cwd=worktree)
    index = git("ls-files", "--stage", cwd=worktree)
    head = git("rev-parse", "HEAD", cwd=worktree)

    checkpoint_pass(page)
    time.sleep(3)
    if git("rev-parse", "HEAD", cwd=worktree) != head:
        fail("the automatic checkpoint committed while six files were staged for the user's commit")
    if git("ls-files", "--stage", cwd=worktree) != index:
        fail("the staging changed: %r" % (git("diff", "--cached", "--name-only", cwd=worktree),))
    if (pane_notice(page) or "").startswith("Auto-saved"):
        fail("the review pane told a checkpoint that was not made: %r" % (pane_notice(page),))
    waits = app_e2e.wait_for("the word that saving waits", lambda: page.driver.execute(PANE)["waits"], 30)
    if not waits.startswith("Automatic checkpoints wait while files are staged"):
        fail("the review pane says %r while six files are staged" % (waits,))
    screenshot(page, artifacts, "auto-checkpoint-waiting.png")

    git("commit", "-q", "-m", "the six", cwd=worktree)
    six = git("show", "--format=", "--name-only", "HEAD", cwd=worktree).split()
    if six != NAMES[:6]:
        fail("the user's commit holds %r" % (six,))

    checkpoint_pass(page)
    said = app_e2e.wait_for("the review pane's word of the checkpoint",
                            lambda: (pane_notice(page) or "").startswith("Auto-saved") and pane_notice(page), 30)
    saved = git("rev-parse", "HEAD", cwd=worktree).strip()
    if said != "Auto-saved 10 files as %s" % saved[:7]:
        fail("the review pane says %r of %s" % (said, saved))
    if git("show", "--format=", "--name-only", "HEAD", cwd=worktree).split() != NAMES[6:]:
        fail("the checkpoint holds %r" % (git("show", "--format=", "--name-only", "HEAD", cwd=worktree),))
    if git("status", "--porcelain", cwd=worktree) or git("diff", "--cached", "--name-only", cwd=worktree):
        fail("the worktree is not clean after the checkpoint")
    if page.driver.execute(PANE)["waits"] is not None:
        fail("the review pane still says that saving waits")
    screenshot(page, artifacts, "auto-checkpoint-saved.png")


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-autosave-")
    tools, project, plain = make_project(root)
    for name in NAMES:
        with open(os.path.join(project, name), "w") as f:
            f.write("first\n")
    git("add", "--", *NAMES, cwd=project)
    git("commit", "-q", "-m", "sixteen files", cwd=project)
    use_road_env(root, tools)
    app_e2e.drive_program(program, artifacts, "e2e-auto-checkpoint.log",
                          lambda driver: drive_road(RoadPage(driver), plain, project, artifacts))
    print("ok: the automatic checkpoint waited for the user's commit of six staged files, then saved the other ten "
          "and the review pane said so; screenshots in %s" % artifacts)


if __name__ == "__main__":
    main()
