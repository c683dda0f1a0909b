#!/usr/bin/env python3
"""The process watch and its keeper in every order of death, on the real program.

Each case starts the program in a fresh home and a dev server that prints
while it runs, prints for a second more once told to stop (SIGTERM), and
only then writes that it finished; it also leaves a child in a session of
its own, and a child without the run's marker that its parent leaves
behind after two seconds. Then the program, its watch and the watch's keeper are killed in
the case's order:

  watch first         the watch (SIGKILL), its replacement seen, then the program
  program first       the program (SIGKILL)
  both at once        the program and its watch together (SIGKILL)
  watch stopped       the watch stopped, a second server started meanwhile,
                      the watch continued, then the program
  watch left stopped  the watch stopped for good, then the program

In every case the servers finish their stop (their output read to the end)
and their children end, with nothing of the program left; the unmarked
orphan too, except when the watch that noted it was killed first (a new
watch never saw its parent). Neither the watch
nor the keeper goes by the program's name, so what matches that name (as
`pkill vantorel` does) never reaches them; this is read from their names
and command lines, not tried: other programs of that name may run here.

Usage: owner_watch_e2e.py PROGRAM ARTIFACT_DIR
"""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import INVOKE, fail, wait_for  # noqa: E402

GONE_WITHIN = 40.0  # a hang, not a pace: each wait ends as soon as its state holds
WATCH, KEEPER = "vt-owner-watch", "vt-watch-keeper"
FRESH_ENV = app_e2e.test_env  # each case a home of its own

SERVER = r"""#!/bin/sh
# Prints while it runs and for a second after SIGTERM; then says it finished.
dump=%(dump)s
name=$1
setsid sh -c "echo \$\$ > $dump/$name-child; exec sleep 2000" </dev/null >/dev/null 2>&1 &
# Without the run's marker, and an orphan two seconds later: once its parent
# is gone only what the watch noted of it tells.
env -i /usr/bin/setsid /bin/sh -c "/bin/sleep 2001 & echo \$! > $dump/$name-orphan; /bin/sleep 2" </dev/null >/dev/null 2>&1 &
stopping=0
trap 'stopping=1' TERM
echo $$ > "$dump/$name-pid"
while [ $stopping = 0 ]; do echo "running $name"; sleep 0.1; done
i=0
while [ $i -lt 10 ]; do echo "stopping $name $i"; echo "stopping $name $i" >&2; sleep 0.1; i=$((i + 1)); done
echo done > "$dump/$name-finished"
"""


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def home_of(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            for item in f.read().split(b"\0"):
                if item.startswith(b"HOME="):
                    return item[5:].decode()
    except OSError:
        pass
    return None


def stopped(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("T", "t")
    except OSError:
        return False


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def named(name, home):
    return [int(p) for p in os.listdir("/proc") if p.isdigit() and comm(int(p)) == name and home_of(int(p)) == home]


def one_named(name, home, other_than=()):
    found = []

    def there():
        found[:] = [p for p in named(name, home) if p not in other_than]
        return len(found) == 1
    wait_for("one %s of this home" % name, there, 20)
    return found[0]


def check_names(pid):
    """What a match for the program's name sees of a process: neither holds it."""
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
    for seen in (comm(pid), cmdline):
        if "vantorel" in (seen or "").lower():
            fail("pid %d goes by %r: a kill by the program's name reaches it" % (pid, seen))


def read_pid(path):
    wait_for(path, lambda: os.path.exists(path) and open(path).read().strip(), 20)
    return int(open(path).read())


def start_server(driver, tools, dump, name):
    r = driver.execute_async(INVOKE, ["start_dev_server", {"projectId": name, "command": "%s %s" % (
        os.path.join(tools, "devserver"), name), "cwd": tools}])
    if not r.get("ok"):
        fail("start_dev_server answered %r" % (r,))
    return (read_pid(os.path.join(dump, name + "-pid")), read_pid(os.path.join(dump, name + "-child")),
            read_pid(os.path.join(dump, name + "-orphan")))


def kill(pid, sig):
    try:
        os.kill(pid, sig)
    except OSError:
        pass


def run_case(program, artifacts, name, order):
    root = app_e2e.scratch_folder("vantorel-e2e-watch-")
    tools, dump = os.path.join(root, "tools"), os.path.join(root, "dump")
    os.makedirs(tools)
    os.makedirs(dump)
    with open(os.path.join(tools, "devserver"), "w") as f:
        f.write(SERVER % {"dump": dump})
    os.chmod(os.path.join(tools, "devserver"), 0o755)
    env = FRESH_ENV()
    app_e2e.test_env = lambda: dict(env)
    home = env["HOME"]
    servers, children, left = [], [], []
    with open(os.path.join(artifacts, "e2e-owner-watch-%s.log" % name.replace(" ", "-")), "w") as log:
        driver_proc, driver = app_e2e.start(program, log)
        try:
            pids = app_e2e.program_pids(program, under=driver_proc.pid)
            if len(pids) != 1:
                fail("expected one program, found %r" % (pids,))
            owner = pids[0]
            watch = one_named(WATCH, home)
            keeper = one_named(KEEPER, home)
            for p in (watch, keeper):
                check_names(p)
            s, c, orphan = start_server(driver, tools, dump, "first")
            servers.append(s)
            children.append(c)
            if order != "watch first":
                children.append(orphan)
            else:
                left.append(orphan)
            time.sleep(3.5)  # the watch holds the server's pipes and noted the orphan
            began = None
            if order == "watch first":
                kill(watch, signal.SIGKILL)
                watch = one_named(WATCH, home, other_than=(watch,))
                one_named(KEEPER, home, other_than=(keeper,))
                time.sleep(1.0)  # the servers handed to the new watch
                began = time.time()
                kill(owner, signal.SIGKILL)
            elif order == "program first":
                began = time.time()
                kill(owner, signal.SIGKILL)
            elif order == "both at once":
                began = time.time()
                kill(owner, signal.SIGKILL)
                kill(watch, signal.SIGKILL)
            elif order == "watch stopped":
                kill(watch, signal.SIGSTOP)
                wait_for("the watch stopped", lambda: stopped(watch), 10)
                s, c, orphan = start_server(driver, tools, dump, "second")
                servers.append(s)
                children.append(c)
                left.append(orphan)  # orphaned while the watch was stopped: never noted
                time.sleep(2.5)
                kill(watch, signal.SIGCONT)
                time.sleep(2.5)  # the refused hand-over tried again
                began = time.time()
                kill(owner, signal.SIGKILL)
            elif order == "watch left stopped":
                kill(watch, signal.SIGSTOP)
                wait_for("the watch stopped", lambda: stopped(watch), 10)
                began = time.time()
                kill(owner, signal.SIGKILL)
                left.append(watch)
            else:
                fail("no such order %r" % order)
            everything = servers + children + [owner]
            deadline = time.time() + GONE_WITHIN
            while time.time() < deadline and any(alive(p) for p in everything):
                time.sleep(0.05)
            took = time.time() - began
            still = [p for p in everything if alive(p)]
            if still:
                fail("%s: still running after %.0f s: %r" % (name, GONE_WITHIN, still))
            unfinished = [n for n in ("first", "second")[:len(servers)]
                          if not os.path.exists(os.path.join(dump, n + "-finished"))]
            if unfinished:
                fail("%s: the dev servers %r did not finish their stop" % (name, unfinished))
            # The keeper and the watch leave once their work is done.
            wait_for("the watch and keeper of this home to end",
                     lambda: not [p for p in named(WATCH, home) + named(KEEPER, home) if p not in left], 30)
            return took
        finally:
            for p in left:
                kill(p, signal.SIGKILL)
            for p in servers + children:
                kill(p, signal.SIGKILL)
            app_e2e.end_program(program, driver_proc)


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    figures = []
    for order in ("watch first", "program first", "both at once", "watch stopped", "watch left stopped"):
        figures.append("%s %.1f s" % (order, run_case(program, artifacts, order, order)))
    print("ok: dev servers finished their stop and everything ended: " + ", ".join(figures))


if __name__ == "__main__":
    main()
