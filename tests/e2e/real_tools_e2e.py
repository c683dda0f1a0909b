#!/usr/bin/env python3
"""One released agent tool (claude, codex or opencode, installed from the
pinned lock of tests/realtools) through the real program, against the
scripted model service of tests/realtools on 127.0.0.1. The tool is set up
as a user would have it: its own config and login files in the program's
private home, no identity, so the program hands it nothing but its own
environment (claude's settings add IS_SANDBOX=1: the tests run as root).

A project and a workstream are made in the window; then, through the page's
bridge:
- a headless run in the workstream's worktree writes a file there and
  nowhere else (not the project's checkout, not the program's start folder
  or home), its events in order: started, the file change with its path and
  diff, the model's text, the cost, "exited:0";
- "continue" carries the earlier turn: the service sees the first prompt in
  the continued run's requests;
- (codex) a patch of the file the first run wrote, from the agent panel:
  its file change shows the lines it removed and added;
- in terminal mode the tool starts, a message typed to it writes a file, its
  session id is captured and matches the tool's own session, and the
  captured session resumes with the earlier turn; (codex) there a patch of
  the file it wrote shows in its transcript with the lines it removed and
  added, read through the bridge and in the window;
then in the window's agent panel, with the service refusing the key, down,
and with no login: the tool's own words as an error, and the Accounts offer
where a login mends it.

Usage: real_tools_e2e.py PROGRAM ARTIFACT_DIR TOOL TOOLS_BIN
"""
import base64
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import INVOKE, fail  # noqa: E402
from agent_panel_e2e import SNAPSHOT as PANEL_SNAPSHOT  # noqa: E402
from changes_panel_e2e import Page, screenshot  # noqa: E402
from interactive_agent_e2e import AgentPage, pick  # noqa: E402
from workstream_road_e2e import SIDEBAR_SNAPSHOT, add_project, make_project, new_workstream, sql, use_road_env  # noqa: E402

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "realtools", "model_server.py")
CONTENT = "written by the model\n"
FINAL_TEXT = "Done: the file is written."
API_KEY = {"claude": "sk-ant-test-key", "codex": "sk-test-key", "opencode": "sk-test-key"}

# The tool's own words for each failure, as the released tools print them
# against this service.
WORDS = {
    "claude": {"401": "Invalid API key", "down": "Connection refused", "nologin": "Not logged in"},
    "codex": {"401": "401 Unauthorized", "down": "Reconnecting", "nologin": "401 Unauthorized"},
    "opencode": {"401": "Incorrect API key provided", "down": "ECONNREFUSED",
                 "nologin": "Incorrect API key provided"},
}

COLLECT = """
const done = arguments[arguments.length - 1];
const v = window.__vantorel;
if (window.__realTools) { done(true); return; }
const r = window.__realTools = {events: [], captured: [], output: {}, exits: {}};
const text = b64 => new TextDecoder().decode(Uint8Array.from(atob(b64), c => c.charCodeAt(0)));
Promise.all([
  v.listen('session-event', e => r.events.push(e.payload)),
  v.listen('session-id-captured', e => r.captured.push(e.payload)),
  v.listen('pty-output', e => { const p = e.payload; r.output[p.sessionId] = (r.output[p.sessionId] || '') + text(p.data); }),
  v.listen('pty-exit', e => { r.exits[e.payload.sessionId] = e.payload.exitCode; }),
]).then(() => done(true), e => done(String(e)));
"""

READ = "return window.__realTools;"



def invoke(driver, command, args):
    answer = driver.s("POST", "/execute/async", {"script": INVOKE, "args": [command, args]}, timeout=120)
    return answer


def must(driver, command, args):
    answer = invoke(driver, command, args)
    if not answer["ok"]:
        fail("%s failed: %s" % (command, answer["error"]))
    return answer["value"]


# ---------------------------------------------------------------- the service

class Service:
    """One scripted model service in a mode, with its request log."""

    def __init__(self, root, mode):
        self.log = os.path.join(root, "requests-%s.jsonl" % mode)
        port_file = os.path.join(root, "port-%s" % mode)
        self.proc = subprocess.Popen([sys.executable, SERVER, "--port", "0", "--port-file", port_file,
                                      "--log", self.log, "--mode", mode, "--lifetime", "1200"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        app_e2e.wait_for("the %s model service" % mode, lambda: os.path.exists(port_file), 20)
        with open(port_file) as f:
            self.port = int(f.read())

    def requests(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def closed_port():
    """A port nothing listens on: bound, then closed."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- the tools' own files

def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(value, f, indent=2)


def read_json(path, default):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


class ToolHome:
    """The tool's configuration in the program's private home, pointed at a
    port, with or without its login. With FOLDER, the configuration lives in
    that folder instead, as an identity's login does (claude's
    CLAUDE_CONFIG_DIR, codex's CODEX_HOME)."""

    def __init__(self, tool, tools_bin, home, folder=None):
        self.tool, self.tools_bin, self.home, self.folder = tool, tools_bin, home, folder
        self.trusted = []

    def config(self):
        """Where the tool keeps its configuration and sessions."""
        return self.folder or os.path.join(self.home, ".claude" if self.tool == "claude" else ".codex")

    def point(self, port, logged_in=True):
        getattr(self, "_" + self.tool)("http://127.0.0.1:%d" % port, logged_in)

    def trust(self, folder):
        self.trusted.append(folder)

    def _claude(self, url, logged_in):
        env = {"IS_SANDBOX": "1", "ANTHROPIC_BASE_URL": url, "CLAUDE_CODE_MAX_RETRIES": "2",
               "DISABLE_AUTOUPDATER": "1"}
        if logged_in:
            env["ANTHROPIC_API_KEY"] = API_KEY["claude"]
        # Edits allowed as a user allows them once: the interactive tool asks otherwise.
        write_json(os.path.join(self.config(), "settings.json"), {
            "env": env, "permissions": {"allow": ["Write", "Edit"]}, "skipDangerousModePermissionPrompt": True})
        # What the first interactive start asks once: already answered. Under
        # CLAUDE_CONFIG_DIR claude keeps this file in that folder.
        state_file = os.path.join(self.folder, ".claude.json") if self.folder else os.path.join(self.home, ".claude.json")
        state = read_json(state_file, {})
        state.update({"hasCompletedOnboarding": True, "bypassPermissionsModeAccepted": True,
                      "customApiKeyResponses": {"approved": [API_KEY["claude"][-20:]], "rejected": []}})
        projects = state.setdefault("projects", {})
        for folder in self.trusted:
            projects.setdefault(folder, {}).update({"hasTrustDialogAccepted": True})
        write_json(state_file, state)

    def _codex(self, url, logged_in):
        lines = ['model = "gpt-5.5"', 'model_provider = "mock"', "",
                 "[model_providers.mock]", 'name = "Mock"', 'base_url = "%s/v1"' % url,
                 'wire_api = "responses"', "requires_openai_auth = true",
                 "request_max_retries = 1", "stream_max_retries = 1", "",
                 # The interactive tool's first questions, answered.
                 "[notice.model_migrations]", '"gpt-5.5" = "gpt-6-sol"', ""]
        for folder in self.trusted:
            lines += ['[projects."%s"]' % folder, 'trust_level = "trusted"', ""]
        folder = self.config()
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "config.toml"), "w") as f:
            f.write("\n".join(lines))
        auth = os.path.join(folder, "auth.json")
        if logged_in and not os.path.exists(auth):
            # The tool's own login writes its own file.
            login_env = dict(os.environ, HOME=self.home)
            if self.folder:
                login_env["CODEX_HOME"] = self.folder
            subprocess.run([os.path.join(self.tools_bin, "codex"), "login", "--with-api-key"],
                           input=API_KEY["codex"] + "\n", text=True, capture_output=True, check=True,
                           env=login_env)
        elif not logged_in and os.path.exists(auth):
            os.remove(auth)

    def _opencode(self, url, logged_in):
        write_json(os.path.join(self.home, ".config", "opencode", "opencode.json"), {
            "provider": {"mock": {
                "npm": "@ai-sdk/openai-compatible", "name": "Mock", "options": {"baseURL": url + "/v1"},
                "models": {"test-model": {"name": "Test model", "tool_call": True,
                                          "cost": {"input": 3, "output": 15}}}}},
            "model": "mock/test-model", "autoupdate": False, "share": "disabled"})
        auth = os.path.join(self.home, ".local", "share", "opencode", "auth.json")
        if logged_in:
            write_json(auth, {"mock": {"type": "api", "key": API_KEY["opencode"]}})
        elif os.path.exists(auth):
            os.remove(auth)

    def owns_session(self, session_id):
        """Whether the tool itself keeps a session under this id."""
        if self.tool == "claude":
            root = os.path.join(self.config(), "projects")
            return any(name == session_id + ".jsonl" for _, _, names in os.walk(root) for name in names)
        if self.tool == "codex":
            root = os.path.join(self.config(), "sessions")
            return any(name.endswith(session_id + ".jsonl") for _, _, names in os.walk(root) for name in names)
        db = os.path.join(self.home, ".local", "share", "opencode", "opencode.db")
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as c:
            return c.execute("SELECT count(*) FROM session WHERE id = ?", (session_id,)).fetchone()[0] == 1


# ---------------------------------------------------------------- checks

def found_elsewhere(name, roots, worktree):
    """Files called NAME under ROOTS outside WORKTREE, or in the folder the
    test runs in."""
    hits = [p for p in [os.path.join(os.getcwd(), name)] if os.path.exists(p)]
    for root in roots:
        for folder, dirs, names in os.walk(root):
            if os.path.realpath(folder).startswith(os.path.realpath(worktree)):
                dirs[:] = []
                continue
            if name in names:
                hits.append(os.path.join(folder, name))
    return hits


def check_written(worktree, name, roots, shown=lambda: ""):
    """NAME holds what the model wrote, in the worktree and nowhere else;
    SHOWN() says what the run showed, when it did not."""
    path = os.path.join(worktree, name)
    end = time.time() + 30
    while not os.path.isfile(path):
        if time.time() > end:
            stray = found_elsewhere(name, roots, worktree)
            fail("no %s in the worktree%s; the run showed:\n%s" % (
                name, " but in %r" % (stray,) if stray else "", shown()))
        time.sleep(0.25)
    with open(path) as f:
        if f.read() != CONTENT:
            fail("%s in the worktree does not hold what the model wrote" % name)
    stray = found_elsewhere(name, roots, worktree)
    if stray:
        fail("the edit also landed outside the worktree: %r" % (stray,))


def requests_since(service, count):
    return service.requests()[count:]


def model_requests(entries):
    return [e for e in entries if e["method"] == "POST" and isinstance(e["body"], dict)
            and (e["body"].get("tools") or e["body"].get("messages") or e["body"].get("input"))]


def carried(entries, earlier):
    """Whether a model request among ENTRIES holds the EARLIER prompt."""
    return any(earlier in json.dumps(e["body"]) for e in model_requests(entries))


def events_of(driver, session_id):
    return [e for e in driver.execute(READ)["events"] if e["sessionId"] == session_id]


def ended(events):
    # "exited:N" is a status when N is 0 and an error otherwise.
    return any(e["content"].startswith("exited:") for e in events)


def first_index(events, test):
    for i, e in enumerate(events):
        if test(e):
            return i
    return None


def check_headless_events(tool, events, name):
    """started -> file change with path and diff -> the model's text -> cost -> exited:0."""
    shown = "\n".join(json.dumps(e, ensure_ascii=False) for e in events)
    steps = [
        ("started", lambda e: e["eventType"] == "status" and e["content"].lower() == "started"),
        ("file change of %s with its diff" % name,
         lambda e: e["eventType"] == "file_change" and (e.get("filePath") or "").endswith(name)
         and CONTENT.strip() in (e.get("diff") or "")),
        ("model text", lambda e: e["eventType"] == "output" and FINAL_TEXT in e["content"]),
        # An amount of money; codex reports tokens instead.
        ("cost", lambda e: e["eventType"] == "status"
         and re.search(r"cost|\$\d|tokens" if tool == "codex" else r"cost|\$\d", e["content"], re.I)),
        ("exited:0", lambda e: e["eventType"] == "status" and e["content"] == "exited:0"),
    ]
    at, missing = -1, []
    for what, test in steps:
        i = first_index(events[at + 1:], test)
        if i is None:
            missing.append(what)
        else:
            at += 1 + i
    if missing:
        fail("%s's headless run: no %s in their places; its events:\n%s" % (tool, ", no ".join(missing), shown))
    errors = [e for e in events if e["eventType"] == "error"]
    if errors:
        fail("%s's headless run shows errors: %r" % (tool, errors))


def headless(driver, tool, ws, worktree, prompt, follow_up, roots):
    session = str(uuid.uuid4())
    must(driver, "spawn_agent", {"workstreamId": ws, "sessionId": session, "agentCli": tool,
                                 "worktreePath": worktree, "prompt": prompt, "env": {},
                                 "continueSession": follow_up, "contextFiles": [], "model": None,
                                 "effort": None})
    app_e2e.wait_for("the end of %s's run" % tool, lambda: ended(events_of(driver, session)), 120)
    return events_of(driver, session)


EDITED = "edited by the model"


def edited_in_panel(page, driver, worktree, name, artifacts):
    """codex's patch of a file the worktree already holds, run from the
    agent panel: its file change names the file with the lines the patch
    removed and added, in the events and in the panel."""
    before = CONTENT.strip()
    patch, want = update_patch(name)
    page.click("//select[@data-testid='agent-tool']/option[@value='codex']")
    page.type("//textarea[@data-testid='agent-prompt']", "Please edit it [patch:%s]" % patch, clear=True)
    page.wait("an enabled start", lambda s: s["start"] and not s["start"]["disabled"])
    page.click("//button[@data-testid='agent-start']")

    def shown(s):
        return [e for e in s["entries"] if e["kind"] == "file_change" and (e["path"] or "").endswith(name)
                and "- " + before in (e["diff"] or "") and "+ " + EDITED in (e["diff"] or "")]

    s = page.wait("the update of %s with its removed and added lines" % name,
                  lambda s: shown(s) or (s["phase"] or "").startswith(("codex ended", "codex finished")), 120)
    if not shown(s):
        fail("the panel shows no update of %s with its lines; its entries:\n%s" % (
            name, "\n".join(json.dumps(e, ensure_ascii=False) for e in s["entries"])))
    screenshot(page, artifacts, "real-codex-edit.png")
    page.wait("the end of the edit run", lambda s: (s["phase"] or "").startswith(("codex ended", "codex finished")), 60)
    with open(os.path.join(worktree, name)) as f:
        if f.read() != EDITED + "\n":
            fail("%s in the worktree does not hold the patched line" % name)
    changes = [e for e in driver.execute(READ)["events"] if e["eventType"] == "file_change"
               and (e.get("filePath") or "").endswith("/" + name) and e["content"] == "update"]
    if [e.get("diff") for e in changes] != [want]:
        fail("the update of %s came as %r, not as one file change with the diff %s" % (name, changes, want))


# ---------------------------------------------------------------- terminal mode

# What each interactive tool shows once it takes typing.
READY = {"claude": "\u276f", "codex": "Ask Codex to do anything", "opencode": "Ask anything"}
# A resumed opencode shows its session's turns, and no empty prompt's hint.
RESUMED_READY = {"opencode": "Please write [file:terminal.txt]"}


def ready(driver, tool, pty, settle=1.5, limit=60, resumed=False):
    """Waits for the tool's prompt on its screen, then until it has drawn
    nothing new for SETTLE seconds (at most 10 s more: a tool may animate)."""
    marker = RESUMED_READY.get(tool, READY[tool]) if resumed else READY[tool]
    want = re.sub(r"\s+", "", marker)
    end = time.time() + limit
    seen, last, since = None, None, time.time()
    while time.time() < end:
        r = driver.execute(READ)
        out = r["output"].get(pty, "")
        if pty in r["exits"]:
            fail("%s in its terminal ended (exit %r) before taking a message; it showed:\n%s"
                 % (tool, r["exits"][pty], screen_text(out)))
        if out != last:
            last, since = out, time.time()
        if seen is None and want in re.sub(r"\s+", "", screen_text(out, 10 ** 9)):
            seen = time.time()
        if seen is not None and (time.time() - since >= settle or time.time() - seen >= 10):
            return
        time.sleep(0.25)
    fail("%s in its terminal never showed its prompt %r; it showed:\n%s" % (tool, marker, screen_text(last or "")))


def screen_text(raw, keep=2500):
    """The terminal's text without its control sequences, runs of blanks as one."""
    text = re.sub(r"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_]|[\x00-\x08\x0e-\x1f]",
                  " ", raw)
    return re.sub(r"[ \t\r]+", " ", text)[-keep:]


def update_patch(name):
    """A patch of NAME, which holds what the model wrote, and the diff it makes."""
    before = CONTENT.strip()
    patch = "*** Begin Patch\n*** Update File: %s\n@@\n-%s\n+%s\n*** End Patch\n" % (name, before, EDITED)
    return base64.b64encode(patch.encode()).decode(), json.dumps({"new": EDITED, "old": before}, separators=(",", ":"))


def patched_in_terminal(driver, pty, worktree, cli_session, name, env):
    """codex in its terminal patches a file it wrote before: the transcript
    names that file's changes with their lines, the patch's removed and added."""
    patch, want = update_patch(name)
    must(driver, "agent_send_message", {"ptySessionId": pty, "prompt": "Please edit it [patch:%s]" % patch,
                                        "attachments": []})
    path = os.path.join(worktree, name)
    app_e2e.wait_for("the patch of %s in the worktree" % name, lambda: open(path).read() == EDITED + "\n", 60)
    added = json.dumps({"new": CONTENT.strip(), "old": ""}, separators=(",", ":"))

    def diffs():
        read = invoke(driver, "read_transcript_actions", {"cli": "codex", "worktreePath": worktree,
                                                          "cliSessionId": cli_session, "offset": 0, "env": env})
        if not read["ok"]:
            fail("the transcript of %r: %s" % (cli_session, read["error"]))
        changes = [a for a in read["value"][0] if a["eventType"] == "file_change"
                   and (a.get("filePath") or "").endswith(name)]
        return changes if len(changes) >= 2 else None

    changes = app_e2e.wait_for("both changes of %s in the transcript" % name, diffs, 30)
    if [a.get("diff") for a in changes] != [added, want]:
        fail("the transcript's changes of %s came as %r, not as its addition and then the patch %s" % (
            name, changes, want))


def terminal(driver, tool, ws, worktree, home, service, roots, env=None, first="terminal.txt", then="resumed.txt"):
    """ENV: the identity's variables the run is given; FIRST and THEN: the
    files the started and the resumed session write."""
    env = env or {}
    count = len(service.requests())
    captured_before = len(driver.execute(READ)["captured"])
    pty = must(driver, "spawn_terminal_agent", {"workstreamId": ws, "agentCli": tool, "worktreePath": worktree,
                                                "env": env, "model": None})
    ready(driver, tool, pty)
    must(driver, "agent_send_message", {"ptySessionId": pty, "prompt": "Please write [file:%s]" % first,
                                        "attachments": []})
    check_written(worktree, first, roots, lambda: screen_text(driver.execute(READ)["output"].get(pty, "")))
    captured = app_e2e.wait_for("session-id-captured", lambda: [
        c for c in driver.execute(READ)["captured"][captured_before:] if c["workstream_id"] == ws], 60)
    cli_session = captured[-1]["cli_session_id"]
    if not home.owns_session(cli_session):
        fail("the captured session %r is not one %s keeps" % (cli_session, tool))
    if not carried(requests_since(service, count), "[file:%s]" % first):
        fail("the typed message never reached the model service")
    must(driver, "pty_kill", {"sessionId": pty})

    count = len(service.requests())
    pty = must(driver, "resume_terminal_agent", {"workstreamId": ws, "agentCli": tool, "worktreePath": worktree,
                                                 "cliSessionId": cli_session, "env": env, "model": None})
    ready(driver, tool, pty, resumed=True)
    must(driver, "agent_send_message", {"ptySessionId": pty, "prompt": "Now write [file:%s]" % then,
                                        "attachments": []})
    check_written(worktree, then, roots, lambda: screen_text(driver.execute(READ)["output"].get(pty, "")))
    if not carried(requests_since(service, count), "[file:%s]" % first):
        fail("the resumed session did not carry the earlier turn to the model service")
    if tool == "codex":
        # Last: the service patches again on every later turn of the session.
        patched_in_terminal(driver, pty, worktree, cli_session, then, env)
    must(driver, "pty_kill", {"sessionId": pty})
    return cli_session


def app_servers(home):
    """codex's app-server processes (its daemon and their helpers) of HOME,
    as (pid, command line)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            with open("/proc/%s/environ" % entry, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if " app-server" in cmd and ("HOME=" + home.home).encode() in env:
            found.append((int(entry), cmd))
    return found


def app_server_outlived_its_sessions(driver, ws, worktree, home):
    """codex's terminal starts an app-server daemon in a session of its own,
    which its later sessions share. While one of its sessions lives the
    daemon stays (that session still gets answers, after the other was
    closed from the page); once the last has ended, by itself this time, the
    daemon ends too, as the program would end it at its exit."""
    def start():
        pty = must(driver, "spawn_terminal_agent", {"workstreamId": ws, "agentCli": "codex",
                                                    "worktreePath": worktree, "env": {}, "model": None})
        ready(driver, "codex", pty)
        return pty

    first = start()
    must(driver, "agent_send_message", {"ptySessionId": first, "prompt": "Please write [file:shared-first.txt]",
                                        "attachments": []})
    check_written(worktree, "shared-first.txt", [worktree])
    second = start()
    if not app_servers(home):
        fail("codex started no app-server: nothing here is checked")
    must(driver, "pty_kill", {"sessionId": first})
    time.sleep(4)  # longer than the program takes to end what an ended run left
    must(driver, "agent_send_message", {"ptySessionId": second, "prompt": "Please write [file:shared-second.txt]",
                                        "attachments": []})
    check_written(worktree, "shared-second.txt", [worktree],
                  lambda: screen_text(driver.execute(READ)["output"].get(second, "")))
    # codex quits by itself: the command, then Enter on its own, as typed.
    must(driver, "pty_write", {"sessionId": second, "data": "/quit"})
    time.sleep(1.5)
    must(driver, "pty_write", {"sessionId": second, "data": "\r"})
    app_e2e.wait_for("codex's own end", lambda: second in driver.execute(READ)["exits"], 30)
    end = time.time() + 15
    while app_servers(home) and time.time() < end:
        time.sleep(0.25)
    left = app_servers(home)
    if left:
        fail("codex's app-server outlived its last session: %s" % "; ".join("%d %s" % p for p in left))


# The variable through which an identity's login folder reaches each tool.
FOLDER_VARIABLE = {"claude": "CLAUDE_CONFIG_DIR", "codex": "CODEX_HOME"}


def sql_execute(driver, query, values):
    r = driver.execute_async(INVOKE, ["plugin:sql|execute", {"db": "sqlite:vantorel.db", "query": query,
                                                              "values": values}])
    if not r["ok"]:
        fail("the database could not be written: %r" % (r,))


def under_identity(driver, tool, ws, worktree, home, service, roots, logins):
    """A terminal run under an identity whose login is a folder of its own
    (attached as a detected login): the tool keeps its session there, not in
    the home; it is captured, its transcript is read from there with the
    identity's variables (and is not found without them), and it resumes."""
    folder = os.path.join(logins, "%s-login" % tool)
    os.makedirs(folder)
    login = ToolHome(tool, home.tools_bin, home.home, folder)
    login.trusted = list(home.trusted)
    login.point(service.port)
    now = int(time.time() * 1000)
    provider = {"claude": "anthropic", "codex": "openai"}[tool]
    sql_execute(driver, "INSERT INTO identities (id, name, created_at, updated_at) VALUES ($1, $2, $3, $3)",
                ["id-folder", "Folder login", now])
    sql_execute(driver, "INSERT INTO provider_credentials (id, identity_id, provider, auth_type, vault_ref, "
                        "display_name, config_dir, created_at, updated_at) "
                        "VALUES ($1, $2, $3, 'detected', '', $4, $5, $6, $6)",
                ["cred-folder", "id-folder", provider, "Folder login", folder, now])
    env = must(driver, "resolve_identity_env", {"identityId": "id-folder", "agentCli": tool,
                                                "credentialId": None})["env"]
    if env.get(FOLDER_VARIABLE[tool]) != folder:
        fail("the identity's environment for %s does not name its folder in %s: %r" % (tool, FOLDER_VARIABLE[tool], env))
    cli_session = terminal(driver, tool, ws, worktree, login, service, roots, env, "identity.txt",
                           "identity-resumed.txt")
    if home.owns_session(cli_session):
        fail("%s kept the identity's session %r in the home folder" % (tool, cli_session))
    read = invoke(driver, "read_transcript_actions", {"cli": tool, "worktreePath": worktree,
                                                      "cliSessionId": cli_session, "offset": 0, "env": env})
    if not read["ok"]:
        fail("the transcript of %r under the identity: %s; the folder holds %r" % (
            cli_session, read["error"], [os.path.join(d, n) for d, _, names in os.walk(folder) for n in names
                                         if n.endswith(".jsonl")]))
    actions, offset = read["value"]
    if not any((a.get("filePath") or "").endswith("identity.txt") for a in actions) or offset <= 0:
        fail("the transcript under the identity holds no change of identity.txt: %r (offset %r)" % (actions, offset))
    without = invoke(driver, "read_transcript_actions", {"cli": tool, "worktreePath": worktree,
                                                         "cliSessionId": cli_session, "offset": 0})
    if without["ok"] or without["error"] != "Transcript file not found":
        fail("without the identity's variables the transcript was looked for elsewhere and gave %r" % (without,))
    return cli_session


TRANSCRIPT = """
const panel = document.querySelector('[data-testid="workstream-view"]:not([hidden]) .terminal-agent-panel');
const section = panel && panel.querySelector('[data-testid="transcript-actions"]');
return section ? section.innerText : null;
"""


def identity_in_window(driver, tool, ws, cli_session, artifacts):
    """After a restart the interactive tab lists what the session did only
    under the identity it ran under: with None it says the session file was
    not found, with the identity chosen it shows the file the tool wrote."""
    # What the page keeps of a capture, read again after the reload.
    sql_execute(driver, "UPDATE workstreams SET agent_cli = $1, cli_session_id = $2 WHERE id = $3",
                [tool, cli_session, ws])
    driver.s("POST", "/refresh", {})
    app_e2e.wait_for("the page after the reload", lambda: driver.execute(
        "return document.readyState === 'complete' && !!window.__vantorel"), 30)
    page = AgentPage(driver)
    page.wait("the workstream in the sidebar", lambda s: s["workstreams"])
    page.click("//button[@data-testid='sidebar-workstream']")
    page.click("//button[@data-testid='tab-interactive-agent']")
    page.wait("the interactive agent tab", lambda s: s["panel"] and s["identity"])
    if tool != "claude":
        pick(driver, "interactive-agent-tool", tool)
    s = page.wait("Resume of the saved session", lambda s: s["resume"] and not s["resume"]["disabled"], 20)
    shown = app_e2e.wait_for("the transcript under no identity", lambda: (
        lambda t: t if t and "was not found" in t else None)(driver.execute(TRANSCRIPT)), 20)
    pick(driver, "terminal-agent-identity-select", "id-folder")
    shown = app_e2e.wait_for("the transcript under the identity", lambda: (
        lambda t: t if t and "identity.txt" in t else None)(driver.execute(TRANSCRIPT)), 20)
    if "was not found" in shown:
        fail("the transcript under the identity still says it was not found: %r" % (shown,))
    # codex: the patch that ended the session, with its lines; claude: the
    # file it wrote, with its line.
    lines = ("- " + CONTENT.strip(), "+ " + EDITED) if tool == "codex" else ("+ " + CONTENT.strip(),)
    if tool in ("codex", "claude"):
        app_e2e.wait_for("the changed lines in the transcript", lambda: (
            lambda t: t if t and all(line in t for line in lines) else None)(driver.execute(TRANSCRIPT)), 20)
    screenshot(page, artifacts, "real-%s-identity-transcript.png" % tool)


# ---------------------------------------------------------------- the window's panel

class PanelPage(Page):
    def snapshot(self):
        self.last = self.driver.execute(PANEL_SNAPSHOT)
        # Only the raw output's end is kept: it is read only to say why.
        self.last["raw"] = (self.last.get("raw") or "")[-1500:]
        return self.last


def failed_in_panel(page, tool, case, words, accounts, artifacts):
    """A run from the agent panel shows the tool's words as an error; where a
    login mends it, the Accounts offer too. A run that keeps retrying is
    stopped once its words are shown."""
    page.click("//select[@data-testid='agent-tool']/option[@value='%s']" % tool)
    page.type("//textarea[@data-testid='agent-prompt']", "Please write [file:%s.txt]" % case, clear=True)
    page.wait("an enabled start", lambda s: s["start"] and not s["start"]["disabled"])
    page.click("//button[@data-testid='agent-start']")

    # codex never gives up on a service that is down: its retries are
    # statuses. Any other failure is an error or the run's reason.
    kinds = ("error", "status") if (tool, case) == ("codex", "down") else ("error",)

    def told(s):
        texts = [e["text"] or "" for e in s["entries"] if e["kind"] in kinds] + [s["reason"] or ""]
        return any(words in t for t in texts) and (not accounts or s["accounts"])

    over = []

    def told_or_over(s):
        if told(s):
            return True
        # A run that ended without the words is waited for a moment only.
        if (s["phase"] or "").startswith(("%s ended" % tool, "%s finished" % tool)):
            over.append(time.time())
            return time.time() - over[0] > 3
        return False

    what = "%s's words %r%s (%s)" % (tool, words, " and the Accounts offer" if accounts else "", case)
    s = page.wait(what, told_or_over, 150)
    if not told(s):
        fail("no %s; the panel shows the phase %r, the reason %r, Accounts offered: %r, the entries:\n%s\n"
             "and the raw output's end:\n%s" % (what, s["phase"], s["reason"], s["accounts"],
                                               "\n".join(json.dumps(e, ensure_ascii=False) for e in s["entries"]),
                                               s["raw"]))
    screenshot(page, artifacts, "real-%s-%s.png" % (tool, case))
    if "\x1b" in json.dumps(s["entries"]) or "\\u001b" in json.dumps(s["entries"]):
        fail("the panel shows escape sequences: %r" % (s["entries"],))
    if not (s["stop"] or {}).get("disabled", True):
        page.click("//button[@data-testid='agent-stop']")
    page.wait("the end of the %s run" % case, lambda s: (s["phase"] or "").startswith(
        ("%s ended" % tool, "%s was stopped" % tool, "%s finished" % tool)), 60)


# ---------------------------------------------------------------- the road

def stop_stray_runs(driver):
    """After a failed road: the terminals and runs it left are ended."""
    for pty in list(driver.execute(READ)["output"]):
        invoke(driver, "pty_kill", {"sessionId": pty})
    for session in {e["sessionId"] for e in driver.execute(READ)["events"]}:
        invoke(driver, "kill_agent", {"sessionId": session})


def main():
    program, artifacts, tool, tools_bin = sys.argv[1:5]
    os.makedirs(artifacts, exist_ok=True)
    tools_bin = os.path.realpath(tools_bin)
    if not os.access(os.path.join(tools_bin, tool), os.X_OK):
        fail("%s is not installed in %s (the realtools fixture installs it)" % (tool, tools_bin))
    root = app_e2e.scratch_folder("vantorel-e2e-real-%s-" % tool)
    _, project, plain = make_project(root)
    normal, refusing = Service(root, "normal"), Service(root, "401")
    made = []
    failures = []

    def on_home(home):
        h = ToolHome(tool, tools_bin, home)
        h.point(normal.port)
        made.append(h)

    # The private home outside the temporary folder, as a user's is: codex
    # makes no helper binaries under it there, and its sandbox then refuses
    # every patch ("command failed; retry without sandbox?").
    homes = app_e2e.scratch_folder("homes-", dir=os.path.dirname(os.path.dirname(tools_bin)))
    app_e2e.test_env = lambda: app_e2e.home_env(app_e2e.scratch_folder("home-", dir=homes))
    use_road_env(root, tools_bin, on_home)
    road_env = app_e2e.test_env

    # The tools' own temporary files in a folder of the test's: claude keeps
    # one folder per worktree, which in /tmp would stay behind every run.
    # (codex's daemon sockets stay in /tmp/codex-daemon-UID whatever TMPDIR says.)
    tools_tmp = app_e2e.scratch_folder("vt-tools-")

    def started_in_home():
        # Started as from a desktop launcher: in the home, and PWD says so.
        env = road_env()
        env["PWD"] = env["HOME"]
        env["TMPDIR"] = tools_tmp
        return env

    app_e2e.test_env = started_in_home

    def drive(driver):
        page = PanelPage(driver)
        home = made[-1]
        roots = [root, home.home]
        road = RoadPage(driver)
        add_project(road, plain, project)
        slug = new_workstream(road)
        worktree = os.path.join(project, ".vantorel", "worktrees", slug)
        ws = sql(driver, "SELECT id FROM workstreams WHERE name = $1", [slug])[0]["id"]
        home.trust(worktree)
        home.point(normal.port)
        if driver.execute_async(COLLECT) is not True:
            fail("the page could not listen to the program's events")

        def first_run():
            events = headless(driver, tool, ws, worktree, "Please write [file:headless.txt]", False, roots)
            check_written(worktree, "headless.txt", roots, lambda: "\n".join(e["content"] for e in events))
            check_headless_events(tool, events, "headless.txt")

        def continued():
            count = len(normal.requests())
            events = headless(driver, tool, ws, worktree, "Now write [file:continued.txt]", True, roots)
            if events[-1]["content"] != "exited:0":
                fail("%s's continued run ended %r; its events: %r" % (tool, events[-1]["content"], events))
            check_written(worktree, "continued.txt", roots, lambda: "\n".join(e["content"] for e in events))
            if not carried(requests_since(normal, count), "[file:headless.txt]"):
                fail("the continued run did not carry the earlier turn: the service saw only %r" % (
                    [json.dumps(e["body"])[:300] for e in model_requests(requests_since(normal, count))],))

        def failed(case, port, logged_in, accounts):
            def road():
                home.point(port, logged_in)
                try:
                    failed_in_panel(page, tool, case, WORDS[tool][case], accounts, artifacts)
                finally:
                    home.point(normal.port)
                if found_elsewhere("%s.txt" % case, roots, "/nonexistent"):
                    fail("a refused run wrote %s.txt" % case)
            return road

        roads = [("headless", first_run), ("continue", continued)]
        if tool == "codex":
            # The scripted service patches for codex alone: an update of the file the headless road wrote.
            roads.append(("edit", lambda: edited_in_panel(page, driver, worktree, "headless.txt", artifacts)))
        roads += [("terminal", lambda: terminal(driver, tool, ws, worktree, home, normal, roots))]
        if tool == "codex":
            roads.append(("app-server", lambda: app_server_outlived_its_sessions(driver, ws, worktree, home)))
        roads += [("401", failed("401", refusing.port, True, True)),
                  ("down", failed("down", closed_port(), True, False)),
                  ("nologin", failed("nologin", normal.port, False, True)),
                  # Last: its window check reloads the page.
                  ("identity", lambda: identity_in_window(driver, tool, ws, under_identity(
                      driver, tool, ws, worktree, home, normal, roots, homes), artifacts))]
        # opencode keeps its sessions where its identity's variables leave them.
        roads = [r for r in roads if r[0] != "identity" or tool in FOLDER_VARIABLE]
        for name, road in roads:
            # Each road is told apart: one that fails leaves the next to run.
            try:
                road()
                print("road %s: passed" % name, flush=True)
            except SystemExit:
                failures.append(name)
                print("road %s: FAILED" % name, flush=True)
                stop_stray_runs(driver)

    try:
        app_e2e.drive_program(program, artifacts, "e2e-real-%s.log" % tool, drive)
    finally:
        normal.stop()
        refusing.stop()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(homes, ignore_errors=True)
    if failures:
        fail("%s: the roads %s failed (each said why above)" % (tool, ", ".join(failures)))
    print("ok: released %s in the worktree only, headless, continued, in a terminal captured and resumed "
          "(also under an identity's own login folder, where the tool has one); "
          "401, service down and no login told in its words; screenshots in %s" % (tool, artifacts))


class RoadPage(Page):
    def snapshot(self):
        self.last = self.driver.execute(SIDEBAR_SNAPSHOT + "\nreturn sidebar;")
        return self.last


if __name__ == "__main__":
    main()
