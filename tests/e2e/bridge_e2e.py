#!/usr/bin/env python3
"""The page bridge of the real program under faults it had: large replies
(made in a JavaScript VM of their own, they crashed WebKit's allocator after
about 1 MB in total; made in the message's context, several at once killed
the program inside JavaScriptCore), srcdoc frames (origin "null") that post to the bridge,
and the main frame sent to about:blank. The calls and events go through the
page's process (its extension); a copy of the program without the extension
beside it carries them by script message and script call instead.

Usage: bridge_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402  (driver, start and stop helpers)
from app_e2e import fail  # noqa: E402

REPLY_BYTES = 200000
CALLS = 40
LISTINGS = 6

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


# The frame asks the core to emit an event the page listens to: if the event
# arrives, the frame reached the bridge.
SANDBOXED_FRAME = """
const done = arguments[arguments.length - 1];
const v = window.__vantorel;
let reached = false;
v.listen('e2e-frame', () => { reached = true; }).then(() => {
  // Both ways in: the script message handler and the page process's bridge.
  const call = "JSON.stringify({cmd: 'plugin:event|emit', args: {event: 'e2e-frame', payload: 1}})";
  const post = "try { window.webkit.messageHandlers.vantorel.postMessage(" + call + ") } catch (e) {}"
    + "try { window.__vantorelBridge.postMessage(" + call + ") } catch (e) {}";
  for (const sandbox of ['allow-scripts', null]) {
    const f = document.createElement('iframe');
    if (sandbox) f.setAttribute('sandbox', sandbox);
    f.srcdoc = '<script>' + post + '<' + '/script><img src=x onerror="' + post + '">';
    document.body.appendChild(f);
  }
  setTimeout(() => done({reached, frames: document.querySelectorAll('iframe').length}), 2000);
}).catch(e => done({error: String(e)}));
"""


def sandboxed_frame_reached_the_bridge(driver):
    r = driver.execute_async(SANDBOXED_FRAME)
    if r.get("error") or r.get("reached") is not False:
        fail("a srcdoc frame reached the bridge: %r" % (r,))
    # Nor may the main frame leave the embedded origin for a blank page.
    driver.execute("setTimeout(() => { location.href = 'about:blank'; }, 0); return true;")
    app_e2e.time.sleep(1.5)
    state = driver.execute("return [location.href, !!window.__vantorel]")
    if not state[0].startswith("vantorel://localhost/") or not state[1]:
        fail("the main frame left the embedded origin: %r" % (state,))


def large_replies_crashed_webkit(driver):
    r = driver.s("POST", "/execute/async", {"script": LARGE_REPLIES, "args": [CALLS, REPLY_BYTES]}, timeout=240)
    if not r.get("ok"):
        fail("large replies answered %r" % (r,))
    if r["sizes"] != [REPLY_BYTES] * CALLS:
        fail("large replies had the sizes %r" % (r["sizes"],))
    if r["after"] != "0.1.9":
        fail("the call after the large replies answered %r" % (r["after"],))


# Six listings of /usr at once (read only; over 100,000 paths, several MB of
# reply each) killed the program inside JavaScriptCore while the replies
# were values built in the message's JavaScript context.
LISTINGS_IN_FLIGHT = """
const done = arguments[arguments.length - 1];
const [n] = arguments;
const v = window.__vantorel;
Promise.all(Array.from({length: n}, () => v.invoke('list_project_files', {path: '/usr'}).then(r => r.length)))
  .then(async counts => done({ok: true, counts, after: await v.invoke('plugin:app|version')}),
        e => done({ok: false, error: String(e)}));
"""


def six_large_listings_in_flight_killed_the_program(driver):
    r = driver.s("POST", "/execute/async", {"script": LISTINGS_IN_FLIGHT, "args": [LISTINGS]}, timeout=280)
    if not r.get("ok") or len(set(r["counts"])) != 1 or r["counts"][0] < 1000 or r["after"] != "0.1.9":
        fail("listings in flight answered %r" % (r,))


# A call, and an event the page listens to, by whatever way the page has.
ROUND_TRIP = """
const done = arguments[arguments.length - 1];
const v = window.__vantorel;
(async () => {
  const got = new Promise((resolve) => v.listen('e2e-way', (e) => resolve(e.payload)));
  const version = await v.invoke('plugin:app|version');
  await v.invoke('plugin:event|emit', {event: 'e2e-way', payload: {n: 7}});
  const event = await Promise.race([got, new Promise((r) => setTimeout(() => r('no event in 10 s'), 10000))]);
  done({version, event, bridge: typeof window.__vantorelBridge, port: typeof window.__vantorelTerminalPort});
})().catch((e) => done({error: String(e)}));
"""


def round_trip(driver, through_extension):
    r = driver.execute_async(ROUND_TRIP)
    want = "object" if through_extension else "undefined"
    if r.get("version") != "0.1.9" or r.get("event") != {"n": 7} or r.get("bridge") != want or r.get("port") != want:
        fail("a call and an event %s the page's extension went %r" % ("with" if through_extension else "without", r))


def without_the_extension_calls_and_events_went_nowhere(artifacts):
    folder = app_e2e.scratch_folder("vantorel-no-extension-")
    try:
        program = os.path.join(folder, "vantorel")
        shutil.copy2(app_e2e.PROGRAM, program)
        with open(os.path.join(artifacts, "e2e-bridge-no-extension.log"), "w") as log:
            driver_proc, driver = app_e2e.start(program, log)
            try:
                round_trip(driver, through_extension=False)
            finally:
                for pid in app_e2e.program_pids(program, under=driver_proc.pid):
                    os.kill(pid, 15)
                app_e2e.stop_driver(driver_proc)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    app_e2e.PROGRAM, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    with open(os.path.join(artifacts, "e2e-bridge.log"), "w") as log:
        driver_proc, driver = app_e2e.start(app_e2e.PROGRAM, log)
        try:
            driver.s("POST", "/timeouts", {"script": 270000})
            round_trip(driver, through_extension=True)
            large_replies_crashed_webkit(driver)
            six_large_listings_in_flight_killed_the_program(driver)
            sandboxed_frame_reached_the_bridge(driver)
            pids = app_e2e.program_pids(under=driver_proc.pid)
            if len(pids) != 1:
                fail("the program is not running after the large replies: %r" % (pids,))
        finally:
            for pid in app_e2e.program_pids(under=driver_proc.pid):
                os.kill(pid, 15)
            app_e2e.stop_driver(driver_proc)
    without_the_extension_calls_and_events_went_nowhere(artifacts)
    print("ok: %d replies of %d bytes, then one more call; %d listings of /usr in flight; no frame reached the bridge; "
          "calls and events went through the extension, and by script without it"
          % (CALLS, REPLY_BYTES, LISTINGS))


if __name__ == "__main__":
    main()
