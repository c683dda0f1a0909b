#!/usr/bin/env python3
"""IPC round trips from the page of the real program, beside the floor.

Runs the program through WebKitWebDriver (needs a display: use xvfb-run) and
measures, inside the page, sequential round trips of
  - invoke('plugin:app|version'): page -> bridge -> IPC thread -> permission
    check -> router -> answer marshalled back to the window thread -> page;
  - invoke('plugin:path|resolve_directory'): the same path, but its row is
    answered on the pool for blocking work (in its plugin's lane), one more
    thread hop than a row the IPC thread answers itself;
  - the bridge floor: a post the window thread answers itself at once (a
    message without a command), i.e. a minimal WebKit handler: WebKit's
    message round trip alone;
and, for reference, the driver's own evaluate-JavaScript echo ("return 1")
timed from here, which includes the WebDriver HTTP hop.

Usage: xvfb-run -a bench/ipc_roundtrip.py build/vantorel [N]
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import app_e2e  # noqa: E402

MEASURE = """
const done = arguments[arguments.length - 1];
const n = arguments[0];
const h = window.__vantorelBridge || window.webkit.messageHandlers.vantorel;
async function run(call, n) {
  for (let i = 0; i < 50; i++) await call();  // warm-up
  // The page's clock is coarse (about 1 ms), so latency is timed per batch
  // of 25 calls and divided.
  const lat = [];
  const t0 = performance.now();
  for (let i = 0; i < n; i += 25) {
    const s = performance.now();
    for (let j = 0; j < 25; j++) await call();
    lat.push((performance.now() - s) / 25);
  }
  return {total: performance.now() - t0, calls: lat.length * 25, lat};
}
(async () => {
  // The machine's load drifts: the two kinds run in alternating rounds and
  // every round counts, so both see the same conditions.
  const rounds = 6, per = Math.max(25, Math.ceil(n / rounds / 25) * 25);
  const merge = (a, b) => a ? {total: a.total + b.total, calls: a.calls + b.calls, lat: a.lat.concat(b.lat),
                                 rounds: a.rounds.concat(b.rounds)} : b;
  const median = (v) => { const s = [...v].sort((x, y) => x - y), m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
  const measured = async (call) => { const r = await run(call, per); r.rounds = [median(r.lat)]; return r; };
  let ipc = null, pool = null, floor = null;
  for (let r = 0; r < rounds; r++) {
    // Each side first every other round.
    const sides = [
      async () => { floor = merge(floor, await measured(() => h.postMessage({}).catch(() => {}))); },  // refused at once by the window thread
      async () => { ipc = merge(ipc, await measured(() => window.__vantorel.invoke('plugin:app|version'))); },
      async () => { pool = merge(pool, await measured(() => window.__vantorel.invoke('plugin:path|resolve_directory', {directory: 21}))); },
    ];
    if (r % 2) sides.reverse();
    for (const side of sides) await side();
  }
  done({ipc, pool, floor});
})().catch(e => done({error: String(e)}));
"""


def summary(name, total_ms, lat_ms, calls=None):
    n = len(lat_ms)
    rate = (calls or n) / (total_ms / 1000.0)
    med = statistics.median(lat_ms)
    print("%-28s %8.0f round trips/s   median %7.3f ms   p95 %7.3f ms" %
          (name, rate, med, sorted(lat_ms)[int(n * 0.95) - 1]))
    return rate, med


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def spread(values):
    """median (min-max) of the per-round medians, in ms."""
    return "%.3f (%.3f\u2013%.3f)" % (statistics.median(values), min(values), max(values))


def main():
    program = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    load_before = load_average()
    with open(os.devnull, "w") as log:
        driver_proc, driver = app_e2e.start(program, log)
        try:
            r = driver.s("POST", "/execute/async", {"script": MEASURE, "args": [n]}, timeout=600)
            if "error" in r:
                sys.exit("page error: " + r["error"])
            echo = []
            for _ in range(200):
                s = time.perf_counter()
                driver.execute("return 1")
                echo.append((time.perf_counter() - s) * 1000)
        finally:
            for pid in app_e2e.program_pids(program, under=driver_proc.pid):
                os.kill(pid, 15)
            app_e2e.stop_driver(driver_proc)
    print("load average before: %s" % load_before)
    print("N = %d sequential calls from the page, %d interleaved rounds" % (n, len(r["ipc"]["rounds"])))
    ipc_rate, ipc_med = summary("invoke plugin:app|version", r["ipc"]["total"], r["ipc"]["lat"],
                                r["ipc"]["calls"])
    pool_rate, pool_med = summary("invoke on the blocking pool", r["pool"]["total"], r["pool"]["lat"],
                                  r["pool"]["calls"])
    floor_rate, floor_med = summary("bridge floor (no command)", r["floor"]["total"], r["floor"]["lat"],
                                    r["floor"]["calls"])
    summary("driver evaluate echo", sum(echo), echo)
    print("per-round median latency, ms: invoke %s   pool %s   floor %s" %
          (spread(r["ipc"]["rounds"]), spread(r["pool"]["rounds"]), spread(r["floor"]["rounds"])))
    ipc_rounds, floor_rounds = statistics.median(r["ipc"]["rounds"]), statistics.median(r["floor"]["rounds"])
    pool_rounds = statistics.median(r["pool"]["rounds"])
    print("ratio invoke/floor: %.2fx the median latency (goal 1.3x or less), %.2fx the calls per second" %
          (ipc_rounds / floor_rounds if floor_rounds else float("nan"), ipc_rate / floor_rate))
    print("ratio pool invoke/floor: %.2fx the median latency, %.2fx the calls per second" %
          (pool_rounds / floor_rounds if floor_rounds else float("nan"), pool_rate / floor_rate))
    print("load average after: %s" % load_average())


if __name__ == "__main__":
    main()
