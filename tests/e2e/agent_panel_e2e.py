#!/usr/bin/env python3
"""The agent run panel in the real program with the recorded fake `claude`
of tests/fixtures/agents: a fake login shell hands the program a PATH on
which `claude` is that fake (behind a small wrapper that answers
`--version` and picks the fake's mode from a file), so the panel lists
claude with its version and the other tools as not installed.

First run: the fake replays its recording; the panel shows the session
events live and in order (started, initialisation, thinking, a tool call,
a file change with its diff, an error line, output text, the result, the
last words, the end) and the raw output reaches the panel's terminal.
Second run: the fake hangs with a child of its own; Stop ends it, the panel
says it was stopped and no process of the fake is left. Also checks that
start-up bound the hook socket and wrote the notify script in the private
home, and that a run's hook file goes when the run is over. Third run: a
claude that reads its input gets a message with a dropped file (staged in
the core while it is a draft); after the end a follow-up with another file
continues the session, added to the same conversation, and the attachment
files go once no run needs them. Fourth run: a claude refused for its key
says why in its own words and offers Accounts. Keeps screenshots of the
runs.

Usage: agent_panel_e2e.py PROGRAM ARTIFACT_DIR
"""
import json
import os
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail  # noqa: E402
from changes_panel_e2e import Page, screenshot  # noqa: E402

FIXTURE_BIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "agents", "bin")
# The help text of the current claude release: fakes answer `claude --help`
# with it, and the program reads its forms there.
CLAUDE_HELP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "agents", "help", "claude.txt")

# The first lines of a fake claude (a %-template like the rest of it): its
# version, and the help of the current release, where the program reads
# its forms.
FAKE_CLAUDE_HEAD = r"""#!/usr/bin/env python3
import json, os, subprocess, sys, time, uuid
if sys.argv[1:] == ["--version"]:
    print("claude 9.9 (fake)")
    sys.exit(0)
if sys.argv[1:] == ["--help"]:
    with open(%(help)r) as f:
        sys.stdout.write(f.read())
    sys.exit(0)
"""

SNAPSHOT = """
const q = s => document.querySelector(s);
const text = s => { const e = q(s); return e ? e.textContent : null; };
const button = id => { const b = q('[data-testid="' + id + '"]'); return b ? {disabled: b.disabled, title: b.title} : null; };
const part = (li, c) => { const e = li.querySelector('.' + c); return e ? e.textContent : null; };
// The terminal's lines, wrapped rows joined again.
const raw = () => {
  const probe = window.__vantorelAgentOutput;
  if (!probe) return null;
  const b = probe.terminal.buffer.active;
  const lines = [];
  for (let i = 0; i < b.length; i++) {
    const line = b.getLine(i);
    if (!line) continue;
    const t = line.translateToString(true);
    if (line.isWrapped && lines.length) lines[lines.length - 1] += t; else lines.push(t);
  }
  return lines.join('\\n');
};
return {
  tools: [...document.querySelectorAll('[data-testid="agent-tool"] option')].map(o => [o.value, o.textContent, o.disabled]),
  tool: (q('[data-testid="agent-tool"]') || {}).value,
  start: button('agent-start'),
  stop: button('agent-stop'),
  phase: text('[data-testid="agent-phase"]'),
  error: text('[data-testid="agent-error"]'),
  entries: [...document.querySelectorAll('[data-testid="agent-events"] .agent-entry')].map(li => ({
    kind: li.dataset.kind,
    label: part(li, 'agent-entry-label'),
    tool: part(li, 'agent-entry-tool'),
    path: part(li, 'agent-entry-path'),
    text: part(li, 'agent-entry-text'),
    diff: part(li, 'change-lines'),
  })),
  session: window.__vantorelAgentOutput ? window.__vantorelAgentOutput.sessionId : null,
  raw: raw(),
  send: button('agent-send'),
  follow: button('agent-continue'),
  chips: [...document.querySelectorAll('[data-testid="agent-attachments"] .attachment-chip span')].map(e => e.title),
  alerts: [...document.querySelectorAll('[data-testid="agent-run-panel"] [role="alert"]')].map(e => e.textContent),
  reason: text('[data-testid="agent-reason"] p'),
  accounts: !!q('[data-testid="agent-open-accounts"]'),
  accountsPage: !!q('[data-testid="accounts-page"]'),
  rawOpen: (q('[data-testid="agent-raw"]') || {}).open,
};
"""

SHOW_PANEL = "document.querySelector('[data-testid=\"agent-run-panel\"]').scrollIntoView(); return true;"

# What the recording gives, in order: [kind, label, tool, path, text, diff].
RECORDED_RUN = [
    ["status", "Status", None, None, "Started", None],
    ["status", "Status", None, None, "Session initialized", None],
    ["thinking", "Thinking", None, None, "Looking at the layout first.", None],
    ["tool_call", "Tool", "Bash", None, "ls -la", None],
    ["file_change", "File changed", None, "src/a.txt", "Edit", "- x\n+ y\n"],
    ["error", "Error", None, None, "Error: rate limited, retrying", None],
    ["output", "Agent", None, None, "caf\u00e9 \u2014 done", None],
    ["status", "Status", None, None, "Cost: $0.5000", None],
    ["output", "Agent", None, None, "last words", None],
    ["error", "Error", None, None, "Ended with exit code 1", None],
]

# Bytes of the recording that only the raw output shows.
RAW_LINES = ['"type":"message_start"', '"partial_json"', 'Error: rate limited, retrying', '"cost_usd":0.5']


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)


class AgentPage(Page):
    def snapshot(self):
        self.last = self.driver.execute(SNAPSHOT)
        return self.last


def shown(entries):
    return [[e["kind"], e["label"], e["tool"], e["path"], e["text"], e["diff"]] for e in entries]


def fake_processes(home):
    """Processes of the fake tool started for this program: the fake's own
    shell and what it started, found by the private home in their environment."""
    found = []
    mark = ("HOME=%s" % home).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        if mark in env and b"VANTOREL_CLI=claude" in env:
            found.append((int(entry), cmd))
    return found


def check_form(page, work):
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


def recorded_run(page, work, artifacts, homes):
    page.click('//*[@data-testid="agent-start"]')
    # The events come in as the fake writes them: the split line arrives
    # 0.3 s after the first ones, so the list is seen growing.
    early = page.wait("the first events", lambda s: len(s["entries"]) >= 2, 20)
    if shown(early["entries"]) != RECORDED_RUN[:len(early["entries"])]:
        fail("the first events are not the recording's: %r" % (early["entries"],))
    # The reason is shown once the end has been drawn, in the next reading
    # or just after: the end is waited for with it.
    s = page.wait("the end of the run, with its reason", lambda s: s["phase"].startswith("claude ended") and s["reason"], 30)
    if s["error"] is not None:
        fail("the run shows an error notice: %r" % (s["error"],))
    if not s["phase"].startswith("claude ended with exit code 1."):
        fail("unexpected end: %r" % (s["phase"],))
    if "Cost: $0.5000" not in s["phase"]:
        fail("the result is not shown beside the end: %r" % (s["phase"],))
    # The reason is the tool's own last line that is not one of its events.
    if s["reason"] != "claude said: \u201cError: rate limited, retrying\u201d" or s["accounts"]:
        fail("the failed run's reason reads %r, Accounts offered: %r" % (s["reason"], s["accounts"]))
    if s["rawOpen"]:
        fail("the raw output is not folded under the events")
    if shown(s["entries"]) != RECORDED_RUN:
        fail("the session events are not the recording's, in order:\n%s"
             % "\n".join(json.dumps(e, ensure_ascii=False) for e in shown(s["entries"])))
    s = page.wait("the raw output", lambda s: s["raw"] and all(line in s["raw"] for line in RAW_LINES)
                  and s["raw"].rstrip().endswith("[agent exited with code 1]"), 10)
    if "\\u" in s["raw"] or "caf\u00e9 \u2014 done" not in s["raw"]:
        fail("the raw output lost its text: %r" % (s["raw"],))
    if s["start"]["disabled"] or not s["stop"]["disabled"]:
        fail("the buttons do not allow a new run: %r" % (s,))
    policy = os.path.join(work, ".claude", "CLAUDE.md")
    if not os.path.isfile(policy):
        fail("the claude run wrote no commit policy into the folder")
    app_e2e.wait_for("the run's hook file to go", lambda: not os.path.exists(hook_file(homes[-1], s["session"])), 10)
    page.driver.execute(SHOW_PANEL)
    screenshot(page, artifacts, "agent-panel.png")
    return s["session"]


def stopped_run(page, home, mode_file, first_session, artifacts):
    with open(mode_file, "w") as f:
        f.write("hang\n")
    page.click('//*[@data-testid="agent-start"]')
    s = page.wait("the hanging run", lambda s: s["phase"] == "claude is running." and len(s["entries"]) >= 2
                  and s["session"] not in (None, first_session), 20)
    if shown(s["entries"])[:2] != RECORDED_RUN[:2]:
        fail("the second run did not start afresh: %r" % (s["entries"],))
    if s["stop"]["disabled"] or s["stop"]["title"] != "Stop the agent" or not s["start"]["disabled"]:
        fail("unexpected buttons while running: %r" % (s,))
    running = app_e2e.wait_for("the fake and its child", lambda: (lambda p: p if len(p) >= 2 else None)(
        fake_processes(home)), 10)
    if not any(cmd.startswith("sleep") for _, cmd in running):
        fail("the hanging fake has no child: %r" % (running,))
    page.click('//*[@data-testid="agent-stop"]')
    s = page.wait("the stopped run", lambda s: s["phase"] == "claude was stopped.", 20)
    if not s["stop"]["disabled"] or s["start"]["disabled"] or s["error"] is not None:
        fail("unexpected state after the stop: %r" % (s,))
    # The end reads as the stop the user asked for, in the list and in the raw output.
    s = page.wait("the end of the stopped run", lambda s: len(s["entries"]) == 3
                  and s["raw"].rstrip().endswith("[agent stopped]"), 10)
    if shown(s["entries"]) != RECORDED_RUN[:2] + [["status", "Status", None, None, "Stopped", None]]:
        fail("the stopped run's events: %r" % (s["entries"],))
    end = time.time() + 10
    while fake_processes(home) and time.time() < end:
        time.sleep(0.1)
    left = fake_processes(home)
    if left:
        fail("processes of the fake tool are left after the stop: %r" % (left,))
    page.driver.execute(SHOW_PANEL)
    screenshot(page, artifacts, "agent-panel-stopped.png")
    return s


# Drops one text file (name, text) on the element of a selector through the
# page's drop handler (WebDriver cannot drag files).
DROP = """
const box = document.querySelector(arguments[2]);
const data = new DataTransfer();
data.items.add(new File([arguments[1]], arguments[0], {type: 'text/plain'}));
box.dispatchEvent(new DragEvent('dragover', {dataTransfer: data, bubbles: true, cancelable: true}));
box.dispatchEvent(new DragEvent('drop', {dataTransfer: data, bubbles: true, cancelable: true}));
return data.files.length;
"""


def staged(driver):
    answer = driver.execute_async(app_e2e.INVOKE, ["mcp_get_attachments", {"workstreamId": "agent-panel"}])
    if not answer["ok"]:
        fail("mcp_get_attachments failed: %s" % answer["error"])
    return [a["path"] for a in answer["value"]]


def hook_file(home, session):
    return os.path.join(home, ".vantorel", "sessions", "claude-settings-%s.json" % session[:8])


def attach(page, name, text):
    if page.driver.execute(DROP, [name, text, '[data-testid="agent-prompt-box"]']) != 1:
        fail("the synthetic drop carried no file")
    s = page.wait("the chip of " + name, lambda s: len(s["chips"]) == 1, 20)
    if s["alerts"]:
        fail("attaching %s: %r" % (name, s["alerts"]))
    # The draft is staged in the core, where a reload of the page finds it.
    if staged(page.driver) != s["chips"]:
        fail("staged %r, not the chip %r" % (staged(page.driver), s["chips"]))
    return s["chips"][0]


def message_to_running(page, home, mode_file, dump):
    """A claude that reads its input gets a message with a dropped file."""
    with open(mode_file, "w") as f:
        f.write("conversation\n")
    page.click('//*[@data-testid="agent-start"]')
    # It has read its prompt, the first message on its input, and reads on.
    s = page.wait("the reading claude", lambda s: s["phase"] == "claude is running." and s["raw"]
                  and "isReplay" in s["raw"] and s["send"], 20)
    session = s["session"]
    path = attach(page, "notes.txt", "notes for the agent\n")
    page.type('//*[@data-testid="agent-prompt"]', "Also read the notes", clear=True)
    page.wait("an enabled send", lambda s: not s["send"]["disabled"])
    page.click('//*[@data-testid="agent-send"]')
    def lines():
        if not os.path.exists(dump + ".lines"):
            return []
        with open(dump + ".lines") as f:
            return f.read().splitlines(True)
    app_e2e.wait_for("the message in the fake claude", lambda: len(lines()) == 2, 20)
    line = lines()[1]
    expected = json.dumps({"message": {"content": [{"text": "Attached file: " + path, "type": "text"},
                                                   {"text": "Also read the notes", "type": "text"}], "role": "user"},
                           "type": "user"}, separators=(",", ":")) + "\n"
    if line != expected:
        fail("the running claude read %r, not %r" % (line, expected))
    # Its turn ends with every message read: its input ends, and the run with it.
    with open(dump + ".go", "w"):
        pass
    s = page.wait("the end of the reading claude", lambda s: s["phase"] == "claude finished. Cost: $0.0000", 20)
    os.remove(dump + ".go")
    os.remove(dump + ".lines")
    if s["chips"] or staged(page.driver):
        fail("the sent attachment is still in the draft: %r" % (s["chips"],))
    # The turn's result ("total_cost_usd") comes between the message and the end.
    if shown(s["entries"])[-3:] != [["prompt", "You", None, None, "Also read the notes\nAttached: notes.txt", None],
                                    ["status", "Status", None, None, "Cost: $0.0000", None],
                                    ["status", "Status", None, None, "Finished", None]]:
        fail("the message is not in the conversation: %r" % (s["entries"],))
    # Over and nothing else holds them: the run's hook file and the attachments go.
    app_e2e.wait_for("the run's hook file to go", lambda: not os.path.exists(hook_file(home, session)), 10)
    app_e2e.wait_for("the sent attachment to go", lambda: not os.path.exists(path), 10)


def continued_run(page, mode_file, dump, artifacts):
    """After the end, a follow-up with a file continues the tool's session."""
    with open(mode_file, "w") as f:
        f.write("")
    s = page.snapshot()
    if not s["follow"]["disabled"] or s["follow"]["title"] != "Type a follow-up or attach a file":
        fail("continue is offered with nothing to say: %r" % (s["follow"],))
    path = attach(page, "plan.txt", "the plan\n")
    page.type('//*[@data-testid="agent-prompt"]', "Now follow the plan")
    page.wait("an enabled continue", lambda s: not s["follow"]["disabled"])
    before = len(s["entries"])
    page.click('//*[@data-testid="agent-continue"]')
    s = page.wait("the continued run's end", lambda s: s["phase"].startswith("claude ended"), 30)
    with open(dump + ".args") as f:
        args = f.read().split("\n")
    if args[0] != "-p" or "--continue" not in args or "Now follow the plan" in args:
        fail("the follow-up started claude with %r" % (args,))
    # The prompt, the file's line first, is the first message on its input.
    with open(dump + ".stdin") as f:
        first = json.loads(f.read())
    if first != {"message": {"content": [{"text": "@" + path + "\nNow follow the plan", "type": "text"}],
                             "role": "user"}, "type": "user"}:
        fail("the follow-up's prompt reached claude as %r" % (first,))
    entries = shown(s["entries"])
    if entries[before] != ["prompt", "You", None, None, "Now follow the plan\nAttached: plan.txt", None] \
            or entries[before + 1:] != RECORDED_RUN:
        fail("the follow-up is not added to the conversation: %r" % (entries[before:],))
    if s["chips"]:
        fail("the follow-up's attachment stayed in the draft: %r" % (s["chips"],))
    # The run's attachments are cleaned up once its end is seen, just after it.
    app_e2e.wait_for("the follow-up's attachment to go after its run", lambda: not os.path.exists(path), 10)
    page.driver.execute(SHOW_PANEL)
    screenshot(page, artifacts, "agent-panel-follow-up.png")


def refused_run(page, mode_file, artifacts):
    """A run refused for its key ("Invalid API key · Please run /login",
    exit 1) said only that it ended with exit code 1: now it says the tool's
    words and offers Accounts, which the button opens. The released claude
    says it in an event, its raw output all JSON, after its retries."""
    with open(mode_file, "w") as f:
        f.write("real:claude-401\n")
    page.type('//*[@data-testid="agent-prompt"]', "Say hello", clear=True)
    page.click('//*[@data-testid="agent-start"]')
    s = page.wait("the rejected key's end", lambda s: s["phase"].startswith("claude ended") and s["reason"], 30)
    if s["reason"] != "claude said: \u201cInvalid API key \u00b7 Fix external API key\u201d" or not s["accounts"]:
        fail("the released claude's rejected key reads %r, Accounts offered: %r" % (s["reason"], s["accounts"]))
    retries = [e for e in shown(s["entries"]) if "Retrying: attempt 2 of 2: authentication_failed (HTTP 401)" in e]
    if not retries:
        fail("the retries are not shown: %r" % (shown(s["entries"]),))
    page.driver.execute(SHOW_PANEL)
    screenshot(page, artifacts, "agent-panel-rejected-key.png")
    with open(mode_file, "w") as f:
        f.write("login\n")
    page.type('//*[@data-testid="agent-prompt"]', "Say hello", clear=True)
    page.click('//*[@data-testid="agent-start"]')
    s = page.wait("the refused run's end", lambda s: s["phase"].startswith("claude ended") and s["reason"], 30)
    if s["reason"] != "claude said: \u201cInvalid API key \u00b7 Please run /login\u201d" or not s["accounts"]:
        fail("the refused run reads %r, Accounts offered: %r" % (s["reason"], s["accounts"]))
    page.click('//*[@data-testid="agent-open-accounts"]')
    page.wait("the Accounts page", lambda s: s["accountsPage"], 20)


def check_hooks(home):
    sock = os.path.join(home, ".vantorel", "notify.sock")
    if not stat.S_ISSOCK(os.stat(sock).st_mode) or os.stat(sock).st_mode & 0o777 != 0o600:
        fail("the hook socket is missing or open to others")
    if not os.access(os.path.join(home, ".vantorel", "bin", "notify"), os.X_OK):
        fail("the notify script is missing")


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-agent-")
    tools = os.path.join(root, "tools")
    work = os.path.join(root, "work")
    mode_file = os.path.join(root, "mode")
    dump = os.path.join(root, "dump")
    os.makedirs(tools)
    os.makedirs(work)
    # The program hands a run only the environment it builds, so the mode
    # reaches the fake through a file.
    executable(os.path.join(tools, "claude"),
               "#!/bin/sh\n"
               "[ \"$1\" = --version ] && { echo 'claude 9.9 (fake)'; exit 0; }\n"
               "[ -s '%s' ] && FAKE_AGENT_MODE=$(cat '%s') && export FAKE_AGENT_MODE\n"
               "export FAKE_AGENT_DUMP='%s'\n"
               "exec '%s/claude' \"$@\"\n"
               % (mode_file, mode_file, dump, os.path.realpath(FIXTURE_BIN)))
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
        app_e2e.open_folder_tools(driver)
        check_form(page, work)
        first = recorded_run(page, work, artifacts, homes)
        stopped_run(page, homes[-1], mode_file, first, artifacts)
        check_hooks(homes[-1])
        message_to_running(page, homes[-1], mode_file, dump)
        continued_run(page, mode_file, dump, artifacts)
        refused_run(page, mode_file, artifacts)

    app_e2e.drive_program(program, artifacts, "e2e-agent-panel.log", drive)
    print("ok: a recorded claude run shows its session events live and in order and its raw output; "
          "a hanging run is stopped with nothing left; screenshots in %s" % artifacts)


if __name__ == "__main__":
    main()
