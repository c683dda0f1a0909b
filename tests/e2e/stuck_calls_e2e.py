#!/usr/bin/env python3
"""Calls of the real program's page while other calls are stuck: the agent
tool's login file and the vault file are FIFOs that nothing writes yet. The
page makes the calls that read them and, before they answer, calls that have
nothing to do with them: the app's version, a key-value store, an attachment
list. Those answer at once; once the FIFOs are fed, the stuck calls answer
too.

Usage: stuck_calls_e2e.py PROGRAM ARTIFACT_DIR
"""
import errno
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail, wait_for  # noqa: E402

# Generous beside the page's own round trip of about a millisecond, and far
# below the forever that a stuck call used to hold the rest for.
QUICK_MS = 100

STUCK = [
    ["claude login", "detect_claude_login", {}],
    ["all logins", "detect_all_logins", {}],
    ["vault", "plugin:vault|initialize", {"password": "e2e passphrase"}],
]
PROBES = [
    ["plugin:app|version", {}],
    ["plugin:store|load", {"path": "stuck-e2e.json", "options": {"autoSave": False}}],
    ["mcp_get_attachments", {"workstreamId": "w"}],
    ["detect_codex_login", {}],
]

MEASURE = """
const done = arguments[arguments.length - 1];
const [stuck, probes] = arguments;
const v = window.__vantorel;
(async () => {
  window.__stuck = {};
  for (const [name, cmd, args] of stuck) {
    window.__stuck[name] = null;
    v.invoke(cmd, args).then(() => { window.__stuck[name] = 'answered'; },
                              () => { window.__stuck[name] = 'answered'; });
  }
  const best = {};
  for (const [cmd, args] of probes) {
    best[cmd] = Infinity;
    for (let i = 0; i < 5; i++) {
      const t = performance.now();
      await v.invoke(cmd, args);
      best[cmd] = Math.min(best[cmd], performance.now() - t);
    }
  }
  done({best});
})().catch(e => done({error: String(e)}));
"""


def fifos(home):
    return [os.path.join(home, ".claude.json"),
            os.path.join(home, ".local", "share", "com.vantorel.app", "vault.hold")]


def feed(path):
    """Gives a reader waiting on the FIFO a small text and its end; False when
    nobody waits on it."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno == errno.ENXIO:
            return False
        raise
    try:
        os.write(fd, b"{}")
    except BrokenPipeError:
        pass
    finally:
        os.close(fd)
    return True


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    base = app_e2e.test_env
    homes = []

    def env():
        e = base()
        for path in fifos(e["HOME"]):
            os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            os.mkfifo(path, 0o600)
        homes.append(e["HOME"])
        return e

    app_e2e.test_env = env

    def drive(driver):
        r = driver.s("POST", "/execute/async", {"script": MEASURE, "args": [STUCK, PROBES]}, timeout=120)
        if "error" in r:
            fail("page error: " + r["error"])
        print("fastest answers while calls were stuck (ms):", {k: round(v, 2) for k, v in r["best"].items()})
        for cmd, ms in r["best"].items():
            if ms > QUICK_MS:
                fail("%s took %.1f ms while other calls were stuck" % (cmd, ms))

        def all_answered():
            for path in fifos(homes[-1]):
                feed(path)
            states = driver.execute("return window.__stuck")
            return all(s == "answered" for s in states.values())

        wait_for("the stuck calls to answer once their files were fed", all_answered, 60)

    app_e2e.drive_program(program, artifacts, "e2e-stuck-calls.log", drive)
    print("stuck calls: OK")


if __name__ == "__main__":
    main()
