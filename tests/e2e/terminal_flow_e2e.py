#!/usr/bin/env python3
"""The terminal panel's output path in the real program, under the faults it
had: a flood grew the program without bound (`yes` for 40 s: 153 MB to
670 MB), a 64 MB stream lost chunks in xterm.js and never showed its end,
every load of the page left its shell running, and a web process that died
left the window blank. Also: arguments the bridge cannot carry are refused
by post() with a clear error.

Usage: terminal_flow_e2e.py PROGRAM ARTIFACT_DIR [--flood-only SECONDS]
(--flood-only: only the memory figures of a flood, for any build)
"""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402  (driver, start and stop helpers)
from app_e2e import fail, wait_for  # noqa: E402

FLOOD_SECONDS = 60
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
    base = still(driver, lambda: shown(driver))
    errors_before = driver.execute("return (window.__e2eConsoleErrors || []).length")
    started = time.time()
    invoke(driver, "pty_write", {"sessionId": session,
                                 "data": "head -c %d /dev/urandom | base64 -w 76; echo END-$((6*7))\n" % STREAM_BYTES})
    wait_for("the end of the stream", lambda: "END-42" in rows(driver, 5), 600)
    seconds = time.time() - started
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
    for i in range(5):
        driver.s("POST", "/refresh", {})
        wait_for("the page after reload %d" % (i + 1), lambda: driver.execute(
            "return document.readyState === 'complete' && !!window.__vantorelTerminalPanel"))
        panel_ready(driver)
    # The last load's spawn may still be on its way: let it settle.
    sessions = still(driver, lambda: tuple(invoke(driver, "pty_list_sessions")), quiet=2.0)
    if len(sessions) != 1:
        fail("after 5 reloads the core runs %d terminal sessions: %r" % (len(sessions), sessions))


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


def web_process_crash_left_a_blank_window(driver, pid, log_path):
    """WebDriver ends its session with the page's crash, so the page's return
    is read from the program's log: the reload is announced, then the new
    page's own calls are answered (it ends the shell the dead page left and
    starts its own), and a new web process serves it."""
    before = the_session(driver)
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

    def back():
        text = since_crash()
        return text and all("PTY killed: session=%s" % s in text for s in before) and "PTY spawned: session=" in text
    wait_for("the page back after its web process died", back, 60)
    if not [p for p in web_processes(pid) if p not in victims]:
        fail("no new web process serves the page")
    if pid not in app_e2e.program_pids():
        fail("the program ended with its web process")


def uncarriable_posts_never_settled(driver):
    r = driver.execute_async(UNCARRIABLE)
    for name in ("fn", "bigint", "deep", "hole"):
        if "refused" not in r.get(name, ""):
            fail("a post with %s answered %r" % (name, r.get(name)))
    if r.get("after") != "0.1.9":
        fail("the call after the refused posts answered %r" % (r,))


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
            end_of_output_never_appeared(driver)
            flood_memory_grew_without_bound(driver, pid, log)
            reload_leaked_a_shell(driver)
            uncarriable_posts_never_settled(driver)
            web_process_crash_left_a_blank_window(driver, pid, log_path)
        finally:
            for p in app_e2e.program_pids(under=driver_proc.pid):
                os.kill(p, signal.SIGTERM)
            app_e2e.stop_driver(driver_proc)
    print("ok: flood bounded, stream complete, reloads keep one shell, page back after its web process died")


if __name__ == "__main__":
    main()
