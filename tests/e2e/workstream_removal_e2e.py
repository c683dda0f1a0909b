#!/usr/bin/env python3
"""Removing a workstream while things run in it, in the real window: a dev
server, a headless agent run (the fake `claude`, which never ends by
itself) and a shell running `sleep 600`, all in the workstream's worktree.
The removal question names them ("Stops: the dev server on :PORT, 1 agent
run, 1 shell"); once the workstream is gone no process of the machine has
its working folder in the deleted worktree, the dev server was asked to
stop with SIGTERM (its grace) before anything was killed, and its port is
free. Keeps screenshots.

Usage: workstream_removal_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail  # noqa: E402
from agent_panel_e2e import FIXTURE_BIN, executable  # noqa: E402
from changes_panel_e2e import screenshot  # noqa: E402
from workstream_road_e2e import (SIDEBAR_SNAPSHOT, TERMINAL_SCREEN, RoadPage, git, make_project,  # noqa: E402
                                 new_workstream_named, use_road_env)

SNAPSHOT = SIDEBAR_SNAPSHOT + TERMINAL_SCREEN + """
const view = q('[data-testid="workstream-view"]:not([hidden])');
const inView = s => view ? view.querySelector(s) : null;
return Object.assign(sidebar, {
  server: (inView('[data-testid="dev-server-status"]') || {}).textContent || null,
  status: all('[data-testid="sidebar-status"]'),
  confirm: text('[data-testid="remove-confirm"] p'),
  stops: text('[data-testid="remove-stops"]'),
  yes: (b => b ? {text: b.textContent, disabled: b.disabled} : null)(q('[data-testid="remove-confirm-yes"]')),
  notice: text('[data-testid="workstream-notice"]'),
  screen,
});
"""

# Serves on the port appended as --port; on SIGTERM notes it beside the
# project and ends after a short tidy-up, as a real server does.
DEV_SERVER = r'''#!/usr/bin/env python3
import http.server, os, signal, sys, time
port = int(sys.argv[sys.argv.index("--port") + 1])
def term(*_):
    beside_tools = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(beside_tools, "server-got-sigterm"), "w") as f:
        f.write("%d\n" % os.getpid())
    time.sleep(0.5)
    os._exit(0)
signal.signal(signal.SIGTERM, term)
server = http.server.HTTPServer(("127.0.0.1", port), http.server.SimpleHTTPRequestHandler)
print("  Local:   http://localhost:%d/" % port, flush=True)
server.serve_forever()
'''


class RemovalPage(RoadPage):
    def snapshot(self):
        self.last = self.driver.execute(SNAPSHOT)
        return self.last


def in_folder(folder):
    """The processes of the machine whose working folder is FOLDER or
    inside it (deleted or not): (pid, command line)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cwd = os.readlink("/proc/%s/cwd" % entry)
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        if cwd == folder or cwd.startswith(folder + "/") or cwd == folder + " (deleted)":
            found.append((int(entry), cmd))
    return found


def port_free(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def start_all(page, worktree, tools):
    """The dev server, the agent run and a shell, all in the worktree."""
    from terminal_flow_e2e import type_keys
    executable(os.path.join(tools, "removal-dev-server"), DEV_SERVER)
    view = "//*[@data-testid='workstream-view' and not(@hidden)]"
    page.click("//button[@data-testid='tab-dev-server']")
    page.type(view + "//input[@data-testid='dev-server-command']", "removal-dev-server", clear=True)
    page.click(view + "//button[@data-testid='dev-server-start']")
    s = page.wait("the dev server ready", lambda s: (s["server"] or "").startswith("Ready at"), 30)
    port = int(s["server"].rstrip("/").rsplit(":", 1)[1])

    page.click("//button[@data-testid='tab-agent']")
    page.wait("an enabled start", lambda s: page.driver.execute(
        "const b = document.querySelector('[data-testid=\"workstream-view\"]:not([hidden]) [data-testid=\"agent-start\"]');"
        "return !!b && !b.disabled;"))
    page.click(view + "//button[@data-testid='agent-start']")
    page.wait("the agent running", lambda s: "Agent running" in s["status"], 30)

    page.click("//button[@data-testid='tab-terminals']")
    page.wait("the shell's prompt", lambda s: (s["screen"] or "").strip(), 30)
    type_keys(page.driver, "sleep 600\ue007")
    app_e2e.wait_for("sleep 600 in the worktree", lambda: any(cmd == "sleep 600" for _, cmd in in_folder(worktree)), 20)
    return port


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-removal-")
    tools, project, _plain = make_project(root)
    term_file = os.path.join(root, "server-got-sigterm")
    executable(os.path.join(tools, "claude"),
               "#!/bin/sh\n"
               "[ \"$1\" = --version ] && { echo 'claude 9.9 (fake)'; exit 0; }\n"
               "FAKE_AGENT_MODE=hang exec '%s/claude' \"$@\"\n" % os.path.realpath(FIXTURE_BIN))
    use_road_env(root, tools)

    def drive(driver):
        page = RemovalPage(driver)
        page.wait("the first screen", lambda s: s["empty"] is not None)
        page.click("//button[@data-testid='add-project']")
        page.type("//input[@data-testid='project-folder']", project, clear=True)
        page.click("//button[@data-testid='add-project-submit']")
        page.wait("the project in the sidebar", lambda s: s["projects"] == ["project"] and s["task"])
        new_workstream_named(page, "Give the page a header", "header")
        worktree = os.path.join(project, ".vantorel", "worktrees", "header")
        port = start_all(page, worktree, tools)
        running = in_folder(worktree)
        if len(running) < 3:
            fail("not everything runs in the worktree: %r" % (running,))

        page.click("//button[@data-testid='remove-workstream']")
        s = page.wait("the question naming what runs", lambda s: s["stops"])
        if s["stops"] != "Stops: the dev server on :%d, 1 agent run, 1 shell" % port:
            fail("the removal question says %r" % (s["stops"],))
        screenshot(page, artifacts, "workstream-removal-question.png")
        started = time.time()
        page.click("//button[@data-testid='remove-confirm-yes']")
        page.wait("the workstream gone", lambda s: s["workstreams"] == [] and s["title"] is None, 60)
        took = time.time() - started
        left = in_folder(worktree)
        if left:
            fail("still running in the deleted worktree: %r" % (left,))
        if os.path.exists(worktree):
            fail("the worktree folder is still there")
        if not os.path.exists(term_file):
            fail("the dev server was not asked to stop with SIGTERM")
        if not port_free(port):
            fail("something still listens on :%d" % port)
        if git("branch", "--list", "vantorel/header", cwd=project).strip():
            fail("the branch without commits of its own was kept")
        screenshot(page, artifacts, "workstream-removal-done.png")
        print("removed in %.1f s with a dev server, an agent run and a shell running" % took)

    app_e2e.drive_program(program, artifacts, "e2e-workstream-removal.log", drive)
    print("ok: the removal question named the dev server, the agent run and the shell; nothing left running in "
          "the deleted worktree; screenshots in %s" % artifacts)


if __name__ == "__main__":
    main()
