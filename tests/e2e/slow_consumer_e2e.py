#!/usr/bin/env python3
"""A slow page under three floods at once, in the real program: a terminal
session, a dev server and an agent run (a fake `claude`) each print
sequence-numbered lines as fast as they can, while the page blocks its main
thread in bursts and stops acknowledging the events it was handed, once for
10 s and then every few seconds for a while. Meanwhile the page sends "pty_list_sessions" and a
git command every 200 ms.

Checks: the program's memory (RSS and PSS) stays under a bound, every
command answers within a bound, every stream reaches its end (no stall), and
every line of every stream arrives once and in order (counted in the page:
the terminal's and the agent's raw output, the dev server's output events,
the agent's parsed events). Prints the peak memory and the worst latency.

Usage: slow_consumer_e2e.py PROGRAM ARTIFACT_DIR [MB_PER_STREAM]
"""
import base64
import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
from app_e2e import fail, wait_for  # noqa: E402
from agent_panel_e2e import CLAUDE_HELP, executable  # noqa: E402
from terminal_flow_e2e import web_processes  # noqa: E402

LINE = 100  # bytes of each numbered line, its line feed included
# What three floods may add to the idle program, and the slowest answer allowed
# beyond the page's own lag.
GROWTH_LIMIT_MB = 120
LATENCY_LIMIT_MS = 3000
STREAM_LIMIT_S = 480

# Prints COUNT lines "<tag> seq NNNNNNNNN xxx…" in large writes, then "<tag> end".
FLOOD = r'''
import os, sys
tag, count = sys.argv[1], int(sys.argv[2])
pad = "x" * (%d - len(tag) - 15)
out = sys.stdout.buffer
for start in range(0, count, 2000):
    out.write("".join("%%s seq %%09d %%s\n" %% (tag, i, pad) for i in range(start, min(count, start + 2000))).encode())
out.write(("%%s end\n" %% tag).encode())
out.flush()
''' % LINE

# The fake agent: the same lines as text deltas of the recorded format.
AGENT = r'''
import sys
count = int(sys.argv[1])
out = sys.stdout.buffer
head = '{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"agent seq %09d'
for start in range(0, count, 2000):
    out.write("".join((head % i) + ' ' + 'y' * 20 + '"}}\n' for i in range(start, min(count, start + 2000))).encode())
out.write(b'{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"agent end"}}\n')
out.flush()
'''

# Counts the numbered lines of every stream, answers events late (busy main
# thread in bursts, acknowledgements held back for a while every few
# seconds), and times commands sent every 200 ms.
INSTALL = r"""
const done = arguments[arguments.length - 1];
const [repo] = arguments;
const v = window.__vantorel;
const st = window.__sc = {streams: {}, worst: {}, probes: 0, failed: [], held: 0, stalls: 0};
const stream = key => st.streams[key] || (st.streams[key] = {lines: 0, next: 0, bad: 0, bytes: 0, rest: '', end: false});
const line = (s, l) => {
  if (/ end\b/.test(l)) { s.end = true; return; }
  const m = / seq (\d+)/.exec(l);
  if (!m) return;
  const n = Number(m[1]);
  if (n !== s.next) s.bad++;
  s.next = n + 1;
  s.lines++;
};
const feed = (key, text) => {
  const s = stream(key);
  s.bytes += text.length;
  const parts = (s.rest + text).split('\n');
  s.rest = parts.pop();
  for (const l of parts) line(s, l);
};
// Stalls: 10 s without acknowledging anything from the third second, then
// 1.5 s every 5 s.
let release = null, gate = null;
const stall = ms => {
  if (gate) return;
  st.stalls++;
  gate = new Promise(r => (release = r));
  setTimeout(() => { const r = release; gate = null; r(); }, ms);
};
setTimeout(() => stall(10000), 3000);
setInterval(() => stall(1500), 5000);
// A busy page: 250 ms of script every second.
setInterval(() => { const end = performance.now() + 250; while (performance.now() < end) {} }, 1000);
const late = () => { if (gate) { st.held++; return gate; } return new Promise(r => setTimeout(r, 5)); };
const probe = (name, cmd, args) => {
  const t0 = performance.now();
  v.invoke(cmd, args).then(() => {
    const ms = performance.now() - t0;
    st.worst[name] = Math.max(st.worst[name] || 0, ms);
    st.probes++;
  }, e => st.failed.push(name + ': ' + String(e)));
};
// The page's own lag, the floor of any answer it times: how late its
// 200 ms timer runs, its busy script and a loaded machine included.
let tick = performance.now();
st.lag = 0;
setInterval(() => {
  const now = performance.now();
  st.lag = Math.max(st.lag, now - tick - 200);
  tick = now;
  probe('pty_list_sessions', 'pty_list_sessions', {});
  probe('git_current_branch', 'git_current_branch', {path: repo});
}, 200);
Promise.all([
  v.listen('pty-output', e => { feed('pty:' + e.payload.sessionId, atob(e.payload.data)); return late(); }),
  v.listen('dev-server-event', e => { if (e.payload.eventType === 'output') feed('dev', e.payload.content + '\n'); return late(); }),
  v.listen('session-event', e => {
    if (e.payload.eventType === 'output') feed('agent-events', ' ' + e.payload.content + '\n');
    return late();
  }),
]).then(() => done(true), e => done(String(e)));
"""

INVOKE = """
const done = arguments[arguments.length - 1];
window.__vantorel.invoke(arguments[0], arguments[1])
  .then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));
"""

STATE = "const s = window.__sc; const out = {}; for (const [k, v] of Object.entries(s.streams)) " \
        "{ out[k] = {lines: v.lines, next: v.next, bad: v.bad, bytes: v.bytes, end: v.end}; } " \
        "return {streams: out, worst: s.worst, probes: s.probes, failed: s.failed, held: s.held, stalls: s.stalls, " \
        "lag: s.lag};"


def invoke(driver, cmd, args):
    r = driver.execute_async(INVOKE, [cmd, args])
    if not r.get("ok"):
        fail("%s answered %r" % (cmd, r))
    return r["value"]


def memory_kb(pid):
    """(RSS, PSS) of one process in kB."""
    rss = pss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


class Sampler(threading.Thread):
    """Peak RSS/PSS of the program, and PSS of its web processes, twice a second."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.stop, self.peak_rss, self.peak_pss, self.peak_web = pid, False, 0, 0, 0

    def run(self):
        while not self.stop:
            try:
                rss, pss = memory_kb(self.pid)
                web = sum(memory_kb(w)[1] for w in web_processes(self.pid))
            except OSError:
                break
            self.peak_rss, self.peak_pss = max(self.peak_rss, rss), max(self.peak_pss, pss)
            self.peak_web = max(self.peak_web, web)
            time.sleep(0.5)


def make_tools(root, count):
    tools = os.path.join(root, "tools")
    os.makedirs(tools)
    with open(os.path.join(root, "flood.py"), "w") as f:
        f.write(FLOOD)
    with open(os.path.join(root, "agent.py"), "w") as f:
        f.write(AGENT)
    executable(os.path.join(tools, "claude"),
               "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'claude 9.9 (fake)'; exit 0; }\n"
               "[ \"$1\" = --help ] && exec cat '%s'\n"
               "exec python3 '%s/agent.py' %d\n" % (CLAUDE_HELP, root, count))
    shell = os.path.join(root, "login-shell")
    executable(shell, "#!/bin/sh\necho '%s:/usr/bin:/bin'\n" % tools)
    return shell


def make_repo(root):
    repo = os.path.join(root, "repo")
    os.makedirs(repo)
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@e", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@e")
    for args in (["init", "-q", "-b", "main"], ["commit", "-q", "--allow-empty", "-m", "first"]):
        subprocess.run(["git"] + args, cwd=repo, env=env, check=True)
    return repo


def flood(driver, pid, root, repo, count, artifacts, log):
    ok = driver.execute_async(INSTALL, [repo])
    if ok is not True:
        fail("the page could not listen: %r" % (ok,))
    time.sleep(2)
    idle_rss, idle_pss = memory_kb(pid)
    sampler = Sampler(pid)
    sampler.start()
    started = time.time()
    flood_py = os.path.join(root, "flood.py")
    term = invoke(driver, "pty_spawn_command", {"sessionKey": "slow-consumer", "program": "python3",
                                                "args": [flood_py, "term", str(count)], "cwd": repo})
    invoke(driver, "start_dev_server", {"projectId": "slow-consumer", "cwd": repo,
                                        "command": "python3 %s dev %d" % (flood_py, count)})
    invoke(driver, "spawn_agent", {"workstreamId": "slow-consumer", "sessionId": "slow-agent", "agentCli": "claude",
                                   "worktreePath": repo, "prompt": "flood", "env": {}, "continueSession": False,
                                   "contextFiles": []})
    want = {"pty:" + term: "terminal", "dev": "dev server", "pty:slow-agent": "agent output",
            "agent-events": "agent events"}

    def state():
        return driver.execute(STATE)

    def all_ended():
        s = state()
        return all(s["streams"].get(k, {}).get("end") for k in want) and s

    end = wait_for("the end of every stream", all_ended, STREAM_LIMIT_S)
    seconds = time.time() - started
    time.sleep(1)
    sampler.stop = True
    sampler.join()
    end = state()
    with open(os.path.join(artifacts, "slow-consumer.png"), "wb") as f:
        f.write(base64.b64decode(driver.screenshot()))
    log.write("state: %s\n" % json.dumps(end))
    for key, name in want.items():
        s = end["streams"][key]
        if s["bad"] or s["lines"] != count or s["next"] != count:
            fail("%s: %d of %d lines arrived, %d out of order or missing" % (name, s["lines"], count, s["bad"]))
    if end["failed"]:
        fail("commands failed during the floods: %r" % end["failed"][:5])
    worst = max(end["worst"].values())
    growth_mb = (sampler.peak_rss - idle_rss) / 1024
    print("slow consumer: 4 streams of %d lines (%d MB each) complete and in order in %.0f s; page held events "
          "%d times over %d stalls" % (count, count * LINE >> 20, seconds, end["held"], end["stalls"]))
    print("memory: program idle RSS %d MB / PSS %d MB, peak RSS %d MB / PSS %d MB; web processes peak PSS %d MB"
          % (idle_rss >> 10, idle_pss >> 10, sampler.peak_rss >> 10, sampler.peak_pss >> 10, sampler.peak_web >> 10))
    print("latency: %d probes, worst %s; the page's own timer ran up to %.0f ms late" % (end["probes"], ", ".join(
        "%s %.0f ms" % (k, v) for k, v in sorted(end["worst"].items())), end["lag"]))
    if growth_mb > GROWTH_LIMIT_MB:
        fail("the floods grew the program by %.0f MB (limit %d)" % (growth_mb, GROWTH_LIMIT_MB))
    # An answer waits for the page to run at all: its own lag comes on top.
    if worst > LATENCY_LIMIT_MS + end["lag"]:
        fail("a command took %.0f ms to answer during the floods (limit %d ms beyond the page's own lag of %.0f ms)"
             % (worst, LATENCY_LIMIT_MS, end["lag"]))
    # Nothing is stuck: the program answers at once after the floods.
    invoke(driver, "pty_list_sessions", {})


def main():
    program, artifacts = sys.argv[1], sys.argv[2]
    mb = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    count = (mb << 20) // LINE
    os.makedirs(artifacts, exist_ok=True)
    root = app_e2e.scratch_folder("vantorel-e2e-slow-")
    shell = make_tools(root, count)
    repo = make_repo(root)
    base_env = app_e2e.test_env

    def env_with_shell():
        env = base_env()
        env["SHELL"] = shell
        return env

    app_e2e.test_env = env_with_shell
    with open(os.path.join(artifacts, "e2e-slow-consumer.log"), "w", buffering=1) as log:
        driver_proc, driver = app_e2e.start(program, log)
        try:
            pids = app_e2e.program_pids(program, under=driver_proc.pid)
            if len(pids) != 1:
                fail("expected one running program, found %r" % (pids,))
            flood(driver, pids[0], root, repo, count, artifacts, log)
        finally:
            for p in app_e2e.program_pids(program, under=driver_proc.pid):
                os.kill(p, signal.SIGTERM)
            app_e2e.stop_driver(driver_proc)
    print("ok: three floods into a slow page: memory bounded, commands answered, every line delivered in order")


if __name__ == "__main__":
    main()
