#!/usr/bin/env python3
"""The changes panel in the real program: builds a clone of a bare remote
with a branch one commit behind main, one modified and one untracked file,
opens it through the page's folder form, checks the staged and unstaged
lists, line counts and ahead/behind counts, stages a file by clicking,
commits with a typed message, pushes, fetches, stashes and pops (each
notice read back from git), then opens a repository without remotes that
is stopped in a merge: conflicted files stand out, remote actions are off,
and a commit of staged conflict markers waits for a confirmation. Keeps
screenshots.

Usage: changes_panel_e2e.py PROGRAM ARTIFACT_DIR
"""
import base64
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402  (driver, start and stop helpers)
from app_e2e import fail, wait_for  # noqa: E402

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
BRANCH = "vantorel/panel"
# Markup in a file name must come out as text, never as an element.
UNTRACKED = "<img src=x> notes.txt"
MESSAGE = "Panel commit: a.txt"

SNAPSHOT = """
const rows = id => [...document.querySelectorAll('[data-testid="' + id + '"] > li')].map(li => [
  li.querySelector('.path').textContent, li.querySelector('.status').textContent,
  (li.querySelector('.counts') || {textContent: null}).textContent]);
const text = sel => { const e = document.querySelector(sel); return e ? e.textContent : null; };
return {
  summary: text('.changes-summary p'),
  staged: rows('staged-files'),
  unstaged: rows('unstaged-files'),
  commits: [...document.querySelectorAll('[data-testid="branch-commits"] > li')].map(li => li.textContent),
  notice: text('[data-testid="changes-notice"]'),
  banner: text('[data-testid="conflict-banner"]'),
  confirm: text('[data-testid="commit-confirm"] p'),
  remoteNote: text('[data-testid="remote-note"]'),
  disabled: Object.fromEntries([...document.querySelectorAll('.changes-panel button')]
    .filter(b => !b.closest('li')).map(b => [b.textContent, b.disabled])),
  openError: text('[data-testid="open-error"]'),
  images: document.querySelectorAll('.repository-opener img').length,
  labels: [...document.querySelectorAll('.changes-panel li button')].map(b => b.getAttribute('aria-label')),
  commitWhy: (document.querySelector('.commit-box button:last-child') || {}).title,
};
"""


def isolated_git_env(root):
    """Git configuration of the test and of the program: nothing from the machine."""
    config = os.path.join(root, "gitconfig")
    with open(config, "w") as f:
        f.write("[user]\n\tname = Panel Test\n\temail = panel@example.invalid\n"
                "[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n")
    values = {
        "GIT_CONFIG_NOSYSTEM": "1",
        "GIT_CONFIG_GLOBAL": config,
        "GIT_AUTHOR_DATE": "2024-01-02T03:04:05Z",
        "GIT_COMMITTER_DATE": "2024-01-02T03:04:05Z",
    }
    for name in ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"):
        os.environ.pop(name, None)
    # The program inherits the driver's environment, built from this one.
    os.environ.update(values)
    env = dict(os.environ)
    env["HOME"] = root
    return env


def git(env, cwd, *args):
    r = subprocess.run(["git", *args], cwd=cwd, env=env, capture_output=True, text=True)
    if r.returncode != 0:
        fail("git %s: %s" % (" ".join(args), r.stderr.strip()))
    return r.stdout.strip()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def make_merging_repository(root, env):
    """A repository without remotes stopped in a merge: both.txt modified on
    both sides, gone.txt deleted here and modified there, and a new folder
    nd/ with three files."""
    repo = os.path.join(root, "merging")
    git(env, root, "init", "-q", "-b", "main", repo)
    write(os.path.join(repo, "both.txt"), "base\n")
    write(os.path.join(repo, "gone.txt"), "base\n")
    git(env, repo, "add", "-A")
    git(env, repo, "commit", "-q", "-m", "base")
    git(env, repo, "switch", "-q", "-c", "side")
    write(os.path.join(repo, "both.txt"), "side\n")
    write(os.path.join(repo, "gone.txt"), "side\n")
    git(env, repo, "commit", "-q", "-am", "side")
    git(env, repo, "switch", "-q", "main")
    write(os.path.join(repo, "both.txt"), "mine\n")
    git(env, repo, "rm", "-q", "gone.txt")
    git(env, repo, "commit", "-q", "-am", "mine")
    r = subprocess.run(["git", "merge", "-q", "side"], cwd=repo, env=env, capture_output=True, text=True)
    if r.returncode == 0:
        fail("the merge was expected to stop on its conflicts")
    os.makedirs(os.path.join(repo, "nd"))
    for i in range(3):
        write(os.path.join(repo, "nd", "f%d.txt" % i), "new\n")
    return repo


def screenshot(page, artifacts, name):
    time.sleep(0.3)
    shot = page.driver.screenshot()
    with open(os.path.join(artifacts, name), "wb") as f:
        f.write(base64.b64decode(shot))


def make_repository(root, env):
    """A clone of a bare remote on BRANCH: one commit behind main, a.txt
    modified (+2 -1), UNTRACKED new (4 lines)."""
    remote = os.path.join(root, "remote.git")
    seed = os.path.join(root, "seed")
    work = os.path.join(root, "work")
    git(env, root, "init", "-q", "--bare", "-b", "main", remote)
    git(env, root, "init", "-q", "-b", "main", seed)
    write(os.path.join(seed, "a.txt"), "one\ntwo\nthree\n")
    git(env, seed, "add", "a.txt")
    git(env, seed, "commit", "-q", "-m", "first")
    git(env, seed, "push", "-q", remote, "main")
    git(env, root, "clone", "-q", remote, work)
    git(env, work, "switch", "-q", "-c", BRANCH)
    git(env, work, "switch", "-q", "main")
    write(os.path.join(work, "c.txt"), "later\n")
    git(env, work, "add", "c.txt")
    git(env, work, "commit", "-q", "-m", "on main after the branch")
    git(env, work, "switch", "-q", BRANCH)
    write(os.path.join(work, "a.txt"), "one\nTWO\nthree\nfour\n")
    write(os.path.join(work, UNTRACKED), "1\n2\n3\n4\n")
    return remote, work


class Page:
    def __init__(self, driver):
        self.driver = driver
        self.last = None

    def find(self, xpath):
        # The page may still be rendering under load: wait for the element.
        found = app_e2e.wait_for("the element %s" % xpath, lambda: self.driver.s(
            "POST", "/element", {"using": "xpath", "value": xpath}), 20)
        # The panes scroll on their own: bring the element into the view first.
        self.driver.execute("arguments[0].scrollIntoView({block: 'center'}); return true;", [found])
        return found[ELEMENT]

    def click(self, xpath):
        self.driver.s("POST", "/element/%s/click" % self.find(xpath), {})

    def type(self, xpath, text, clear=False):
        element = self.find(xpath)
        # A field is disabled while the action before it still reads git back.
        wait_for("%s to take typing" % xpath,
                 lambda: self.driver.s("GET", "/element/%s/enabled" % element), 30)
        if clear:
            self.driver.s("POST", "/element/%s/clear" % element, {})
        self.driver.s("POST", "/element/%s/value" % element, {"text": text})

    def snapshot(self):
        self.last = self.driver.execute(SNAPSHOT)
        return self.last

    def wait(self, what, check, limit=30):
        end = time.time() + limit
        while time.time() < end:
            try:
                if check(self.snapshot()):
                    return self.last
            except (RuntimeError, KeyError, TypeError):
                pass
            time.sleep(0.2)
        fail("timed out waiting for %s; the panel shows %s" % (what, json.dumps(self.last, ensure_ascii=False)))


def run(page, env, remote, work, artifacts):
    app_e2e.open_folder_tools(page.driver)
    folder_input = "//input[@data-testid='worktree-path']"
    open_button = "//button[@data-testid='open-repository']"

    # A folder that is no repository is refused with git's answer, as text.
    page.type(folder_input, os.path.dirname(work), clear=True)
    page.click(open_button)
    page.wait("the refusal of a plain folder", lambda s: s["openError"] == "Not a git repository")

    page.type(folder_input, work, clear=True)
    page.click(open_button)
    modified = ["a.txt", "modified", "+2 −1"]
    untracked = [UNTRACKED, "untracked", "+4 −0"]
    # The line counts are a reading of their own and may come after the lists.
    state = page.wait("the opened repository", lambda s: " · " in (s["summary"] or "") and s["unstaged"])
    if state["summary"] != "%s vs main: 0 ahead, 1 behind · +6 −2" % BRANCH:
        fail("summary reads %r" % state["summary"])
    if state["staged"] != [] or sorted(state["unstaged"]) != sorted([modified, untracked]):
        fail("lists before staging: %r / %r" % (state["staged"], state["unstaged"]))
    if state["images"] != 0 or state["openError"] is not None:
        fail("a file name became markup or the old error stayed: %r" % state)
    # Each row's button says which file it acts on; a disabled Commit says why.
    if sorted(state["labels"]) != sorted(["Stage a.txt", "Stage " + UNTRACKED]):
        fail("row buttons are named %r" % state["labels"])
    if state["commitWhy"] != "Stage the files to commit first":
        fail("the disabled Commit explains %r" % state["commitWhy"])

    page.click("//ul[@data-testid='unstaged-files']/li[span[@class='path' and text()='a.txt']]/button")
    state = page.wait("a.txt to move to staged", lambda s: s["staged"] == [modified])
    if state["unstaged"] != [untracked]:
        fail("unstaged after staging a.txt: %r" % state["unstaged"])
    if git(env, work, "diff", "--cached", "--name-only") != "a.txt":
        fail("the index does not hold exactly a.txt")

    page.type("//div[@class='commit-box']/textarea", MESSAGE)
    page.click("//div[@class='commit-box']/button[text()='Commit']")
    # The notice comes once the reading after the commit is shown.
    state = page.wait("the commit ahead", lambda s: len(s["commits"]) == 1 and s["staged"] == [] and s["notice"])
    head = git(env, work, "rev-parse", "HEAD")
    if git(env, work, "log", "-1", "--format=%s") != MESSAGE:
        fail("HEAD's message is not the typed one")
    short = git(env, work, "rev-parse", "--short", "HEAD")
    if state["commits"] != ["%s %s" % (short, MESSAGE)]:
        fail("commits ahead: %r (HEAD %s)" % (state["commits"], short))
    if state["notice"] != "Committed %s" % head[:8]:
        fail("commit notice: %r" % state["notice"])
    if not state["summary"].startswith("%s vs main: 1 ahead, 1 behind" % BRANCH):
        fail("summary after the commit: %r" % state["summary"])
    if state["unstaged"] != [untracked]:
        fail("unstaged after the commit: %r" % state["unstaged"])

    screenshot(page, artifacts, "e2e-changes-panel.png")

    # Push sends exactly the branch to the bare remote and says so.
    page.click("//div[@class='remote-actions']/button[text()='Push']")
    state = page.wait("the push result", lambda s: (s["notice"] or "").startswith("Pushed %s to origin" % BRANCH))
    if git(env, remote, "rev-parse", "refs/heads/" + BRANCH) != head:
        fail("the remote's branch is not HEAD after the push")
    if git(env, remote, "rev-parse", "refs/heads/main") == head:
        fail("the push moved main")

    # A quiet fetch names the remote it reached.
    page.click("//div[@class='remote-actions']/button[text()='Fetch']")
    page.wait("the fetch result", lambda s: s["notice"] == "Fetched from origin")

    # Stash says what git saved, read back from the stash list.
    state = page.wait("Pop to be off with no stash", lambda s: s["disabled"].get("Pop") is True)
    page.click("//div[@class='stash-actions']/button[text()='Stash']")
    # The result is told together with the lists read after it: the stashed
    # untracked file is gone from them when "Stashed" shows.
    state = page.wait("the stash result", lambda s: (s["notice"] or "").startswith("Stashed: "))
    if git(env, work, "stash", "list") == "" or state["unstaged"] != []:
        fail("git holds no stash or the panel still lists changes: %r" % state)
    # A clean tree has nothing to stash: the button is off.
    state = page.wait("Stash to be off on a clean tree", lambda s: s["disabled"].get("Stash") is True)
    page.click("//div[@class='stash-actions']/button[text()='Pop']")
    page.wait("the popped file", lambda s: s["notice"] == "Stash applied" and s["unstaged"] == [untracked])

    run_merging(page, env, make_merging_repository(os.path.dirname(work), env), artifacts)


def run_merging(page, env, repo, artifacts):
    folder_input = "//input[@data-testid='worktree-path']"
    page.type(folder_input, repo, clear=True)
    page.click("//button[@data-testid='open-repository']")
    # Conflicted rows carry the counts of their marked-up text; the names
    # and statuses are what matter here.
    conflicts = [["both.txt", "conflicted"], ["gone.txt", "conflicted"]]
    fresh = [["nd/f%d.txt" % i, "untracked", "+1 −0"] for i in range(3)]
    # The line counts come after the lists: wait for both.
    state = page.wait("the merge in progress and its counts",
                      lambda s: [r[:2] for r in s["unstaged"][:2]] == conflicts and s["unstaged"][2:] == fresh)
    if [r[:2] for r in state["unstaged"][:2]] + state["unstaged"][2:] != conflicts + fresh:
        fail("unstaged mid-merge: %r" % state["unstaged"])
    if state["banner"] is None or not state["banner"].startswith("2 files are in conflict"):
        fail("no conflict banner: %r" % state["banner"])
    if not all(state["disabled"].get(b) for b in ("Fetch", "Pull", "Push")) or state["remoteNote"] != "No remote":
        fail("remote actions without a remote: %r / %r" % (state["disabled"], state["remoteNote"]))
    screenshot(page, artifacts, "e2e-changes-panel-conflicts.png")

    page.click("//div[@class='commit-box']/button[text()='Stage all']")
    state = page.wait("everything staged", lambda s: s["unstaged"] == [] and len(s["staged"]) == 5)
    if state["banner"] is not None:
        fail("the banner stayed after staging: %r" % state["banner"])
    head = git(env, repo, "rev-parse", "HEAD")
    page.type("//div[@class='commit-box']/textarea", "merge side")
    page.click("//div[@class='commit-box']/button[text()='Commit']")
    state = page.wait("the confirmation", lambda s: s["confirm"] is not None)
    if state["confirm"] != "Commit anyway? Files staged with conflict markers: both.txt.":
        fail("confirmation reads %r" % state["confirm"])
    screenshot(page, artifacts, "e2e-changes-panel-confirm.png")
    page.click("//div[@data-testid='commit-confirm']/button[text()='Cancel']")
    page.wait("the confirmation to close", lambda s: s["confirm"] is None)
    time.sleep(0.5)
    if git(env, repo, "rev-parse", "HEAD") != head:
        fail("Cancel committed anyway")

    page.click("//div[@class='commit-box']/button[text()='Commit']")
    page.wait("the confirmation again", lambda s: s["confirm"] is not None)
    page.click("//div[@data-testid='commit-confirm']/button[text()='Commit anyway']")
    page.wait("the merge commit", lambda s: (s["notice"] or "").startswith("Committed "))
    if git(env, repo, "rev-parse", "HEAD^2") == "" or git(env, repo, "rev-parse", "HEAD") == head:
        fail("no merge commit was made")


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    root = app_e2e.scratch_folder("vantorel-e2e-changes-")
    env = isolated_git_env(root)
    remote, work = make_repository(root, env)
    app_e2e.drive_program(program, artifacts, "e2e-changes-panel.log",
                          lambda driver: run(Page(driver), env, remote, work, artifacts))
    print("ok: changes panel lists, counts, staging, commit, push, fetch, stash, conflicts and the commit "
          "confirmation; screenshots in %s" % artifacts)


if __name__ == "__main__":
    main()
