#!/usr/bin/env python3
"""The update of the project checkout in the real program, for each entry of
the user's that a squash merge leaves in the way of the reset: an ignored
.env the branch force-adds, an ignored file in node_modules, an ignored
file where the branch brings a folder, an untracked file docs where the
branch adds docs/a.md, a node_modules link, and a tracked file the user
changed. Each through the Merge road of the folder tools: the hint under
the merge says what the update replaces (never that nothing is lost); the
update's question names the entry; Cancel leaves the disk as it was, and a
check made then counts only the user's files; agreed, the checkout is at
the new head and the user's entry is beside it, whole, named in the notice.
Keeps screenshots.

Usage: checkout_update_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail  # noqa: E402
from changes_panel_e2e import Page, git, isolated_git_env, screenshot, write  # noqa: E402

SNAPSHOT = """
const root = [...document.querySelectorAll('.branch-opener')].find(e => e.offsetParent !== null) || document;
const text = sel => { const e = root.querySelector(sel); return e ? e.textContent : null; };
const button = id => { const b = root.querySelector('[data-testid="' + id + '"]');
  return b ? {disabled: b.disabled, title: b.title} : null; };
return {
  preflight: [...root.querySelectorAll('[data-testid="preflight"] > li')].map(li =>
    [li.className, li.querySelector('.message').textContent]),
  merge: button('merge-button'),
  anyway: button('merge-anyway'),
  sync: button('sync-button'),
  hint: text('[data-testid="checkout-behind"]'),
  notice: text('[data-testid="branch-notice"] p'),
  confirm: text('[data-testid="branch-confirm"] p'),
  history: root.querySelectorAll('[data-testid="branch-history"] > li').length,
  loading: !!root.querySelector('.branch-panel .loading:not(.idle)'),
};
"""


class UpdatePage(Page):
    def snapshot(self):
        self.last = self.driver.execute(SNAPSHOT)
        return self.last


def picture(path):
    """The entry at PATH and everything under it, links not followed."""
    out = []

    def one(p):
        name = os.path.relpath(p, os.path.dirname(path))
        if os.path.islink(p):
            out.append("%s -> %s" % (name, os.readlink(p)))
        elif os.path.isfile(p):
            with open(p, "rb") as f:
                out.append("%s: %r" % (name, f.read()))
        elif os.path.isdir(p):
            out.append(name + "/")
        else:
            out.append(name + " (absent)")

    one(path)
    if os.path.isdir(path) and not os.path.islink(path):
        for top, dirs, files in os.walk(path):
            for n in sorted(dirs + files):
                one(os.path.join(top, n))
    return sorted(out)


def saved_picture(before, entry, saved):
    """BEFORE with the entry's own name made the saved copy's."""
    old, new = os.path.basename(entry), os.path.basename(saved)
    return sorted(new + line[len(old):] if line.startswith(old) else line for line in before)


def force_add(path, text):
    def theirs(env, work):
        write_in(work, path, text)
        git(env, work, "add", "-f", path)
    return theirs


def write_in(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    write(full, text)


def link_node_modules(env, at):
    store = at + "-store"
    write_in(store, "pkg/index.js", "linked\n")
    os.symlink("../" + os.path.basename(store), os.path.join(at, "node_modules"))


# name, .gitignore, the branch's commit, the user's entry, the entry, what
# the question says of it, whether git counts it uncommitted on main.
CASES = [
    ("ignored .env the branch force-adds", ".env\nnode_modules/\n", force_add(".env", "SECRET=placeholder\n"),
     lambda env, at: write_in(at, ".env", "SECRET=mine\n"), ".env", "what git ignores there: .env.", False),
    ("ignored file in node_modules", "node_modules/\n", force_add("node_modules/pkg/index.js", "theirs\n"),
     lambda env, at: (write_in(at, "node_modules/pkg/index.js", "mine\n"), write_in(at, "node_modules/other/x.js", "x\n")),
     "node_modules/pkg/index.js", "what git ignores there: node_modules/pkg/index.js.", False),
    ("ignored file where the branch brings a folder", "out\n", force_add("out/x.txt", "x\n"),
     lambda env, at: write_in(at, "out", "built\n"), "out", "what git ignores there: out.", False),
    ("untracked file docs where the branch adds docs/a.md", "", force_add("docs/a.md", "# a\n"),
     lambda env, at: write_in(at, "docs", "my docs\n"), "docs", "what git does not track there: docs.", True),
    ("node_modules link", "node_modules\n", force_add("node_modules/pkg/index.js", "theirs\n"), link_node_modules,
     "node_modules", "what git ignores there: node_modules.", False),
    ("tracked file the user changed", "", force_add("c.txt", "c\n"),
     lambda env, at: write_in(at, "README.md", "my edit\n"), "README.md", "your uncommitted changes to: README.md.", True),
]


def make_case(root, env, n, ignore, theirs, mine):
    at = os.path.join(root, "project-%d" % n)
    git(env, root, "init", "-q", "-b", "main", at)
    write(os.path.join(at, "README.md"), "hello\n")
    if ignore:
        write(os.path.join(at, ".gitignore"), ignore)
    git(env, at, "add", "-A")
    git(env, at, "commit", "-q", "-m", "initial")
    with open(os.path.join(at, ".git", "info", "exclude"), "a") as f:
        f.write("/.vantorel/\n")
    work = os.path.join(at, ".vantorel", "worktrees", "w")
    git(env, at, "worktree", "add", "-q", "-b", "vantorel/w", work)
    theirs(env, work)
    git(env, work, "commit", "-q", "-m", "the branch's file")
    mine(env, at)
    return at


def one_case(page, env, root, n, case, artifacts):
    name, ignore, theirs, mine, entry, says, counted = case
    at = make_case(root, env, n, ignore, theirs, mine)
    full = os.path.join(at, entry)
    before = picture(full)
    page.type("//input[@data-testid='branch-project']", at, clear=True)
    page.type("//input[@data-testid='branch-name']", "vantorel/w", clear=True)
    page.click("//button[@data-testid='open-branch']")
    page.wait("%s: the branch" % name, lambda s: s["history"] == 2 and not s["loading"])
    page.click("//section[@class='branch-opener']//button[@data-testid='preflight-button']")
    s = page.wait("%s: the checks" % name, lambda s: len(s["preflight"]) == 4 and s["merge"]["title"] != "Another git action is running")
    if s["merge"]["disabled"]:
        page.click("//section[@class='branch-opener']//button[@data-testid='merge-anyway']")
        page.wait("%s: merge anyway" % name, lambda s: s["confirm"] is not None)
        page.click("//div[@data-testid='branch-confirm']/button[text()='Merge anyway']")
    else:
        page.click("//section[@class='branch-opener']//button[@data-testid='merge-button']")
    s = page.wait("%s: the merge" % name, lambda s: (s["notice"] or "").startswith("Squash merged successfully") and s["sync"])
    if "nothing uncommitted is lost" in (s["hint"] or "") or "is now behind it" not in (s["hint"] or ""):
        fail("%s: the hint reads %r" % (name, s["hint"]))
    if ignore and "ignored" in says and "untracked file(s) with" in s["hint"]:
        fail("%s: the hint calls an ignored entry untracked: %r" % (name, s["hint"]))

    # Declined: nothing changes.
    page.click("//section[@class='branch-opener']//button[@data-testid='sync-button']")
    s = page.wait("%s: the question" % name, lambda s: s["confirm"] is not None)
    if says not in s["confirm"] or "kept beside it" not in s["confirm"] or "nothing" in s["confirm"]:
        fail("%s: the question reads %r" % (name, s["confirm"]))
    screenshot(page, artifacts, "e2e-checkout-update-question-%d.png" % n)
    page.click("//div[@data-testid='branch-confirm']/button[text()='Cancel']")
    if picture(full) != before:
        fail("%s: Cancel changed %s: %r" % (name, entry, picture(full)))
    # A check now counts only what is the user's, not what the merge brought.
    page.click("//section[@class='branch-opener']//button[@data-testid='preflight-button']")
    s = page.wait("%s: the checks after Cancel" % name, lambda s: len(s["preflight"]) == 4
                  and s["merge"]["title"] != "Another git action is running")
    main = s["preflight"][1]
    expected = ["failed", "1 uncommitted file(s) on main"] if counted else ["passed", "Main is clean"]
    if main != expected:
        fail("%s: after Cancel the check reads %r" % (name, main))

    # Agreed: the checkout is at the new head, the user's entry beside it.
    page.click("//section[@class='branch-opener']//button[@data-testid='sync-button']")
    page.wait("%s: the question again" % name, lambda s: s["confirm"] is not None)
    page.click("//div[@data-testid='branch-confirm']/button[text()='Reset, keeping my copies']")
    s = page.wait("%s: the update" % name, lambda s: (s["notice"] or "").startswith("The project checkout is at the new head"))
    saved = entry + ".vantorel-saved"
    if s["notice"] != "The project checkout is at the new head of main. Your copies were kept beside them: %s \u2192 %s" % (entry, saved):
        fail("%s: the notice reads %r" % (name, s["notice"]))
    if picture(os.path.join(at, saved)) != saved_picture(before, entry, saved):
        fail("%s: the kept copy %r is not the user's %r" % (name, picture(os.path.join(at, saved)), before))
    if git(env, at, "status", "--porcelain", "--untracked-files=no") != "":
        fail("%s: the checkout is not at the new head" % name)
    if os.path.exists(at + "-store") and picture(at + "-store") != ["%s-store/" % os.path.basename(at),
                                                                    "%s-store/pkg/" % os.path.basename(at),
                                                                    "%s-store/pkg/index.js: %r" % (os.path.basename(at), b"linked\n")]:
        fail("%s: the link's folder changed" % name)
    screenshot(page, artifacts, "e2e-checkout-update-done-%d.png" % n)


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    root = app_e2e.scratch_folder("vantorel-e2e-checkout-")
    env = isolated_git_env(root)

    def drive(driver):
        page = UpdatePage(driver)
        app_e2e.open_folder_tools(driver)
        for n, case in enumerate(CASES, 1):
            one_case(page, env, root, n, case, artifacts)

    app_e2e.drive_program(program, artifacts, "e2e-checkout-update.log", drive)
    print("ok: checkout update: %d entries of the user's in the reset's way, each named in the question, kept on "
          "Cancel and kept beside when agreed; screenshots in %s" % (len(CASES), artifacts))


if __name__ == "__main__":
    main()
