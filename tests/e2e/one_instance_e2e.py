#!/usr/bin/env python3
"""One instance per home, with the real program on the test display.

The first instance runs under the driver. A second start with the same home
is given a login shell that says it was run and then hangs: a start that got
past the instance check would ask it for the PATH and never end. The second
start must end at once with the line that it handed over to the first, which
brings its window forward; the first keeps its hook socket (the same file,
still answering, a hook line still reaching the page as "hook-event"), its
notify script and its window.

Usage: one_instance_e2e.py PROGRAM ARTIFACT_DIR
"""
import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail, program_pids, wait_for  # noqa: E402

# Far above a second start that ends at its first step, even on a loaded
# machine; far below the login shell's hang.
SECOND_START_LIMIT = 20
HANG = 120

HOOK_EVENT = """
const done = arguments[arguments.length - 1];
window.__vantorel.listen('hook-event', e => { window.__hookEvents = (window.__hookEvents || []).concat([e.payload]); })
  .then(() => done(true), e => done(String(e)));
"""


def hook_socket_answers(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(path)
        line = {"cli": "claude", "event_type": "Stop", "session_id": "one-home", "payload": {"n": 1}}
        s.sendall((json.dumps(line) + "\n").encode())
    return True


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    env = app_e2e.test_env()
    app_e2e.test_env = lambda: dict(env)
    home = env["HOME"]
    log_path = os.path.join(artifacts, "e2e-one-instance.log")
    with open(log_path, "w") as log:
        driver_proc, driver = app_e2e.start(program, log)
        try:
            first = program_pids(program, under=driver_proc.pid)
            if len(first) != 1:
                fail("expected one running program, found %r" % (first,))
            hook_sock = os.path.join(home, ".vantorel", "notify.sock")
            notify = os.path.join(home, ".vantorel", "bin", "notify")
            wait_for("the first instance's hook listener", lambda: hook_socket_answers(hook_sock), 30)
            before = (os.stat(hook_sock).st_ino, os.stat(notify).st_ino)
            if driver.execute_async(HOOK_EVENT) is not True:
                fail("the page could not listen to hook events")

            marker = os.path.join(app_e2e.scratch_folder("vantorel-e2e-second-"), "probed")
            shell = os.path.join(os.path.dirname(marker), "login-shell")
            with open(shell, "w") as f:
                f.write("#!/bin/sh\ntouch '%s'\nexec sleep %d\n" % (marker, HANG))
            os.chmod(shell, 0o755)
            second_env = dict(env, SHELL=shell, DESKTOP_STARTUP_ID="e2e-second_TIME0")
            began = time.time()
            second = subprocess.Popen([program], env=second_env, cwd=home, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, start_new_session=True)
            try:
                out, err = second.communicate(timeout=SECOND_START_LIMIT)
            except subprocess.TimeoutExpired:
                os.killpg(second.pid, 9)
                second.communicate()
                fail("a second start with the same home still ran after %d s (login shell asked: %s)"
                     % (SECOND_START_LIMIT, os.path.exists(marker)))
            took = time.time() - began
            err = err.decode(errors="replace")
            if second.returncode != 0:
                fail("the second start ended with %r: %s" % (second.returncode, err))
            said = "[vantorel] another instance (pid %d) runs with this home: its window is brought forward" % first[0]
            if said not in err:
                fail("the second start did not say it handed over: %r" % err)
            if os.path.exists(marker):
                fail("the second start asked the login shell for the PATH")
            if [l for l in err.splitlines() if l.strip()] != [l for l in err.splitlines() if said in l]:
                fail("the second start did more than hand over: %r" % err)

            if program_pids(program, under=driver_proc.pid) != first:
                fail("the first instance is gone after the second start")
            if (os.stat(hook_sock).st_ino, os.stat(notify).st_ino) != before:
                fail("the second start replaced the first's hook socket or notify script")
            hook_socket_answers(hook_sock)
            # Only the line sent after the page listened reaches it.
            wait_for("the hook line in the first's page", lambda: driver.execute(
                "return (window.__hookEvents || []).filter(e => e.session_id === 'one-home').length"), 20)
            wait_for("the first to bring its window forward", lambda: "asked for the window: brought forward"
                     in open(log_path, errors="replace").read(), 20)
            reply = driver.execute_async(app_e2e.INVOKE, ["plugin:app|version", {}])
            if not reply.get("ok"):
                fail("the first stopped answering: %r" % (reply,))
        finally:
            app_e2e.end_program(program, driver_proc)
    print("ok: the second start handed over in %.1f s and the first kept its hooks" % took)


if __name__ == "__main__":
    main()
