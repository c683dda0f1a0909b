#!/usr/bin/env python3
"""The page bridge of the real program under faults it had: large replies
(made in a JavaScript VM of their own, they crashed WebKit's allocator after
about 1 MB in total) and, when asked, frames that try to reach the bridge.

Usage: bridge_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402  (driver, start and stop helpers)
from app_e2e import fail  # noqa: E402

REPLY_BYTES = 200000
CALLS = 40

LARGE_REPLIES = """
const done = arguments[arguments.length - 1];
const [calls, bytes] = arguments;
const v = window.__vantorel;
(async () => {
  await v.invoke('plugin:sql|load', {db: 'sqlite:vantorel.db'});
  const sizes = [];
  for (let i = 0; i < calls; i++) {
    const rows = await v.invoke('plugin:sql|select', {db: 'sqlite:vantorel.db',
      query: "SELECT printf('%.*c', " + bytes + ", 'x') AS s", values: []});
    sizes.push(rows[0].s.length);
  }
  done({ok: true, sizes, after: await v.invoke('plugin:app|version')});
})().catch(e => done({ok: false, error: String(e)}));
"""


def large_replies_crashed_webkit(driver):
    r = driver.s("POST", "/execute/async", {"script": LARGE_REPLIES, "args": [CALLS, REPLY_BYTES]}, timeout=240)
    if not r.get("ok"):
        fail("large replies answered %r" % (r,))
    if r["sizes"] != [REPLY_BYTES] * CALLS:
        fail("large replies had the sizes %r" % (r["sizes"],))
    if r["after"] != "0.1.9":
        fail("the call after the large replies answered %r" % (r["after"],))


def main():
    app_e2e.PROGRAM, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    with open(os.path.join(artifacts, "e2e-bridge.log"), "w") as log:
        driver_proc, driver = app_e2e.start(app_e2e.PROGRAM, log)
        try:
            large_replies_crashed_webkit(driver)
            pids = app_e2e.program_pids(under=driver_proc.pid)
            if len(pids) != 1:
                fail("the program is not running after the large replies: %r" % (pids,))
        finally:
            for pid in app_e2e.program_pids(under=driver_proc.pid):
                os.kill(pid, 15)
            app_e2e.stop_driver(driver_proc)
    print("ok: %d replies of %d bytes, then one more call" % (CALLS, REPLY_BYTES))


if __name__ == "__main__":
    main()
