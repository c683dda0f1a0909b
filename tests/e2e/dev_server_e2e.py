#!/usr/bin/env python3
"""The dev-server panel and preview windows in the real program: a project
folder whose package.json names a dev script is looked into through the
panel, a small HTTP server (found along PATH, told its port by the appended
--port) is started with error capture on, its address and an error line
come back as events, "Open preview" shows its page in a window of its own
(where the page finds no terminal port: only the program's own page has one),
opening the same label again leaves one window, closing removes it, one
closed from its own title bar no longer counts as open once the page has the
focus again, "main"
is refused, a reload of the page finds the server still running with its
address and Stop, and Stop ends the server. Keeps a screenshot.

Usage: dev_server_e2e.py PROGRAM ARTIFACT_DIR
"""
import base64
import ctypes
import ctypes.util
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import INVOKE, fail, wait_for  # noqa: E402

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

SERVER = r'''#!/usr/bin/env python3
import http.server, sys
port = int(sys.argv[sys.argv.index("--port") + 1])
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/probe"):
            self.send_response(204)
            self.end_headers()
            return
        body = (b"<html><head><title>Fake dev page</title></head><body>dev page<script>"
                b"fetch('/probe?port=' + typeof window.__vantorelTerminalPort)</script></body></html>")
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, fmt, *args):
        print("request: " + fmt % args, flush=True)
server = http.server.HTTPServer(("127.0.0.1", port), H)
print("\x1b[32m  Local:   http://localhost:%d/\x1b[0m" % port, flush=True)
print("[12:00:01] Error: something broke at 0x1f", flush=True)
print("[12:00:02] Error: something broke at 0x2e", flush=True)
print("[12:00:03] Error: something broke at 0x3d", flush=True)
print("Warning: option --legacy is deprecated", flush=True)
server.serve_forever()
'''

STATE = """
const t = id => { const e = document.querySelector('[data-testid="' + id + '"]'); return e ? e.textContent : null; };
const b = id => { const e = document.querySelector('[data-testid="' + id + '"]'); return e ? {disabled: e.disabled, title: e.title} : null; };
return {detected: t('dev-server-detected'), status: t('dev-server-status'), errors: t('dev-server-errors'),
        output: t('dev-server-output'), error: t('dev-server-error'), start: b('dev-server-start'),
        stop: b('dev-server-stop'), preview: b('dev-server-preview'), close: b('dev-server-close-preview'),
        captured: [...document.querySelectorAll('[data-testid="dev-server-error-list"] li')].map(li =>
          [...li.querySelectorAll('.severity, .message, .repeats')].map(e => e.textContent)),
        capturedSummary: t('dev-server-errors-summary')};
"""


def windows_titled(title):
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if '"%s"' % title in line)


def close_from_title_bar(title):
    """What a window manager sends when the user clicks a window's close
    button: WM_DELETE_WINDOW to each top-level window of that title."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    ids = [int(line.split()[0], 16) for line in out.splitlines() if '"%s"' % title in line]
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(None)
    if not dpy:
        fail("cannot open the display to close %r" % title)
    protocols = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    delete = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    for wid in ids:
        ev = Event()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = wid
        ev.xclient.message_type = protocols
        ev.xclient.format = 32
        ev.xclient.data[0] = delete
        x11.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)
    return len(ids)


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-dev-")
    bin_dir = os.path.join(root, "bin")
    project = os.path.join(root, "project")
    os.makedirs(bin_dir)
    os.makedirs(project)
    with open(os.path.join(bin_dir, "fake-dev-server"), "w") as f:
        f.write(SERVER)
    os.chmod(os.path.join(bin_dir, "fake-dev-server"), 0o755)
    with open(os.path.join(project, "package.json"), "w") as f:
        json.dump({"scripts": {"dev": "vite --port 4000"}}, f)

    # The program finds its dev servers along the login shell's PATH: the
    # private home's profile puts the server's folder on it.
    plain_env = app_e2e.test_env

    def env_with_bin():
        env = plain_env()
        with open(os.path.join(env["HOME"], ".profile"), "w") as f:
            f.write('PATH="%s:$PATH"\nexport PATH\n' % bin_dir)
        return env
    app_e2e.test_env = env_with_bin

    log = open(os.path.join(artifacts, "e2e-dev-server.log"), "w")
    driver_proc, driver = app_e2e.start(program, log)

    def el(testid):
        found = driver.s("POST", "/element", {"using": "css selector", "value": '[data-testid="%s"]' % testid})
        # The panes scroll on their own: bring the element into the view first.
        driver.execute("arguments[0].scrollIntoView({block: 'center'}); return true;", [found])
        return found[ELEMENT]

    def type_into(testid, text):
        e = el(testid)
        driver.s("POST", "/element/%s/clear" % e, {})
        driver.s("POST", "/element/%s/value" % e, {"text": text})

    def click(testid):
        driver.s("POST", "/element/%s/click" % el(testid), {})

    def state():
        return driver.execute(STATE)

    def invoke(cmd, args):
        return driver.execute_async(INVOKE, [cmd, args])

    try:
        app_e2e.open_folder_tools(driver)
        wait_for("the dev-server panel", lambda: driver.execute(
            "return !!document.querySelector('[data-testid=\"dev-server-folder\"]')"), 30)
        type_into("dev-server-folder", project)
        click("dev-server-detect")
        # The tab first looks into the project it was opened for; wait for the answer about the typed folder.
        s = wait_for("the detected command", lambda: (lambda v: v if v["detected"].startswith("Found in") else None)(state()), 20)
        # The port is named in the script's text, so it is said to be the script's own.
        if s["detected"] != 'Found in the "dev" script of package.json, which names port 4000.':
            fail("detected %r" % s["detected"])
        if s["preview"] is None or not s["preview"]["disabled"] or not s["preview"]["title"]:
            fail("preview should be disabled with a reason before the server is ready: %r" % s["preview"])
        if s["close"] != {"disabled": True, "title": "No preview window is open"}:
            fail("Close preview before any preview: %r" % s["close"])

        type_into("dev-server-command", "fake-dev-server")
        click("dev-server-monitoring")
        wait_for("error capture on", lambda: driver.execute(
            "return document.querySelector('[data-testid=\"dev-server-monitoring\"]').checked"), 10)
        click("dev-server-start")
        def ready():
            v = state()
            if v["status"].startswith("Ready at http://localhost:") and "Error: something broke" in (v["output"] or ""):
                return v
            # Kept by wait_for and told if the wait times out.
            raise RuntimeError("the panel shows %r, Start %r" % (v["status"], v["start"]))
        s = wait_for("the ready address", ready, 30)
        url = s["status"][len("Ready at "):]
        if "\x1b" in s["output"] or "Local:   " + url + "/" not in s["output"]:
            fail("output shown as %r" % s["output"])
        wait_for("the error count", lambda: state()["errors"] == "1 error, 1 warning", 10)
        # Three sightings of one error fold into one entry; newest entry first.
        expected = [["warning", "Warning: option --legacy is deprecated", ""],
                    ["error", "[12:00:01] Error: something broke at 0x1f", "\u00d73"]]
        s = wait_for("the captured list", lambda: (lambda v: v if v["captured"] == expected else None)(state()), 10)
        if s["capturedSummary"] != "2 lines captured: 1 error, 1 warning":
            fail("captured summary %r" % s["capturedSummary"])
        driver.execute("document.querySelector('[data-testid=\"dev-server-error-list\"]').scrollIntoView({block: 'center'});"
                       " return true;")
        time.sleep(0.3)
        with open(os.path.join(artifacts, "e2e-dev-server-errors.png"), "wb") as f:
            f.write(base64.b64decode(driver.screenshot()))
        click("dev-server-errors-clear")
        s = wait_for("the cleared list", lambda: (lambda v: v if v["captured"] == [] else None)(state()), 10)

        click("dev-server-preview")
        title = "Preview of " + project
        wait_for("the preview window", lambda: windows_titled(title) == 1, 30)
        wait_for("the preview to load the server's page", lambda: "request: \"GET / HTTP" in (state()["output"] or ""), 30)
        out = wait_for("the preview's page to tell what it finds", lambda: (lambda o: o if "GET /probe?port=" in o else None)(
            state()["output"] or ""), 30)
        if "GET /probe?port=undefined" not in out:
            fail("the preview's page found a terminal port: %r" % out[out.index("GET /probe"):][:80])
        click("dev-server-preview")  # again: the old window goes, a new one comes
        time.sleep(1.5)
        if windows_titled(title) != 1:
            fail("%d windows titled %r after opening twice" % (windows_titled(title), title))

        s = state()
        if s["close"] != {"disabled": False, "title": ""}:
            fail("Close preview with a preview open: %r" % s["close"])
        click("dev-server-close-preview")
        wait_for("the preview to close from the panel", lambda: windows_titled(title) == 0, 20)
        wait_for("Close preview to be off again", lambda: state()["close"] == {"disabled": True, "title": "No preview window is open"}, 10)

        # Closed from its own title bar: the panel knows once the user is back.
        click("dev-server-preview")
        wait_for("the preview again", lambda: windows_titled(title) == 1, 30)
        wait_for("Close preview on", lambda: state()["close"] == {"disabled": False, "title": ""}, 10)
        if close_from_title_bar(title) != 1:
            fail("no preview window to close from its title bar")
        wait_for("the preview to close from its title bar", lambda: windows_titled(title) == 0, 20)
        # No window manager here moves the focus back: the page is told as one would.
        driver.execute("window.dispatchEvent(new Event('focus')); return true;")
        wait_for("Close preview to be off after the title bar closed it",
                 lambda: state()["close"] == {"disabled": True, "title": "No preview window is open"}, 10)

        # The same label through the command: open, re-open, close.
        for _ in range(2):
            r = invoke("open_preview_window", {"label": "e2e-preview", "url": url, "title": "E2E preview"})
            if r != {"ok": True, "value": None}:
                fail("open_preview_window answered %r" % (r,))
        wait_for("one e2e preview", lambda: windows_titled("E2E preview") == 1, 20)
        time.sleep(1)
        if windows_titled("E2E preview") != 1:
            fail("re-opening a label left %d windows" % windows_titled("E2E preview"))
        shot = driver.screenshot()
        with open(os.path.join(artifacts, "e2e-dev-server.png"), "wb") as f:
            f.write(base64.b64decode(shot))
        subprocess.run(["import", "-window", "root", os.path.join(artifacts, "e2e-dev-server-display.png")],
                       check=False, timeout=30)
        r = invoke("close_preview_window", {"label": "e2e-preview"})
        if r != {"ok": True, "value": None}:
            fail("close_preview_window answered %r" % (r,))
        wait_for("the e2e preview to close", lambda: windows_titled("E2E preview") == 0, 20)
        for cmd, args in [("close_preview_window", {"label": "main"}),
                          ("open_preview_window", {"label": "main", "url": url, "title": "x"})]:
            r = invoke(cmd, args)
            if r != {"ok": False, "error": "Invalid label: main"}:
                fail("%s with main answered %r" % (cmd, r))
        if not driver.execute("return !!document.querySelector('[data-testid=\"dev-server-panel\"], .dev-server-panel')"):
            fail("the main page went away")
        r = invoke("open_preview_window", {"label": "e2e-preview", "url": "", "title": "x"})
        if r.get("ok") is not False or not r.get("error", "").startswith("Invalid URL: "):
            fail("an empty url answered %r" % (r,))

        # After a reload the tab said "Not running" while the server still
        # served, and Start failed out of sight: now the folder's server is
        # shown running, with its address, error capture as it was, and Stop.
        driver.s("POST", "/refresh", {})
        wait_for("the page after the reload", lambda: driver.execute(
            "return document.readyState === 'complete' && !!document.querySelector('[data-testid=\"dev-server-folder\"]')"), 30)
        type_into("dev-server-folder", project)
        click("dev-server-detect")
        s = wait_for("the server still running", lambda: (lambda v: v if v["stop"] else None)(state()), 20)
        if s["status"] != "Ready at " + url or s["stop"]["disabled"] or s["start"] is not None:
            fail("after the reload the panel shows %r, Stop %r, Start %r" % (s["status"], s["stop"], s["start"]))
        if not driver.execute("return document.querySelector('[data-testid=\"dev-server-monitoring\"]').checked"):
            fail("after the reload error capture reads off while the core captures")

        click("dev-server-stop")
        # The signal's exit code of a stop that was asked for read like a crash.
        def exited():
            v = state()
            # Stop's own action may still be settling when its event lands.
            busy = v["start"] is not None and v["start"]["title"] == "Waiting for the last action to finish"
            if v["status"] == "Stopped" and v["start"] is not None and not busy:
                return v
            raise RuntimeError("the panel shows %r after Stop" % v["status"])
        s = wait_for("the stopped status", exited, 20)
        if s["start"]["disabled"]:
            fail("Start should be offered again after the exit: %r" % s)
        with open(os.path.join(artifacts, "e2e-dev-server-stopped.png"), "wb") as f:
            f.write(base64.b64decode(driver.screenshot()))
        print("dev server e2e: ok (%s, %s)" % (url, s["status"]))
    finally:
        for pid in app_e2e.program_pids(program, under=driver_proc.pid):
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        app_e2e.stop_driver(driver_proc)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
