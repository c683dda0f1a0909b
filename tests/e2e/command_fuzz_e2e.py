#!/usr/bin/env python3
"""Calls of every command and plugin command through the real window, 12 in
flight at once, for minutes. The fuzz learns each command's arguments from
its answers: "missing required key X" adds X to that command's calls, and
"invalid args `X` ...: invalid type ..., expected T" gives X values of type T
from then on, so most calls get past the argument checks into the commands
themselves (answers and errors of every size, events of every kind, all at
once). A few values stay wrong on purpose.

Everything runs inside one sandbox folder: the home, the temporary folder,
the repositories, fake agent tools and a fake browser opener. When it can,
the test runs itself in a network namespace of its own (only loopback: the
commands that reach providers fail at once instead of sending anything out)
and a mount namespace where the fixed attachment folder /tmp/va is a folder
of the sandbox. Paths handed to commands are the sandbox's, never a system
folder.

It fails unless the program keeps one pid, answers every call within 45 s,
ends its clean-up after SIGTERM, and leaves no process running.

The seed is printed; VANTOREL_FUZZ_SEED replays a run and
VANTOREL_FUZZ_SECONDS changes its length (default 150).

Usage: command_fuzz_e2e.py PROGRAM ARTIFACT_DIR
"""
import collections
import fcntl
import json
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402  (driver, start and stop helpers)
from app_e2e import fail  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
ROUND_SECONDS = 8
IN_FLIGHT = 12
# A call still unanswered after this long is a hang.
HANG_SECONDS = 45
DEFAULT_SECONDS = 150
ISOLATED = "VANTOREL_FUZZ_ISOLATED"

# Left out: what ends or restarts the program, what waits for a person in a
# modal dialog, and what installs programs for the whole machine.
SKIPPED = {
    "install_cli",
    "plugin:process|exit", "plugin:process|restart",
    "plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message", "plugin:dialog|ask",
    "plugin:dialog|confirm",
    "plugin:updater|install", "plugin:updater|download_and_install",
}
# Without a network namespace of our own these would reach outside hosts.
NEEDS_NETWORK = {
    "validate_api_key", "fetch_provider_models", "refresh_openai_token", "start_openai_oauth",
    "generate_workstream_name", "validate_credential", "list_bedrock_models", "git_fetch_all",
    "git_pull_main", "git_push_branch", "plugin:updater|check", "plugin:updater|download",
}
# Without a mount namespace of our own these touch the shared /tmp/va.
NEEDS_PRIVATE_TMP = {
    "save_clipboard_image", "save_dropped_file", "cleanup_attachment_temps", "scan_project_resources",
    "clean_stale_file",
}
EVENTS = ["pty-output", "pty-exit", "session-event", "session-id-captured", "hook-event", "checkpoint",
          "dev-server-event", "dev-server-error", "fuzz-a"]


# ---- isolation ---------------------------------------------------------------

def isolate():
    """Runs this script again inside new network and mount namespaces when
    the machine allows it; returns whether this process is isolated."""
    if os.environ.get(ISOLATED) == "1":
        return True
    if os.environ.get(ISOLATED) == "0" or not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        print("no namespaces here (%s): commands that reach the network or /tmp/va are left out"
              % probe.stderr.decode(errors="replace").strip(), flush=True)
        return False
    env = dict(os.environ, **{ISOLATED: "1"})
    os.execvpe("unshare", ["unshare", "--net", "--mount", "--propagation", "private", "--",
                           sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)
    return False  # not reached


def loopback_up():
    """A new network namespace starts with its loopback down."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        req = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, 0x8913, req))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 0x1))  # SIOCSIFFLAGS, IFF_UP
    finally:
        s.close()


def private_attachment_folder(top):
    """The program's fixed attachment folder becomes one of the sandbox's."""
    mine = os.path.join(top, "va")
    os.makedirs(mine, mode=0o700)
    try:
        os.mkdir("/tmp/va", 0o700)
    except FileExistsError:
        pass
    subprocess.run(["mount", "--bind", mine, "/tmp/va"], check=True)


# ---- the sandbox -------------------------------------------------------------

def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def git(cwd, *args):
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.invalid", *args], cwd=cwd, env=env,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# The opener the program uses for the sign-in page: it answers the sign-in's
# callback at once with a refusal, so the sign-in ends instead of waiting
# minutes for a person; any other address is left alone.
FAKE_OPENER = r'''#!/usr/bin/env python3
import re, sys, urllib.parse, urllib.request
url = sys.argv[1] if len(sys.argv) > 1 else ""
q = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)
back = q.get("redirect_uri", [""])[0]
if back.startswith("http://localhost:") or back.startswith("http://127.0.0.1:"):
    port = urllib.parse.urlparse(back).port
    target = "http://127.0.0.1:%d%s?error=access_denied&state=%s" % (
        port, urllib.parse.urlparse(back).path, urllib.parse.quote(q.get("state", [""])[0]))
    try:
        urllib.request.urlopen(target, timeout=5).read()
    except Exception:
        pass
'''


def sandbox():
    """The sandbox folder: home, temporary folder, tools on the PATH the
    program gets from its login shell, a repository with a worktree, a plain
    folder, a tree of 20,000 files and a file of a few megabytes."""
    top = os.path.realpath(app_e2e.scratch_folder("vantorel-fuzz-"))
    home, tmp, bin_dir = (os.path.join(top, d) for d in ("home", "tmp", "bin"))
    for d in (home, tmp, bin_dir, os.path.join(top, "plain")):
        os.makedirs(d)
    # Agent tools replay recordings; aws is the fixture's fake.
    agents = os.path.join(FIXTURES, "agents")
    for tool, recording in (("claude", "claude"), ("codex", "codex"), ("agent", "cursor"),
                            ("cursor-agent", "cursor"), ("opencode", "opencode")):
        executable(os.path.join(bin_dir, tool),
                   "#!/bin/sh\n[ \"$1\" = --version ] && { echo '%s 0.0 (fake)'; exit 0; }\n"
                   "exec '%s/fake-agent' %s \"$@\"\n" % (tool, agents, recording))
    shutil.copy(os.path.join(FIXTURES, "aws", "aws"), os.path.join(bin_dir, "aws"))
    executable(os.path.join(bin_dir, "xdg-open"), FAKE_OPENER)
    # The login shell: hands out the sandbox's PATH, and is a plain sh otherwise.
    path = "%s:/usr/local/bin:/usr/bin:/bin" % bin_dir
    executable(os.path.join(top, "login-shell"),
               "#!/bin/sh\nif [ \"$1\" = -l ] && [ \"$2\" = -c ]; then echo '%s'; exit 0; fi\n"
               "PATH='%s' exec /bin/sh \"$@\"\n" % (path, path))

    repo = os.path.join(top, "repo")
    os.makedirs(repo)
    git(repo, "init", "-q", "-b", "main")
    with open(os.path.join(repo, "a.txt"), "w") as f:
        f.write("a\n")
    with open(os.path.join(repo, "big.txt"), "w") as f:
        f.write(("0123456789" * 10 + "\n") * 40000)  # 4 MB
    git(repo, "add", "-A")
    git(repo, "commit", "-qm", "one")
    git(repo, "worktree", "add", "-q", "-b", "topic", os.path.join(top, "wt"))
    with open(os.path.join(top, "wt", "a.txt"), "a") as f:
        f.write("changed\n")
    tree = os.path.join(top, "tree")
    for i in range(100):
        d = os.path.join(tree, "d%02d" % i, "sub")
        os.makedirs(d)
        for j in range(200):
            open(os.path.join(d, "file-%03d-with-a-longer-name.txt" % j), "w").close()
    return top


def program_env(top, isolated):
    env = app_e2e.home_env(os.path.join(top, "home"))
    env.update({
        "TMPDIR": os.path.join(top, "tmp"),
        "SHELL": os.path.join(top, "login-shell"),
        # No session bus: notifications fail at once, and none is started.
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=%s" % os.path.join(top, "no-bus"),
    })
    for key in ("ANTHROPIC_API_KEY", "OPENAI_API_KEY"):
        env.pop(key, None)
    if not isolated:
        env["no_proxy"] = env["NO_PROXY"] = "*"
    return env


# ---- what a hang leaves to read ------------------------------------------------

def hang_evidence(pid, artifacts):
    """The program's descendants (how long each ran, where each waits) and
    every thread's stack, written beside the log; the first lines printed."""
    lines = []
    tree = subprocess.run(["ps", "-eo", "pid,ppid,etimes,stat,wchan:24,args"], capture_output=True, text=True).stdout
    rows = [r.split(None, 5) for r in tree.splitlines()[1:]]
    below, frontier = set(), {str(pid)}
    while frontier:
        frontier = {r[0] for r in rows if len(r) > 1 and r[1] in frontier} - below
        below |= frontier
    lines.append("descendants of %d:" % pid)
    lines += ["  " + " ".join(r)[:400] for r in rows if r[0] in below]
    if shutil.which("gdb"):
        stacks = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 30"],
                                capture_output=True, text=True, timeout=120).stdout
        lines.append("threads:")
        lines += ["  " + l for l in stacks.splitlines() if l.startswith(("Thread", "#"))]
    path = os.path.join(artifacts, "e2e-command-fuzz-hang.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines[:40]) + "\n(all of it in %s)" % path, flush=True)


# ---- the command table -------------------------------------------------------

def command_names(isolated):
    with open(os.path.join(ROOT, "tests/program/golden_command_names.txt")) as f:
        names = [l.strip() for l in f if l.strip()]
    with open(os.path.join(ROOT, "src/plugins/router.cpp")) as f:
        names += re.findall(r'\{"(plugin:[a-z_]+\|[a-z_]+)"', f.read())
    left_out = set(SKIPPED)
    if not isolated:
        left_out |= NEEDS_NETWORK | NEEDS_PRIVATE_TMP
    return [n for n in dict.fromkeys(names) if n not in left_out], sorted(left_out)


def argument_keys():
    """The argument names the commands read, as they appear in the sources:
    sprinkled into calls, they find the optional arguments too."""
    keys = set()
    pattern = re.compile(r'(?:arg|opt_arg|text_arg|opt_text_arg|bool_arg|opt_bool_arg)(?:<[^>]*>)?\("([A-Za-z_]+)"')
    for folder, _, files in os.walk(os.path.join(ROOT, "src")):
        for name in files:
            if name.endswith((".cpp", ".hpp")):
                with open(os.path.join(folder, name), errors="replace") as f:
                    keys.update(pattern.findall(f.read()))
    return sorted(keys)


# ---- the page's side ---------------------------------------------------------

FUZZ = r"""
const done = arguments[arguments.length - 1];
const [seed, seconds, inFlight, commands, keys, box, hangSeconds, events] = arguments;
const v = window.__vantorel;
const f = window.__fuzz || (window.__fuzz = {seed, next: 0, pending: new Map(), calls: 0, ok: 0, failed: 0,
  argErrors: 0, log: [], learned: {}, ids: [], events: {}, listening: false});
let s = f.seed >>> 0;
const rnd = () => { s = (s + 0x6D2B79F5) >>> 0; let t = s; t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61); return ((t ^ (t >>> 14)) >>> 0) / 4294967296; };
const pick = a => a[Math.floor(rnd() * a.length)];
const paths = [box.repo, box.wt, box.plain, box.tree, box.bigFile, box.top, box.home, box.repo + '/a.txt',
  box.wt + '/a.txt', box.repo + '/missing', box.plain + '/new.txt', box.tree + '/d01/sub'];
const strings = () => pick([
  '', 'main', 'topic', '-x', '--upload-pack=touch ' + box.top + '/pwned', '--', 'a\u0000b', '../x', 'caf\u00e9',
  '\ud83d\ude00', 'x'.repeat(1 + Math.floor(rnd() * 300000)), 'HEAD', 'HEAD~99', 'a|b', '%s%n',
  'sqlite:vantorel.db', 'sqlite:fuzz.db', 'SELECT 1', 'bash', 'claude', '127.0.0.1', 'plugin:app|version',
  ...paths, box.repo + '\u0000junk',
]);
// A random value of any shape, as the first calls of a command send.
const value = depth => {
  const r = rnd();
  if (r < 0.35) return strings();
  if (r < 0.45) return pick([0, 1, -1, 80, 65535, 2 ** 53, -(2 ** 53), 1.5, 1e308, 4294967296]);
  if (r < 0.52) return rnd() < 0.5;
  if (r < 0.57) return null;
  if (r < 0.75 && depth < 4) return Array.from({length: Math.floor(rnd() * 5)}, () => value(depth + 1));
  if (depth < 4) { const o = {}; for (let i = Math.floor(rnd() * 4); i > 0; i--) o[pick(keys)] = value(depth + 1); return o; }
  if (rnd() < 0.1) { let d = 1; for (let i = 0; i < 100; i++) d = [d]; return d; }
  return strings();
};
// A text that suits the argument's name.
const text = key => {
  const k = key.toLowerCase();
  if (rnd() < 0.1) return strings();
  if (/path|dir|cwd|folder|file|worktree|repo|root/.test(k)) return pick(paths);
  if (k === 'db') return pick(['sqlite:vantorel.db', 'sqlite:fuzz.db']);
  if (/query|sql/.test(k)) return pick(['SELECT 1', "SELECT printf('%.*c', 200000, 'x') AS s",
    'CREATE TABLE IF NOT EXISTS t(x)', 'INSERT INTO t VALUES (1)', 'SELECT * FROM t', 'SELECT * FROM nowhere']);
  if (/event/.test(k)) return pick(events);
  if (k === 'args') return pick([box.bigFile, '-c', 'seq 1 200000', 'echo hi', '--', '-x']);
  if (/cli|tool/.test(k)) return pick(['claude', 'codex', 'cursor', 'opencode', 'bash']);
  if (/branch|base|target|ref/.test(k)) return pick(['main', 'topic', 'HEAD', 'vantorel/x', '-x']);
  if (/id$/.test(k) && f.ids.length && rnd() < 0.7) return pick(f.ids);
  if (/id$/.test(k)) return pick(['w1', 's1', '0123456789abcdef', 'ws-' + Math.floor(rnd() * 5)]);
  if (/command|program|shell/.test(k)) return pick(['sh', 'cat', 'echo', 'true', 'claude', 'git', 'missing-tool']);
  if (/url|uri|href/.test(k)) return pick(['http://127.0.0.1:9/', 'https://127.0.0.1:9/x', 'about:blank']);
  if (/provider/.test(k)) return pick(['anthropic', 'openai', 'google', 'openrouter', 'bedrock', 'cursor']);
  if (/data|content|text|message|prompt|input|body/.test(k)) return pick(['echo hi\n', 'ls\r', '', 'x'.repeat(100000), 'caf\u00e9']);
  return strings();
};
const INTS = {u8: 255, u16: 65535, u32: 4294967295, u64: 2 ** 53, i8: 127, i16: 32767, i32: 2147483647, i64: 2 ** 53};
const TYPES = {'a string': 'string', 'a boolean': 'bool', 'f64': 'number', 'a sequence': 'array', 'a map': 'map'};
const typeNamed = expected => TYPES[expected] || (INTS[expected] !== undefined ? expected : null)
  || (expected.startsWith('struct AttachmentPayload') ? 'attachment' : null);
// A value of the learned type, now and then a wrong one on purpose.
const typed = (type, key, depth) => {
  if (type === null || rnd() < 0.03 || depth > 3) return value(depth);
  if (typeof type === 'object') {
    const n = Math.floor(rnd() * 4);
    if (type.of === 'array') return Array.from({length: n}, () => typed(type.item, key, depth + 1));
    const o = {}; for (let i = 0; i < n; i++) o[pick(['A', 'B', 'PATH', 'HOME', 'X_' + i])] = typed(type.item, key, depth + 1);
    return o;
  }
  if (type === 'string') return text(key);
  if (type === 'bool') return rnd() < 0.5;
  if (type === 'number') return pick([0, 1, -1, 0.5, 80, 1e6]);
  if (type === 'array') return Array.from({length: Math.floor(rnd() * 3)}, () => text(key));
  if (type === 'map') return {A: text(key), B: 'x'};
  if (type === 'attachment') return {path: pick(paths), mimeType: pick(['text/plain', 'image/png']), isImage: rnd() < 0.5};
  const max = INTS[type];
  return pick([0, 1, 2, 24, 80, 200, max].filter(x => x <= max));
};
// What an answer says about the command's arguments.
const learn = (known, args, error) => {
  const missing = /missing required key (\w+)/.exec(error);
  if (missing) { if (!(missing[1] in known)) known[missing[1]] = null; return; }
  const wrong = /^invalid args `(\w+)` for command `[^`]*`: invalid (?:type|value): [\s\S]*, expected ([^,]+)$/.exec(error);
  if (!wrong) return;
  let type = typeNamed(wrong[2]);
  if (type === null) return;
  const sent = args[wrong[1]];
  const before = known[wrong[1]];
  // A wrong item of a list or map names the item's type.
  if (Array.isArray(sent) && type !== 'array' && !(type === 'attachment' && sent.length === 3 && !Array.isArray(sent[0])))
    type = {of: 'array', item: type};
  else if (sent && typeof sent === 'object' && !Array.isArray(sent) && type !== 'map' && type !== 'attachment')
    type = {of: 'map', item: type};
  else if (type === 'array' && before && before.of === 'array') return;
  else if (type === 'map' && before && before.of === 'map') return;
  known[wrong[1]] = type;
};
const remember = answer => {
  const found = typeof answer === 'string' ? [answer] : Array.isArray(answer) ? answer.filter(x => typeof x === 'string') : [];
  for (const x of found) if (/^[0-9a-f]{8}-[0-9a-f]{4}-/.test(x) && !f.ids.includes(x)) { f.ids.push(x); if (f.ids.length > 50) f.ids.shift(); }
};
const call = () => {
  const cmd = pick(commands);
  const known = f.learned[cmd] || (f.learned[cmd] = {});
  const args = {};
  for (const k of Object.keys(known)) if (rnd() < 0.97) args[k] = typed(known[k], k, 0);
  // The page's own listeners stay: the fuzz drops only names of its own.
  if (cmd === 'plugin:event|unlisten' && events.includes(args.event)) args.event = 'fuzz-b';
  for (let i = Math.floor(rnd() * 2.5); i > 0; i--) { const k = pick(keys); if (!(k in args)) args[k] = value(0); }
  const id = f.next++;
  f.calls++;
  const shown = JSON.stringify(args, (k, x) => typeof x === 'string' && x.length > 80 ? x.slice(0, 80) + '…' : x);
  f.pending.set(id, {cmd, args: shown, at: Date.now()});
  f.log.push(cmd + ' ' + shown); if (f.log.length > 40) f.log.shift();
  let p;
  try { p = Promise.resolve(v.invoke(cmd, args)); } catch (e) { p = Promise.reject(e); }
  return p.then(answer => { f.ok++; remember(answer); }, e => {
    const error = String(e);
    f.failed++;
    if (/^invalid args `/.test(error)) f.argErrors++;
    learn(known, args, error);
  }).finally(() => { f.pending.delete(id); });
};
// Shells the fuzz started are ended again past a few dozen.
const prune = async () => {
  try {
    const ids = await v.invoke('pty_list_sessions', {});
    for (const id of ids.slice(0, Math.max(0, ids.length - 24))) await v.invoke('pty_kill', {sessionId: id}).catch(() => {});
  } catch (e) {}
};
(async () => {
  if (!f.listening) {
    f.listening = true;
    for (const name of events) await v.listen(name, () => { f.events[name] = (f.events[name] || 0) + 1; });
  }
  // Calls of the fuzz may have dropped them in the core meanwhile.
  for (const name of events) await v.invoke('plugin:event|listen', {event: name}).catch(() => {});
  await prune();
  const end = Date.now() + seconds * 1000;
  const lanes = Array.from({length: inFlight}, async () => { while (Date.now() < end) await call(); });
  await Promise.race([Promise.all(lanes), new Promise(r => setTimeout(r, hangSeconds * 1000))]);
  f.seed = s;
  const now = Date.now();
  const old = [...f.pending.values()].filter(p => now - p.at > hangSeconds * 1000);
  const learnedKeys = Object.values(f.learned).reduce((n, k) => n + Object.keys(k).length, 0);
  done({calls: f.calls, ok: f.ok, failed: f.failed, argErrors: f.argErrors, pending: f.pending.size,
    hung: old.slice(0, 5), recent: f.log.slice(-10), learnedKeys, events: f.events});
})().catch(e => done({error: String(e && e.stack || e)}));
"""

# Waits for the calls still in flight after the last round.
DRAIN = r"""
const done = arguments[arguments.length - 1];
const [hangSeconds] = arguments;
const f = window.__fuzz;
const end = Date.now() + hangSeconds * 1000;
const wait = () => {
  if (f.pending.size === 0 || Date.now() > end) {
    done({pending: [...f.pending.values()].slice(0, 5), left: f.pending.size});
  } else setTimeout(wait, 200);
};
wait();
"""


def processes_left(top, netns):
    """Processes that belong to the run: in our network namespace (when we
    have one), working in the sandbox, or with the sandbox's home."""
    left = []
    home = ("HOME=%s" % os.path.join(top, "home")).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            if netns and os.stat("/proc/%s/ns/net" % entry).st_ino == netns:
                left.append(int(entry))
                continue
            if os.path.realpath("/proc/%s/cwd" % entry).startswith(top):
                left.append(int(entry))
                continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if home in f.read().split(b"\0"):
                    left.append(int(entry))
        except OSError:
            pass
    described = []
    for pid in left:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                described.append("%d %s" % (pid, f.read().replace(b"\0", b" ").decode(errors="replace")[:120]))
        except OSError:
            pass
    return described


def main():
    isolated = isolate()
    app_e2e.PROGRAM, artifacts = sys.argv[1], sys.argv[2]
    os.makedirs(artifacts, exist_ok=True)
    seed = int(os.environ.get("VANTOREL_FUZZ_SEED") or random.randrange(1, 2 ** 31))
    seconds = int(os.environ.get("VANTOREL_FUZZ_SECONDS") or DEFAULT_SECONDS)
    top = sandbox()
    netns = None
    if isolated:
        loopback_up()
        private_attachment_folder(top)
        netns = os.stat("/proc/self/ns/net").st_ino
    commands, left_out = command_names(isolated)
    keys = argument_keys()
    print("seed %d, %d s, %d commands (left out: %s), sandbox %s%s" % (
        seed, seconds, len(commands), ", ".join(left_out), top,
        ", in namespaces of its own" if isolated else ""), flush=True)
    box = {"top": top, "home": os.path.join(top, "home"), "repo": os.path.join(top, "repo"),
           "wt": os.path.join(top, "wt"), "plain": os.path.join(top, "plain"), "tree": os.path.join(top, "tree"),
           "bigFile": os.path.join(top, "repo", "big.txt")}
    app_e2e.test_env = lambda: program_env(top, isolated)
    log_path = os.path.join(artifacts, "e2e-command-fuzz.log")
    totals = None
    with open(log_path, "w") as log:
        driver_proc, driver = app_e2e.start(app_e2e.PROGRAM, log)
        try:
            driver.s("POST", "/timeouts", {"script": (ROUND_SECONDS + HANG_SECONDS + 30) * 1000})
            pid = app_e2e.program_pids(under=driver_proc.pid)
            if len(pid) != 1:
                fail("expected one running program, found %r" % (pid,))
            pid = pid[0]
            end = time.time() + seconds
            next_report = time.time() + 60
            while time.time() < end:
                r = driver.s("POST", "/execute/async", {"script": FUZZ, "args": [
                    seed, min(ROUND_SECONDS, max(1, int(end - time.time()))), IN_FLIGHT, commands, keys, box,
                    HANG_SECONDS, EVENTS]}, timeout=ROUND_SECONDS + HANG_SECONDS + 60)
                if pid not in app_e2e.program_pids():
                    fail("the program died; last calls: %s" % json.dumps(r and r.get("recent")))
                if r is None or r.get("error"):
                    fail("the fuzz round failed: %r" % (r,))
                if r["hung"]:
                    hang_evidence(pid, artifacts)
                    fail("calls unanswered for %d s: %s" % (HANG_SECONDS, json.dumps(r["hung"])))
                totals = r
                if time.time() >= next_report:
                    next_report = time.time() + 60
                    print("  %d calls, %d past the argument checks, events %s" % (
                        r["calls"], r["calls"] - r["argErrors"], json.dumps(r["events"], sort_keys=True)), flush=True)
            drained = driver.s("POST", "/execute/async", {"script": DRAIN, "args": [HANG_SECONDS]},
                               timeout=HANG_SECONDS + 60)
            if drained["left"]:
                hang_evidence(pid, artifacts)
                fail("calls unanswered for %d s: %s" % (HANG_SECONDS, json.dumps(drained["pending"])))
            if pid not in app_e2e.program_pids():
                fail("the program died while its last calls were answered")
            after = driver.execute_async(app_e2e.INVOKE, ["plugin:app|version", {}])
            if not after.get("ok"):
                fail("the program does not answer after the fuzz: %r" % (after,))
            os.kill(pid, signal.SIGTERM)
            limit = time.time() + 30
            while time.time() < limit and pid in app_e2e.program_pids():
                time.sleep(0.2)
            if pid in app_e2e.program_pids():
                fail("the program did not end after SIGTERM")
        finally:
            for p in app_e2e.program_pids(under=driver_proc.pid):
                os.kill(p, signal.SIGKILL)
            app_e2e.stop_driver(driver_proc)
    with open(log_path, errors="replace") as f:
        text = f.read()
    if "[vantorel] shutdown: complete" not in text:
        fail("the exit clean-up did not complete after the fuzz")
    # What the program started has a short grace to finish ending.
    limit = time.time() + 10
    left = processes_left(top, netns)
    while left and time.time() < limit:
        time.sleep(0.5)
        left = processes_left(top, netns)
    if left:
        fail("processes outlived the program: %s" % "; ".join(left))
    if os.path.exists(os.path.join(top, "pwned")):
        fail("an option-like argument ran a program")
    past = totals["calls"] - totals["argErrors"]
    print("ok: seed %d, %d calls (%d answered, %d errors, %d past the argument checks, %.0f%%), "
          "%d argument names learned, events %s" % (
              seed, totals["calls"], totals["ok"], totals["failed"], past, 100.0 * past / max(1, totals["calls"]),
              totals["learnedKeys"], json.dumps(totals["events"], sort_keys=True)))


if __name__ == "__main__":
    main()
