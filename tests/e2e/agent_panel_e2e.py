#!/usr/bin/env python3
"""The agent run panel in the real program: a fake login shell hands the
program a PATH holding a fake `claude`, so the panel lists claude with its
version and the other tools as not installed; the start button explains
what is missing until a folder and a prompt are given; starting shows the
core's answer as a plain sentence with the details a click away. Also
checks that start-up bound the hook socket and wrote the notify script in
the private home. Keeps a screenshot.

Usage: agent_panel_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import shutil
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail  # noqa: E402
from changes_panel_e2e import Page, screenshot  # noqa: E402

SNAPSHOT = """
const q = s => document.querySelector(s);
const text = s => { const e = q(s); return e ? e.textContent : null; };
const button = id => { const b = q('[data-testid="' + id + '"]'); return b ? {disabled: b.disabled, title: b.title} : null; };
return {
  tools: [...document.querySelectorAll('[data-testid="agent-tool"] option')].map(o => [o.value, o.textContent, o.disabled]),
  tool: (q('[data-testid="agent-tool"]') || {}).value,
  start: button('agent-start'),
  stop: button('agent-stop'),
  phase: text('[data-testid="agent-phase"]'),
  error: text('[data-testid="agent-error"]'),
};
"""


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)


class AgentPage(Page):
    def snapshot(self):
        self.last = self.driver.execute(SNAPSHOT)
        return self.last


def run(page, home, work):
    s = page.wait("the detected tools", lambda s: len(s["tools"]) == 4)
    if s["tools"][0] != ["claude", "claude (claude 9.9 (fake))", False]:
        fail("claude is not offered with its version: %r" % (s["tools"],))
    if [t[2] for t in s["tools"][1:]] != [True, True, True]:
        fail("tools that are not installed can be chosen: %r" % (s["tools"],))
    if s["tool"] != "claude" or not s["start"]["disabled"] or s["stop"]["title"] != "No agent is running":
        fail("unexpected initial buttons: %r" % (s,))
    if s["start"]["title"] != "Choose the folder to run the agent in":
        fail("start does not say what is missing: %r" % (s["start"],))
    page.type('//*[@data-testid="agent-folder"]', work)
    page.wait("the prompt hint", lambda s: s["start"]["title"] == "Type a prompt for the agent")
    page.type('//*[@data-testid="agent-prompt"]', "Say hello")
    page.wait("an enabled start", lambda s: not s["start"]["disabled"])
    page.click('//*[@data-testid="agent-start"]')
    # Until runs are wired in the core, the answer is its refusal: told in
    # a sentence, with the core's text under Details.
    s = page.wait("the start's answer", lambda s: s["error"] is not None)
    if not s["error"].startswith("The agent could not be started.") or "spawn_agent" not in s["error"]:
        fail("unexpected error: %r" % (s["error"],))
    if s["phase"] != "claude could not start." or not s["stop"]["disabled"]:
        fail("unexpected state after the refusal: %r" % (s,))
    sock = os.path.join(home, ".vantorel", "notify.sock")
    if not stat.S_ISSOCK(os.stat(sock).st_mode) or os.stat(sock).st_mode & 0o777 != 0o600:
        fail("the hook socket is missing or open to others")
    if not os.access(os.path.join(home, ".vantorel", "bin", "notify"), os.X_OK):
        fail("the notify script is missing")


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = tempfile.mkdtemp(prefix="vantorel-e2e-agent-")
    tools = os.path.join(root, "tools")
    work = os.path.join(root, "work")
    os.makedirs(tools)
    os.makedirs(work)
    executable(os.path.join(tools, "claude"), "#!/bin/sh\necho 'claude 9.9 (fake)'\n")
    # The login shell the program asks for its PATH.
    shell = os.path.join(root, "login-shell")
    executable(shell, "#!/bin/sh\necho '%s:/usr/bin:/bin'\n" % tools)
    homes = []
    base_env = app_e2e.test_env

    def env_with_shell():
        env = base_env()
        env["SHELL"] = shell
        homes.append(env["HOME"])
        return env

    app_e2e.test_env = env_with_shell

    def drive(driver):
        page = AgentPage(driver)
        run(page, homes[-1], work)
        page.snapshot()
        screenshot(page, artifacts, "agent-panel.png")

    app_e2e.drive_program(program, artifacts, "e2e-agent-panel.log", drive)
    shutil.rmtree(root, ignore_errors=True)
    print("ok: agent panel lists the fake tool, explains its disabled buttons and reports the start's answer; "
          "hook socket and notify script in place; screenshot in %s" % artifacts)


if __name__ == "__main__":
    main()
