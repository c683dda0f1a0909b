#!/usr/bin/env python3
"""The page under load, in the real program, beside a floor from the same run.

large: a heartbeat in the page (a 10 ms interval; the longest stop is the
  largest gap beyond 10 ms) and a small call ("plugin:app|version", one every
  50 ms) while 6 and then 12 "list_project_files" answers of a 133k-entry
  tree arrive at once; the floor is the same page and probe with nothing in
  flight.
flood: a cheap call ("git_head_hash", repeated on an unchanged repository as
  the page polls it: the first ran `git rev-parse`, the rest answer from the
  hash kept) p50/p99 while 16 terminals flood and a dev server prints about
  10 MB/s; the floor is
  the same `git rev-parse` spawned bare from here in the same flood. For scale,
  the same call refused before any spawn (a relative folder) shows what the
  page's round trip alone costs in the flood. The page's clock counts whole
  milliseconds here, so its p50 moves in steps of 1 ms.
Rounds interleave ours and the floor (each first in turn); the load is
printed.

Usage: xvfb-run -a bench/page_load.py build/vantorel [large|flood|all] [ROUNDS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import app_e2e  # noqa: E402
from slow_consumer_e2e import invoke, make_repo  # noqa: E402

TREE_ENTRIES = 133_000
FLOOD_TERMINALS = 16
FLOOD_CALLS = 40  # cheap calls per round and side

# Resolves to {stops: longest gap beyond 10 ms, calls: small calls' times,
# answered: entries per large answer, ms: the round's length}.
LARGE = """
const done = arguments[arguments.length - 1];
const [path, count, idleMs] = arguments;
const v = window.__vantorel;
let last = performance.now(), stop = 0;
const beat = setInterval(() => { const now = performance.now(); stop = Math.max(stop, now - last - 10); last = now; }, 10);
const calls = [];
let probing = true;
const probe = async () => {
  while (probing) {
    const t0 = performance.now();
    await v.invoke('plugin:app|version');
    calls.push(performance.now() - t0);
    await new Promise(r => setTimeout(r, 50));
  }
};
const t0 = performance.now();
const probed = probe();
const work = count
  ? Promise.all(Array.from({length: count}, () => v.invoke('list_project_files', {path}).then(r => r.length)))
  : new Promise(r => setTimeout(() => r([]), idleMs));
work.then(async answered => {
  await new Promise(r => setTimeout(r, 100));
  probing = false;
  await probed;
  clearInterval(beat);
  done({stop, calls, answered, ms: performance.now() - t0});
}, e => done({error: String(e)}));
"""

LISTEN = """
const done = arguments[arguments.length - 1];
const v = window.__vantorel;
const st = window.__flood = {bytes: 0, dev: 0};
Promise.all([
  v.listen('pty-output', e => { st.bytes += e.payload.data.length * 3 / 4; }),
  v.listen('dev-server-event', e => { if (e.payload.eventType === 'output') st.dev += e.payload.content.length + 1; }),
]).then(() => done(true), e => done(String(e)));
"""

CHEAP = """
const done = arguments[arguments.length - 1];
const [repo, n] = arguments;
const v = window.__vantorel;
(async () => {
  const out = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    try { await v.invoke('git_head_hash', {repoPath: repo}); } catch (e) { if (repo.startsWith('/')) throw e; }
    out.push(performance.now() - t0);
  }
  return out;
})().then(done, e => done({error: String(e)}));
"""

FLOOD_PY = r'''
import sys, time
tag, rate = sys.argv[1], float(sys.argv[2])
line = ("%s " % tag + "x" * 90 + "\n").encode()
chunk = line * 640
out = sys.stdout.buffer
per = len(chunk) / rate if rate else 0
while True:
    t = time.monotonic()
    out.write(chunk)
    out.flush()
    if per:
        rest = per - (time.monotonic() - t)
        if rest > 0:
            time.sleep(rest)
'''


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p / 100.0))]


def make_tree(root):
    """A project-like tree of TREE_ENTRIES entries (folders and empty files)."""
    tree = os.path.join(root, "tree")
    per = 1000
    made = 0
    d = 0
    while made < TREE_ENTRIES:
        folder = os.path.join(tree, "packages", "module_%03d" % (d // 10), "src_%d" % (d % 10))
        os.makedirs(folder)
        made += 1 if d % 10 else 2
        for i in range(min(per, TREE_ENTRIES - made)):
            open(os.path.join(folder, "component_%04d_view.tsx" % i), "w").close()
            made += 1
        d += 1
    return tree


def large(driver, root, rounds):
    tree = make_tree(root)
    print("large answers: a tree of %d entries in %s" % (TREE_ENTRIES, tree))
    for count in (6, 12):
        ours, floor, loads = [], [], []
        for r in range(rounds):
            sides = [("ours", count), ("floor", 0)]
            if r % 2:
                sides.reverse()
            for side, n in sides:
                got = driver.s("POST", "/execute/async", {"script": LARGE, "args": [tree, n, 1500]}, timeout=900)
                if "error" in got:
                    sys.exit("page error: " + got["error"])
                if n and (len(set(got["answered"])) != 1 or got["answered"][0] < TREE_ENTRIES * 0.99):
                    sys.exit("a large answer was short: %r" % got["answered"])
                (ours if n else floor).append(got)
                if n and r == 0:
                    print("  each answer lists %d paths" % got["answered"][0])
            loads.append(load_average())
        for name, runs in (("%d answers" % count, ours), ("floor: none in flight", floor)):
            calls = [c for g in runs for c in g["calls"]]
            print("  %-22s longest page stop %7.0f ms (rounds %s)   small call p50 %6.1f p99 %7.1f ms (%d calls)"
                  "   round %5.1f s" % (name, max(g["stop"] for g in runs), " ".join("%.0f" % g["stop"] for g in runs),
                                        statistics.median(calls), pct(calls, 99), len(calls),
                                        statistics.median(g["ms"] for g in runs) / 1000))
        print("  %d answers: goal no stop over 100 ms, small call p99 <= 300 ms; load per round %s"
              % (count, " ".join(loads)))


def flood(driver, root, rounds):
    repo = make_repo(root)
    script = os.path.join(root, "flood.py")
    with open(script, "w") as f:
        f.write(FLOOD_PY)
    if driver.execute_async(LISTEN) is not True:
        sys.exit("the page could not listen")
    sessions = []
    for i in range(FLOOD_TERMINALS):
        sessions.append(invoke(driver, "pty_spawn_command", {
            "sessionKey": "bench-flood-%d" % i, "program": "python3", "args": [script, "t%d" % i, "0"], "cwd": repo}))
    invoke(driver, "start_dev_server", {"projectId": "bench-flood", "cwd": repo,
                                        "command": "python3 %s dev %d" % (script, 10 << 20)})
    time.sleep(2)
    before = driver.execute("return window.__flood")
    t_before = time.time()
    ours, bare, loads, refused = [], [], [], []
    for r in range(rounds):
        sides = ["ours", "bare"]
        if r % 2:
            sides.reverse()
        for side in sides:
            if side == "ours":
                got = driver.s("POST", "/execute/async", {"script": CHEAP, "args": [repo, FLOOD_CALLS]}, timeout=900)
                if isinstance(got, dict):
                    sys.exit("page error: " + got["error"])
                ours += got
                got = driver.s("POST", "/execute/async", {"script": CHEAP, "args": ["relative", FLOOD_CALLS]}, timeout=900)
                if isinstance(got, dict):
                    sys.exit("page error: " + got["error"])
                refused += got
            else:
                for _ in range(FLOOD_CALLS):
                    t0 = time.perf_counter()
                    subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD", "--"], check=True,
                                   stdout=subprocess.DEVNULL)
                    bare.append((time.perf_counter() - t0) * 1000)
        loads.append(load_average())
    after = driver.execute("return window.__flood")
    seconds = time.time() - t_before
    for s in sessions:
        invoke(driver, "pty_kill", {"sessionId": s})
    invoke(driver, "stop_dev_server", {"projectId": "bench-flood"})
    print("flood: %d terminals %.1f MB/s in all to the page, dev server %.1f MB/s; load per round %s" % (
        FLOOD_TERMINALS, (after["bytes"] - before["bytes"]) / seconds / 1e6, (after["dev"] - before["dev"]) / seconds / 1e6,
        " ".join(loads)))
    p50o, p99o, p50b, p99b = statistics.median(ours), pct(ours, 99), statistics.median(bare), pct(bare, 99)
    print("  git_head_hash through the page  p50 %6.1f ms  p99 %6.1f ms (%d calls)" % (p50o, p99o, len(ours)))
    print("  floor: git rev-parse spawned bare p50 %6.1f ms  p99 %6.1f ms (%d runs)" % (p50b, p99b, len(bare)))
    print("  for scale: the call refused before a spawn p50 %6.1f ms  p99 %6.1f ms (%d calls)" % (
        statistics.median(refused), pct(refused, 99), len(refused)))
    print("  ratio p50 %.2fx  p99 %.2fx (goal 1.2x or less)" % (p50o / p50b, p99o / p99b))


def main():
    program = sys.argv[1]
    which = sys.argv[2] if len(sys.argv) > 2 else "all"
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    root = tempfile.mkdtemp(prefix="vantorel-bench-load-", dir=os.environ.get("BENCH_SCRATCH"))
    print("load average before: %s" % load_average())
    try:
        with open(os.devnull, "w") as log:
            driver_proc, driver = app_e2e.start(program, log)
            try:
                if which in ("large", "all"):
                    large(driver, root, rounds)
                if which in ("flood", "all"):
                    flood(driver, root, rounds)
            finally:
                app_e2e.end_program(program, driver_proc)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("load average after: %s" % load_average())


if __name__ == "__main__":
    main()
