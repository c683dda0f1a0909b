#!/usr/bin/env python3
"""Starts the real program through WebKitWebDriver on the test display, waits
for the main page, makes IPC round trips from the page, checks the main
window's title and size on the X server, keeps a screenshot, then ends the
program with SIGTERM and checks that the exit clean-up ran.

Usage: app_e2e.py PROGRAM ARTIFACT_DIR
"""
import atexit
import base64
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

PROGRAM = ARTIFACTS = None


# Paths of the page's style sheets: each chunk brings its own, so they tell
# which chunks the page has fetched.
STYLE_SHEETS = """
return [...document.styleSheets].filter(s => s.href).map(s => new URL(s.href).pathname);
"""


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError("%s %s: %s" % (method, path, e.read().decode(errors="replace")))

    def s(self, method, path, body=None, timeout=60):
        return self.request(method, "/session/%s%s" % (self.session, path), body, timeout)

    def execute(self, script, args=None):
        return self.s("POST", "/execute/sync", {"script": script, "args": args or []})

    def screenshot(self):
        """The window's picture in Base64. WebKit's snapshot now and then
        fails with an empty "unknown error" while the page is busy drawing;
        the picture is only evidence, so it is asked for again."""
        for attempt in range(3):
            try:
                return self.s("GET", "/screenshot")
            except RuntimeError as e:
                if attempt == 2 or '"error":"unknown error","message":""' not in str(e):
                    raise
                time.sleep(0.5)

    def execute_async(self, script, args=None):
        return self.s("POST", "/execute/async", {"script": script, "args": args or []})


def wait_for(what, probe, limit=60):
    end = time.time() + limit
    last = None
    while time.time() < end:
        try:
            value = probe()
            if value:
                return value
        except Exception as e:  # the page may still be loading
            last = e
        time.sleep(0.25)
    fail("timed out waiting for %s (%s)" % (what, last))


def parent_pid(pid):
    with open("/proc/%d/stat" % pid) as f:
        # The command name may hold spaces or parentheses: split after the last ")".
        return int(f.read().rsplit(")", 1)[1].split()[1])


def descends_from(pid, ancestor):
    try:
        while pid > 1:
            if pid == ancestor:
                return True
            pid = parent_pid(pid)
    except (OSError, ValueError, IndexError):
        pass
    return False


def program_pids(program=None, under=None):
    """Processes running the program under test; with `under`, only those
    started below that process (other tests may run the program at the same time)."""
    pids = []
    real = os.path.realpath(program or PROGRAM)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath("/proc/%s/exe" % entry) != real:
                continue
        except OSError:
            continue
        if under is None or descends_from(int(entry), under):
            pids.append(int(entry))
    # A child the program is starting shows the program's image until its
    # exec: it is not another instance.
    instances = []
    for pid in pids:
        try:
            if parent_pid(pid) not in pids:
                instances.append(pid)
        except (OSError, ValueError, IndexError):
            pass
    return instances


def root_size():
    """(width, height) of the display's root window."""
    out = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
    get = lambda key: int(next(line.split(":")[1] for line in out.splitlines() if line.strip().startswith(key)))
    return get("Width"), get("Height")


def x_window(title):
    """(width, height) of the top-level X window named `title`, or None."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if '"%s"' % title in line:
            for word in line.split():
                if "x" in word and "+" in word:
                    size = word.split("+")[0]
                    w, h = size.split("x")
                    return int(w), int(h)
    return None


EVENT_ROUND_TRIP = """
const done = arguments[arguments.length - 1];
window.__vantorel.listen('e2e-ping', e => done({ok: true, payload: e.payload}))
  .then(() => window.__vantorel.invoke('plugin:event|emit', {event: 'e2e-ping', payload: {n: 7, s: '</script>"' + String.fromCharCode(92)}}))
  .catch(e => done({ok: false, error: String(e)}));
"""

FOREIGN_FRAME = """
const done = arguments[arguments.length - 1];
const f = document.createElement('iframe');
f.src = arguments[0];
document.body.appendChild(f);
setTimeout(() => { f.remove(); done(location.href); }, 1500);
"""


class CountingHandler(http.server.BaseHTTPRequestHandler):
    hits = 0

    def do_GET(self):
        CountingHandler.hits += 1
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"<p>outside</p>")

    def log_message(self, *args):
        pass


INVOKE = """
const done = arguments[arguments.length - 1];
window.__vantorel.invoke(arguments[0], arguments[1])
  .then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));
"""


def scratch_folder(prefix, dir=None):
    """A new temporary folder, removed with all it holds when the test's
    script ends, however it ends: fail() exits through SystemExit, and an
    error that escapes ends the script the same way. Removed after every
    finally block has run, so the program under test has ended by then."""
    folder = tempfile.mkdtemp(prefix=prefix, dir=dir)
    atexit.register(shutil.rmtree, folder, True)
    return folder


def test_env():
    """The environment of the program under test: a private home, removed
    when the test's script ends (a restart in the same script finds it)."""
    return home_env(scratch_folder("vantorel-e2e-home-"))


def home_env(home):
    """The environment with HOME and the XDG folders in `home`."""
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "SHELL": "/bin/sh",
    })
    if os.geteuid() == 0:
        # WebKit's web-process sandbox refuses to run as root (CI); only here.
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    return env


def start(program, log):
    """Driver process and a session on the program's main page."""
    port = free_port()
    env = test_env()
    # The program starts in the private home, outside any repository: git
    # commands given an empty or relative path act on the folder it runs in,
    # and ctest runs tests inside the checkout under test.
    driver_proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env, cwd=env["HOME"], stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    driver = Driver(port)
    try:
        wait_for("the driver", lambda: driver.request("GET", "/status", timeout=2) is not None, 20)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": os.path.realpath(program), "args": []}}}}
        created = driver.request("POST", "/session", caps, timeout=120)
        driver.session = created["sessionId"]
        wait_for("the main page", lambda: driver.execute(
            "return document.readyState === 'complete' && !!window.__vantorel "
            "&& location.href.startsWith('vantorel://localhost/')"))
    except BaseException:
        for pid in program_pids(program, under=driver_proc.pid):
            os.kill(pid, signal.SIGKILL)
        stop_driver(driver_proc)
        raise
    return driver_proc, driver


def end_program(program, driver_proc):
    """Ends our own instance of the program (other tests may run theirs
    meanwhile), then the driver."""
    ours = program_pids(program, under=driver_proc.pid)
    for pid in ours:
        os.kill(pid, signal.SIGTERM)
    end = time.time() + 20
    while time.time() < end and set(ours) & set(program_pids(program)):
        time.sleep(0.2)
    for pid in set(ours) & set(program_pids(program)):
        os.kill(pid, signal.SIGKILL)
    stop_driver(driver_proc)


ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def wait_program_end(pid, after):
    """Fails unless the program PID ends within 20 s of AFTER."""
    end = time.time() + 20
    while time.time() < end and pid in program_pids():
        time.sleep(0.2)
    if pid in program_pids():
        fail("the program did not end after %s" % after)


def check_shutdown_lines(log_path):
    """The program's log shows the exit clean-up from start to end."""
    with open(log_path, errors="replace") as f:
        lines = [l.rstrip("\n") for l in f if l.startswith("[vantorel] shutdown: ")]
    if not lines or lines[0] != "[vantorel] shutdown: cleaning up resources..." \
            or lines[-1] != "[vantorel] shutdown: complete":
        fail("exit clean-up lines missing: %r" % (lines,))


def open_page(driver, page_id, marker):
    """Opens an app page from the foot of the sidebar and waits for the
    element with data-testid `marker`; the page stays open across a reload."""
    wait_for("the sidebar", lambda: driver.execute(
        "return !!document.querySelector('[data-testid=\"page-%s\"]')" % page_id), 30)
    button = driver.s("POST", "/element", {"using": "css selector", "value": '[data-testid="page-%s"]' % page_id})
    driver.s("POST", "/element/%s/click" % button[ELEMENT], {})
    wait_for("the %s page" % page_id, lambda: driver.execute(
        "return !!document.querySelector('[data-testid=\"%s\"]')" % marker), 30)


def _click_testid(driver, testid):
    css = '[data-testid="%s"]' % testid
    wait_for(testid, lambda: driver.execute("return !!document.querySelector(arguments[0])", [css]), 30)
    button = driver.s("POST", "/element", {"using": "css selector", "value": css})
    driver.s("POST", "/element/%s/click" % button[ELEMENT], {})


def scratch_repository():
    """A repository with one commit in a new temporary folder."""
    repo = scratch_folder("vantorel-e2e-project-")
    quiet = {"capture_output": True, "check": True, "cwd": repo}
    subprocess.run(["git", "init", "-q", "-b", "main"], **quiet)
    with open(os.path.join(repo, "README.md"), "w") as f:
        f.write("scratch\n")
    subprocess.run(["git", "add", "README.md"], **quiet)
    subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "first"],
                   **quiet)
    return repo


def open_project_tab(driver, folder, tab, marker):
    """Adds FOLDER (a repository) as a project through Add project, opens its
    page from the sidebar, then its tab TAB ("cleanup" or "folder-tools"),
    and waits for the element with data-testid MARKER."""
    wait_for("the projects to load", lambda: driver.execute(
        "return !!document.querySelector('.sidebar') && "
        "![...document.querySelectorAll('.sidebar-list .empty')].some(e => e.textContent.startsWith('Loading'))"), 30)
    _click_testid(driver, "add-project")
    field = driver.s("POST", "/element", {"using": "css selector", "value": '[data-testid="project-folder"]'})
    driver.s("POST", "/element/%s/value" % field[ELEMENT], {"text": folder})
    _click_testid(driver, "add-project-submit")
    name_css = '[data-testid="sidebar-project-name"][title^="%s "]' % folder
    wait_for("the project in the sidebar", lambda: driver.execute(
        "return !!document.querySelector(arguments[0])", [name_css]), 30)
    button = driver.s("POST", "/element", {"using": "css selector", "value": name_css})
    driver.s("POST", "/element/%s/click" % button[ELEMENT], {})
    _click_testid(driver, "project-tab-" + tab)
    wait_for("the %s tab" % tab, lambda: driver.execute(
        "return !!document.querySelector('[data-testid=\"%s\"]')" % marker), 30)


def open_folder_tools(driver, folder=None):
    """The panels on typed folders are on a project's Folder tools tab; without
    FOLDER a scratch repository becomes the project."""
    open_project_tab(driver, folder or scratch_repository(), "folder-tools", "folder-tools")


def drive_program(program, artifacts, log_name, drive):
    """Starts the program under the driver, hands the driver to `drive`, and
    always ends both; the driver's log goes to ARTIFACTS/log_name."""
    os.makedirs(artifacts, exist_ok=True)
    with open(os.path.join(artifacts, log_name), "w") as log:
        driver_proc, driver = start(program, log)
        try:
            drive(driver)
        finally:
            end_program(program, driver_proc)


def stop_driver(driver_proc):
    try:
        os.killpg(driver_proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    driver_proc.wait(timeout=20)


def main():
    global PROGRAM, ARTIFACTS
    PROGRAM, ARTIFACTS = sys.argv[1], sys.argv[2]
    os.makedirs(ARTIFACTS, exist_ok=True)
    log_path = os.path.join(ARTIFACTS, "e2e-app.log")
    log = open(log_path, "w")
    driver_proc, driver = start(PROGRAM, log)
    try:

        reply = driver.execute_async(INVOKE, ["plugin:app|version", {}])
        if reply != {"ok": True, "value": "0.1.9"}:
            fail("version round trip answered %r" % (reply,))
        refused = driver.execute_async(INVOKE, ["plugin:window|set_title", {"title": "x"}])
        if refused != {"ok": False, "error": "Command plugin:window|set_title not allowed by ACL"}:
            fail("refused call answered %r" % (refused,))
        missing = driver.execute_async(INVOKE, ["plugin:event|listen", {}])
        if missing.get("ok") is not False or "missing required key event" not in missing.get("error", ""):
            fail("bad arguments answered %r" % (missing,))

        event = driver.execute_async(EVENT_ROUND_TRIP)
        if event != {"ok": True, "payload": {"n": 7, "s": '</script>"\\'}}:
            fail("event round trip answered %r" % (event,))

        # An outside page may neither fill a frame of the main view nor replace it.
        server = http.server.HTTPServer(("127.0.0.1", 0), CountingHandler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        outside = "http://127.0.0.1:%d/page" % server.server_address[1]
        href = driver.execute_async(FOREIGN_FRAME, [outside])
        driver.execute("setTimeout(() => { location.href = arguments[0]; }, 0); return true;", [outside])
        time.sleep(1.5)
        href_after = driver.execute("return location.href")
        server.shutdown()
        if CountingHandler.hits != 0:
            fail("an outside page was loaded into the main view (%d requests)" % CountingHandler.hits)
        if not href.startswith("vantorel://localhost/") or not href_after.startswith("vantorel://localhost/"):
            fail("the main view left the embedded scheme: %r / %r" % (href, href_after))

        size = wait_for("the main window on the display", lambda: x_window("Vantorel"), 20)
        # 1400x900, shrunk to a smaller screen (less 40 px for a frame) but
        # never below the 1000x600 minimum.
        screen = root_size()
        want = (max(1000, min(1400, screen[0])), max(600, min(900, screen[1] - 40)))
        if size != want:
            fail("main window is %dx%d, not %dx%d on a %dx%d screen" % (size + want + screen))

        # Let the page render its first screen before the picture is taken.
        wait_for("the page to render", lambda: driver.execute(
            "return document.body.innerText.trim().length > 0"), 20)
        time.sleep(0.5)
        shot = driver.screenshot()
        with open(os.path.join(ARTIFACTS, "e2e-main-window.png"), "wb") as f:
            f.write(base64.b64decode(shot))
        subprocess.run(["import", "-window", "root", os.path.join(ARTIFACTS, "e2e-display.png")],
                       check=False, timeout=30)

        # The first screen runs its own chunk alone; a screen it does not show
        # is fetched when first drawn, and xterm.js only with a terminal.
        first = driver.execute(STYLE_SHEETS)
        if len(first) != 1 or not first[0].startswith("/assets/index-"):
            fail("the first screen fetched the chunks of %r, not its own alone" % (first,))
        open_page(driver, "settings", "vault-passphrase")
        later = driver.execute(STYLE_SHEETS)
        if not any(s.startswith("/assets/SettingsPanel-") for s in later) or any("/xtermView-" in s for s in later):
            fail("opening Settings fetched the chunks of %r" % (later,))

        pids = program_pids(under=driver_proc.pid)
        if len(pids) != 1:
            fail("expected one running program, found %r" % (pids,))
        os.kill(pids[0], signal.SIGTERM)
        wait_program_end(pids[0], "SIGTERM")
    finally:
        stop_driver(driver_proc)
        log.close()
    check_shutdown_lines(log_path)
    print("ok: round trips, window fitted to the screen, screenshot in %s" % ARTIFACTS)


if __name__ == "__main__":
    main()
