#!/usr/bin/env python3
"""The main road at the smallest usable window and a large one, as a person
goes it: every click is the pointer pressed at the centre of what it
clicks. Files changed outside the window (a new file, a stage and a commit
from a shell, a link as a dev server makes) show in the review pane on their
own within seconds. With 15 new files the review pane's list scrolls and
each row's "+" and then "−" takes its click; during a stopped rebase the
conflicted file's "+" marks it resolved. The Files tab's editor and the new
workstream's Name field take the width. A task typed into a new form while
another workstream is being made stays there, and the other workstream
appears in the sidebar. Keeps screenshots of each size.

Usage: window_road_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail, wait_for  # noqa: E402
from changes_panel_e2e import screenshot  # noqa: E402
from workstream_road_e2e import RoadPage, add_project, make_project, new_workstream, sql, use_road_env  # noqa: E402

SIZES = ((1000, 600), (1600, 1000))
UNTRACKED = 15
F5 = "\ue035"
IDENTITY = {"GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.invalid",
            "GIT_COMMITTER_NAME": "T", "GIT_COMMITTER_EMAIL": "t@example.invalid"}


def git(*args, cwd, check=True):
    env = dict(os.environ, **IDENTITY)
    r = subprocess.run(["git", *args], cwd=cwd, env=env, capture_output=True, text=True)
    if check and r.returncode != 0:
        fail("git %s: %s" % (" ".join(args), r.stderr.strip()))
    return r.stdout.strip()


def resize(driver, size):
    driver.s("POST", "/window/rect", {"width": size[0], "height": size[1]})
    wait_for("the window at %dx%d" % size, lambda: driver.execute(
        "return window.outerWidth <= arguments[0] + 2 && window.innerHeight <= arguments[1];", list(size)), 20)
    time.sleep(0.5)


# The centre of the element the XPath names (outside hidden panels), after
# scrolling it into the middle of its scrolling box; null when it is not there.
CENTRE = """
const e = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
if (!e) return null;
e.scrollIntoView({block: 'center', inline: 'nearest'});
const r = e.getBoundingClientRect();
return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), w: r.width, h: r.height,
        title: e.title, disabled: !!e.disabled};
"""
SHOWN = "[not(ancestor-or-self::*[@hidden])]"


def pointer_click(driver, x, y):
    """The pointer moved to (x, y) of the view, pressed and released there."""
    driver.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                               "actions": [{"type": "pointerMove", "origin": "viewport", "x": x, "y": y},
                                                           {"type": "pointerDown", "button": 0},
                                                           {"type": "pointerUp", "button": 0}]}]})
    driver.s("DELETE", "/actions")


def click_centre(driver, xpath, what):
    """Clicks the centre of the enabled element XPATH names with the
    pointer; answers where it was."""
    wait_for(what, lambda: (lambda c: c if c and c["w"] > 0 and not c["disabled"] else None)(
        driver.execute(CENTRE, [xpath])), 20)
    time.sleep(0.2)  # a scroll that smooths settles first
    c = driver.execute(CENTRE, [xpath])
    pointer_click(driver, c["x"], c["y"])
    return c


def type_keys(driver, text):
    """Keys typed into whatever has the focus."""
    keys = [{"type": "keyDown", "value": ch} for ch in text]
    ups = [{"type": "keyUp", "value": ch} for ch in text]
    actions = [a for pair in zip(keys, ups) for a in pair]
    driver.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    driver.s("DELETE", "/actions")


def row_button(path, testid):
    return ("//*[@data-testid='review-pane']//ul[@data-testid='review-files']/li[button[contains(@class, 'review-file')"
            " and @title='%s']]/button[@data-testid='%s']" % (path, testid))


def staged(worktree):
    return set(git("diff", "--cached", "--name-only", cwd=worktree).split("\n")) - {""}


def refresh_pane(page):
    page.type("//button[@data-testid='review-refresh']", F5)


def stage_each_row(page, worktree, names, size, artifacts):
    """The pointer at the centre of each row's "+" stages that file, then at
    the centre of each "−" unstages it, while the list scrolls."""
    driver = page.driver
    box = wait_for("the scrolling file list", lambda: driver.execute(
        "const b = document.querySelector('[data-testid=\"review-files-box\"]');"
        "return b && b.querySelectorAll('li').length > arguments[0] ? "
        "{scroll: b.scrollHeight, client: b.clientHeight} : null;", [len(names)]), 30)
    print("at %dx%d the file list is %d px high and scrolls over %d px" % (size + (box["client"], box["scroll"])))
    if size == SIZES[0] and box["scroll"] <= box["client"]:
        fail("at %dx%d the list of %d files does not scroll: the test would not show the fault" % (size + (len(names),)))
    screenshot(page, artifacts, "window-road-%dx%d-untracked.png" % size)
    for name in names:
        c = click_centre(driver, row_button(name, "stage-file"), "the + of " + name)
        wait_for("%s staged by a click at (%d, %d) of its +" % (name, c["x"], c["y"]),
                 lambda: name in staged(worktree), 10)
    for name in names:
        c = click_centre(driver, row_button(name, "unstage-file"), "the \u2212 of " + name)
        wait_for("%s unstaged by a click at (%d, %d) of its \u2212" % (name, c["x"], c["y"]),
                 lambda: name not in staged(worktree), 10)
    # The last row's reading is back in the list before the next step.
    wait_for("every file unstaged in the list", lambda: driver.execute(
        "return document.querySelectorAll('[data-testid=\"review-files\"] [data-testid=\"unstage-file\"]').length === 0"
        " && document.querySelectorAll('[data-testid=\"review-files\"] [data-testid=\"stage-file\"]').length"
        " === arguments[0];", [len(names)]), 20)


def resolve_in_rebase(page, project, worktree, size, artifacts):
    """A rebase stopped on config.txt: the pointer at the centre of
    "Stage config.txt: marks it resolved" stages it, and git has no
    unmerged path left."""
    driver = page.driver
    tag = "%dx%d" % size
    with open(os.path.join(project, "config.txt"), "w") as f:
        f.write("main %s\n" % tag)
    git("commit", "-q", "-am", "main changes config " + tag, cwd=project)
    # One commit of the branch stops the rebase, whatever came before it.
    git("reset", "-q", "--hard", "main~1", cwd=worktree)
    with open(os.path.join(worktree, "config.txt"), "w") as f:
        f.write("branch %s\n" % tag)
    git("commit", "-q", "-am", "branch changes config " + tag, cwd=worktree)
    git("rebase", "main", cwd=worktree, check=False)
    if "config.txt" not in git("diff", "--name-only", "--diff-filter=U", cwd=worktree):
        fail("the rebase did not stop on config.txt")
    with open(os.path.join(worktree, "config.txt"), "w") as f:
        f.write("resolved %s\n" % tag)
    refresh_pane(page)
    selector = row_button("config.txt", "stage-file")
    # The pane reads the stopped rebase after the steps before it.
    c = wait_for("the conflicted config.txt's control, \"Stage config.txt: marks it resolved\"",
                 lambda: (lambda c: c if c and c["title"] == "Stage config.txt: marks it resolved" else None)(
                     driver.execute(CENTRE, [selector])), 30)
    screenshot(page, artifacts, "window-road-%s-rebase.png" % tag)
    c = click_centre(driver, selector, "the + of config.txt")
    wait_for("config.txt marked resolved by a click at (%d, %d)" % (c["x"], c["y"]),
             lambda: git("diff", "--name-only", "--diff-filter=U", cwd=worktree) == "", 10)
    git("-c", "core.editor=true", "rebase", "--continue", cwd=worktree)
    refresh_pane(page)


def stage_controls(page, project, worktree, size, artifacts):
    names = ["new-%02d.txt" % i for i in range(UNTRACKED)]
    for n in names:
        with open(os.path.join(worktree, n), "w") as f:
            f.write("%s\n" % n)
    refresh_pane(page)
    stage_each_row(page, worktree, names, size, artifacts)
    for n in names:
        os.remove(os.path.join(worktree, n))
    resolve_in_rebase(page, project, worktree, size, artifacts)


PANE = """
const pane = document.querySelector('[data-testid="review-pane"]');
if (!pane) return null;
return {files: [...pane.querySelectorAll('[data-testid="review-files"] li.file-row')].map(li =>
          [li.querySelector('.review-file').title, (li.querySelector('.stage-toggle') || {}).dataset.testid || null]),
        commits: [...pane.querySelectorAll('[data-testid="review-commits"] button')].map(b => b.textContent)};
"""


def follows_outside_changes(page, worktree, size, artifacts):
    """Files changed outside the window (as an agent in a terminal, an
    editor or a dev server does) show in the review pane on their own: a
    new file, its staging and commit from a shell, a link like the dev
    server's node_modules; each within a few seconds, no refresh asked."""
    driver = page.driver
    tag = "%dx%d" % size
    pane = lambda: driver.execute(PANE)
    wait_for("a clean list", lambda: (lambda p: p if p and p["files"] == [] else None)(pane()), 20)

    def timed(what, change, check):
        start = time.time()
        change()
        wait_for(what, lambda: check(pane()), 20)
        took = time.time() - start
        print("at %s the review pane showed %s after %.1f s" % (tag, what, took))
        return took

    notes = os.path.join(worktree, "NOTES.md")
    took = [timed("NOTES.md written outside", lambda: open(notes, "w").write("from outside %s\n" % tag),
                  lambda p: ["NOTES.md", "stage-file"] in p["files"])]
    screenshot(page, artifacts, "window-road-%s-followed.png" % tag)
    took.append(timed("NOTES.md staged from a shell", lambda: git("add", "NOTES.md", cwd=worktree),
                      lambda p: ["NOTES.md", "unstage-file"] in p["files"]))
    took.append(timed("the commit from a shell", lambda: git("commit", "-q", "-m", "notes " + tag, cwd=worktree),
                      lambda p: p["files"] == [] and any("notes " + tag in c for c in p["commits"])))
    link = os.path.join(worktree, "node_modules")
    took.append(timed("the dev server's link", lambda: os.symlink("/nonexistent/node_modules", link),
                      lambda p: ["node_modules", "stage-file"] in p["files"]))
    took.append(timed("the link gone", lambda: os.remove(link), lambda p: p["files"] == []))
    # Told within about two seconds; the bound leaves room for a loaded machine.
    if max(took) > 8:
        fail("at %s the review pane took %.1f s to follow a change" % (tag, max(took)))


def files_tab_width(page, worktree, size, artifacts):
    """The Files tab with config.txt open: the editor takes the width, the
    tree stands aside (wide) or above it (narrow)."""
    driver = page.driver
    click_centre(driver, "//*[@data-testid='workstream-view']%s//button[@data-testid='tab-files']" % SHOWN, "the Files tab")
    click_centre(driver, "//ul[@aria-label='Project files']//button[@data-path='config.txt']%s" % SHOWN,
                 "config.txt in the tree")
    m = wait_for("the open editor", lambda: driver.execute("""
const page = [...document.querySelectorAll('.files-page')].find(e => e.offsetParent);
const text = page && page.querySelector('.files-editor-text');
if (!text) return null;
const side = page.querySelector('.files-side').getBoundingClientRect();
const ed = text.getBoundingClientRect();
return {page: page.getBoundingClientRect().width, editor: ed.width, side: side.width, sideBottom: side.bottom,
        editorTop: ed.top};"""), 20)
    print("at %dx%d the Files tab is %.0f px wide: editor %.0f px, tree %.0f px" % (size + (m["page"], m["editor"], m["side"])))
    screenshot(page, artifacts, "window-road-%dx%d-files.png" % size)
    if m["editor"] < max(300, 0.55 * m["page"]):
        fail("at %dx%d the editor is %.0f px of a %.0f px tab" % (size + (m["editor"], m["page"])))
    click_centre(driver, "//*[@data-testid='workstream-view']%s//button[@data-testid='tab-agent']" % SHOWN, "the Agent tab")


FORM = """
const row = document.querySelector('.new-workstream .opener-form');
if (!row) return null;
const r = e => e.getBoundingClientRect();
const name = r(row.querySelector('[data-testid="workstream-name"]'));
const buttons = [...row.querySelectorAll('button')].map(b => { const x = r(b); return [x.left, x.right, x.top]; });
return {row: r(row).width, rowRight: r(row).right, name: name.width, nameTop: name.top, buttons};
"""


def form_widths(page, size, artifacts):
    """The new-workstream form: Name takes its row at a narrow width, and
    no button runs past the form."""
    f = wait_for("the new-workstream form", lambda: page.driver.execute(FORM), 20)
    print("at %dx%d the Name field is %.0f px of a %.0f px row" % (size + (f["name"], f["row"])))
    screenshot(page, artifacts, "window-road-%dx%d-new-workstream.png" % size)
    # Narrow, it has the row to itself; wide, the buttons stand beside it.
    if f["name"] < 200 or (f["row"] < 600 and f["name"] < 0.9 * f["row"]):
        fail("at %dx%d the Name field is %.0f px of %.0f" % (size + (f["name"], f["row"])))
    if any(right > f["rowRight"] + 1 for _, right, _ in f["buttons"]):
        fail("at %dx%d a button runs past the form: %r" % (size + (f["buttons"],)))


def sidebar_click(driver, testid, text, what):
    return click_centre(driver, "//*[@data-testid='%s' and normalize-space(.)='%s']" % (testid, text), what)


def fill_and_create(page, task, name):
    """The new-workstream form's task and Name typed, each clicked first, and
    Create workstream clicked once no suggestion is pending."""
    driver = page.driver
    click_centre(driver, "//textarea[@data-testid='task-description']", "the task box")
    type_keys(driver, task)
    click_centre(driver, "//input[@data-testid='workstream-name']", "the Name field")
    type_keys(driver, name)
    page.wait("no suggestion pending", lambda s: not s["suggest"]["disabled"] and s["name"] == name)
    click_centre(driver, "//button[@data-testid='create-workstream']", "Create workstream")


def task_typed_meanwhile(page, project, size, artifacts):
    """Create a workstream, press New workstream… while it is being made and
    type another task: when the first is made it appears in the sidebar and
    the form being typed stays, with its text; the second then opens."""
    driver = page.driver
    tag = "%dx%d" % size
    hook = os.path.join(project, ".git", "hooks", "post-checkout")
    # Making the worktree takes a while, as on a big project.
    with open(hook, "w") as f:
        f.write("#!/bin/sh\nsleep 3\n")
    os.chmod(hook, 0o755)
    first, second = "first-" + tag, "second-" + tag
    sidebar_click(driver, "new-workstream", "New workstream\u2026", "New workstream…")
    form_widths(page, size, artifacts)
    fill_and_create(page, "The first task at " + tag, first)
    page.wait("the first creation running", lambda s: s["create"]["title"] == "Creating the worktree\u2026")
    sidebar_click(driver, "new-workstream", "New workstream\u2026", "New workstream… again")
    s = page.wait("a fresh form", lambda s: s["task"] and s["name"] == "")
    click_centre(driver, "//textarea[@data-testid='task-description']", "the second task box")
    later = "The second task, typed while the first was made"
    type_keys(driver, later)
    s = page.wait("the first workstream in the sidebar", lambda s: first in s["workstreams"], 30)
    time.sleep(0.5)
    value = driver.execute("const t = document.querySelector('[data-testid=\"task-description\"]'); return t && t.value;")
    # The form is drawn only while it is the selection.
    if value != later:
        fail("the form typed in was left: its task box holds %r" % (value,))
    screenshot(page, artifacts, "window-road-%s-typed-meanwhile.png" % tag)
    os.remove(hook)
    click_centre(driver, "//input[@data-testid='workstream-name']", "the second Name field")
    type_keys(driver, second)
    page.wait("the second name", lambda s: not s["suggest"]["disabled"] and s["name"] == second)
    click_centre(driver, "//button[@data-testid='create-workstream']", "Create workstream again")
    selected = "const b = document.querySelector('[data-testid=\"sidebar-workstream\"][aria-current=\"page\"]'); " \
               "return b && b.textContent;"
    wait_for("the second workstream open", lambda: driver.execute(selected) == second, 30)
    rows = sql(driver, "SELECT name, description FROM workstreams WHERE name IN ($1, $2) ORDER BY name",
               [first, second])
    if rows != [{"name": first, "description": "The first task at " + tag}, {"name": second, "description": later}]:
        fail("the two workstreams' rows: %r" % (rows,))


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-window-road-")
    tools, project, plain = make_project(root)
    with open(os.path.join(project, "config.txt"), "w") as f:
        f.write("base\n")
    git("add", "config.txt", cwd=project)
    git("commit", "-q", "-m", "config", cwd=project)
    use_road_env(root, tools)

    def drive(driver):
        page = RoadPage(driver)
        add_project(page, plain, project)
        slug = new_workstream(page)
        worktree = os.path.join(project, ".vantorel", "worktrees", slug)
        for size in SIZES:
            resize(driver, size)
            click_centre(driver, "//button[@data-testid='sidebar-workstream' and normalize-space(.)='%s']" % slug,
                         "the workstream in the sidebar")
            wait_for("the workstream shown", lambda: driver.execute(
                "const b = document.querySelector('[data-testid=\"sidebar-workstream\"][aria-current=\"page\"]');"
                " return b && b.textContent;") == slug, 20)
            follows_outside_changes(page, worktree, size, artifacts)
            stage_controls(page, project, worktree, size, artifacts)
            files_tab_width(page, worktree, size, artifacts)
            task_typed_meanwhile(page, project, size, artifacts)

    app_e2e.drive_program(program, artifacts, "e2e-window-road.log", drive)
    print("ok: at %s the review pane followed changes made outside the window, every stage control of a scrolling "
          "list of %d new files and the conflicted file's control in a stopped rebase took a pointer click at its "
          "centre, the Files tab's editor and the Name field took the width, and a task typed while another "
          "workstream was made stayed; screenshots in %s"
          % (" and ".join("%dx%d" % s for s in SIZES), UNTRACKED, artifacts))


if __name__ == "__main__":
    main()
