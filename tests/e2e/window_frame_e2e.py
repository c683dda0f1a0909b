#!/usr/bin/env python3
"""The window's frame in the real program: the first screen's explanation and
Add project with a typed "~/…" path (expanded through the core's home
folder) and the recent folders; the splitters moved from the keyboard and
remembered across a reload; Ctrl+= / Ctrl+0 zooming the whole page,
remembered; the shortcut list on Ctrl+/ closed by Escape; a group made and
a project moved into it with Alt+↓, kept in the database; and closing the
window (the window manager's close message) while a shell runs asking
first: "Keep working" keeps it, "Close and stop them" ends the program.
Keeps screenshots.

Usage: window_frame_e2e.py PROGRAM ARTIFACT_DIR
"""
import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import ELEMENT, INVOKE, fail, wait_for  # noqa: E402
from changes_panel_e2e import Page, screenshot  # noqa: E402

CTRL, ALT, NULL = "\ue009", "\ue00a", "\ue000"
ESCAPE, RIGHT, LEFT, DOWN = "\ue00c", "\ue014", "\ue012", "\ue015"

STATE = """
const q = s => document.querySelector(s);
const sep = id => { const e = q('[data-testid="' + id + '"]'); return e ? Number(e.getAttribute('aria-valuenow')) : null; };
return {
  welcome: (q('.welcome') || {}).innerText || null,
  projects: [...document.querySelectorAll('[data-testid="sidebar-project-name"]')].map(b => [b.textContent, b.title]),
  groups: [...document.querySelectorAll('[data-testid="sidebar-group"]')].map(g =>
      [g.querySelector('.group-name').textContent,
       [...g.querySelectorAll('[data-testid="sidebar-project-name"]')].map(b => b.textContent)]),
  recent: [...document.querySelectorAll('[data-testid="recent-folders"] button')].map(b => b.textContent),
  addError: (q('[data-testid="add-project-error"]') || {}).textContent || null,
  sidebar: sep('splitter-sidebar'),
  review: sep('splitter-review'),
  columns: getComputedStyle(q('.layout')).gridTemplateColumns,
  zoom: document.documentElement.style.zoom,
  shortcuts: !!q('[data-testid="shortcuts-dialog"]'),
  shortcutRows: document.querySelectorAll('.shortcut-table tr').length,
  closeDialog: q('[data-testid="close-dialog"]') ? q('[data-testid="close-running"]').innerText : null,
  announced: (q('[data-testid="announcer"]') || {}).textContent,
  focusRing: document.activeElement ? document.activeElement.className : null,
  project: (q('[data-testid="project-page"] .page-title') || {}).textContent || null,
};
"""


class Frame(Page):
    """The window through data-testid names; waits come from the panel tests' Page."""

    def el(self, testid):
        css = '[data-testid="%s"]' % testid
        found = wait_for(testid, lambda: self.driver.s("POST", "/element", {"using": "css selector", "value": css}), 20)
        return found[ELEMENT]

    def click_id(self, testid):
        self.driver.s("POST", "/element/%s/click" % self.el(testid), {})

    def keys(self, testid, text):
        self.driver.s("POST", "/element/%s/value" % self.el(testid), {"text": text})

    def snapshot(self):
        self.last = self.driver.execute(STATE)
        return self.last

    def sql(self, query):
        r = self.driver.execute_async(INVOKE, ["plugin:sql|select", {"db": "sqlite:vantorel.db", "query": query,
                                                                     "values": []}])
        if not r["ok"]:
            fail("select failed: %s" % r["error"])
        return r["value"]


def window_id(title):
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if '"%s"' % title in line and "x" in line:
            return int(line.split()[0], 16)
    return None


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def ask_window_to_close(title):
    """Sends WM_DELETE_WINDOW as a window manager does for the close button."""
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(ClientMessage)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        fail("cannot open the display %r" % os.environ.get("DISPLAY"))
    try:
        win = wait_for("the main window's id", lambda: window_id(title), 10)
        event = ClientMessage()
        event.type = 33  # ClientMessage
        event.window = win
        event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.data[1] = 0  # CurrentTime
        x11.XSendEvent(display, win, 0, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def add_by_tilde(f, home, artifacts):
    s = f.wait("the first screen", lambda s: s["welcome"])
    if "A project is a git repository folder" not in s["welcome"]:
        fail("the first screen does not explain projects: %r" % s["welcome"])
    f.click_id("welcome-add-project")
    f.keys("project-folder", "~/code/app/")
    f.click_id("add-project-submit")
    s = f.wait("the project added from ~", lambda s: s["projects"] or s["addError"])
    want = os.path.join(home, "code", "app")
    if s["addError"] or s["projects"][0][0] != "app" or not s["projects"][0][1].startswith(want + " "):
        fail("~/code/app/ was not added as %s: %r" % (want, s))
    # Another user's home is not guessed at.
    f.click_id("add-project")
    s = f.wait("the recent folders", lambda s: s["recent"])
    if not s["recent"][0].startswith(want):
        fail("recent folders: %r" % s["recent"])
    f.keys("project-folder", "~nobody/x")
    f.click_id("add-project-submit")
    s = f.wait("the refusal of ~nobody", lambda s: s["addError"])
    if not s["addError"].startswith("Only your own home folder can be written as ~"):
        fail("~nobody/x: %r" % s["addError"])
    screenshot(f, artifacts, "e2e-frame-add-project.png")
    return want


def splitters_and_zoom(f, artifacts):
    s = f.snapshot()
    start_sidebar, start_review = s["sidebar"], s["review"]
    f.keys("splitter-sidebar", RIGHT + RIGHT + RIGHT)
    f.keys("splitter-review", LEFT + LEFT)
    s = f.wait("the panes resized", lambda s: s["sidebar"] == start_sidebar + 48 and s["review"] == start_review + 32)
    if not s["columns"].startswith("%dpx" % s["sidebar"]) or not s["columns"].endswith("%dpx" % s["review"]):
        fail("grid columns %r do not follow the splitters %r" % (s["columns"], (s["sidebar"], s["review"])))
    if not s["focusRing"].endswith("splitter"):
        fail("the splitter lost the focus to %r" % s["focusRing"])
    f.keys("splitter-sidebar", CTRL + "=" + NULL)
    f.keys("splitter-sidebar", CTRL + "=" + NULL)
    f.wait("the page zoomed and the step announced", lambda s: s["zoom"] == "1.25" and s["announced"] == "Zoom 125 %")
    screenshot(f, artifacts, "e2e-frame-zoomed.png")
    f.driver.execute("location.reload(); return true;")
    wait_for("the page again", lambda: f.driver.execute(
        "return document.readyState === 'complete' && !!document.querySelector('[data-testid=\"splitter-sidebar\"]')"))
    s = f.wait("the remembered zoom", lambda s: s["zoom"] == "1.25" and s["projects"])
    # Zoomed in, the main pane keeps its room: the review pane gives way.
    if s["sidebar"] != start_sidebar + 48 or s["review"] > start_review + 32:
        fail("pane widths zoomed in: %r" % ((s["sidebar"], s["review"]),))
    f.keys("splitter-sidebar", CTRL + "0" + NULL)
    s = f.wait("the zoom reset", lambda s: s["zoom"] == "1")
    if (s["sidebar"], s["review"]) != (start_sidebar + 48, start_review + 32):
        fail("pane widths after a reload: %r" % ((s["sidebar"], s["review"]),))


def shortcut_list(f, artifacts):
    f.keys("splitter-sidebar", CTRL + "/" + NULL)
    s = f.wait("the shortcut list", lambda s: s["shortcuts"])
    if s["shortcutRows"] < 6:
        fail("the shortcut list has %d rows" % s["shortcutRows"])
    screenshot(f, artifacts, "e2e-frame-shortcuts.png")
    focused = f.driver.s("GET", "/element/active")[ELEMENT]
    f.driver.s("POST", "/element/%s/value" % focused, {"text": ESCAPE})
    f.wait("the list closed by Escape", lambda s: not s["shortcuts"])


def group_and_order(f):
    f.click_id("new-group")
    f.keys("new-group-name", "Clients\ue007")
    f.wait("the empty group", lambda s: s["groups"] == [["Clients", []]])
    f.keys("sidebar-project-name", ALT + DOWN + NULL)
    f.wait("the project in the group, announced", lambda s: s["groups"] == [["Clients", ["app"]]]
           and s["announced"] == "app moved to place 1 of 1 in Clients")
    rows = wait_for("the membership row", lambda: f.sql(
        "SELECT g.name FROM project_group_members m JOIN project_groups g ON g.id = m.group_id"), 10)
    if rows != [{"name": "Clients"}]:
        fail("group rows: %r" % rows)


def close_asks_first(f, pid, artifacts):
    # A shell runs on the project's Folder tools tab.
    f.click_id("sidebar-project-name")
    f.wait("the project page", lambda s: s["project"] == "app")
    f.click_id("project-tab-folder-tools")
    wait_for("a shell", lambda: f.driver.execute_async(INVOKE, ["pty_list_sessions", {}])["value"], 30)
    ask_window_to_close("Vantorel")
    s = f.wait("the question before closing", lambda s: s["closeDialog"])
    if " in app" not in s["closeDialog"]:
        fail("the question lists %r" % s["closeDialog"])
    screenshot(f, artifacts, "e2e-frame-close-question.png")
    f.click_id("close-cancel")
    f.wait("the question gone", lambda s: s["closeDialog"] is None)
    time.sleep(1)
    if pid not in app_e2e.program_pids(app_e2e.PROGRAM):
        fail("Keep working closed the program")
    ask_window_to_close("Vantorel")
    f.wait("the question again", lambda s: s["closeDialog"])
    try:
        f.click_id("close-confirm")
    except RuntimeError:
        pass  # the program may end before the click is answered
    app_e2e.wait_program_end(pid, "Close and stop them")


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    app_e2e.PROGRAM, app_e2e.ARTIFACTS = program, artifacts
    os.makedirs(artifacts, exist_ok=True)
    homes = []
    base_env = app_e2e.test_env

    def env_with_repo():
        env = base_env()
        repo = os.path.join(env["HOME"], "code", "app")
        os.makedirs(repo)
        quiet = {"capture_output": True, "check": True, "cwd": repo}
        subprocess.run(["git", "init", "-q", "-b", "main"], **quiet)
        with open(os.path.join(repo, "README.md"), "w") as out:
            out.write("app\n")
        subprocess.run(["git", "add", "README.md"], **quiet)
        subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m",
                        "first"], **quiet)
        homes.append(env["HOME"])
        return env

    app_e2e.test_env = env_with_repo
    with open(os.path.join(artifacts, "e2e-window-frame.log"), "w") as log:
        driver_proc, driver = app_e2e.start(program, log)
        try:
            pids = app_e2e.program_pids(program, under=driver_proc.pid)
            if len(pids) != 1:
                fail("expected one running program, found %r" % (pids,))
            f = Frame(driver)
            add_by_tilde(f, homes[-1], artifacts)
            splitters_and_zoom(f, artifacts)
            shortcut_list(f, artifacts)
            group_and_order(f)
            close_asks_first(f, pids[0], artifacts)
        finally:
            app_e2e.end_program(program, driver_proc)
    for home in homes:
        shutil.rmtree(home, ignore_errors=True)
    print("ok: ~ paths, recent folders, splitters and zoom remembered, shortcut list, groups, and a close that "
          "asks while a shell runs; screenshots in %s" % artifacts)


if __name__ == "__main__":
    main()
