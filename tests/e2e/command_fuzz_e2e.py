#!/usr/bin/env python3
"""Random calls of every command through the real window: random argument
keys (the names the commands read, found in the sources) with random values
(wrong types, NUL bytes, option-like and huge strings, deep nesting), many in
flight at once. The program must answer every call, stay up, and still exit
cleanly with nothing left behind. Paths offered point into a sandbox folder.

The seed is printed; VANTOREL_FUZZ_SEED replays a run and
VANTOREL_FUZZ_SECONDS changes its length (default 90).

Usage: command_fuzz_e2e.py PROGRAM ARTIFACT_DIR
"""
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402  (driver, start and stop helpers)
from app_e2e import fail  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ROUND_SECONDS = 8
IN_FLIGHT = 12
# A call still unanswered after this long is a hang.
HANG_SECONDS = 45

# Commands that would end the program under test or reach outside the sandbox.
SKIPPED = {"install_cli"}

PLUGIN_COMMANDS = [
    "plugin:app|version", "plugin:app|name", "plugin:app|identifier",
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
    "plugin:sql|load", "plugin:sql|execute", "plugin:sql|select", "plugin:sql|close",
]


def command_names():
    with open(os.path.join(ROOT, "tests/program/golden_command_names.txt")) as f:
        names = [l.strip() for l in f if l.strip()]
    return [n for n in names if n not in SKIPPED] + PLUGIN_COMMANDS


def argument_keys():
    """The argument names the commands read, as they appear in the sources."""
    keys = set()
    pattern = re.compile(r'(?:arg|opt_arg|text_arg|opt_text_arg|bool_arg|opt_bool_arg)(?:<[^>]*>)?\("([A-Za-z_]+)"')
    for folder, _, files in os.walk(os.path.join(ROOT, "src")):
        for name in files:
            if name.endswith((".cpp", ".hpp")):
                with open(os.path.join(folder, name), errors="replace") as f:
                    keys.update(pattern.findall(f.read()))
    return sorted(keys)


def sandbox():
    """A folder with a small git repository, its worktree and a plain folder."""
    top = tempfile.mkdtemp(prefix="vantorel-fuzz-")
    repo = os.path.join(top, "repo")
    os.makedirs(os.path.join(top, "plain"))
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
    run = lambda *a: subprocess.run(a, cwd=repo if os.path.isdir(repo) else top, env=env, check=True,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("git", "init", "-q", "-b", "main", repo)
    with open(os.path.join(repo, "a.txt"), "w") as f:
        f.write("a\n")
    run("git", "-c", "user.name=t", "-c", "user.email=t@e", "add", "-A")
    run("git", "-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "one")
    run("git", "worktree", "add", "-q", "-b", "topic", os.path.join(top, "wt"))
    return top


FUZZ = r"""
const done = arguments[arguments.length - 1];
const [seed, seconds, inFlight, commands, keys, paths] = arguments;
const v = window.__vantorel;
const f = window.__fuzz || (window.__fuzz = {seed, next: 0, pending: new Map(), answered: 0, refused: 0, log: [], learned: {}});
let s = f.seed >>> 0;
const rnd = () => { s = (s + 0x6D2B79F5) >>> 0; let t = s; t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61); return ((t ^ (t >>> 14)) >>> 0) / 4294967296; };
const pick = a => a[Math.floor(rnd() * a.length)];
const strings = () => pick([
  '', 'main', 'topic', '-x', '--upload-pack=touch /tmp/x', '--', 'a\u0000b', '../x', 'caf\u00e9',
  '\ud83d\ude00', 'x'.repeat(1 + Math.floor(rnd() * 300000)), 'HEAD', 'HEAD~99', 'a|b', '%s%n',
  'sqlite:vantorel.db', 'sqlite:other.db', 'SELECT 1', 'bash', 'claude', '127.0.0.1', 'plugin:app|version',
  ...paths, paths[0] + '\u0000junk', paths[0] + '/missing',
]);
const value = depth => {
  const r = rnd();
  if (r < 0.35) return strings();
  if (r < 0.45) return pick([0, 1, -1, 80, 65535, 2 ** 53, -(2 ** 53), 1.5, 1e308, 4294967296]);
  if (r < 0.52) return rnd() < 0.5;
  if (r < 0.57) return null;
  if (r < 0.75 && depth < 4) return Array.from({length: Math.floor(rnd() * 5)}, () => value(depth + 1));
  if (depth < 4) { const o = {}; for (let i = Math.floor(rnd() * 4); i > 0; i--) o[pick(keys)] = value(depth + 1); return o; }
  if (rnd() < 0.1) { let d = 1; for (let i = 0; i < 100; i++) d = [d]; return d; }
  return strings();
};
const call = () => {
  const cmd = pick(commands);
  const args = {};
  // Keys a command asked for before are given most of the time, so calls get
  // past the argument checks into the commands themselves.
  const known = f.learned[cmd] || (f.learned[cmd] = []);
  for (const k of known) if (rnd() < 0.85) args[k] = value(0);
  for (let i = Math.floor(rnd() * 3); i > 0; i--) args[pick(keys)] = value(0);
  const id = f.next++;
  const shown = JSON.stringify(args, (k, x) => typeof x === 'string' && x.length > 80 ? x.slice(0, 80) + '…' : x);
  f.pending.set(id, {cmd, args: shown, at: Date.now()});
  f.log.push(cmd + ' ' + shown); if (f.log.length > 40) f.log.shift();
  let p;
  try { p = Promise.resolve(v.invoke(cmd, args)); } catch (e) { p = Promise.reject(e); }
  return p.then(() => { f.answered++; }, e => {
    f.refused++;
    const m = /missing required key (\w+)/.exec(String(e));
    if (m && !known.includes(m[1])) known.push(m[1]);
  }).finally(() => { f.pending.delete(id); });
};
(async () => {
  const end = Date.now() + seconds * 1000;
  const lanes = Array.from({length: inFlight}, async () => { while (Date.now() < end) await call(); });
  await Promise.race([Promise.all(lanes), new Promise(r => setTimeout(r, (seconds + 20) * 1000))]);
  f.seed = s;
  const now = Date.now();
  const old = [...f.pending.values()].filter(p => now - p.at > arguments[6] * 1000);
  done({answered: f.answered, refused: f.refused, pending: f.pending.size, hung: old.slice(0, 5), recent: f.log.slice(-10)});
})().catch(e => done({error: String(e && e.stack || e)}));
"""


def main():
    app_e2e.PROGRAM, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    seed = int(os.environ.get("VANTOREL_FUZZ_SEED") or random.randrange(1, 2 ** 31))
    seconds = int(os.environ.get("VANTOREL_FUZZ_SECONDS") or 90)
    print("seed %d, %d s" % (seed, seconds), flush=True)
    commands, keys = command_names(), argument_keys()
    top = sandbox()
    paths = [os.path.join(top, p) for p in ("repo", "wt", "plain")] + [top]
    log_path = os.path.join(artifacts, "e2e-command-fuzz.log")
    with open(log_path, "w") as log:
        driver_proc, driver = app_e2e.start(app_e2e.PROGRAM, log)
        try:
            driver.s("POST", "/timeouts", {"script": (ROUND_SECONDS + 40) * 1000})
            pid = app_e2e.program_pids(under=driver_proc.pid)
            if len(pid) != 1:
                fail("expected one running program, found %r" % (pid,))
            pid = pid[0]
            end = time.time() + seconds
            totals = None
            while time.time() < end:
                r = driver.s("POST", "/execute/async", {"script": FUZZ, "args": [
                    seed, ROUND_SECONDS, IN_FLIGHT, commands, keys, paths, HANG_SECONDS]},
                    timeout=ROUND_SECONDS + 60)
                if r is None or r.get("error"):
                    fail("the fuzz round failed: %r" % (r,))
                if r["hung"]:
                    fail("calls unanswered for %d s: %s" % (HANG_SECONDS, json.dumps(r["hung"])))
                if pid not in app_e2e.program_pids():
                    fail("the program died; last calls: %s" % json.dumps(r["recent"]))
                totals = r
            after = driver.execute_async(app_e2e.INVOKE, ["plugin:app|version", {}])
            if not after.get("ok"):
                fail("the program does not answer after the fuzz: %r" % (after,))
            os.kill(pid, signal.SIGTERM)
            limit = time.time() + 30
            while time.time() < limit and pid in app_e2e.program_pids():
                time.sleep(0.2)
            if pid in app_e2e.program_pids():
                fail("the program did not end after SIGTERM")
        finally:
            for p in app_e2e.program_pids(under=driver_proc.pid):
                os.kill(p, signal.SIGKILL)
            app_e2e.stop_driver(driver_proc)
    with open(log_path, errors="replace") as f:
        text = f.read()
    if "[vantorel] shutdown: complete" not in text:
        fail("the exit clean-up did not complete after the fuzz")
    left = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.path.realpath("/proc/%s/cwd" % entry).startswith(top):
                left.append(int(entry))
        except OSError:
            pass
    if left:
        fail("processes in the sandbox outlived the program: %r" % (left,))
    print("ok: seed %d, %d answered, %d refused, %d commands, %d argument names" % (
        seed, totals["answered"], totals["refused"], len(commands), len(keys)))


if __name__ == "__main__":
    main()
