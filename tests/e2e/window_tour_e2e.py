#!/usr/bin/env python3
"""A new user's road through every screen of the real window, at 1366x768
and again at 1000x600: the first screen, Add project, the project's page
(Clean-up and Folder tools), a new workstream and each of its tabs, the
review pane with a diff, Settings, Accounts and the shortcut list. Each
screen must show its main content, no error, no raw JSON, its main content
in view and no sideways scrolling of the window; one screenshot per screen
is kept as tour-<screen>.png. At both sizes the workstream's header leaves
the Terminals tab most of the pane's height.

Usage: window_tour_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail  # noqa: E402
from changes_panel_e2e import screenshot  # noqa: E402
from workstream_road_e2e import RoadPage, add_project, make_project, new_workstream, sql, use_road_env  # noqa: E402

SIZES = ((1366, 768), (1000, 600))

# What a screen shows: its marker, errors, raw JSON, whether the marker's
# top is inside the window and whether the page scrolls sideways.
SCREEN = """
const [marker] = arguments;
const visible = e => !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length);
const m = [...document.querySelectorAll(marker)].find(visible);
const errors = [...document.querySelectorAll('.notice.error, [role="alert"]')]
    .filter(visible).map(e => e.innerText.trim()).filter(t => t);
const text = [...document.querySelectorAll('.sidebar, .main-pane, .review-pane, dialog[open]')]
    .map(e => e.innerText).join('\\n');
const r = m ? m.getBoundingClientRect() : null;
const busy = [...document.querySelectorAll('.main-pane, .review-pane')].some(e => visible(e) &&
    /^(Loading|Reading)[^\\n]*…$/m.test(e.innerText));
return {
  found: !!m,
  busy,
  errors,
  json: /\\{"[a-zA-Z_]+"\\s*:/.test(text),
  inView: !!r && r.top >= 0 && r.top < window.innerHeight && r.left < window.innerWidth,
  sideways: [document.documentElement, ...document.querySelectorAll('.main-pane, .review-pane, .sidebar')]
      .some(e => visible(e) && getComputedStyle(e).overflowX !== 'hidden' && e.scrollWidth > e.clientWidth + 1),
  // The deepest elements that reach past their pane's right edge.
  wide: [...document.querySelectorAll('.main-pane *, .review-pane *, .sidebar *')].filter(e => {
    const pane = e.closest('.main-pane, .review-pane, .sidebar');
    return visible(e) && e.getBoundingClientRect().right > pane.getBoundingClientRect().right + 1 &&
      ![...e.children].some(c => c.getBoundingClientRect().right > pane.getBoundingClientRect().right + 1);
  }).slice(0, 5).map(e => e.outerHTML.slice(0, 100)),
  // A disabled control says why in its tooltip, or in a description.
  untold: [...document.querySelectorAll('button:disabled, select:disabled, input:disabled, textarea:disabled')]
      .filter(e => visible(e) && !e.title && !e.getAttribute('aria-describedby') && !e.closest('[title]'))
      .map(e => e.outerHTML.slice(0, 120)),
  unnamed: [...document.querySelectorAll('button, [role="tab"], input, select, textarea')]
      .filter(e => visible(e) && e.type !== 'hidden')
      .filter(e => !((e.getAttribute('aria-label') || '').trim() || (e.textContent || '').trim() ||
                    (e.labels && e.labels.length) || e.title || e.getAttribute('aria-labelledby') ||
                    e.placeholder))
      .map(e => e.outerHTML.slice(0, 120)),
};
"""


def check_screen(page, artifacts, name, marker, size, allow_errors=False):
    where = "%s at %dx%d" % (name, size[0], size[1])
    last = {}

    def probe():
        last.update(page.driver.execute(SCREEN, [marker]))
        return dict(last) if last["found"] and not last["busy"] else None

    try:
        s = app_e2e.wait_for("the %s screen" % where, probe, 30)
    except SystemExit:
        print("last seen on %s: %r" % (where, last), file=sys.stderr)
        raise
    if s["errors"] and not allow_errors:
        fail("%s shows errors: %r" % (where, s["errors"]))
    if s["json"]:
        fail("%s shows raw JSON" % where)
    if not s["inView"]:
        fail("%s: its main content is out of view" % where)
    if s["sideways"]:
        fail("%s: a pane scrolls sideways: %r" % (where, s["wide"]))
    if s["untold"]:
        fail("%s: disabled controls that do not say why: %r" % (where, s["untold"]))
    if s["unnamed"]:
        fail("%s: controls without a name: %r" % (where, s["unnamed"]))
    suffix = "" if size == SIZES[0] else "-%dx%d" % size
    screenshot(page, artifacts, "tour-%s%s.png" % (name, suffix))


# The workstream's header (name, where, buttons, status, tabs) against the
# height the open tab gets, and the terminal's rows there.
HEADER = """
const view = document.querySelector('[data-testid="workstream-view"]:not([hidden])');
const panel = view && view.querySelector('.tab-panel:not([hidden])');
const main = document.querySelector('.main-pane');
if (!panel) return null;
const v = view.getBoundingClientRect(), p = panel.getBoundingClientRect();
const rows = view.querySelector('.terminal-tab-pane:not([hidden]) .xterm-rows');
return {header: p.top - v.top, tab: main.getBoundingClientRect().bottom - p.top, pane: main.clientHeight,
        rows: rows ? rows.children.length : null};
"""
# At 1000x600 the header took about 340 of 560 px and the terminal had 12 rows.
HEADER_MAX_PX = 130
TERMINAL_MIN_ROWS = 20


def header_leaves_the_height(page, size):
    """The header stays compact, so the terminal gets most of the pane."""
    h = app_e2e.wait_for("the terminal's size", lambda: (lambda h: h if h and h["rows"] else None)(page.driver.execute(HEADER)), 20)
    print("header at %dx%d: %.0f px of a %.0f px pane; the terminal %d rows" % (size + (h["header"], h["pane"], h["rows"])))
    if h["header"] > HEADER_MAX_PX:
        fail("at %dx%d the workstream's header takes %.0f px of %.0f" % (size + (h["header"], h["pane"])))
    if h["tab"] < 0.7 * h["pane"] or h["rows"] < TERMINAL_MIN_ROWS:
        fail("at %dx%d the Terminals tab gets %.0f px of %.0f, %d rows" % (size + (h["tab"], h["pane"], h["rows"])))


def resize(driver, size):
    driver.s("POST", "/window/rect", {"width": size[0], "height": size[1]})
    app_e2e.wait_for("the window at %dx%d" % size, lambda: driver.execute(
        "return window.outerWidth <= arguments[0] + 2 && window.innerHeight <= arguments[1];", list(size)), 20)


def tab(page, testid):
    page.click("//button[@data-testid='%s']" % testid)


def rename_group(page, driver):
    """A group made and renamed in the sidebar keeps its new name in the
    database."""
    page.click("//button[@data-testid='new-group']")
    page.type("//input[@data-testid='new-group-name']", "Clients\ue007")
    page.click("//button[@data-testid='rename-group']")
    page.type("//input[@data-testid='rename-group-name']", "Customers\ue007", clear=True)
    names = lambda: driver.execute("return [...document.querySelectorAll('[data-testid=\"sidebar-group\"] .group-name')]"
                                   ".map(e => e.textContent);")
    app_e2e.wait_for("the renamed group", lambda: names() == ["Customers"], 10)
    rows = sql(driver, "SELECT name FROM project_groups", [])
    if rows != [{"name": "Customers"}]:
        fail("the group's row after renaming: %r" % (rows,))


def tour(page, artifacts, size, slug):
    """Every screen once the project and its workstream exist."""
    shot = lambda name, marker, **kw: check_screen(page, artifacts, name, marker, size, **kw)
    page.click("//button[@data-testid='sidebar-project-name']")
    tab(page, "project-tab-cleanup")
    shot("project-cleanup", '[data-testid="project-cleanup"]')
    tab(page, "project-tab-folder-tools")
    shot("project-folder-tools", '[data-testid="folder-tools"]')
    page.click("//button[@data-testid='sidebar-workstream']")
    markers = (
        ("agent", '[data-testid="agent-run-panel"]'),
        ("interactive-agent", '[data-testid="interactive-agent-tool"]'),
        ("files", '[aria-label="Project files"] li'),
        ("terminals", '[data-testid="terminal-new-tab"]'),
        ("dev-server", '[data-testid="dev-server-folder"]'),
        ("merge", '[data-testid="branch-summary"]'),
    )
    for tab_id, marker in markers:
        tab(page, "tab-" + tab_id)
        shot("workstream-" + tab_id, marker)
        if tab_id == "terminals":
            header_leaves_the_height(page, size)
    # The review pane: the README edited outside the window, read again on Refresh.
    page.click("//button[@data-testid='review-refresh']")
    page.click("//button[@data-testid='view-working']")
    page.click("//*[@data-testid='review-files']//button[contains(., 'README.md')]")
    shot("review-diff", '[data-testid="file-diff"]')
    tab(page, "page-settings")
    shot("settings", '[data-testid="settings-page"]')
    # Settings opens Accounts itself, not only through the sidebar.
    tab(page, "settings-open-accounts")
    shot("accounts", '[data-testid="accounts-page"]')
    if page.driver.execute("return document.querySelector('[data-testid=\"page-accounts\"]')"
                           ".getAttribute('aria-current');") != "page":
        fail("the sidebar does not mark Accounts as the open page")
    page.driver.execute("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', "
                        "{key: '/', ctrlKey: true, bubbles: true})); return true;")
    shot("shortcuts", '[data-testid="shortcuts-dialog"]')
    page.driver.execute("document.querySelector('[data-testid=\"shortcuts-dialog\"]')"
                        ".dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
                        "document.querySelector('[data-testid=\"shortcuts-dialog\"]').close(); return true;")
    app_e2e.wait_for("the shortcut list closed", lambda: not page.driver.execute(
        "return !!document.querySelector('[data-testid=\"shortcuts-dialog\"]');"), 10)


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-tour-")
    tools, project, plain = make_project(root)
    use_road_env(root, tools)

    def drive(driver):
        page = RoadPage(driver)
        resize(driver, SIZES[0])
        check_screen(page, artifacts, "first", '[data-testid="welcome-add-project"]', SIZES[0])
        page.click("//button[@data-testid='welcome-add-project']")
        check_screen(page, artifacts, "add-project", '[data-testid="project-folder"]', SIZES[0])
        add_project(page, plain, project)
        check_screen(page, artifacts, "new-workstream", '[data-testid="task-description"]', SIZES[0])
        slug = new_workstream(page)
        rename_group(page, driver)
        with open(os.path.join(project, ".vantorel", "worktrees", slug, "README.md"), "a") as f:
            f.write("a line the review pane shows\n")
        for size in SIZES:
            resize(driver, size)
            tour(page, artifacts, size, slug)

    app_e2e.drive_program(program, artifacts, "e2e-window-tour.log", drive)
    print("ok: every screen shows its content without errors at %s; screenshots tour-*.png in %s"
          % (" and ".join("%dx%d" % s for s in SIZES), artifacts))


if __name__ == "__main__":
    main()
