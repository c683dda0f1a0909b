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
const h = window.webkit.messageHandlers.vantorel;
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
  const merge = (a, b) => a ? {total: a.total + b.total, calls: a.calls + b.calls, lat: a.lat.concat(b.lat)} : b;
  let ipc = null, pool = null, floor = null;
  for (let r = 0; r < rounds; r++) {
    floor = merge(floor, await run(() => h.postMessage({}).catch(() => {}), per));  // refused at once by the window thread
    ipc = merge(ipc, await run(() => window.__vantorel.invoke('plugin:app|version'), per));
    pool = merge(pool, await run(() => window.__vantorel.invoke('plugin:path|resolve_directory', {directory: 21}), per));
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


def main():
    program = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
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
    print("N = %d sequential calls from the page" % n)
    ipc_rate, ipc_med = summary("invoke plugin:app|version", r["ipc"]["total"], r["ipc"]["lat"],
                                r["ipc"]["calls"])
    pool_rate, pool_med = summary("invoke on the blocking pool", r["pool"]["total"], r["pool"]["lat"],
                                  r["pool"]["calls"])
    floor_rate, floor_med = summary("bridge floor (no command)", r["floor"]["total"], r["floor"]["lat"],
                                    r["floor"]["calls"])
    summary("driver evaluate echo", sum(echo), echo)
    print("ratio invoke/floor: %.2fx the median latency, %.2fx the calls per second (aim: 1.3x or less)" %
          (ipc_med / floor_med if floor_med else float("nan"), ipc_rate / floor_rate))
    print("ratio pool invoke/floor: %.2fx the median latency, %.2fx the calls per second" %
          (pool_med / floor_med if floor_med else float("nan"), pool_rate / floor_rate))


if __name__ == "__main__":
    main()
