#!/usr/bin/env python3
"""The terminal panel in the real program, driven from the keyboard and the
mouse: a command typed runs, Ctrl+Shift+F finds its output (Escape closes
the bar), Ctrl+Shift+C / Ctrl+Shift+V and the right-click menu copy and
paste, a wide emoji takes two cells, a link clicked goes to the desktop's
opener (the page stays), 10,000 lines of scrollback are kept,
Ctrl+C stops a flood of `yes`, and `exit` leaves
"[process exited with code 0]" and a Restart button that starts a new
shell. In a workstream's Terminals tab the terminal fills the pane and
follows the window's size, tabs are titled by what runs, and a key leaves
the terminal. Then its output path under the faults it had: a flood grew the
program without bound (`yes` for 40 s: 153 MB to 670 MB), a 64 MB stream
lost chunks in xterm.js and never showed its end, every load of the page
left its shell running (now each load takes that shell over, what runs in
it included), and a web process that died left the window blank. Also: arguments the
bridge cannot carry are refused by post() with a clear error. Keeps
screenshots.

Usage: terminal_flow_e2e.py PROGRAM ARTIFACT_DIR [--flood-only SECONDS]
(--flood-only: only the memory figures of a flood, for any build)
"""
import base64
import os
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402  (driver, start and stop helpers)
from app_e2e import ELEMENT, fail, wait_for  # noqa: E402

# Without back-pressure the program grew by some 13 MB a second of `yes`:
# 20 s passes the limit below several times over, and the bounded program
# reaches its steady size within a few seconds.
FLOOD_SECONDS = 20
SCROLLBACK = 10000
# From Ctrl+C to the shell's prompt while `yes` floods the terminal. What
# the flood already produced is drawn before the prompt, so how long that
# takes is the machine's (bench/pty_throughput measures it beside xterm.js
# alone); this deadline only tells a flood that stops from one that does not.
INTERRUPT_DEADLINE_S = 15
CTRL, SHIFT, ENTER, ESCAPE = "\ue009", "\ue008", "\ue007", "\ue00c"
PANEL = '[data-testid="terminal-panel"]'

# Memory the flood may add to the idle program.
FLOOD_GROWTH_LIMIT_MB = 60
STREAM_BYTES = 48 << 20  # base64 makes it 64 MiB of output

INVOKE = """
const done = arguments[arguments.length - 1];
window.__vantorel.invoke(arguments[0], arguments[1])
  .then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));
"""

# The last rows of the panel's terminal, as text.
LAST_ROWS = """
const p = window.__vantorelTerminalPanel;
if (!p) return null;
const b = p.terminal.buffer.active;
const rows = [];
for (let i = Math.max(0, b.length - arguments[0]); i < b.length; i++) {
  const line = b.getLine(i);
  rows.push(line ? line.translateToString(true) : '');
}
return rows.join('\\n');
"""

# Posts the bridge must refuse; the call after them must still be answered.
UNCARRIABLE = """
const done = arguments[arguments.length - 1];
const v = window.__vantorel;
let deep = 1;
for (let i = 0; i < 30000; i++) deep = {deep};
const cases = {fn: {cb: () => 1}, bigint: {n: 10n}, deep: {deep}, hole: {list: [1, undefined]}};
(async () => {
  const out = {};
  for (const [name, args] of Object.entries(cases)) {
    const answer = await Promise.race([
      v.invoke('plugin:event|emit', Object.assign({event: 'e2e'}, args)).then(() => 'resolved', e => String(e)),
      new Promise(r => setTimeout(() => r('never settled'), 5000)),
    ]);
    out[name] = answer;
  }
  out.after = await v.invoke('plugin:app|version');
  done(out);
})().catch(e => done({error: String(e)}));
"""


def invoke(driver, cmd, args=None):
    r = driver.execute_async(INVOKE, [cmd, args or {}])
    if not r.get("ok"):
        fail("%s answered %r" % (cmd, r))
    return r["value"]


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def panel_ready(driver):
    """The panel's shell shows its prompt."""
    wait_for("the terminal panel's prompt", lambda: (driver.execute(LAST_ROWS, [50]) or "").strip(), 60)


def rows(driver, count=40):
    return driver.execute(LAST_ROWS, [count]) or ""


def shown(driver):
    return driver.execute("return window.__vantorelTerminalPanel.shown()")


def still(driver, probe, quiet=1.0, limit=120):
    """The value of `probe` once it has not changed for `quiet` seconds."""
    end = time.time() + limit
    last = probe()
    since = time.time()
    while time.time() < end:
        time.sleep(0.2)
        now = probe()
        if now != last:
            last, since = now, time.time()
        elif time.time() - since >= quiet:
            return now
    fail("still changing after %d s" % limit)


def the_session(driver):
    sessions = invoke(driver, "pty_list_sessions")
    if not sessions:
        fail("no terminal session runs")
    return sessions


def flood_memory(driver, pid, seconds, log):
    """Idle RSS and the highest RSS while `yes` runs for `seconds`, then the
    RSS a few seconds after it was stopped."""
    time.sleep(2)
    idle = rss_mb(pid)
    for session in the_session(driver):
        invoke(driver, "pty_write", {"sessionId": session, "data": "yes\n"})
    peak = idle
    samples = []
    end = time.time() + seconds
    while time.time() < end:
        time.sleep(1)
        samples.append(round(rss_mb(pid)))
        peak = max(peak, samples[-1])
    for session in the_session(driver):
        invoke(driver, "pty_write", {"sessionId": session, "data": "\x03"})
    time.sleep(5)
    after = rss_mb(pid)
    log.write("flood RSS samples (MB): %r\n" % samples)
    return idle, peak, after


def flood_memory_grew_without_bound(driver, pid, log):
    idle, peak, after = flood_memory(driver, pid, FLOOD_SECONDS, log)
    print("flood: idle %.0f MB, peak %.0f MB during %d s of yes, %.0f MB after" % (idle, peak, FLOOD_SECONDS, after))
    if peak - idle > FLOOD_GROWTH_LIMIT_MB:
        fail("a flood grew the program from %.0f MB to %.0f MB" % (idle, peak))
    # The terminal still answers after the flood was stopped.
    session = the_session(driver)[0]
    invoke(driver, "pty_write", {"sessionId": session, "data": "echo flood-$((40+2))\n"})
    wait_for("the shell after the flood", lambda: "flood-42" in rows(driver), 60)


def end_of_output_never_appeared(driver):
    session = the_session(driver)[0]
    invoke(driver, "pty_write", {"sessionId": session, "data": "stty -echo; clear\n"})
    # Counted from the prompt after the clear, to the prompt after the marker:
    # on a loaded machine the page can sit still for longer than `still` waits.
    wait_for("the prompt after clear", lambda: prompt_last(driver) and driver.execute(
        "return window.__vantorelTerminalPanel.terminal.buffer.active.cursorY === 0"), 60)
    base = still(driver, lambda: shown(driver))
    errors_before = driver.execute("return (window.__e2eConsoleErrors || []).length")
    started = time.time()
    invoke(driver, "pty_write", {"sessionId": session,
                                 "data": "head -c %d /dev/urandom | base64 -w 76; echo END-$((6*7))\n" % STREAM_BYTES})
    wait_for("the end of the stream", lambda: "END-42" in rows(driver, 5), 600)
    seconds = time.time() - started
    wait_for("the prompt after the stream", lambda: prompt_last(driver), 60)
    total = still(driver, lambda: shown(driver)) - base
    text = STREAM_BYTES * 4 // 3
    lines = (text + 75) // 76
    # Each line ends in CR LF on the terminal; then the marker's line and the prompt.
    expected = text + 2 * lines + len("END-42\r\n") + len("$ ")
    if total != expected:
        fail("the terminal wrote %d bytes of the stream, not %d" % (total, expected))
    errors = driver.execute("return (window.__e2eConsoleErrors || []).slice(arguments[0])", [errors_before])
    if errors:
        fail("the page reported errors while streaming: %r" % (errors[:5],))
    print("stream: %d bytes reached xterm.js in %.1f s (%.1f MB/s)" % (total, seconds, total / 1e6 / seconds))


def reload_leaked_a_shell(driver):
    """Every load of the page left its shell running; then each load ended
    the shell with what the user ran in it. Now each load takes the same
    shell over: one session after five reloads, the one there before,
    showing again the last screen of what it printed, and it still runs
    what is typed."""
    before = still(driver, lambda: tuple(invoke(driver, "pty_list_sessions")), quiet=1.0)
    screen = still(driver, lambda: rows(driver, 10), quiet=1.0)
    for i in range(5):
        driver.s("POST", "/refresh", {})
        wait_for("the page after reload %d" % (i + 1), lambda: driver.execute(
            "return document.readyState === 'complete' && !!window.__vantorelTerminalPanel"))
        wait_for("the screen shown again", lambda: rows(driver, 10) == screen, 20)
        if "[reconnected after the page reloaded" in rows(driver):
            fail("after reload %d the terminal says its earlier output is not shown" % (i + 1))
    sessions = still(driver, lambda: tuple(invoke(driver, "pty_list_sessions")), quiet=2.0)
    if len(sessions) != 1 or sessions != before:
        fail("after 5 reloads the core runs %r, not the shell from before %r" % (sessions, before))
    focus_terminal(driver)
    # Only keys without Shift: after the reloads the driver's typed "$((6*7))"
    # reached the shell as "49968700", the keys' unshifted characters.
    type_keys(driver, "echo again-`expr 50 - 8`" + ENTER)

    def answered():
        if "again-42" in rows(driver):
            return True
        raise RuntimeError("the terminal shows %r" % rows(driver).strip())
    wait_for("the reconnected shell's answer", answered, 20)


def web_processes(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                name = f.read().strip()
        except OSError:
            continue
        if name.startswith("WebKitWebProces") and app_e2e.descends_from(int(entry), pid):
            out.append(int(entry))
    return out


# In the shell, a program that notes each change of the terminal's size.
WINCH_PROBE = ("python3 -c \"import signal, time; signal.signal(signal.SIGWINCH, "
               "lambda *a: open('%s', 'a').write('winch\\\\n')); time.sleep(600)\"\n")


def web_process_crash_left_a_blank_window(driver, pid, log_path):
    """WebDriver ends its session with the page's crash, so the page's return
    is read from outside: the reload is announced in the program's log, a new
    web process serves the page, and the new page takes over the shell the
    dead page left (the program running in it is told a new size, which
    makes a full-screen program draw again) instead of ending it or
    starting another."""
    before = the_session(driver)
    probe = os.path.join(app_e2e.scratch_folder("vantorel-e2e-winch-"), "winch")
    invoke(driver, "pty_write", {"sessionId": before[0], "data": WINCH_PROBE % probe})
    time.sleep(1.5)
    if os.path.exists(probe):
        os.remove(probe)
    victims = web_processes(pid)
    if not victims:
        fail("no web process found under the program %d" % pid)
    with open(log_path, errors="replace") as f:
        start = len(f.read())
    for victim in victims:
        os.kill(victim, signal.SIGKILL)

    def since_crash():
        with open(log_path, errors="replace") as f:
            text = f.read()[start:]
        at = text.find("[vantorel] the main page's web process crashed; reloading the page")
        return None if at < 0 else text[at:]
    wait_for("the reload after the web process died", since_crash, 60)
    wait_for("the new page taking the shell over", lambda: os.path.exists(probe), 60)
    if not [p for p in web_processes(pid) if p not in victims]:
        fail("no new web process serves the page")
    if pid not in app_e2e.program_pids():
        fail("the program ended with its web process")
    text = since_crash()
    if any("PTY killed: session=%s" % s in text for s in before) or "PTY command spawned: session=" in text:
        fail("the new page ended the shell or started another: %r" % text)


def uncarriable_posts_never_settled(driver):
    r = driver.execute_async(UNCARRIABLE)
    for name in ("fn", "bigint", "deep", "hole"):
        if "refused" not in r.get(name, ""):
            fail("a post with %s answered %r" % (name, r.get(name)))
    if r.get("after") != "0.1.9":
        fail("the call after the refused posts answered %r" % (r,))


# The panel's chrome, as the user sees it.
CHROME = """
const q = s => document.querySelector('[data-testid="terminal-panel"] ' + s);
const shown = e => !!e && !e.hidden && e.offsetParent !== null;
const bar = q('.term-search'), menu = q('.term-menu'), ended = q('[data-testid="terminal-ended"]');
return {
  search: shown(bar), count: bar ? bar.querySelector('.term-search-count').textContent : null,
  searchFocused: !!bar && bar.contains(document.activeElement),
  menu: shown(menu) ? [...menu.querySelectorAll('button')].map(b => b.textContent + (b.disabled ? ' (off)' : '')) : null,
  ended: ended ? ended.textContent : null, restart: !!q('[data-testid="terminal-restart"]'),
  terminalFocused: !!q('.xterm') && q('.xterm').contains(document.activeElement),
  notice: shown(q('.term-notice')) ? q('.term-notice').textContent : null,
};
"""

# The cells of the first row holding `arguments[0]` after a wide character:
# [chars, width] of the wide character and of the cell two columns on.
WIDE = """
const b = window.__vantorelTerminalPanel.terminal.buffer.active;
for (let i = b.length - 1; i >= 0; i--) {
  const line = b.getLine(i);
  if (!line || !line.translateToString(true).includes(arguments[0])) continue;
  for (let x = 0; x < line.length; x++) {
    const c = line.getCell(x);
    if (c && c.getChars() === arguments[1]) {
      const next = line.getCell(x + 2);
      return [c.getChars(), c.getWidth(), next ? next.getChars() : null];
    }
  }
}
return null;
"""

# Every row of the buffer, scrollback included, and the number of rows.
ALL_ROWS = """
const b = window.__vantorelTerminalPanel.terminal.buffer.active;
const rows = [];
for (let i = 0; i < b.length; i++) rows.push(b.getLine(i).translateToString(true));
return rows;
"""


def chrome(driver):
    return driver.execute(CHROME)


def element(driver, css):
    return wait_for("the element %s" % css, lambda: driver.s(
        "POST", "/element", {"using": "css selector", "value": css}), 20)[ELEMENT]


def type_keys(driver, text):
    """Typed into the terminal as key presses, as the user would."""
    driver.s("POST", "/element/%s/value" % element(driver, PANEL + " .xterm-helper-textarea"), {"text": text})


def chord(driver, *keys):
    """Presses KEYS together (modifiers first) and lets them go."""
    down = [{"type": "keyDown", "value": k} for k in keys]
    up = [{"type": "keyUp", "value": k} for k in reversed(keys)]
    driver.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})
    driver.s("DELETE", "/actions")


def focus_terminal(driver, panel=PANEL):
    driver.s("POST", "/element/%s/click" % element(driver, panel + " .xterm-screen"), {})


def prompt_last(driver):
    """The last row that is not blank is the shell's bare prompt ("#" for root)."""
    text = [r for r in rows(driver, 60).split("\n") if r.strip()]
    return bool(text) and text[-1].strip() in ("$", "#")


def keep_screenshot(driver, artifacts, name):
    time.sleep(0.3)
    with open(os.path.join(artifacts, name), "wb") as f:
        f.write(base64.b64decode(driver.screenshot()))


def typed_command_runs(driver):
    focus_terminal(driver)
    type_keys(driver, "echo typed-$((6*7))" + ENTER)
    wait_for("the typed command's output", lambda: "typed-42" in rows(driver).replace("$((6*7))", ""), 20)


def search_finds_text(driver, artifacts):
    focus_terminal(driver)
    chord(driver, CTRL, SHIFT, "f")
    c = wait_for("the search bar", lambda: (lambda c: c if c["search"] and c["searchFocused"] else None)(chrome(driver)), 10)
    driver.s("POST", "/element/%s/value" % element(driver, PANEL + " .term-search-input"), {"text": "typed-42"})
    c = wait_for("a match", lambda: (lambda c: c if c["count"] and " of " in c["count"] else None)(chrome(driver)), 10)
    if not c["count"].startswith("1 of ") and not c["count"].endswith(" of 1"):
        fail("the search counts %r" % (c["count"],))
    keep_screenshot(driver, artifacts, "terminal-search.png")
    missing = element(driver, PANEL + " .term-search-input")
    driver.s("POST", "/element/%s/clear" % missing, {})
    driver.s("POST", "/element/%s/value" % missing, {"text": "not-in-the-terminal-xyz"})
    wait_for("no match", lambda: chrome(driver)["count"] == "No matches", 10)
    chord(driver, ESCAPE)
    c = wait_for("the bar closed", lambda: (lambda c: c if not c["search"] else None)(chrome(driver)), 10)
    if not c["terminalFocused"]:
        fail("Escape in the search bar left the focus outside the terminal: %r" % (c,))


def copy_and_paste(driver, artifacts):
    """Copies a word of the output with Ctrl+Shift+C and pastes it back with
    Ctrl+Shift+V; then again through the right-click menu."""
    invoke(driver, "pty_write", {"sessionId": the_session(driver)[0], "data": "echo clip-$((7*8))-board\n"})
    wait_for("the word to copy", lambda: "clip-56-board" in rows(driver), 20)

    def select_word(word):
        ok = driver.execute("""
const t = window.__vantorelTerminalPanel.terminal, b = t.buffer.active;
for (let i = b.length - 1; i >= 0; i--) {
  const at = b.getLine(i).translateToString(true).indexOf(arguments[0]);
  if (at >= 0 && !b.getLine(i).translateToString(true).includes('echo')) { t.select(at, i, arguments[0].length); return t.getSelection(); }
}
return null;""", [word])
        if ok != word:
            fail("could not select %r: %r" % (word, ok))

    def pasted_count():
        return rows(driver, 80).count("clip-56-board")

    focus_terminal(driver)
    select_word("clip-56-board")
    chord(driver, CTRL, SHIFT, "c")
    time.sleep(0.3)
    before = pasted_count()
    type_keys(driver, "echo pasted-")
    chord(driver, CTRL, SHIFT, "v")
    wait_for("the pasted word on the command line", lambda: "echo pasted-clip-56-board" in rows(driver), 10)
    type_keys(driver, ENTER)
    wait_for("the pasted command's output", lambda: "pasted-clip-56-board" in rows(driver).replace("echo pasted-", ""), 10)

    select_word("clip-56-board")
    screen = element(driver, PANEL + " .xterm-screen")
    driver.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                               "actions": [{"type": "pointerMove", "origin": {ELEMENT: screen}, "x": 0, "y": 0},
                                                           {"type": "pointerDown", "button": 2},
                                                           {"type": "pointerUp", "button": 2}]}]})
    driver.s("DELETE", "/actions")
    c = wait_for("the right-click menu", lambda: chrome(driver)["menu"], 10)
    if c[:2] != ["Copy", "Paste"]:
        fail("the right-click menu offers %r" % (c,))
    keep_screenshot(driver, artifacts, "terminal-menu.png")
    driver.s("POST", "/element/%s/click" % element(driver, PANEL + " .term-menu button:nth-child(1)"), {})
    type_keys(driver, "echo menu-")
    driver.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                               "actions": [{"type": "pointerMove", "origin": {ELEMENT: screen}, "x": 0, "y": 0},
                                                           {"type": "pointerDown", "button": 2},
                                                           {"type": "pointerUp", "button": 2}]}]})
    driver.s("DELETE", "/actions")
    wait_for("the right-click menu again", lambda: chrome(driver)["menu"], 10)
    driver.s("POST", "/element/%s/click" % element(driver, PANEL + " .term-menu button:nth-child(2)"), {})
    try:
        wait_for("the word pasted from the menu", lambda: "echo menu-clip-56-board" in rows(driver), 10)
    except SystemExit:
        print("the panel: %r; last rows: %r" % (chrome(driver), rows(driver, 40).strip()))
        raise
    type_keys(driver, ENTER)
    wait_for("the menu-pasted command's output", lambda: pasted_count() >= before + 3, 10)


def wide_emoji_takes_two_cells(driver):
    # U+1F916 is one cell wide in Unicode 6's tables and two in Unicode 11's.
    invoke(driver, "pty_write", {"sessionId": the_session(driver)[0],
                                 "data": "printf 'wide:\\360\\237\\244\\226X\\n'\n"})
    cells = wait_for("the emoji row", lambda: driver.execute(WIDE, ["wide:", "\U0001F916"]), 20)
    if cells != ["\U0001F916", 2, "X"]:
        fail("the emoji's cells: %r (its character, width, the character two cells on)" % (cells,))


def scrollback_holds_ten_thousand_lines(driver):
    invoke(driver, "pty_write", {"sessionId": the_session(driver)[0], "data": "seq 1 %d\n" % (SCROLLBACK + 2000)})
    wait_for("the last number", lambda: str(SCROLLBACK + 2000) in rows(driver, 5), 60)
    numbers = [int(r) for r in driver.execute(ALL_ROWS) if r.strip().isdigit()]
    # Counted back from the last number: the run of the output still kept.
    tail = numbers[:len(numbers) - numbers[::-1].index(SCROLLBACK + 2000)][::-1]
    consecutive = 1
    while consecutive < len(tail) and tail[consecutive] == tail[consecutive - 1] - 1:
        consecutive += 1
    if consecutive < SCROLLBACK:
        fail("the terminal kept %d consecutive lines of output, not %d" % (consecutive, SCROLLBACK))
    print("scrollback: %d lines of `seq` kept" % consecutive)


def ctrl_c_stops_a_flood(driver):
    focus_terminal(driver)
    type_keys(driver, "yes" + ENTER)
    wait_for("the flood", lambda: rows(driver, 5).count("y") >= 3, 20)
    time.sleep(2)
    started = time.time()
    chord(driver, CTRL, "c")
    wait_for("the prompt after Ctrl+C", lambda: prompt_last(driver), INTERRUPT_DEADLINE_S)
    seconds = time.time() - started
    # The flood ended with it: nothing more comes once the prompt is back.
    at_prompt = shown(driver)
    time.sleep(1)
    if shown(driver) != at_prompt or not prompt_last(driver):
        fail("the flood went on after the prompt came back: %r" % rows(driver, 5))
    print("interrupt: the prompt came back %.2f s after Ctrl+C in a flood of yes" % seconds)


# Posts to the opener are kept here and answered without leaving the page;
# every other post goes on to the core. The handler's wrapper is held by the
# page: the engine's garbage collector otherwise drops it, and with it the
# replaced postMessage, so a later click went to the real opener.
CATCH_OPENER = """
const h = window.__vantorelBridge || window.webkit.messageHandlers.vantorel;
const post = h.postMessage.bind(h);
window.__openerCatch = h;
window.__opened = [];
h.postMessage = text => {
  const m = JSON.parse(text);
  if (m.cmd !== 'plugin:opener|open_url') return post(text);
  window.__opened.push(m.args.url);
  return Promise.resolve({ok: true, value: null});
};
return true;
"""

# The middle of the first cell of `arguments[0]` in the terminal, in page pixels.
CELL_OF = """
const t = window.__vantorelTerminalPanel.terminal, b = t.buffer.active;
for (let i = b.length - 1; i >= b.viewportY; i--) {
  const at = b.getLine(i).translateToString(true).indexOf(arguments[0]);
  if (at < 0 || b.getLine(i).translateToString(true).includes('echo')) continue;
  const screen = t.element.querySelector('.xterm-screen').getBoundingClientRect();
  const w = screen.width / t.cols, h = screen.height / t.rows;
  return [Math.round(screen.left + (at + 2) * w), Math.round(screen.top + (i - b.viewportY + 0.5) * h)];
}
return null;
"""


def link_opens_through_the_opener(driver):
    url = "https://example.invalid/terminal-link"
    driver.execute(CATCH_OPENER)
    before = driver.execute("return location.href")
    invoke(driver, "pty_write", {"sessionId": the_session(driver)[0], "data": "clear; echo '%s'\n" % url})
    x, y = wait_for("the link's cell", lambda: driver.execute(CELL_OF, [url]), 20)

    def pointer(*actions):
        driver.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                   "actions": list(actions)}]})
    # The add-on finds a link as the mouse moves over it; the click waits
    # until the terminal shows it as one.
    pointer({"type": "pointerMove", "origin": "viewport", "x": x, "y": y})
    wait_for("the link under the mouse", lambda: driver.execute(
        "return window.__vantorelTerminalPanel.terminal.element.querySelector('.xterm-screen')"
        ".classList.contains('xterm-cursor-pointer')"), 10)
    pointer({"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0})
    driver.s("DELETE", "/actions")
    opened = wait_for("the link given to the opener", lambda: driver.execute("return window.__opened"), 10)
    if opened != [url] or driver.execute("return location.href") != before:
        fail("the link click opened %r and left the page at %r" % (opened, driver.execute("return location.href")))


# Where the cells of `arguments[0]` are, in window pixels: an element's box is
# given in the pixels of its own zoom, so it is scaled by the zoom of the
# element and of each of its ancestors.
WORD_IN_WINDOW = """
const t = window.__vantorelTerminalPanel.terminal, b = t.buffer.active;
t.element.scrollIntoView({block: 'center'});
for (let i = b.length - 1; i >= b.viewportY; i--) {
  const text = b.getLine(i).translateToString(true);
  const at = text.indexOf(arguments[0]);
  if (at < 0 || text.includes('echo')) continue;
  const s = t.element.querySelector('.xterm-screen');
  let zoom = 1;
  for (let n = s; n; n = n.parentElement) zoom *= parseFloat(n.style.zoom || '1');
  const r = s.getBoundingClientRect(), w = r.width / t.cols, h = r.height / t.rows;
  // A drag selects between the cell edges nearest its ends.
  const x = c => Math.round((r.left + c * w) * zoom);
  return {from: x(at + 0.2), to: x(at + arguments[0].length - 0.2), y: Math.round((r.top + (i - b.viewportY + 0.5) * h) * zoom),
          cell: w * zoom};
}
return null;
"""


def mouse_missed_its_cells_under_page_zoom(driver, artifacts):
    """At 125 % page zoom a drag selects the word under the mouse, the
    right-click menu opens at the pointer and a link under it is found (the
    root's CSS zoom once sent xterm.js's mouse mapping to other cells)."""
    focus_terminal(driver)
    chord(driver, CTRL, "=")
    chord(driver, CTRL, "=")
    wait_for("the page at 125 %", lambda: driver.execute("return document.documentElement.style.zoom === '1.25'"), 10)
    time.sleep(0.3)  # the terminal refits to its new size
    word = "zoomed-cells-17"
    invoke(driver, "pty_write", {"sessionId": the_session(driver)[0], "data": "clear; echo '%s'\n" % word})
    at = wait_for("the word's cells", lambda: driver.execute(WORD_IN_WINDOW, [word]), 20)
    driver.execute("window.__vantorelTerminalPanel.terminal.clearSelection(); return true")

    def pointer(*actions):
        driver.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                   "actions": list(actions)}]})
        driver.s("DELETE", "/actions")
    pointer({"type": "pointerMove", "origin": "viewport", "x": at["from"], "y": at["y"]},
            {"type": "pointerDown", "button": 0},
            {"type": "pointerMove", "origin": "viewport", "x": at["to"], "y": at["y"], "duration": 150},
            {"type": "pointerUp", "button": 0})
    selected = wait_for("a selection", lambda: driver.execute(
        "return window.__vantorelTerminalPanel.terminal.getSelection()"), 5)
    if selected != word:
        fail("a drag over %r at 125 %% selected %r" % (word, selected))
    pointer({"type": "pointerMove", "origin": "viewport", "x": at["from"], "y": at["y"]},
            {"type": "pointerDown", "button": 2}, {"type": "pointerUp", "button": 2})
    menu = wait_for("the terminal's menu", lambda: driver.execute("""
const m = document.querySelector('%s .term-menu');
if (!m || m.hidden) return null;
const r = m.getBoundingClientRect(), z = parseFloat(document.documentElement.style.zoom);
return [r.left * z, r.top * z];""" % PANEL), 5)
    if abs(menu[0] - at["from"]) > at["cell"] or abs(menu[1] - at["y"]) > 2 * at["cell"]:
        fail("the menu opened at %r for a click at %r" % (menu, (at["from"], at["y"])))
    keep_screenshot(driver, artifacts, "terminal-zoom-125.png")
    chord(driver, ESCAPE)
    # xterm.js keeps the links it found on the row under the mouse until the
    # mouse moves to another row; the link is printed on this same row.
    pointer({"type": "pointerMove", "origin": "viewport", "x": at["from"], "y": round(at["y"] + 3 * at["cell"])})
    link_opens_through_the_opener(driver)
    chord(driver, CTRL, "0")
    wait_for("the page at 100 %", lambda: driver.execute("return document.documentElement.style.zoom === '1'"), 10)


def exit_line_and_restart(driver, artifacts):
    """`exit` after an interrupted command leaves with that status: the core
    reports it as code 1; then `exit 0` of the restarted shell as code 0."""
    old = set(the_session(driver))
    focus_terminal(driver)
    type_keys(driver, "exit" + ENTER)
    wait_for("the exit line", lambda: "[process exited with code 1]" in rows(driver, 60), 20)
    c = wait_for("the Restart button", lambda: (lambda c: c if c["restart"] else None)(chrome(driver)), 10)
    if "exited with code 1" not in (c["ended"] or ""):
        fail("the panel says %r after exit" % (c["ended"],))
    keep_screenshot(driver, artifacts, "terminal-exited.png")
    driver.s("POST", "/element/%s/click" % element(driver, PANEL + ' [data-testid="terminal-restart"]'), {})
    wait_for("the new shell's prompt", lambda: prompt_last(driver) and "[process exited" not in rows(driver), 20)
    if chrome(driver)["restart"]:
        fail("Restart is still offered by the new shell")
    sessions = still(driver, lambda: tuple(invoke(driver, "pty_list_sessions")), quiet=1.0)
    if len(sessions) != 1 or set(sessions) & old:
        fail("after Restart the core runs %r (before: %r)" % (sessions, old))
    focus_terminal(driver)
    type_keys(driver, "exit 0" + ENTER)
    wait_for("the exit line of code 0", lambda: "[process exited with code 0]" in rows(driver, 60), 20)
    driver.s("POST", "/element/%s/click" % element(driver, PANEL + ' [data-testid="terminal-restart"]'), {})
    wait_for("the shell started again", lambda: prompt_last(driver) and "[process exited" not in rows(driver), 20)


# The workstream's terminal tabs against the pane that holds them.
TABS = """
const tabs = document.querySelector('.terminal-tabs');
if (!tabs) return null;
let pane = tabs.parentElement;
while (pane && !/(auto|scroll)/.test(getComputedStyle(pane).overflowY)) pane = pane.parentElement;
const t = window.__vantorelTerminalPanel.terminal;
const a = document.activeElement;
return {
  gap: pane.getBoundingClientRect().bottom - parseFloat(getComputedStyle(pane).paddingBottom)
       - tabs.getBoundingClientRect().bottom,
  height: tabs.getBoundingClientRect().height, paneHeight: pane.clientHeight,
  screen: document.querySelector('.terminal-tab-pane:not([hidden]) .xterm-screen').getBoundingClientRect().height,
  host: document.querySelector('.terminal-tab-pane:not([hidden]) .term-screen').getBoundingClientRect().height,
  cols: t.cols, rows: t.rows,
  titles: [...tabs.querySelectorAll('[role=tab]')].map(b => b.textContent),
  focused: a ? a.getAttribute('data-testid') : null,
};
"""


def tabs_state(driver):
    return driver.execute(TABS)


def workstream_terminals(program, artifacts):
    """In a workstream's Terminals tab: the terminal reaches the bottom of
    the pane at two window sizes and the shell is told each size; tabs are
    titled by what runs; Ctrl+Shift+Tab and Escape twice leave the terminal
    for its tab."""
    from workstream_road_e2e import RoadPage, add_project, make_project, new_workstream
    root = app_e2e.scratch_folder("vantorel-e2e-terms-")
    _, project, plain = make_project(root)

    def drive(driver):
        page = RoadPage(driver)
        add_project(page, plain, project)
        new_workstream(page)
        page.click("//button[@data-testid='tab-terminals']")
        panel_ready(driver)
        for width, height in ((1366, 768), (1000, 600)):
            driver.s("POST", "/window/rect", {"width": width, "height": height})
            t = wait_for("the terminal fitted at %dx%d" % (width, height), lambda: (
                lambda t: t if t and abs(t["gap"]) <= 2 and t["host"] - t["screen"] < 40 else None)(tabs_state(driver)), 20)
            session = the_session(driver)[0]
            invoke(driver, "pty_write", {"sessionId": session, "data": "clear; stty size\n"})
            wait_for("the shell told %d rows and %d columns" % (t["rows"], t["cols"]),
                     lambda: "%d %d" % (t["rows"], t["cols"]) in rows(driver, 60), 20)
            keep_screenshot(driver, artifacts, "terminal-tab-%dx%d.png" % (width, height))
            print("terminal tab at %dx%d: %d x %d cells, %.0f px of %.0f px pane" %
                  (width, height, t["cols"], t["rows"], t["height"], t["paneHeight"]))
        # Numbered, so two shells are never two tabs both called "sh".
        t = wait_for("the shell's name as the title", lambda: (lambda t: t if t["titles"] == ["1 \u00b7 sh"] else None)(tabs_state(driver)), 10)
        page.click("//button[@data-testid='terminal-new-tab']")
        wait_for("the second shell", lambda: tabs_state(driver)["titles"] == ["1 \u00b7 sh", "2 \u00b7 sh"], 20)
        shown_panel = '.terminal-tab-pane:not([hidden]) [data-testid="terminal-panel"]'
        focus_terminal(driver, shown_panel)
        chord(driver, CTRL, SHIFT, "\ue004")
        wait_for("the focus on the tab after Ctrl+Shift+Tab", lambda: tabs_state(driver)["focused"] == "terminal-tab-2", 10)
        focus_terminal(driver, shown_panel)
        chord(driver, ESCAPE)
        chord(driver, ESCAPE)
        wait_for("the focus on the tab after Escape twice", lambda: tabs_state(driver)["focused"] == "terminal-tab-2", 10)

    app_e2e.drive_program(program, artifacts, "e2e-terminal-tabs.log", drive)


def restart_told_as_a_reload(program, artifacts):
    """After the program was closed and started again, the terminal said it
    ended when the page reloaded: it says that Vantorel was closed."""
    home = app_e2e.scratch_folder("vantorel-e2e-restart-home-")
    env = app_e2e.home_env(home)
    own_env = app_e2e.test_env
    app_e2e.test_env = lambda: dict(env)
    folder = app_e2e.scratch_repository()
    css = '[data-testid="sidebar-project-name"][title^="%s "]' % folder
    try:
        with open(os.path.join(artifacts, "e2e-terminal-restart.log"), "w") as log:
            driver_proc, driver = app_e2e.start(program, log)
            try:
                app_e2e.open_folder_tools(driver, folder)
                panel_ready(driver)
            finally:
                app_e2e.end_program(program, driver_proc)
            driver_proc, driver = app_e2e.start(program, log)
            try:
                wait_for("the project in the sidebar", lambda: driver.execute(
                    "return !!document.querySelector(arguments[0])", [css]), 30)
                name = driver.s("POST", "/element", {"using": "css selector", "value": css})
                driver.s("POST", "/element/%s/click" % name[app_e2e.ELEMENT], {})
                app_e2e._click_testid(driver, "project-tab-folder-tools")
                wait_for("the closed note", lambda: "[terminal ended when Vantorel was closed]" in rows(driver), 30)
                if "page reloaded" in rows(driver):
                    fail("after a restart the terminal shows %r" % rows(driver).strip())
                keep_screenshot(driver, artifacts, "terminal-after-restart.png")
            finally:
                app_e2e.end_program(program, driver_proc)
    finally:
        app_e2e.test_env = own_env
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    app_e2e.PROGRAM, artifacts = sys.argv[1], sys.argv[2]
    flood_only = float(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--flood-only" else None
    os.makedirs(artifacts, exist_ok=True)
    log_path = os.path.join(artifacts, "e2e-terminal-flow.log")
    with open(log_path, "w", buffering=1) as log:
        driver_proc, driver = app_e2e.start(app_e2e.PROGRAM, log)
        try:
            pids = app_e2e.program_pids(under=driver_proc.pid)
            if len(pids) != 1:
                fail("expected one running program, found %r" % (pids,))
            pid = pids[0]
            app_e2e.open_folder_tools(driver)
            if flood_only is not None:
                wait_for("a terminal session", lambda: invoke(driver, "pty_list_sessions"), 60)
                idle, peak, after = flood_memory(driver, pid, flood_only, log)
                print("flood: idle %.0f MB, peak %.0f MB during %.0f s of yes, %.0f MB after"
                      % (idle, peak, flood_only, after))
                return
            driver.execute("window.__e2eConsoleErrors = []; const e = console.error; "
                           "console.error = (...a) => { window.__e2eConsoleErrors.push(a.map(String).join(' ')); "
                           "e(...a); }; return true;")
            panel_ready(driver)
            typed_command_runs(driver)
            search_finds_text(driver, artifacts)
            copy_and_paste(driver, artifacts)
            wide_emoji_takes_two_cells(driver)
            link_opens_through_the_opener(driver)
            mouse_missed_its_cells_under_page_zoom(driver, artifacts)
            scrollback_holds_ten_thousand_lines(driver)
            ctrl_c_stops_a_flood(driver)
            keep_screenshot(driver, artifacts, "terminal-panel.png")
            exit_line_and_restart(driver, artifacts)
            end_of_output_never_appeared(driver)
            flood_memory_grew_without_bound(driver, pid, log)
            reload_leaked_a_shell(driver)
            uncarriable_posts_never_settled(driver)
            web_process_crash_left_a_blank_window(driver, pid, log_path)
        finally:
            for p in app_e2e.program_pids(under=driver_proc.pid):
                os.kill(p, signal.SIGTERM)
            app_e2e.stop_driver(driver_proc)
    if flood_only is None:
        workstream_terminals(app_e2e.PROGRAM, artifacts)
        restart_told_as_a_reload(app_e2e.PROGRAM, artifacts)
    print("ok: typed command, search, copy and paste, wide emoji, scrollback, Ctrl+C in a flood, exit line and "
          "Restart, flood bounded, stream complete, reloads keep one shell, page back after its web process died, a restart told as such")


if __name__ == "__main__":
    main()
