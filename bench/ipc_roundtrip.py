#!/usr/bin/env python3
"""IPC round trips from the page of the real program, beside the floor.

Measures, inside each page, sequential round trips of
  - invoke('plugin:app|version') in the program: page -> its process ->
    the call socket -> IPC thread -> permission check -> router -> the
    answer written back on the socket -> page;
  - invoke('plugin:path|resolve_directory'): the same path, answered on the
    pool for blocking work (in its plugin's lane), one thread hop more;
  - the floor: a minimal GTK + WebKitGTK window (bench_minimal_window
    --answer) whose script-message handler answers at once, timed by the
    same loop in its own page: WebKit's own message round trip;
  - for reference, a post the program refuses as soon as it is read (a
    call's text without a command): the page's process, the socket and the
    IPC thread's reading, without a command.
The kinds run in interleaved rounds (each first in turn), so all see the same
load; the load is printed per round.

Usage: xvfb-run -a bench/ipc_roundtrip.py build/vantorel [N]
       (bench_minimal_window is looked for beside it, in build/bench/)
"""
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import app_e2e  # noqa: E402
from reference_window import ReferenceWindow  # noqa: E402

ROUNDS = 6

# The page's clock is coarse (about 1 ms), so latency is timed per batch of
# 25 calls and divided. CALL is the expression of one call's promise.
LOOP = """
const n = %d, call = () => %s;
for (let i = 0; i < 50; i++) await call();
const lat = [];
const t0 = performance.now();
for (let i = 0; i < n; i += 25) {
  const s = performance.now();
  for (let j = 0; j < 25; j++) await call();
  lat.push((performance.now() - s) / 25);
}
return {total: performance.now() - t0, calls: lat.length * 25, lat};
"""

CALLS = {
    "ipc": "window.__vantorel.invoke('plugin:app|version')",
    "pool": "window.__vantorel.invoke('plugin:path|resolve_directory', {directory: 21})",
    "post": "window.__vantorelBridge.postMessage('{}')",
    "floor": "window.webkit.messageHandlers.floor.postMessage('{\"cmd\":\"plugin:app|version\"}')",
}
NAMES = {
    "ipc": "invoke plugin:app|version",
    "pool": "invoke on the blocking pool",
    "post": "program bridge alone",
    "floor": "floor: minimal window",
}


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def program_round(driver, kind, per):
    script = "const done = arguments[arguments.length - 1]; (async () => { %s })().then(done, e => done({error: String(e)}));" \
        % (LOOP % (per, CALLS[kind]))
    r = driver.s("POST", "/execute/async", {"script": script, "args": []}, timeout=600)
    if "error" in r:
        sys.exit("page error: " + r["error"])
    return r


def main():
    program = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    reference = os.path.join(os.path.dirname(os.path.realpath(program)), "bench", "bench_minimal_window")
    per = max(25, -(-n // ROUNDS // 25) * 25)
    results = {k: {"total": 0.0, "calls": 0, "lat": [], "rounds": []} for k in CALLS}
    loads = []
    print("load average before: %s" % load_average())
    with open(os.devnull, "w") as log:
        floor = ReferenceWindow(reference, env=app_e2e.test_env())
        driver_proc, driver = app_e2e.start(program, log)
        try:
            for r in range(ROUNDS):
                kinds = list(CALLS)
                if r % 2:
                    kinds.reverse()
                for kind in kinds:
                    got = floor.run(LOOP % (per, CALLS[kind])) if kind == "floor" else program_round(driver, kind, per)
                    if "error" in got:
                        sys.exit("%s: page error: %s" % (kind, got["error"]))
                    acc = results[kind]
                    acc["total"] += got["total"]
                    acc["calls"] += got["calls"]
                    acc["lat"] += got["lat"]
                    acc["rounds"].append(statistics.median(got["lat"]))
                loads.append(load_average().split()[0])
        finally:
            floor.close()
            for pid in app_e2e.program_pids(program, under=driver_proc.pid):
                os.kill(pid, 15)
            app_e2e.stop_driver(driver_proc)
    print("N = %d sequential calls per kind, %d interleaved rounds; load (1 min) after each round: %s"
          % (per * ROUNDS, ROUNDS, " ".join(loads)))
    for kind in CALLS:
        acc = results[kind]
        lat = sorted(acc["lat"])
        print("%-28s %7.0f calls/s   median %6.3f ms   p95 %6.3f ms   per-round medians %s" % (
            NAMES[kind], acc["calls"] / (acc["total"] / 1000.0), statistics.median(lat),
            lat[max(0, int(len(lat) * 0.95) - 1)], " ".join("%.3f" % v for v in acc["rounds"])))
    floor_med = statistics.median(results["floor"]["rounds"])
    for kind in ("ipc", "pool", "post"):
        ratios = [a / b for a, b in zip(results[kind]["rounds"], results["floor"]["rounds"])]
        print("ratio %-26s %.2fx the floor's median latency (rounds %s)%s" % (
            NAMES[kind] + "/floor:", statistics.median(results[kind]["rounds"]) / floor_med,
            " ".join("%.2f" % x for x in ratios), "   goal 1.3x or less" if kind == "ipc" else ""))
    print("load average after: %s" % load_average())


if __name__ == "__main__":
    main()
