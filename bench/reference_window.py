"""The floor of a page's call: bench_minimal_window --answer, a GTK +
WebKitGTK window whose script-message handler answers at once. Scripts go to
its page one line each on stdin; results come back one line each on stdout."""
import json
import select
import subprocess
import time


class ReferenceWindow:
    def __init__(self, binary, env=None):
        self.proc = subprocess.Popen([binary, "--answer"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True, bufsize=1)
        end = time.time() + 60
        while time.time() < end:
            self.send("if (document.readyState === 'complete' && document.title === 'reference') "
                      "webkit.messageHandlers.result.postMessage('ready');")
            if self._line(0.2) == "ready":
                return
        self.close()
        raise RuntimeError("the reference window did not load its page")

    def send(self, script):
        self.proc.stdin.write(" ".join(script.split("\n")) + "\n")
        self.proc.stdin.flush()

    def _line(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            return None
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the reference window ended")
        return line.strip()

    def run(self, body, timeout=600):
        """Runs BODY, the text of an async function's body, in the page and
        returns the JSON value it resolves to."""
        self.send("(async () => { %s })().then(r => webkit.messageHandlers.result.postMessage(JSON.stringify(r)),"
                  " e => webkit.messageHandlers.result.postMessage(JSON.stringify({error: String(e)})));" % body)
        end = time.time() + timeout
        while time.time() < end:
            line = self._line(1)
            if line and line != "ready":
                return json.loads(line)
        raise RuntimeError("the reference window gave no result")

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
