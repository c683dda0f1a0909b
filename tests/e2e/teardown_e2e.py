#!/usr/bin/env python3
"""What the program leaves when it ends, in the real window with fake tools.

A run opens two shells, a program session, a terminal whose program
detaches a job from its session, a dev server whose command leaves a
grandchild behind and takes a second to stop on SIGTERM, a headless agent
whose child starts a session of its own, a terminal agent, a page opened
through the opener (a fake `xdg-open` that stays as the "browser"), and an
attachment, in an active workstream that has a heartbeat. The whole process
tree is read from /proc first (children, grandchildren, the groups and
sessions they made).

Whose each is: the opened page and the detached terminal job are the
user's and live on; the agent's detached child, the dev server and
everything else of the tree end, the dev server only after its stop.

1. SIGTERM: the program's processes end, the user's live on, the dev server
   finished its stop, the database holds no active workstream and no
   heartbeat, the hook files are gone.
2. SIGKILL (a fresh home): the same for the processes; the row stays active
   with its heartbeat, the hook file and the attachment stay.
   Its terminal agent is started from the Interactive agent tab under an
   identity whose login lives in a folder of its own.
3. The next start in that home shows the workstream as interrupted (banner
   and sidebar) with the identity Resume uses, the scan for leftovers removes
   the hook file but never the staged attachment, and Resume continues the
   captured agent session under that identity's login folder (also after the
   workstream's identity choice changed meanwhile).
4. Killed again and that identity's login removed: Resume refuses to start
   the tool under its own login; then the identity deleted: the page says
   so, and Resume starts no tool.
Keeps screenshots.

Usage: teardown_e2e.py PROGRAM ARTIFACT_DIR
"""
import base64
import json
import os
import shutil
import signal
import sqlite3
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import INVOKE, fail, wait_for  # noqa: E402
from agent_panel_e2e import CLAUDE_HELP, FAKE_CLAUDE_HEAD, executable  # noqa: E402
from changes_panel_e2e import screenshot  # noqa: E402
from workstream_road_e2e import RoadPage, add_project, make_project, new_workstream, sql  # noqa: E402
from interactive_agent_e2e import pick  # noqa: E402

SESSION_ID = "0b6f1e3a-7c2d-4e8f-9a10-5b4c3d2e1f00"
GONE_WITHIN = 30.0  # a hang, not a pace: ends at once when they are gone

# One fake claude for both modes: headless (FAKE_MODE=headless in the run's
# environment) prints one event, starts a child in a session of its own and
# waits; in a terminal it keeps its arguments and environment, writes its
# session file where the watcher looks (unless resumed: under its login
# folder when it has one, as claude does) and reads its input until it ends.
FAKE_CLAUDE = FAKE_CLAUDE_HEAD + r"""dump = %(dump)r
if os.environ.get("FAKE_MODE") == "headless":
    print('{"type":"system","subtype":"init","session_id":"headless-run"}', flush=True)
    child = subprocess.Popen(["sleep", "1001"], start_new_session=True)
    with open(os.path.join(dump, "headless.part"), "w") as f:
        f.write("%%d %%d" %% (os.getpid(), child.pid))
    os.rename(os.path.join(dump, "headless.part"), os.path.join(dump, "headless"))
    while True:
        time.sleep(1)
with open(os.path.join(dump, "terminal-%%d.args" %% os.getpid()), "w") as f:
    f.write("\n".join(sys.argv[1:]) + "\n")
with open(os.path.join(dump, "terminal-%%d.env.part" %% os.getpid()), "w") as f:
    json.dump(dict(os.environ), f)
os.rename(os.path.join(dump, "terminal-%%d.env.part" %% os.getpid()), os.path.join(dump, "terminal-%%d.env" %% os.getpid()))
print("fake claude ready", flush=True)
if "--resume" not in sys.argv:
    time.sleep(1.0)
    # claude's folder name: every character but an ASCII letter or digit a dash.
    name = "".join(c if c.isascii() and c.isalnum() else "-" for c in os.getcwd())
    logins = os.environ.get("CLAUDE_CONFIG_DIR") or os.path.join(os.environ["HOME"], ".claude")
    folder = os.path.join(logins, "projects", name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, %(session)r + ".jsonl"), "w") as f:
        f.write('{"type":"system","subtype":"init","session_id":"%(session)s"}\n')
for line in sys.stdin:
    pass
"""

# The dev server: its command gets "--port N"; the shell leaves a sleep
# behind, and its stop takes a second before it writes that it stopped.
DEV_SERVER = """#!/bin/sh
sleep 1002 &
python3 -m http.server "$2" --bind 127.0.0.1 &
trap 'sleep 1; echo stopped > %(dump)s/server-stopped; exit 0' TERM
wait
"""
# What the opener starts for the user: it stays, as a browser would.
XDG_OPEN = "#!/bin/sh\nexec sleep 1005\n"
# Processes that are the user's (by their command line): they outlive the program.
USERS = ["sleep 1005", "sleep 1006"]

BANNER = """
const q = s => document.querySelector(s);
const b = q('[data-testid="recovery-banner"]');
return {
  banner: b ? b.innerText : null,
  items: [...document.querySelectorAll('[data-testid="recovery-item"]')].map(e => e.innerText),
  statuses: [...document.querySelectorAll('.side-status')].map(e => e.textContent),
  resumed: [...document.querySelectorAll('[data-testid="recovery-resumed"]')].map(e => e.innerText),
  error: (q('[data-testid="recovery-error"]') || {}).innerText || null,
};
"""


class BannerPage(RoadPage):
    def banner(self):
        return self.driver.execute(BANNER)


def call(driver, command, args):
    r = driver.execute_async(INVOKE, [command, args])
    if not r["ok"]:
        fail("%s answered %r" % (command, r))
    return r["value"]


def make_env(root, tools):
    home = os.path.join(root, "home-%s" % uuid.uuid4().hex[:6])
    os.makedirs(home)
    # Asked with -c it answers the login PATH; otherwise it is the shell.
    shell = os.path.join(root, "login-shell")
    if not os.path.exists(shell):
        executable(shell, "#!/bin/sh\n[ \"$2\" = -c ] && { echo '%s:/usr/bin:/bin'; exit 0; }\nexec /bin/sh \"$@\"\n" % tools)
    with open(os.path.join(home, ".gitconfig"), "w") as f:
        f.write("[user]\n\tname = T\n\temail = t@example.invalid\n")
    env = dict(os.environ)
    env.pop("ANTHROPIC_API_KEY", None)
    env.update({"HOME": home, "PATH": tools + ":" + env.get("PATH", "/usr/bin:/bin"),
                "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_DATA_HOME": os.path.join(home, ".local/share"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                "SHELL": shell})
    if os.geteuid() == 0:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    return env


def use_env(env):
    app_e2e.test_env = lambda: dict(env)


# ---- the process tree -------------------------------------------------------

def stat_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return None
    fields = text.rsplit(")", 1)[1].split()
    # state ppid pgrp session ... starttime (the 20th after the name)
    return {"pid": pid, "state": fields[0], "ppid": int(fields[1]), "pgrp": int(fields[2]),
            "sid": int(fields[3]), "start": int(fields[19]), "cmd": cmd}


def table():
    return [p for p in (stat_of(int(e)) for e in os.listdir("/proc") if e.isdigit()) if p]


def tree_of(root):
    """The program and everything it answers for: its descendants, and every
    process in a group or session that one of them made."""
    procs = table()
    children = {}
    for p in procs:
        children.setdefault(p["ppid"], []).append(p)
    found = {}
    todo = [root]
    while todo:
        pid = todo.pop()
        for c in children.get(pid, []):
            if c["pid"] not in found:
                found[c["pid"]] = c
                todo.append(c["pid"])
    made = set(found) | {root}
    for p in procs:
        if p["pid"] not in found and p["pid"] != root and (p["pgrp"] in made or p["sid"] in made):
            found[p["pid"]] = p
    return [p for p in found.values() if p["state"] != "Z"]


def alive(p):
    now = stat_of(p["pid"])
    return now is not None and now["start"] == p["start"] and now["state"] != "Z"


def home_of(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            pairs = f.read().split(b"\0")
    except OSError:
        return ""
    return next((v[5:].decode(errors="replace") for v in pairs if v.startswith(b"HOME=")), "")


def users_processes():
    # Only this test's: another run of it may be leaving its own at the same time.
    return [p for p in table() if p["state"] != "Z" and any(p["cmd"] == u for u in USERS)
            and home_of(p["pid"]).startswith(ROOT + os.sep)]


def check_all_end(tree, what):
    start = time.time()
    while time.time() - start < GONE_WITHIN:
        left = [p for p in tree if alive(p)]
        if not left:
            return time.time() - start
        time.sleep(0.1)
    for p in left:
        try:
            os.kill(p["pid"], signal.SIGKILL)
        except OSError:
            pass
    fail("after %s these processes of the program's tree still run: %s" % (
        what, "; ".join("%d %s" % (p["pid"], p["cmd"]) for p in left)))


def need_in_tree(tree, pieces):
    cmds = [p["cmd"] for p in tree]
    for piece in pieces:
        if not any(piece in c for c in cmds):
            fail("the tree lacks %r: %r" % (piece, cmds))


# ---- one run ----------------------------------------------------------------

def database(env):
    for dirpath, _dirs, files in os.walk(env["HOME"]):
        if "vantorel.db" in files:
            return os.path.join(dirpath, "vantorel.db")
    fail("no vantorel.db under the private home")


def rows(env):
    con = sqlite3.connect("file:%s?mode=ro" % database(env), uri=True, timeout=10)
    try:
        return [dict(zip(("name", "status", "heartbeat", "cli_session_id"), r)) for r in
                con.execute("SELECT name, status, last_heartbeat_at, cli_session_id FROM workstreams")]
    finally:
        con.close()


def hook_files(env):
    folder = os.path.join(env["HOME"], ".vantorel", "sessions")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


IDENTITY = "e2e-work"


def start_under_identity(page, logins):
    """The terminal agent started from the Interactive agent tab under an
    identity whose claude login is in LOGINS (a found login, as the Accounts
    page records it)."""
    driver = page.driver
    call(driver, "plugin:sql|execute", {"db": "sqlite:vantorel.db", "query":
         "INSERT INTO identities (id, name, created_at, updated_at) VALUES ($1, 'Work', 1, 1)", "values": [IDENTITY]})
    call(driver, "plugin:sql|execute", {"db": "sqlite:vantorel.db", "query":
         "INSERT INTO provider_credentials (id, identity_id, provider, auth_type, vault_ref, config_dir, display_name, "
         "created_at, updated_at) VALUES ('e2e-login', $1, 'anthropic', 'detected', '', $2, 'Claude login', 1, 1)",
         "values": [IDENTITY, logins]})
    page.click("//button[@data-testid='tab-interactive-agent']")
    pick(driver, "terminal-agent-identity-select", IDENTITY)
    page.click("//section[contains(@class,'terminal-agent-panel')]//button[@data-testid='terminal-agent-start']")


def open_everything(page, env, dump, project, tools, logins=None):
    driver = page.driver
    slug = new_workstream(page)
    worktree = os.path.join(project, ".vantorel", "worktrees", slug)
    ws = sql(driver, "SELECT id, project_id FROM workstreams WHERE name = $1", [slug])[0]
    # A new first workstream starts the checkpoint service, whose first pass
    # stamps the heartbeat at once.
    wait_for("the heartbeat", lambda: sql(driver, "SELECT last_heartbeat_at FROM workstreams WHERE id = $1",
                                          [ws["id"]])[0]["last_heartbeat_at"], 30)
    for _ in range(2):
        call(driver, "pty_spawn", {"workstreamId": ws["id"], "worktreePath": worktree})
    call(driver, "pty_spawn_command", {"sessionKey": "e2e-program", "program": "sh",
                                       "args": ["-c", "sleep 1003 & exec sleep 1004"], "cwd": worktree})
    # The user detaches a job from a terminal: it left the terminal's session.
    call(driver, "pty_spawn_command", {"sessionKey": "e2e-detach", "program": "sh",
                                       "args": ["-c", "setsid -f sleep 1006; exec sleep 1007"], "cwd": worktree})
    call(driver, "plugin:opener|open_url", {"url": "https://example.invalid/"})
    call(driver, "start_dev_server", {"projectId": ws["project_id"], "command": os.path.join(tools, "devserver"),
                                      "cwd": project})
    call(driver, "spawn_agent", {"workstreamId": ws["id"], "sessionId": str(uuid.uuid4()), "agentCli": "claude",
                                 "worktreePath": worktree, "prompt": "stay", "env": {"FAKE_MODE": "headless"},
                                 "continueSession": False, "contextFiles": []})
    if logins:
        start_under_identity(page, logins)
    else:
        call(driver, "spawn_terminal_agent", {"workstreamId": ws["id"], "agentCli": "claude", "worktreePath": worktree,
                                              "env": {}})
    png = base64.b64encode(b"\x89PNG\r\n\x1a\n" + os.urandom(64)).decode()
    attachment = call(driver, "save_clipboard_image", {"workstreamId": ws["id"], "data": png, "extension": "png"})
    wait_for("the headless agent's child", lambda: os.path.exists(os.path.join(dump, "headless")), 30)
    # The page keeps the captured session id with the workstream.
    wait_for("the captured session id", lambda: sql(driver, "SELECT cli_session_id FROM workstreams WHERE id = $1",
                                                    [ws["id"]])[0]["cli_session_id"] == SESSION_ID, 40)
    wait_for("the hook files", lambda: hook_files(env), 20)
    wait_for("the dev server's grandchild", lambda: any("sleep 1002" in p["cmd"] for p in table()), 20)
    wait_for("the user's processes", lambda: len(users_processes()) == len(USERS), 20)
    return slug, worktree, ws, attachment


def start_run(env, log):
    use_env(env)
    driver_proc, driver = app_e2e.start(PROGRAM, log)
    pids = app_e2e.program_pids(PROGRAM, under=driver_proc.pid)
    if len(pids) != 1:
        fail("expected one instance of the program, found %r" % (pids,))
    return driver_proc, driver, pids[0]


def end_run(program_pid, sig, driver_proc, what, dump):
    users = users_processes()
    tree = [p for p in tree_of(program_pid) if p["pid"] not in {u["pid"] for u in users}]
    need_in_tree(tree, ["sleep 1001", "sleep 1002", "sleep 1003", "sleep 1004", "sleep 1007", "http.server",
                        "fake-claude"])
    stopped = os.path.join(dump, "server-stopped")
    if os.path.exists(stopped):
        os.remove(stopped)
    me = stat_of(program_pid)
    os.kill(program_pid, sig)
    took = check_all_end(tree + [me], what)
    app_e2e.stop_driver(driver_proc)
    left = [u["cmd"] for u in users if not alive(u)]
    for u in users:
        try:
            os.kill(u["pid"], signal.SIGKILL)
        except OSError:
            pass
    if left:
        fail("after %s the user's processes were ended: %r" % (what, left))
    if not os.path.exists(stopped):
        fail("after %s the dev server was not given the time to stop" % what)
    return took, len(tree)


def run_and_end(env, sig, name, artifacts, where, logins=None):
    """A run with everything open, ended by SIG; answers what it made."""
    plain, project, tools, dump = where
    with open(os.path.join(artifacts, "e2e-teardown-%s.log" % name), "w") as log:
        driver_proc, driver, pid = start_run(env, log)
        page = BannerPage(driver)
        add_project(page, plain, project)
        slug, worktree, ws, attachment = open_everything(page, env, dump, project, tools, logins)
        screenshot(page, artifacts, "teardown-running-%s.png" % name)
        hooks = hook_files(env)
        took, n = end_run(pid, sig, driver_proc, signal.Signals(sig).name, dump)
    return slug, worktree, ws, attachment, hooks, "%s: %d processes gone in %.1f s" % (
        signal.Signals(sig).name, n + 1, took)


def main():
    global PROGRAM, ROOT
    PROGRAM, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = ROOT = app_e2e.scratch_folder("vantorel-e2e-teardown-")
    tools, project, plain = make_project(root)
    dump = os.path.join(root, "dump")
    os.makedirs(dump)
    # Named so that the tree check finds it in its command line.
    executable(os.path.join(tools, "fake-claude"), FAKE_CLAUDE % {"dump": dump, "session": SESSION_ID, "help": CLAUDE_HELP})
    executable(os.path.join(tools, "claude"), "#!/bin/sh\nexec python3 '%s' \"$@\"\n" % os.path.join(tools, "fake-claude"))
    executable(os.path.join(tools, "devserver"), DEV_SERVER % {"dump": dump})
    executable(os.path.join(tools, "xdg-open"), XDG_OPEN)
    figures = []

    # 1. SIGTERM
    env = make_env(root, tools)
    first_slug, first_worktree, _ws, first_attachment, _hooks, figure = run_and_end(
        env, signal.SIGTERM, "term", artifacts, (plain, project, tools, dump))
    figures.append(figure)
    app_e2e.check_shutdown_lines(os.path.join(artifacts, "e2e-teardown-term.log"))
    left = [r for r in rows(env) if r["status"] == "active" or r["heartbeat"] is not None]
    if left:
        fail("after SIGTERM the database still holds %r" % (left,))
    if hook_files(env):
        fail("after SIGTERM hook files are left: %r" % (hook_files(env),))

    # 2. SIGKILL, in a home of its own (the first left its workstream paused).
    os.remove(os.path.join(dump, "headless"))
    env = make_env(root, tools)
    logins = os.path.join(root, "work-logins")
    os.makedirs(logins)
    slug, worktree, crashed_ws, attachment, hooks, figure = run_and_end(
        env, signal.SIGKILL, "kill", artifacts, (plain, project, tools, dump), logins)
    figures.append(figure)
    crashed = rows(env)
    if [(r["name"], r["status"], r["heartbeat"] is not None, r["cli_session_id"]) for r in crashed] != \
            [(slug, "active", True, SESSION_ID)]:
        fail("after SIGKILL the row reads %r" % (crashed,))
    if hook_files(env) != hooks or not os.path.exists(attachment):
        fail("what the killed run left is not there: hooks %r, attachment %s" % (hook_files(env), attachment))
    # The session was found in the identity's login folder and kept with it;
    # the workstream's choice of identity changes afterwards.
    con = sqlite3.connect(database(env), timeout=10)
    try:
        kept = con.execute("SELECT cli_session_identity FROM workstreams").fetchall()
        con.execute("UPDATE workstreams SET identity_id = NULL")
        con.commit()
    finally:
        con.close()
    if kept != [(IDENTITY,)]:
        fail("the captured session was kept with the identity %r" % (kept,))

    # 3. The next start.
    with open(os.path.join(artifacts, "e2e-teardown-restart.log"), "w") as log:
        driver_proc, driver, pid = start_run(env, log)
        page = BannerPage(driver)
        try:
            s = wait_for("the interrupted banner", lambda: (lambda s: s if s["items"] and s["statuses"] else None)(
                page.banner()), 30)
            if len(s["items"]) != 1 or slug not in s["items"][0] or SESSION_ID not in s["items"][0] \
                    or "It resumes under the identity Work, as it ran." not in s["items"][0] \
                    or "Interrupted" not in s["statuses"]:
                fail("the interrupted workstream is shown as %r" % (s,))
            screenshot(page, artifacts, "teardown-interrupted.png")
            # The first run's workstream is known too (its row is in the other home).
            scan = call(driver, "scan_project_resources", {
                "projectPath": project, "knownWorktreePaths": [worktree, first_worktree],
                "knownBranchNames": ["vantorel/" + slug, "vantorel/" + first_slug]})
            # The scan removes hook files, never the attachments the page still has to send.
            if hook_files(env) or not os.path.exists(attachment) or scan["autoCleanedCount"] < 1:
                fail("the clean-up left hooks %r, attachment there: %s (scan %r)" % (
                    hook_files(env), os.path.exists(attachment), scan))
            call(driver, "cleanup_attachment_temps", {"workstreamId": crashed_ws["id"]})
            if scan["orphanWorktrees"] or scan["orphanBranches"]:
                fail("the workstream's own worktree or branch was offered for deletion: %r" % (scan,))
            before = set(os.listdir(dump))
            page.click("//button[@data-testid='recovery-resume']")
            s = wait_for("the resumed agent", lambda: (lambda s: s if s["resumed"] and not s["items"] else None)(
                page.banner()), 30)
            if s["error"] or "Interrupted" in s["statuses"]:
                fail("resume left %r" % (s,))
            args = wait_for("the resumed tool's arguments",
                            lambda: [f for f in set(os.listdir(dump)) - before if f.endswith(".args")], 20)
            with open(os.path.join(dump, args[0])) as f:
                given = f.read().split()
            if given[:2] != ["--resume", SESSION_ID]:
                fail("the tool was resumed with %r" % (given,))
            dumped = os.path.join(dump, args[0][:-len(".args")] + ".env")
            wait_for("the resumed tool's environment", lambda: os.path.exists(dumped), 20)
            with open(dumped) as f:
                resumed_env = json.load(f)
            if resumed_env.get("CLAUDE_CONFIG_DIR") != logins:
                fail("the tool was resumed with CLAUDE_CONFIG_DIR=%r, not %r" % (
                    resumed_env.get("CLAUDE_CONFIG_DIR"), logins))
            if rows(env)[0]["status"] != "active":
                fail("the resumed row reads %r" % (rows(env),))
            screenshot(page, artifacts, "teardown-resumed.png")
            # Killed again while the resumed session runs (the checkpoint
            # service stamped the row at this start).
            tree = tree_of(pid) + [stat_of(pid)]
            os.kill(pid, signal.SIGKILL)
            check_all_end(tree, "the second SIGKILL")
        finally:
            app_e2e.end_program(PROGRAM, driver_proc)

    # 4. Its login removed from the identity before the next start: the core
    # would answer the tool's own login, so nothing is started under it.
    con = sqlite3.connect(database(env), timeout=10)
    try:
        con.execute("DELETE FROM provider_credentials WHERE identity_id = ?", [IDENTITY])
        con.commit()
    finally:
        con.close()
    with open(os.path.join(artifacts, "e2e-teardown-gone.log"), "w") as log:
        driver_proc, driver, pid = start_run(env, log)
        page = BannerPage(driver)
        try:
            s = wait_for("the interrupted banner again", lambda: (lambda s: s if s["items"] else None)(page.banner()), 30)
            if "It resumes under the identity Work, as it ran." not in s["items"][0]:
                fail("the banner does not tell the identity: %r" % (s["items"],))
            before = set(os.listdir(dump))
            page.click("//button[@data-testid='recovery-resume']")
            s = wait_for("the refusal", lambda: (lambda s: s if s["error"] else None)(page.banner()), 20)
            if not s["error"].startswith("%s was not resumed. Work holds no credential this tool can run under any "
                                         "more, so the session was not resumed under the tool’s own login" % slug) \
                    or s["resumed"] or len(s["items"]) != 1:
                fail("the resume without a credential reads %r" % (s,))
            screenshot(page, artifacts, "teardown-no-credential.png")
            time.sleep(2)
            if set(os.listdir(dump)) - before:
                fail("a tool was started under its own login: %r" % (set(os.listdir(dump)) - before,))
            # Then the identity deleted, and the page loaded again in the
            # same run: it says so, and again nothing is started under
            # another account.
            call(driver, "plugin:sql|execute", {"db": "sqlite:vantorel.db",
                 "query": "DELETE FROM identities WHERE id = $1", "values": [IDENTITY]})
            driver.s("POST", "/refresh", {})
            s = wait_for("the interrupted banner after the reload", lambda: (
                lambda s: s if s["items"] and "deleted" in s["items"][0] else None)(page.banner()), 30)
            if "The identity it ran under was deleted: Resume will not start it under another account." \
                    not in s["items"][0]:
                fail("the banner does not tell the deleted identity: %r" % (s["items"],))
            page.click("//button[@data-testid='recovery-resume']")
            s = wait_for("the refusal", lambda: (lambda s: s if s["error"] else None)(page.banner()), 20)
            if not s["error"].startswith("The identity this session ran under was deleted, so the session was not "
                                         "resumed under another account.") or s["resumed"] or len(s["items"]) != 1:
                fail("the refused resume reads %r" % (s,))
            screenshot(page, artifacts, "teardown-identity-gone.png")
            time.sleep(2)
            if set(os.listdir(dump)) - before:
                fail("a tool was started without its identity: %r" % (set(os.listdir(dump)) - before,))
        finally:
            app_e2e.end_program(PROGRAM, driver_proc)
    # The first run's attachment is left on purpose (its workstream is gone with that home).
    shutil.rmtree(os.path.dirname(first_attachment), ignore_errors=True)
    print("ok: " + "; ".join(figures) + "; the next start showed the interrupted workstream, cleaned its leftovers "
          "and resumed its agent session under its identity's login folder, refused it once that identity's login "
          "was removed and once the identity was deleted; the user's processes lived on and the dev server had its stop; "
          "screenshots in %s" % artifacts)


if __name__ == "__main__":
    main()
