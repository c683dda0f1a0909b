#!/usr/bin/env python3
"""The home's instance files, however they look, with the real program.

1. `instance.lock` made a FIFO, a folder, a link to a file, a link to
   /dev/null: the first start moves it aside (kept, as it may be the
   user's), claims a plain lock file and runs; a second start finds it and
   hands over to it instead of running beside it.
2. `instance.sock` made a folder: moved aside the same way, and a second
   start brings the first's window forward.
3. The first stopped (SIGSTOP): a second start waits a few seconds for its
   answer, then says on standard error and as a desktop notice (to a notice
   service on a private session bus) that the first did not answer, and
   ends with a failure rather than 0.
4. A home whose data folder cannot be made: the start says why and ends,
   rather than run without the instance check.

Usage: instance_lock_e2e.py PROGRAM ARTIFACT_DIR
"""
import json
import os
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail, wait_for  # noqa: E402

APP_FOLDER = "com.vantorel.app"
SECOND_START_LIMIT = 30  # a hang, not a pace
HANDED_OVER = "runs with this home: its window is brought forward"
FRESH_ENV = app_e2e.test_env  # each case a home of its own


def kind(path):
    if os.path.islink(path):
        return "link"
    if not os.path.lexists(path):
        return "missing"
    mode = os.lstat(path).st_mode
    for name, test in (("fifo", stat.S_ISFIFO), ("folder", stat.S_ISDIR), ("socket", stat.S_ISSOCK),
                       ("file", stat.S_ISREG)):
        if test(mode):
            return name
    return "other"


def second_start(program, env):
    began = time.time()
    p = subprocess.Popen([program], env=env, cwd=env["HOME"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True)
    try:
        _, err = p.communicate(timeout=SECOND_START_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        fail("a second start still ran after %d s" % SECOND_START_LIMIT)
    return p.returncode, err.decode(errors="replace"), time.time() - began


def with_first(program, artifacts, name, prepare, check):
    env = FRESH_ENV()
    app_e2e.test_env = lambda: dict(env)
    data = os.path.join(env["XDG_DATA_HOME"], APP_FOLDER)
    os.makedirs(data, mode=0o700)
    prepare(data)
    with open(os.path.join(artifacts, "e2e-instance-lock-%s.log" % name.replace(" ", "-").replace("/", "")), "w") as log:
        driver_proc, driver = app_e2e.start(program, log)
        try:
            first = app_e2e.program_pids(program, under=driver_proc.pid)
            if len(first) != 1:
                fail("%s: expected one running program, found %r" % (name, first))
            return check(env, data, first[0], log.name)
        finally:
            app_e2e.end_program(program, driver_proc)


def lock_cases(program, artifacts):
    def make_target(data):
        target = os.path.join(os.path.dirname(data), "users-file")
        with open(target, "w") as f:
            f.write("the user's\n")
        return target

    cases = [
        ("a FIFO", lambda d: os.mkfifo(os.path.join(d, "instance.lock")), "fifo"),
        ("a folder", lambda d: os.makedirs(os.path.join(d, "instance.lock", "inside")), "folder"),
        ("a link to a file", lambda d: os.symlink(make_target(d), os.path.join(d, "instance.lock")), "link"),
        ("a link to /dev/null", lambda d: os.symlink("/dev/null", os.path.join(d, "instance.lock")), "link"),
    ]
    took = []
    for name, make, was in cases:
        def check(env, data, first, log_path, name=name, was=was):
            lock = os.path.join(data, "instance.lock")
            if kind(lock) != "file":
                fail("%s: the lock is %s, not a plain file" % (name, kind(lock)))
            if kind(lock + ".moved-aside-1") != was:
                fail("%s: what stood there was not moved aside (%s)" % (name, kind(lock + ".moved-aside-1")))
            said = open(log_path, errors="replace").read()
            if "which no lock can be taken on: moved aside to" not in said:
                fail("%s: the first start did not say it moved the lock aside" % name)
            target = os.path.join(os.path.dirname(data), "users-file")
            if os.path.exists(target) and open(target).read() != "the user's\n":
                fail("%s: the file the lock linked to was changed" % name)
            code, err, secs = second_start(program, env)
            expected = "another instance (pid %d) %s" % (first, HANDED_OVER)
            if code != 0 or expected not in err:
                fail("%s: the second start ran beside the first or failed (%r): %r" % (name, code, err))
            return secs
        took.append("%s %.1f s" % (name, with_first(program, artifacts, name, make, check)))
    return took


def socket_folder_case(program, artifacts):
    def check(env, data, first, log_path):
        sock = os.path.join(data, "instance.sock")
        if kind(sock) != "socket" or kind(sock + ".moved-aside-1") != "folder":
            fail("the socket folder was not moved aside: %s, %s" % (kind(sock), kind(sock + ".moved-aside-1")))
        code, err, secs = second_start(program, env)
        if code != 0 or HANDED_OVER not in err:
            fail("with the socket path a folder the second start did not hand over (%r): %r" % (code, err))
        wait_for("the first to bring its window forward",
                 lambda: "asked for the window: brought forward" in open(log_path, errors="replace").read(), 20)
        return secs
    return with_first(program, artifacts, "socket folder",
                      lambda d: os.makedirs(os.path.join(d, "instance.sock", "inside")), check)


def stopped_first_case(program, artifacts):
    bus_dir = app_e2e.scratch_folder("vantorel-e2e-bus-")
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                            "--address=unix:path=%s/bus" % bus_dir], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, start_new_session=True)
    address = bus.stdout.readline().decode().strip()
    notices = os.path.join(bus_dir, "notices")
    service = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                               "fake_notices.py"), notices],
                               env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address), start_new_session=True)
    try:
        wait_for("the notice service", lambda: os.path.exists(notices + ".ready"), 20)

        def check(env, data, first, log_path):
            os.kill(first, signal.SIGSTOP)
            try:
                code, err, secs = second_start(program, dict(env, DBUS_SESSION_BUS_ADDRESS=address))
            finally:
                os.kill(first, signal.SIGCONT)
            if code == 0:
                fail("a second start beside a stopped first ended with 0: %r" % err)
            if "did not answer within 5 s" not in err or "pid %d" % first not in err:
                fail("the second start did not say the first did not answer: %r" % err)
            if secs < 4:
                fail("the second start gave up before it waited for an answer (%.1f s)" % secs)
            wait_for("the desktop notice", lambda: os.path.exists(notices) and open(notices).read(), 10)
            shown = [json.loads(line) for line in open(notices)]
            if len(shown) != 1 or "did not answer within 5 s" not in shown[0]["body"]:
                fail("the desktop notice was not the one expected: %r" % shown)
            return secs
        return with_first(program, artifacts, "stopped first", lambda d: None, check)
    finally:
        for p in (service, bus):
            p.kill()
            p.wait()


def unclaimable_case(program):
    env = FRESH_ENV()
    blocker = env["XDG_DATA_HOME"]
    os.makedirs(os.path.dirname(blocker), exist_ok=True)
    with open(blocker, "w") as f:
        f.write("a file where the data folder's parent should be\n")
    code, err, secs = second_start(program, env)
    if code == 0 or "this start ends: it cannot make sure it is the only one with this home" not in err \
            or blocker not in err:
        fail("a start that could not claim its home did not say so and end (%r): %r" % (code, err))
    return secs


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    figures = lock_cases(program, artifacts)
    figures.append("socket folder %.1f s" % socket_folder_case(program, artifacts))
    figures.append("stopped first told in %.1f s" % stopped_first_case(program, artifacts))
    figures.append("unclaimable home told in %.1f s" % unclaimable_case(program))
    print("ok: second starts: " + ", ".join(figures))


if __name__ == "__main__":
    main()
