#!/usr/bin/env python3
"""The interactive agent's road in the real window: a project and a
workstream created from the sidebar, the workstream's "Interactive agent"
tab, an identity made on the Accounts page whose key is in the vault chosen
there (the locked vault told in words, with a way to Accounts; once it is
unlocked the key reaches the tool's environment and nothing of it the
page's storage), a fake `claude` started in terminal mode in the worktree,
what it recorded in its session file listed (read again while it runs), its output in
the terminal, its session id captured from its session file (Resume
offered), a follow-up written in the prompt box with one file dropped on it
(the page's own drop handler, fed a synthetic drop since WebDriver cannot
drag files), sent, and the exact stream-json line read back from the fake
tool's input. Then the captured session resumed, an 8 MB pasted image sent
to it whole, Stop ending the tool, a tool that is not installed told in
words, and Claude's captured session still offered after that other tool.
Keeps screenshots.

Usage: interactive_agent_e2e.py PROGRAM ARTIFACT_DIR
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail  # noqa: E402
from agent_panel_e2e import CLAUDE_HELP, FAKE_CLAUDE_HEAD, DROP, executable  # noqa: E402
from changes_panel_e2e import Page, screenshot  # noqa: E402
from workstream_road_e2e import SIDEBAR_SNAPSHOT, add_project, make_project, new_workstream, use_road_env  # noqa: E402

SESSION_ID = "5d0c8f3e-2b7a-4c1e-9f60-1a2b3c4d5e6f"
PROMPT = "Also mention the notes file"
DROPPED_NAME = "notes.txt"
DROPPED_TEXT = "notes for the agent\n"

# A claude that talks in its terminal, writes its session file where the
# watcher looks (after the watcher has looked once), and keeps the last line
# it read. Paths are filled in once the private home is known.
FAKE_CLAUDE = FAKE_CLAUDE_HEAD + r"""dump = %(dump)r
with open(dump + ".pid", "w") as f:
    f.write(str(os.getpid()))
with open(dump + ".args", "w") as f:
    f.write("\n".join(sys.argv[1:]) + "\n")
with open(dump + ".env", "w") as f:
    json.dump(dict(os.environ), f)
print("fake claude ready in " + os.getcwd(), flush=True)
time.sleep(1.0)
# claude's folder name: every character but an ASCII letter or digit a dash.
name = "".join(c if c.isascii() and c.isalnum() else "-" * (2 if ord(c) > 0xFFFF else 1) for c in os.getcwd())
folder = os.path.join(%(home)r, ".claude", "projects", name)
os.makedirs(folder, exist_ok=True)
transcript = os.path.join(folder, %(session)r + ".jsonl")
def record(*blocks):
    with open(transcript, "a") as f:
        f.write(json.dumps({"type": "assistant", "message": {"content": list(blocks)}}) + "\n")
if "--resume" not in sys.argv:
    with open(transcript, "w") as f:
        f.write('{"type":"system","subtype":"init","session_id":"%(session)s"}\n')
    record({"type": "tool_use", "name": "Bash", "input": {"command": "ls -la"}},
           {"type": "tool_use", "name": "Edit", "input": {"file_path": "README.md"}})
print("fake claude waits for a message", flush=True)
# A fresh run ends after one message; a resumed one reads until it is ended.
# A message is typed: one bracketed paste over its lines, then Enter.
message = b""
for line in sys.stdin.buffer:
    message += line
    if b"\x1b[201~" not in line:
        continue
    line, message = message, b""
    with open(dump + ".line.part", "wb") as f:
        f.write(line)
    os.rename(dump + ".line.part", dump + ".line")
    record({"type": "tool_use", "name": "Read", "input": {"file_path": "notes.txt"}})
    print("fake claude got %%d bytes" %% len(line), flush=True)
    if "--resume" not in sys.argv:
        time.sleep(2.5)
        # Its work, done just before it ends: the review pane reads it at the end.
        with open("README.md", "a") as f:
            f.write("edited by the interactive agent\n")
        with open("edited.txt", "w") as f:
            f.write("new\n")
        break
"""

SNAPSHOT = SIDEBAR_SNAPSHOT + """
const panel = q('[data-testid="workstream-view"]:not([hidden]) .terminal-agent-panel');
const inPanel = s => panel ? panel.querySelector(s) : null;
const panelButton = id => { const b = inPanel('[data-testid="' + id + '"]');
  return b ? {disabled: b.disabled, title: b.title, text: b.textContent} : null; };
return Object.assign(sidebar, {
  panel: !!panel,
  heading: panel ? panel.querySelector('h2').textContent : null,
  start: panelButton('terminal-agent-start'),
  resume: panelButton('terminal-agent-resume'),
  stop: panelButton('terminal-agent-stop'),
  send: panelButton('prompt-send'),
  status: panel ? [...panel.querySelectorAll('[role="status"]')].map(e => e.textContent) : [],
  alerts: panel ? [...panel.querySelectorAll('[role="alert"]')].map(e => e.textContent) : [],
  captured: (inPanel('[data-testid="terminal-agent-captured"]') || {}).textContent || null,
  empty_run: (inPanel('[data-testid="terminal-agent-idle"]') || {}).textContent || null,
  terminal: (inPanel('.xterm-rows') || {}).innerText || '',
  chips: panel ? [...panel.querySelectorAll('.attachment-chip span')].map(e => ({label: e.textContent, path: e.title})) : [],
  toolChoice: (b => b ? {disabled: b.disabled, title: b.title} : null)(
      q('[data-testid="workstream-view"]:not([hidden]) [data-testid="interactive-agent-tool"]')),
  json: panel ? [...panel.querySelectorAll(':scope > :not(.terminal-panel)')].some(e => e.innerText.includes('{"')) : false,
  identity: (s => s ? {value: s.value, options: [...s.options].map(o => o.textContent), disabled: s.disabled} : null)(
      inPanel('[data-testid="terminal-agent-identity-select"]')),
  identityProblem: (inPanel('[data-testid="terminal-agent-identity-problem"]') || {}).textContent || null,
  actions: panel ? [...panel.querySelectorAll('[data-testid="transcript-list"] li')].map(li =>
      [li.querySelector('.transcript-label').textContent, li.querySelector('.transcript-detail').textContent]) : [],
  transcriptEmpty: (inPanel('[data-testid="transcript-empty"]') || {}).textContent || null,
  accounts: !!q('[data-testid="accounts-page"]'),
  vaultOpen: !!q('[data-testid="vault-state"]'),
});
"""

# Pastes an image of arguments[0] bytes (seeded noise, so nothing compresses
# it) into the prompt box through the page's paste handler; answers the
# bytes as base64 for comparison.
PASTE = """
const box = document.querySelector('[data-testid="workstream-view"]:not([hidden]) [data-testid="prompt-box"] textarea');
const bytes = new Uint8Array(arguments[0]);
let x = 12345;
for (let i = 0; i < bytes.length; i++) { x = (x * 1103515245 + 12345) >>> 0; bytes[i] = x >>> 24; }
const data = new DataTransfer();
data.items.add(new File([bytes], 'image.png', {type: 'image/png'}));
box.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));
let binary = '';
for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
return btoa(binary);
"""
IMAGE_BYTES = 8 * 1024 * 1024

SECRET = "sk-ant-e2e-secret-7f3a"
VAULT_REF = "credential:e2e-cred:api_key"
PASSPHRASE = "e2e passphrase"


def call(driver, command, args):
    answer = driver.execute_async(app_e2e.INVOKE, [command, args])
    if not answer["ok"]:
        fail("%s failed: %s" % (command, answer["error"]))
    return answer["value"]


def sql(driver, query, values):
    return call(driver, "plugin:sql|execute", {"db": "sqlite:vantorel.db", "query": query, "values": values})


def pick(driver, testid, value):
    """Chooses an option of the visible panel's select as a user would: the
    select gets the focus (which may bring new options), then the choice."""
    find = """const select = document.querySelector(
  '[data-testid="workstream-view"]:not([hidden]) [data-testid="' + arguments[0] + '"]');"""
    driver.execute(find + "select.focus(); return true;", [testid])
    app_e2e.wait_for("the option " + value, lambda: driver.execute(
        find + "return [...select.options].some(o => o.value === arguments[1]);", [testid, value]), 20)
    driver.execute(find + """
const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
set.call(select, arguments[1]);
select.dispatchEvent(new Event('change', {bubbles: true}));
return true;""", [testid, value])


class AgentPage(Page):
    def snapshot(self):
        self.last = self.driver.execute(SNAPSHOT)
        return self.last


def open_tab(page):
    page.click("//button[@data-testid='tab-interactive-agent']")
    s = page.wait("the interactive agent tab", lambda s: s["panel"] and s["start"])
    if s["heading"] != "Claude in a terminal" or s["start"]["disabled"] or s["start"]["text"] != "Start Claude":
        fail("the tab does not offer to start Claude: %r" % (s,))
    if not s["resume"]["disabled"] or "No session to resume yet" not in s["resume"]["title"]:
        fail("Resume does not say why it waits: %r" % (s["resume"],))
    if not s["send"]["disabled"] or s["send"]["title"] != "Start the agent first: messages go to a running session.":
        fail("Send does not say why it waits: %r" % (s["send"],))
    if not s["empty_run"] or "No agent is running" not in s["empty_run"]:
        fail("the idle tab does not say nothing runs: %r" % (s["empty_run"],))


def identity_locked(page, artifacts):
    """An identity whose key is in the vault: made on the Accounts page, its
    key credential added, then chosen in the tab while the vault is locked."""
    driver = page.driver
    page.click("//button[@data-testid='page-accounts']")
    page.type("//input[@data-testid='accounts-identity-name']", "Work")
    page.click("//button[@data-testid='accounts-create-identity']")
    ids = app_e2e.wait_for("the new identity", lambda: call(driver, "plugin:sql|select", {
        "db": "sqlite:vantorel.db", "query": "SELECT id FROM identities WHERE name = 'Work'", "values": []}), 20)
    identity = ids[0]["id"]
    # The key form checks a key with its provider over the network: the row
    # it would write is written here instead.
    sql(driver, "INSERT INTO provider_credentials (id, identity_id, provider, auth_type, vault_ref, display_name, "
        "created_at, updated_at) VALUES ('e2e-cred', $1, 'anthropic', 'api_key', $2, 'Anthropic API key', 1, 1)",
        [identity, VAULT_REF])
    page.click("//button[@data-testid='sidebar-workstream']")
    s = page.wait("the tab again", lambda s: s["panel"] and s["identity"] and not s["accounts"])
    if s["identity"]["value"] != "" or not s["identity"]["options"][0].startswith("None"):
        fail("the identity choice starts at %r" % (s["identity"],))
    pick(driver, "terminal-agent-identity-select", identity)
    s = page.wait("Work chosen", lambda s: s["identity"]["value"] == identity)
    page.click("//section[contains(@class,'terminal-agent-panel')]//button[@data-testid='terminal-agent-start']")
    s = page.wait("the locked vault told", lambda s: s["identityProblem"], 20)
    if "Work keeps its key in the secret vault, which is locked" not in s["identityProblem"] \
            or "Open Accounts" not in s["identityProblem"]:
        fail("the locked vault reads %r" % (s["identityProblem"],))
    if not s["empty_run"] or s["start"]["disabled"]:
        fail("something started with a locked vault: %r" % (s,))
    rows = call(driver, "plugin:sql|select", {"db": "sqlite:vantorel.db",
                                               "query": "SELECT identity_id FROM workstreams", "values": []})
    if [r["identity_id"] for r in rows] != [identity]:
        fail("the choice is not kept in the workstream's row: %r" % (rows,))
    screenshot(page, artifacts, "interactive-agent-vault-locked.png")
    page.click("//button[@data-testid='terminal-agent-identity-open-accounts']")
    page.wait("the accounts page", lambda s: s["accounts"])
    page.type("//input[@data-testid='vault-passphrase']", PASSPHRASE)
    page.click("//form[@aria-label='Unlock the secret vault']//button[@type='submit']")
    page.wait("the open vault", lambda s: s["vaultOpen"], 30)
    call(driver, "plugin:vault|save_store_record", {"client": "vantorel", "key": VAULT_REF, "value": SECRET})
    call(driver, "plugin:vault|save", {})
    page.click("//button[@data-testid='sidebar-workstream']")
    s = page.wait("the tab with Work", lambda s: s["panel"] and s["identity"] and not s["accounts"])
    if s["identity"]["value"] != identity:
        fail("the identity was forgotten: %r" % (s["identity"],))


def check_identity_env(driver, dump):
    with open(dump + ".env") as f:
        env = json.load(f)
    if env.get("ANTHROPIC_API_KEY") != SECRET:
        fail("the agent got ANTHROPIC_API_KEY=%r" % (env.get("ANTHROPIC_API_KEY"),))
    stored = driver.execute("return JSON.stringify(Object.assign({}, localStorage));")
    if SECRET in stored:
        fail("the page stored the secret: %r" % (stored,))


# The agent's terminal against the pane that scrolls it, and where the
# focus and the panel's Start and Resume are.
GEOMETRY = """
const panel = document.querySelector('[data-testid="workstream-view"]:not([hidden]) .terminal-agent-panel');
const term = panel && panel.querySelector('[data-testid="terminal-agent-terminal"]');
if (!term) return null;
let pane = term.parentElement;
while (pane && !/(auto|scroll)/.test(getComputedStyle(pane).overflowY)) pane = pane.parentElement;
const box = pane.getBoundingClientRect(), t = term.getBoundingClientRect();
const inView = id => { const r = panel.querySelector('[data-testid="' + id + '"]').getBoundingClientRect();
  return r.top >= box.top && r.bottom <= box.bottom; };
const a = document.activeElement;
return {gap: box.bottom - parseFloat(getComputedStyle(pane).paddingBottom) - t.bottom, height: t.height,
        paneHeight: pane.clientHeight, startInView: inView('terminal-agent-start'), resumeInView: inView('terminal-agent-resume'),
        focused: a ? a.getAttribute('data-testid') : null};
"""

# At most this much of the pane stays under the terminal for the follow-up box.
FOLLOW_UP_RESERVE = 200


def terminal_fills_the_tab(page, artifacts):
    """The agent's terminal takes the pane's height, keeping room for the
    follow-up box under it, at two window sizes (it had a fixed 320 px,
    below the fold of a small window)."""
    driver = page.driver
    for width, height in ((1366, 768), (1000, 600)):
        driver.s("POST", "/window/rect", {"width": width, "height": height})
        # The pane's height but for the follow-up box's room (and the pane's
        # padding): all of it in view once scrolled to.
        g = app_e2e.wait_for("the agent's terminal fitted at %dx%d" % (width, height), lambda: (
            lambda g: g if g and g["paneHeight"] - FOLLOW_UP_RESERVE - 40 <= g["height"] <= g["paneHeight"] else None)(
                driver.execute(GEOMETRY)), 20)
        screenshot(page, artifacts, "interactive-agent-%dx%d.png" % (width, height))
        print("agent terminal at %dx%d: %.0f px in a %.0f px pane, %.0f px left under it" %
              (width, height, g["height"], g["paneHeight"], g["gap"]))


def start_and_capture(page, worktree, dump, artifacts):
    page.click("//section[contains(@class,'terminal-agent-panel')]//button[@data-testid='terminal-agent-start']")
    s = page.wait("the fake claude's output in the terminal",
                  lambda s: "fake claude ready in " + worktree in s["terminal"].replace("\n", ""), 30)
    if not s["start"]["disabled"] or s["stop"]["disabled"] or "Claude is running." not in s["status"]:
        fail("a running agent's buttons: %r" % (s,))
    # Choosing another tool would end the run.
    if s["toolChoice"] != {"disabled": True, "title": "Stop Claude before choosing another tool."}:
        fail("the tool choice while Claude runs: %r" % (s["toolChoice"],))
    s = page.wait("the captured session id", lambda s: s["captured"], 30)
    if SESSION_ID not in s["captured"]:
        fail("the captured session reads %r" % (s["captured"],))
    # Offered, but not while the session still runs.
    if not s["resume"]["disabled"] or s["resume"]["title"] != "Stop the running agent first.":
        fail("Resume while running: %r" % (s["resume"],))
    with open(dump + ".args") as f:
        args = f.read().split()
    # The release takes stream-json input with --print alone: the interactive tool.
    if args != []:
        fail("claude was started with %r" % (args,))
    page.wait("the fake claude waiting", lambda s: "waits for a message" in s["terminal"], 20)
    terminal_fills_the_tab(page, artifacts)
    check_identity_env(page.driver, dump)
    # What the tool recorded in its session file, read after the capture.
    s = page.wait("the transcript actions", lambda s: len(s["actions"]) >= 2, 20)
    if s["actions"] != [["Bash", "ls -la"], ["Edit changed a file", "README.md"]]:
        fail("the transcript shows %r" % (s["actions"],))
    screenshot(page, artifacts, "interactive-agent-running.png")


def attach_and_send(page, dump, artifacts):
    box = '[data-testid="workstream-view"]:not([hidden]) [data-testid="prompt-box"]'
    if page.driver.execute(DROP, [DROPPED_NAME, DROPPED_TEXT, box]) != 1:
        fail("the synthetic drop carried no file")
    s = page.wait("the attachment chip", lambda s: s["chips"], 20)
    chip = s["chips"][0]
    if len(s["chips"]) != 1 or chip["label"] != DROPPED_NAME or s["alerts"]:
        fail("the dropped file's chip: %r %r" % (s["chips"], s["alerts"]))
    with open(chip["path"]) as f:
        if f.read() != DROPPED_TEXT:
            fail("the saved attachment does not hold the dropped text")
    # An attachment alone may be sent.
    if s["send"]["disabled"]:
        fail("Send is refused with an attachment: %r" % (s["send"],))
    page.type("//div[@data-testid='prompt-box']//textarea", PROMPT)
    screenshot(page, artifacts, "interactive-agent-prompt.png")
    page.click("//div[@data-testid='prompt-box']//button[@data-testid='prompt-send']")
    s = page.wait("the sent message", lambda s: "Message sent." in s["status"], 20)
    if s["chips"] or s["alerts"]:
        fail("after sending: %r" % (s,))
    app_e2e.wait_for("the line in the fake claude", lambda: os.path.exists(dump + ".line"), 20)
    # Read again while the tool runs: the action it recorded after the message.
    s = page.wait("the action after the message", lambda s: len(s["actions"]) == 3, 20)
    if s["actions"][2] != ["Read", "notes.txt"]:
        fail("the transcript after the message: %r" % (s["actions"],))
    with open(dump + ".line", "rb") as f:
        line = f.read().decode()
    # Typed into the interactive tool; the terminal hands Enter on as a line feed.
    expected = "\x1b[200~Attached file: " + chip["path"] + "\n" + PROMPT + "\x1b[201~\n"
    if line != expected:
        fail("the fake claude read %r, not %r" % (line, expected))


def after_exit(page, artifacts):
    # The controls follow the end in the same reading or just after it: the
    # whole end state is waited for, and shown if it never comes.
    page.wait("the end of the fake claude, with Resume and Start offered and Send off", lambda s:
              "Claude ended. Resume last session continues it." in s["status"]
              and not s["resume"]["disabled"] and s["resume"]["title"] == "Resume session " + SESSION_ID
              and not s["start"]["disabled"] and s["send"]["disabled"] and not s["toolChoice"]["disabled"], 20)
    # xterm.js draws on the next frame: the last output may show just after the end.
    s = page.wait("the last output before the end", lambda s: "fake claude got" in s["terminal"], 10)
    page.wait("the exit line in the terminal", lambda s: "[process exited with code 0]" in s["terminal"], 10)
    g = app_e2e.wait_for("the focus on Resume", lambda: (
        lambda g: g if g and g["focused"] == "terminal-agent-resume" else None)(page.driver.execute(GEOMETRY)), 10)
    if not (g["startInView"] and g["resumeInView"]):
        fail("Start and Resume are out of view after the end: %r" % (g,))
    if s["json"]:
        fail("the panel shows raw JSON outside the terminal")
    # The review pane kept "Clean" after the agent edited two files and ended.
    review = app_e2e.wait_for("the review after the agent's end", lambda: (lambda t: t if t and t.startswith("2 files") else None)(
        page.driver.execute("const e = document.querySelector('[data-testid=\"review-status\"]'); return e && e.textContent;")), 15)
    if review != "2 files changed: 1 not staged, 1 untracked":
        fail("the review pane reads %r after the agent's end" % review)
    screenshot(page, artifacts, "interactive-agent-ended.png")


def resume_and_stop(page, dump):
    os.remove(dump + ".line")
    page.click("//section[contains(@class,'terminal-agent-panel')]//button[@data-testid='terminal-agent-resume']")
    # Once the resumed session runs, its status says so, not that it is still resuming.
    s = page.wait("the resumed claude", lambda s: "Claude is running (resumed session %s under Work)." % SESSION_ID in s["status"]
                  and "waits for a message" in s["terminal"], 30)
    if any("Resuming" in line for line in s["status"]):
        fail("the running resumed claude's status: %r" % (s["status"],))
    with open(dump + ".args") as f:
        args = f.read().split()
    if args != ["--resume", SESSION_ID]:
        fail("claude was resumed with %r" % (args,))
    # A pasted image goes to the resumed session named by its saved file.
    page.driver.execute(PASTE, [IMAGE_BYTES])
    s = page.wait("the pasted image's chip", lambda s: s["chips"], 60)
    image_path = s["chips"][0]["path"] if s["chips"] else None
    if len(s["chips"]) != 1 or not s["chips"][0]["label"] or s["alerts"]:
        fail("the pasted image's chip: %r %r" % (s["chips"], s["alerts"]))
    page.click("//div[@data-testid='prompt-box']//button[@data-testid='prompt-send']")
    page.wait("the sent image", lambda s: "Message sent." in s["status"], 60)
    app_e2e.wait_for("the image in the fake claude", lambda: os.path.exists(dump + ".line"), 60)
    with open(dump + ".line", "rb") as f:
        line = f.read().decode()
    expected = "\x1b[200~Attached file: " + image_path + "\x1b[201~\n"
    if line != expected:
        fail("the resumed claude read %r, not %r" % (line, expected))
    page.wait("the resumed claude's answer", lambda s: "got %d bytes" % len(expected) in s["terminal"], 20)
    os.remove(dump + ".line")
    with open(dump + ".pid") as f:
        pid = int(f.read())
    page.click("//section[contains(@class,'terminal-agent-panel')]//button[@data-testid='terminal-agent-stop']")
    s = page.wait("the stopped panel", lambda s: "Stopped." in s["status"] and s["empty_run"])
    if s["stop"]["disabled"] is False or s["start"]["disabled"] or not s["send"]["disabled"]:
        fail("after Stop: %r" % (s,))
    # It stayed under the disabled Send: a result of the session that ended.
    if any("Message sent." in line for line in s["status"]):
        fail("after Stop the prompt box still says %r" % (s["status"],))

    def gone():
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        return False
    app_e2e.wait_for("the stopped claude to end", gone, 20)
    if os.path.exists(dump + ".line"):
        fail("the stopped claude read a line")


def missing_tool(page, artifacts):
    # Only claude is on the login shell's PATH: another tool fails in words.
    page.driver.execute("""
const select = document.querySelector('[data-testid="workstream-view"]:not([hidden]) [data-testid="interactive-agent-tool"]');
const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
set.call(select, 'codex');
select.dispatchEvent(new Event('change', {bubbles: true}));
return true;""")
    s = page.wait("the Codex panel", lambda s: s["heading"] == "Codex in a terminal")
    if s["send"]["title"] != "Codex takes no messages here: type into its terminal instead.":
        fail("Send for Codex: %r" % (s["send"],))
    page.click("//section[contains(@class,'terminal-agent-panel')]//button[@data-testid='terminal-agent-start']")
    s = page.wait("the missing tool's error", lambda s: s["alerts"], 20)
    s = page.wait("the idle panel again", lambda s: s["empty_run"])
    alert = s["alerts"][0]
    if not alert.startswith("Codex could not start. Check that Codex is installed") \
            or "Details'codex' not found in PATH." not in alert or s["start"]["disabled"] or not s["stop"]["disabled"]:
        fail("the missing tool's error: %r %r" % (alert, s))
    screenshot(page, artifacts, "interactive-agent-missing-tool.png")


def back_to_claude(page, artifacts):
    # Codex ran meanwhile: Claude's captured session is still there.
    pick(page.driver, "interactive-agent-tool", "claude")
    s = page.wait("the Claude panel again", lambda s: s["heading"] == "Claude in a terminal" and s["actions"])
    if s["resume"]["disabled"] or s["resume"]["title"] != "Resume session " + SESSION_ID:
        fail("Claude's session was forgotten after Codex: %r" % (s["resume"],))
    if [a[0] for a in s["actions"]] != ["Bash", "Edit changed a file", "Read", "Read"]:
        fail("the transcript after the switch: %r" % (s["actions"],))
    screenshot(page, artifacts, "interactive-agent-transcript.png")


def removed_workstream(page):
    """A draft attachment staged in the Agent tab; the workstream removed:
    the draft and the attachment folder go with it."""
    driver = page.driver
    box = '[data-testid="workstream-view"]:not([hidden]) [data-testid="agent-prompt-box"]'
    if driver.execute(DROP, ["draft.txt", "a draft\n", box]) != 1:
        fail("the synthetic drop carried no file")
    path = app_e2e.wait_for("the staged draft", lambda: (lambda a: a and a[0]["path"])(
        call(driver, "mcp_get_attachments", {"workstreamId": workstream_id(driver)})), 20)
    page.click("//button[@data-testid='remove-workstream']")
    page.click("//button[@data-testid='remove-confirm-yes']")
    page.wait("the workstream gone", lambda s: not s["workstreams"], 30)
    app_e2e.wait_for("the attachment folder to go", lambda: not os.path.exists(os.path.dirname(path)), 20)


def after_reload(page):
    """The captured session is kept in the workstream's row: a new load of
    the page offers to resume it."""
    page.driver.s("POST", "/refresh", {})
    page.click("//button[@data-testid='sidebar-workstream']")
    page.click("//button[@data-testid='tab-interactive-agent']")
    s = page.wait("Resume after a reload", lambda s: s["panel"] and s["resume"] and not s["resume"]["disabled"], 30)
    if s["resume"]["title"] != "Resume session " + SESSION_ID or s["heading"] != "Claude in a terminal":
        fail("after a reload: %r %r" % (s["heading"], s["resume"]))


def workstream_id(driver):
    return call(driver, "plugin:sql|select", {"db": "sqlite:vantorel.db", "query": "SELECT id FROM workstreams",
                                               "values": []})[0]["id"]


LONG = 3000


def long_transcript(page, home, worktree, artifacts):
    """A session file of thousands of tool calls: read on from the last
    offset, the newest shown first, earlier ones on request."""
    name = "".join(c if c.isascii() and c.isalnum() else "-" for c in worktree)
    folder = os.path.join(home, ".claude", "projects", name)
    with open(os.path.join(folder, SESSION_ID + ".jsonl"), "a") as f:
        for i in range(LONG):
            f.write(json.dumps({"type": "assistant", "message": {"content": [
                {"type": "tool_use", "name": "Grep", "input": {"pattern": "needle %d" % i}}]}}) + "\n")
    began = time.time()
    page.click("//section[contains(@class,'terminal-agent-panel')]//button[@data-testid='transcript-refresh']")
    s = page.wait("the long transcript", lambda s: s["actions"] and s["actions"][-1] == ["Grep", "needle %d" % (LONG - 1)], 20)
    took = time.time() - began
    if len(s["actions"]) != 200 or s["actions"][0] != ["Grep", "needle %d" % (LONG - 200)]:
        fail("the long transcript shows %d actions from %r" % (len(s["actions"]), s["actions"][0]))
    page.click("//section[contains(@class,'terminal-agent-panel')]//button[@data-testid='transcript-more']")
    s = page.wait("the earlier actions", lambda s: len(s["actions"]) == 400)
    if s["actions"][0] != ["Grep", "needle %d" % (LONG - 400)]:
        fail("Show more shows from %r" % (s["actions"][0],))
    print("a transcript of %d more actions read and shown in %.2f s" % (LONG, took))
    screenshot(page, artifacts, "interactive-agent-long-transcript.png")


def agent_tab(page, identity_name, dump, artifacts):
    """The headless Agent tab of the same workstream runs under the same
    identity, its key from the vault in the run's environment."""
    os.remove(dump + ".env")
    page.click("//button[@data-testid='tab-agent']")
    value = page.driver.execute("""
const s = document.querySelector('[data-testid="workstream-view"]:not([hidden]) [data-testid="agent-identity-select"]');
return s ? s.options[s.selectedIndex].textContent : null;""")
    if value != identity_name:
        fail("the Agent tab's identity is %r" % (value,))
    view = "//div[not(@hidden)]/section[@data-testid='workstream-view']"
    page.type(view + "//textarea[@data-testid='agent-prompt']", "Say hello")
    page.click(view + "//button[@data-testid='agent-start']")
    app_e2e.wait_for("the headless run's environment", lambda: os.path.exists(dump + ".env"), 20)
    with open(dump + ".env") as f:
        env = json.load(f)
    if env.get("ANTHROPIC_API_KEY") != SECRET or not env.get("VANTOREL_SESSION_ID"):
        fail("the headless run got ANTHROPIC_API_KEY=%r" % (env.get("ANTHROPIC_API_KEY"),))
    screenshot(page, artifacts, "workstream-agent-tab.png")
    page.click(view + "//button[@data-testid='agent-stop']")


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-tagent-")
    tools, project, plain = make_project(root)
    dump = os.path.join(root, "claude")

    homes = []

    def fake_claude(home):
        homes.append(home)
        executable(os.path.join(tools, "claude"), FAKE_CLAUDE % {"dump": dump, "home": home, "session": SESSION_ID,
                                                                  "help": CLAUDE_HELP})

    use_road_env(root, tools, fake_claude)

    def drive(driver):
        page = AgentPage(driver)
        add_project(page, plain, project)
        slug = new_workstream(page)
        worktree = os.path.join(project, ".vantorel", "worktrees", slug)
        open_tab(page)
        screenshot(page, artifacts, "interactive-agent-idle.png")
        identity_locked(page, artifacts)
        start_and_capture(page, worktree, dump, artifacts)
        attach_and_send(page, dump, artifacts)
        after_exit(page, artifacts)
        resume_and_stop(page, dump)
        missing_tool(page, artifacts)
        back_to_claude(page, artifacts)
        long_transcript(page, homes[-1], worktree, artifacts)
        agent_tab(page, "Work", dump, artifacts)
        after_reload(page)
        page.click("//button[@data-testid='tab-agent']")
        removed_workstream(page)

    app_e2e.drive_program(program, artifacts, "e2e-interactive-agent.log", drive)
    print("ok: workstream created, fake claude started in its terminal, session id captured, a message with "
          "a dropped file sent as one stream-json line, Resume offered after the end; screenshots in %s" % artifacts)


if __name__ == "__main__":
    main()
