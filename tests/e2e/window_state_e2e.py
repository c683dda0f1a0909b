#!/usr/bin/env python3
"""What the window shows of a workstream, at 1000x600 and at 1600x1000, as
a new user meets it: Add project's path field takes its row and shows a
typed path whole; a workstream is renamed from its sidebar row (F2,
double-click, right-click), the dialog saying that the branch and folder
stay, and only the row's name changes; a new workstream's Name starts from
the task's words while Suggest name still answers its own way; the Merge
tab's commit rows give a long subject the room before author and date; the
review pane's rename row keeps both names readable; after a reload the
header tells the auto-save the branch already holds (as after a restart);
and the Files tab, opened again, lists a file written meanwhile without a
save. Keeps screenshots.

Usage: window_state_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail, wait_for  # noqa: E402
from changes_panel_e2e import screenshot  # noqa: E402
from window_road_e2e import SHOWN, SIZES, click_centre, git, pointer_click, resize, type_keys  # noqa: E402
from workstream_road_e2e import RoadPage, add_project, make_project, new_workstream, sql, use_road_env  # noqa: E402

ENTER = "\ue007"
F2 = "\ue032"
VIEW = "//*[@data-testid='workstream-view' and not(@hidden)]"
LONG_SUBJECT = "Teach the settings page to keep the chosen colour scheme across restarts of the window"
LONG_AUTHOR = "Alexandra Featherstonehaugh-Cholmondeley"
# The names of the rename that read "RE… → GUIDE.md" at 1000x600.
OLD_NAME, NEW_NAME = "README.md", "GUIDE.md"


def tag(size):
    return "%dx%d" % size


# A path as one types it; no key of it needs Shift (after a right-click the
# driver's keys come unshifted).
TYPED_PATH = "/home/dana/code/clients/northwind/storefront-web"


def path_field(page, size, artifacts):
    """Add project's path field: most of its form's width, and a typed
    path shown whole."""
    driver = page.driver
    project = TYPED_PATH
    click_centre(driver, "//button[@data-testid='add-project']", "Add project…")
    click_centre(driver, "//input[@data-testid='project-folder']", "the path field")
    driver.execute("document.querySelector('[data-testid=\"project-folder\"]').select()")
    type_keys(driver, project)
    m = wait_for("the typed path", lambda: driver.execute("""
const i = document.querySelector('[data-testid="project-folder"]');
if (!i || i.value !== arguments[0]) return null;
const form = i.closest('form').getBoundingClientRect();
return {field: i.getBoundingClientRect().width, form: form.width, fits: i.scrollWidth <= i.clientWidth + 1};""",
                                                             [project]), 20)
    print("at %s the path field is %.0f px of its %.0f px form" % (tag(size), m["field"], m["form"]))
    screenshot(page, artifacts, "window-state-%s-add-project.png" % tag(size))
    if m["field"] < 0.6 * m["form"] or not m["fits"]:
        fail("at %s the path field is %.0f px of %.0f and shows the typed path whole: %r"
             % (tag(size), m["field"], m["form"], m["fits"]))


ROW = "//button[@data-testid='sidebar-workstream' and @data-workstream-id='%s']"


def open_rename(driver, workstream_id, how):
    row = ROW % workstream_id
    c = click_centre(driver, row, "the workstream's row")
    if how == "F2":
        type_keys(driver, F2)
    elif how == "double-click":
        driver.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                   "actions": [{"type": "pointerMove", "origin": "viewport", "x": c["x"], "y": c["y"]},
                                                               {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
                                                               {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
        driver.s("DELETE", "/actions")
    else:
        driver.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                   "actions": [{"type": "pointerMove", "origin": "viewport", "x": c["x"], "y": c["y"]},
                                                               {"type": "pointerDown", "button": 2}, {"type": "pointerUp", "button": 2}]}]})
        driver.s("DELETE", "/actions")
    return wait_for("the rename dialog opened by %s" % how, lambda: driver.execute("""
const d = document.querySelector('[data-testid="workstream-rename-dialog"]');
const i = d && d.querySelector('[data-testid="workstream-rename-input"]');
return d && d.open && document.activeElement === i ?
    {note: d.querySelector('[data-testid="workstream-rename-note"]').textContent, value: i.value, focused: true} : null;"""),
                    10)


def renamed(page, project, workstream_id, size, artifacts):
    """Each way of asking opens the dialog on the current name, saying the
    branch and folder stay; the name typed replaces it in the sidebar, the
    header and the row, and git's branch and folder are as they were."""
    driver = page.driver
    row = sql(driver, "SELECT name, branch_name, worktree_path FROM workstreams WHERE id = $1", [workstream_id])[0]
    for how in ("F2", "double-click", "right-click"):
        d = open_rename(driver, workstream_id, how)
        if d["value"] != row["name"] or not d["focused"]:
            fail("at %s %s opened the dialog on %r (focused %r), not %r" % (tag(size), how, d["value"], d["focused"], row["name"]))
        if row["branch_name"] not in d["note"] or row["worktree_path"] not in d["note"] or "stay as they are" not in d["note"]:
            fail("at %s the dialog does not say the branch and folder stay: %r" % (tag(size), d["note"]))
        # Lower case: after a right-click the driver's keys come unshifted.
        name = "colour scheme %s %s" % (tag(size), how.lower())
        type_keys(driver, name + ENTER)
        wait_for("the new name in the sidebar", lambda: driver.execute(
            "const b = document.querySelector('[data-workstream-id=\"%s\"]'); return b && b.textContent;" % workstream_id)
                 == name, 10)
        if how == "F2":
            screenshot(page, artifacts, "window-state-%s-renamed.png" % tag(size))
        title = driver.execute("const t = document.querySelector('[data-testid=\"workstream-view\"]:not([hidden]) "
                               "[data-testid=\"workstream-title\"]'); return t && t.textContent;")
        now = sql(driver, "SELECT name, branch_name, worktree_path FROM workstreams WHERE id = $1", [workstream_id])[0]
        if title != name or now != dict(row, name=name):
            fail("at %s after renaming by %s the header reads %r and the row %r" % (tag(size), how, title, now))
        row = now
    if not os.path.isdir(row["worktree_path"]) or not git("branch", "--list", row["branch_name"], cwd=project):
        fail("the renames moved the folder or the branch: %r" % (row,))
    # Escape leaves the name as it was.
    open_rename(driver, workstream_id, "F2")
    type_keys(driver, "dropped" + "\ue00c")
    wait_for("the dialog closed", lambda: driver.execute(
        "const d = document.querySelector('[data-testid=\"workstream-rename-dialog\"]'); return !d || !d.open;"), 10)
    if sql(driver, "SELECT name FROM workstreams WHERE id = $1", [workstream_id])[0]["name"] != row["name"]:
        fail("Escape renamed the workstream")


def name_from_task(page, size, artifacts):
    """Leaving the task box fills Name from the task's words; Suggest name
    answers the model's way (its fallback without a key)."""
    driver = page.driver
    click_centre(driver, "//button[@data-testid='new-workstream']", "New workstream…")
    click_centre(driver, "//textarea[@data-testid='task-description']", "the task box")
    type_keys(driver, "Fix the login form crashes on Safari")
    click_centre(driver, "//section[contains(@class, 'new-workstream')]//h2", "the form's heading")
    s = page.wait("the name from the task's words", lambda s: s["name"], 10)
    if s["name"] != "fix-login-form-crashes":
        fail("at %s leaving the task box named it %r" % (tag(size), s["name"]))
    screenshot(page, artifacts, "window-state-%s-name-from-task.png" % tag(size))
    click_centre(driver, "//button[@data-testid='suggest-name']", "Suggest name")
    s = page.wait("the suggestion", lambda s: s["name"] != "fix-login-form-crashes" and not s["suggest"]["disabled"], 20)
    if not re.fullmatch(r"task-[0-9a-f]{8}", s["name"]):
        fail("at %s Suggest name without a key answered %r" % (tag(size), s["name"]))


def commit_rows(page, worktree, size, artifacts):
    """The Merge tab's rows: the long subject keeps most of itself, the
    author and the date give way first."""
    driver = page.driver
    if LONG_SUBJECT not in git("log", "--format=%s", cwd=worktree):
        with open(os.path.join(worktree, "scheme.txt"), "w") as f:
            f.write("dark\n")
        git("add", "scheme.txt", cwd=worktree)
        git("commit", "-q", "--author", "%s <a@example.invalid>" % LONG_AUTHOR, "-m", LONG_SUBJECT, cwd=worktree)
    click_centre(driver, VIEW + "//button[@data-testid='tab-merge']", "the Merge tab")
    m = wait_for("the commit row", lambda: driver.execute("""
const rows = [...document.querySelectorAll('[data-testid="branch-history"] li')].filter(li => li.offsetParent);
const row = rows.find(li => li.textContent.includes(arguments[0]));
if (!row) return null;
const w = s => { const e = row.querySelector(s); return e ? {shown: e.getBoundingClientRect().width, whole: e.scrollWidth} : null; };
return {row: row.getBoundingClientRect().width, subject: w('.subject'), author: w('.author'), when: w('.when')};""",
                                                            [LONG_SUBJECT[:20]]), 30)
    print("at %s the commit row is %.0f px: subject %.0f of %.0f, author %.0f of %.0f, date %.0f of %.0f"
          % (tag(size), m["row"], m["subject"]["shown"], m["subject"]["whole"], m["author"]["shown"],
             m["author"]["whole"], m["when"]["shown"], m["when"]["whole"]))
    screenshot(page, artifacts, "window-state-%s-merge-rows.png" % tag(size))
    subject = m["subject"]
    if subject["shown"] < min(subject["whole"], 0.45 * m["row"]) - 1:
        fail("at %s the subject has %.0f px of a %.0f px row" % (tag(size), subject["shown"], m["row"]))
    # Where the subject is cut, the author and the date gave way before it.
    if subject["shown"] < subject["whole"] - 1 and m["author"]["shown"] > 0.5 * m["author"]["whole"]:
        fail("at %s the subject is cut while the author keeps %.0f px" % (tag(size), m["author"]["shown"]))


def rename_row(page, worktree, size, artifacts):
    """A staged rename in the review pane: both names readable."""
    driver = page.driver
    if not os.path.exists(os.path.join(worktree, NEW_NAME)):
        git("mv", OLD_NAME, NEW_NAME, cwd=worktree)
    click_centre(driver, "//button[@data-testid='review-refresh']", "the review pane's Refresh")
    m = wait_for("the rename row", lambda: driver.execute("""
const b = [...document.querySelectorAll('[data-testid="review-files"] .review-file.rename-row')].find(e => e.offsetParent);
if (!b) return null;
return {button: b.getBoundingClientRect().width,
        sides: [...b.querySelectorAll('.rename-side')].map(s => ({text: s.textContent, shown: s.getBoundingClientRect().width,
                                                                  whole: s.scrollWidth}))};"""), 30)
    print("at %s the rename row is %.0f px: %r" % (tag(size), m["button"], m["sides"]))
    screenshot(page, artifacts, "window-state-%s-rename-row.png" % tag(size))
    if [s["text"] for s in m["sides"]] != [OLD_NAME, NEW_NAME]:
        fail("at %s the rename row reads %r" % (tag(size), m["sides"]))
    for s in m["sides"]:
        # Where both cannot be whole, each keeps most of itself.
        if s["shown"] < min(0.7 * s["whole"], 0.4 * m["button"]) - 1:
            fail("at %s the rename row cuts %s to %.0f px of %.0f" % (tag(size), s["text"], s["shown"], s["whole"]))


def header_after_reload(page, worktree, size, artifacts):
    """An auto-save already on the branch (as the last run leaves one) is
    what the header tells after the page starts again."""
    driver = page.driver
    saved = "autosaved-%s.txt" % tag(size)
    with open(os.path.join(worktree, saved), "w") as f:
        f.write("saved\n")
    git("add", saved, cwd=worktree)
    # Only that file: the staged rename stays for the review pane.
    git("commit", "-q", "-m", "checkpoint: auto-save 2026-01-01 10:00 (SQUASH ME)", "--", saved, cwd=worktree)
    driver.s("POST", "/refresh", {})
    text = wait_for("the header's checkpoint line", lambda: (lambda t: t if t and "Loading" not in t else None)(driver.execute(
        "const e = document.querySelector('[data-testid=\"workstream-view\"]:not([hidden]) [data-testid=\"checkpoint-count\"]');"
        " return e && e.textContent;")), 30)
    text = wait_for("the last auto-save", lambda: (lambda t: t if t and t.startswith("Last auto-save") else None)(driver.execute(
        "const e = document.querySelector('[data-testid=\"workstream-view\"]:not([hidden]) [data-testid=\"checkpoint-count\"]');"
        " return e && e.textContent;")), 20)
    screenshot(page, artifacts, "window-state-%s-header.png" % tag(size))
    if "none yet" in text:
        fail("at %s the header reads %r" % (tag(size), text))


def files_tree_current(page, worktree, size, artifacts):
    """The Files tab read its tree when the tab opens: a file written while
    another tab was open is listed, with no save in between."""
    driver = page.driver
    tree = "//ul[@aria-label='Project files']%s" % SHOWN
    click_centre(driver, VIEW + "//button[@data-testid='tab-files']", "the Files tab")
    wait_for("the tree", lambda: driver.execute(
        "return !!document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;", [tree]), 20)
    click_centre(driver, VIEW + "//button[@data-testid='tab-terminals']", "the Terminals tab")
    name = "written-meanwhile-%s.txt" % tag(size)
    with open(os.path.join(worktree, name), "w") as f:
        f.write("by the agent\n")
    click_centre(driver, VIEW + "//button[@data-testid='tab-files']", "the Files tab again")
    wait_for("%s in the tree" % name, lambda: driver.execute(
        "return !!document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;",
        [tree + "//button[@data-path='%s']" % name]), 10)
    screenshot(page, artifacts, "window-state-%s-files.png" % tag(size))


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-window-state-")
    tools, project, plain = make_project(root)
    use_road_env(root, tools)

    def drive(driver):
        page = RoadPage(driver)
        resize(driver, SIZES[0])
        add_project(page, plain, project)
        slug = new_workstream(page)
        worktree = os.path.join(project, ".vantorel", "worktrees", slug)
        workstream_id = sql(driver, "SELECT id FROM workstreams WHERE branch_name = $1", ["vantorel/" + slug])[0]["id"]
        for size in SIZES:
            resize(driver, size)
            path_field(page, size, artifacts)
            name_from_task(page, size, artifacts)
            renamed(page, project, workstream_id, size, artifacts)
            commit_rows(page, worktree, size, artifacts)
            rename_row(page, worktree, size, artifacts)
            header_after_reload(page, worktree, size, artifacts)
            click_centre(driver, ROW % workstream_id, "the workstream after the reload")
            files_tree_current(page, worktree, size, artifacts)

    app_e2e.drive_program(program, artifacts, "e2e-window-state.log", drive)
    print("ok: at %s the path field, renaming, the name from the task, the commit and rename rows, the header's "
          "last auto-save and the Files tree held; screenshots in %s" % (" and ".join(tag(s) for s in SIZES), artifacts))


if __name__ == "__main__":
    main()
