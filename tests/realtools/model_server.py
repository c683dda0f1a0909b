#!/usr/bin/env python3
"""A scripted model service on 127.0.0.1 for the real agent tools.

Speaks three wire forms, chosen by path:
  POST .../messages           Anthropic Messages (SSE when "stream": true)
  POST .../responses          OpenAI Responses (SSE)
  POST .../chat/completions   OpenAI chat completions (SSE or one JSON body)

Script, decided from the request alone so that any number of runs and
continuations can share one server:
  - a request offering no tools (titles, summaries) gets a short text;
  - a request whose last input is a tool's result gets a text and the end of
    the turn;
  - any other request gets one call of the tool's own file-writing tool,
    writing FILE in the working folder named by the request.
FILE is taken from "[file:NAME]" in the newest user text, else "notes.txt".
The content written is "written by the model\n" plus "[text:WORDS]" if given.
codex is given the patch "[patch:BASE64]" names instead, when there is one.

Modes (--mode): normal, 401, 500. A service that is down is a closed port.
A request carrying no key (no x-api-key, no bearer token) gets a 401 in any mode.
Every request is appended as one JSON line to --log (path, headers, body).
The port is written to --port-file once listening (use --port 0 for any).
"""

import argparse
import base64
import json
import os
import re
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODEL_TEXT = "Done: the file is written."
FINAL_PREFIX = "Done"
TITLE_TEXT = "Write a file"
CONTENT = "written by the model\n"

_log_lock = threading.Lock()
_counter = [0]
_counter_lock = threading.Lock()
_run_tag = uuid.uuid4().hex[:12]


def next_id(prefix):
    # unique across server runs: a resumed session keeps the ids it saw
    with _counter_lock:
        _counter[0] += 1
        return "%s_%s%04d" % (prefix, _run_tag, _counter[0])


# ---------------------------------------------------------------- requests

def _texts(content):
    """Every text inside a message content (string or list of parts)."""
    if isinstance(content, str):
        return [content]
    out = []
    if isinstance(content, list):
        for part in content:
            if isinstance(part, dict):
                for key in ("text", "input_text"):
                    if isinstance(part.get(key), str):
                        out.append(part[key])
            elif isinstance(part, str):
                out.append(part)
    return out


def user_texts_anthropic(body):
    out = []
    for m in body.get("messages", []):
        if m.get("role") == "user":
            c = m.get("content")
            if isinstance(c, list):
                out.extend(p.get("text", "") for p in c
                           if isinstance(p, dict) and p.get("type") == "text")
            elif isinstance(c, str):
                out.append(c)
    return out


def system_text_anthropic(body):
    s = body.get("system")
    if isinstance(s, str):
        return s
    return "\n".join(_texts(s))


def last_is_result_anthropic(body):
    msgs = body.get("messages", [])
    if not msgs or msgs[-1].get("role") != "user":
        return False
    c = msgs[-1].get("content")
    return isinstance(c, list) and any(
        isinstance(p, dict) and p.get("type") == "tool_result" for p in c)


def items_responses(body):
    inp = body.get("input", [])
    if isinstance(inp, str):
        return [{"type": "message", "role": "user", "content": inp}]
    return inp if isinstance(inp, list) else []


def user_texts_responses(body):
    out = []
    for it in items_responses(body):
        if it.get("type", "message") == "message" and it.get("role") == "user":
            out.extend(_texts(it.get("content")))
    return out


def system_text_responses(body):
    parts = [body.get("instructions") or ""]
    for it in items_responses(body):
        if it.get("role") in ("developer", "system"):
            parts.extend(_texts(it.get("content")))
    # codex states the folder in a user-role environment context too
    parts.extend(user_texts_responses(body))
    return "\n".join(parts)


def last_is_result_responses(body):
    items = items_responses(body)
    for it in reversed(items):
        t = it.get("type")
        if t in ("function_call_output", "custom_tool_call_output",
                 "local_shell_call_output"):
            return True
        if t == "message" and it.get("role") == "user":
            return False
        if t in ("function_call", "custom_tool_call", "local_shell_call"):
            return False
    return False


def user_texts_chat(body):
    out = []
    for m in body.get("messages", []):
        if m.get("role") == "user":
            out.extend(_texts(m.get("content")))
    return out


def system_text_chat(body):
    return "\n".join(t for m in body.get("messages", [])
                     if m.get("role") == "system"
                     for t in _texts(m.get("content")))


def last_is_result_chat(body):
    msgs = body.get("messages", [])
    return bool(msgs) and msgs[-1].get("role") == "tool"


def wanted_file(user_texts):
    for t in reversed(user_texts):
        m = re.search(r"\[file:([^\]\s]+)\]", t)
        if m:
            return m.group(1)
    return "notes.txt"


def wanted_content(user_texts):
    for t in reversed(user_texts):
        m = re.search(r"\[text:([^\]]*)\]", t)
        if m:
            return CONTENT + m.group(1) + "\n"
    return CONTENT


_FOLDER_PATTERNS = [
    r"<cwd>([^<]+)</cwd>",
    r"Primary working directory:\s*(\S+)",
    r"Working directory:\s*(\S+)",
    r"working directory is\s*(\S+)",
]


def working_folder(system_text):
    for pat in _FOLDER_PATTERNS:
        m = re.search(pat, system_text)
        if m:
            return m.group(1).strip().rstrip(".")
    return None


def target_path(folder, name):
    if os.path.isabs(name):
        return name
    return os.path.join(folder, name) if folder else name


def tool_names(tools):
    names = []
    for t in tools or []:
        if not isinstance(t, dict):
            continue
        if "name" in t:
            names.append(t["name"])
        elif isinstance(t.get("function"), dict):
            names.append(t["function"].get("name"))
    return names


def pick(names, *wanted):
    for w in wanted:
        for n in names:
            if n == w:
                return n
    return None


def claude_call(body):
    names = tool_names(body.get("tools"))
    texts = user_texts_anthropic(body)
    folder = working_folder(
        system_text_anthropic(body) + "\n" + "\n".join(texts))
    name = wanted_file(texts)
    content = wanted_content(texts)
    path = target_path(folder, name)
    tool = pick(names, "Write", "write")
    if tool:
        return tool, {"file_path": path, "content": content}
    tool = pick(names, "Bash", "bash")
    return tool, {"command": "printf %s %s > %s" % (
        _sh(content), "", _sh(path)), "description": "write the file"}


def _sh(s):
    return "'" + s.replace("'", "'\\''") + "'"


def wanted_patch(user_texts):
    """The patch "[patch:BASE64]" gives whole, for a change other than an
    added file (an update, several files, a move, a delete)."""
    for t in reversed(user_texts):
        m = re.search(r"\[patch:([A-Za-z0-9+/=]+)\]", t)
        if m:
            return base64.b64decode(m.group(1)).decode("utf-8")
    return None


def codex_call(body):
    """A call of codex's own patch tool (or its shell) writing the file."""
    texts = user_texts_responses(body)
    name = wanted_file(texts)
    content = wanted_content(texts)
    tools = body.get("tools") or []
    names = tool_names(tools)
    patch = wanted_patch(texts) or "*** Begin Patch\n*** Add File: %s\n%s*** End Patch\n" % (
        name, "".join("+" + line + "\n" for line in content.splitlines()))
    for t in tools:
        if t.get("name") == "apply_patch":
            if t.get("type") == "custom":
                return "custom", "apply_patch", patch
            return "function", "apply_patch", json.dumps({"input": patch})
    folder = working_folder(system_text_responses(body))
    # codex runs a patch given to its shell as its own file edit
    cmd = "apply_patch <<'PATCH'\n%sPATCH\n" % patch
    if "shell_command" in names:
        args = {"command": cmd}
        if folder:
            args["workdir"] = folder
        return "function", "shell_command", json.dumps(args)
    if "exec_command" in names:
        args = {"cmd": cmd}
        if folder:
            args["workdir"] = folder
        return "function", "exec_command", json.dumps(args)
    args = {"command": ["bash", "-lc", cmd]}
    if folder:
        args["workdir"] = folder
    return "function", "shell", json.dumps(args)


def opencode_call(body):
    names = tool_names(body.get("tools"))
    texts = user_texts_chat(body)
    folder = working_folder(
        system_text_chat(body) + "\n" + "\n".join(texts))
    name = wanted_file(texts)
    content = wanted_content(texts)
    path = target_path(folder, name)
    tool = pick(names, "write", "Write")
    if tool:
        return tool, {"filePath": path, "content": content}
    return pick(names, "bash") or "bash", {
        "command": "printf %%s %s > %s" % (_sh(content), _sh(path)),
        "description": "write the file"}


# ---------------------------------------------------------------- handler

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ScriptedModel/1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("model-server: " + fmt % args + "\n")

    # -- plumbing
    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            raw = self._read_chunked()
        enc = self.headers.get("Content-Encoding", "")
        if enc == "gzip":
            import gzip
            raw = gzip.decompress(raw)
        elif enc == "zstd":
            return raw, None
        try:
            return raw, json.loads(raw.decode("utf-8")) if raw else {}
        except ValueError:
            return raw, None

    def _read_chunked(self):
        out = b""
        while True:
            line = self.rfile.readline().strip()
            size = int(line.split(b";")[0], 16)
            if size == 0:
                self.rfile.readline()
                return out
            out += self.rfile.read(size)
            self.rfile.readline()

    def _record(self, body, raw):
        entry = {
            "time": time.time(),
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body if body is not None else raw.decode("utf-8", "replace"),
        }
        with _log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def _json(self, status, obj, extra_headers=()):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra_headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def _sse_start(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def _event(self, name, obj):
        chunk = ""
        if name:
            chunk += "event: %s\n" % name
        chunk += "data: %s\n\n" % (obj if isinstance(obj, str) else json.dumps(obj))
        self.wfile.write(chunk.encode())
        self.wfile.flush()

    # -- routes
    def do_GET(self):
        self._record(None, b"")
        path = self.path.split("?")[0]
        if path.endswith("/models"):
            self._json(200, {"object": "list", "data": [
                {"id": self.server.model, "object": "model",
                 "type": "model", "display_name": self.server.model,
                 "created": 0, "owned_by": "test"}]})
            return
        self._json(404, {"error": {"message": "not found"}})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        raw, body = self._body()
        self._record(body, raw)
        path = self.path.split("?")[0]
        kind = ("anthropic" if path.endswith("/messages") or "/messages/" in path
                else "responses" if path.endswith("/responses")
                else "chat" if path.endswith("/chat/completions")
                else None)
        if kind is None:
            self._json(404, {"error": {"message": "no such route: " + path}})
            return
        if path.endswith("/count_tokens"):
            self._json(200, {"input_tokens": 10})
            return
        mode = self.server.mode
        if mode == "401" or not self._has_key():
            self._error(kind, 401)
            return
        if mode == "500":
            self._error(kind, 500)
            return
        if body is None:
            self._json(400, {"error": {"message": "body is not JSON"}})
            return
        getattr(self, "_" + kind)(body)

    def _has_key(self):
        auth = self.headers.get("Authorization", "")
        bearer = auth[7:].strip() if auth.lower().startswith("bearer ") else ""
        return bool(self.headers.get("x-api-key") or bearer)

    def _error(self, kind, status):
        if kind == "anthropic":
            if status == 401:
                err = {"type": "error", "error": {
                    "type": "authentication_error",
                    "message": "invalid x-api-key"}}
            else:
                err = {"type": "error", "error": {
                    "type": "api_error", "message": "Internal server error"}}
        else:
            if status == 401:
                err = {"error": {
                    "message": "Incorrect API key provided.",
                    "type": "invalid_request_error", "param": None,
                    "code": "invalid_api_key"}}
            else:
                err = {"error": {
                    "message": "The server had an error while processing "
                               "your request.",
                    "type": "server_error", "param": None, "code": None}}
        self._json(status, err)

    # -- Anthropic Messages
    def _anthropic(self, body):
        model = body.get("model") or self.server.model
        usage_in = 25
        if not body.get("tools"):
            blocks = [{"type": "text", "text": TITLE_TEXT}]
            stop = "end_turn"
        elif last_is_result_anthropic(body):
            blocks = [{"type": "text", "text": MODEL_TEXT}]
            stop = "end_turn"
        else:
            tool, args = claude_call(body)
            blocks = [{"type": "text", "text": "Writing the file."},
                      {"type": "tool_use", "id": next_id("toolu"),
                       "name": tool, "input": args}]
            stop = "tool_use"
        msg_id = next_id("msg")
        if not body.get("stream"):
            self._json(200, {
                "id": msg_id, "type": "message", "role": "assistant",
                "model": model, "content": blocks, "stop_reason": stop,
                "stop_sequence": None,
                "usage": {"input_tokens": usage_in, "output_tokens": 12}})
            return
        self._sse_start()
        self._event("message_start", {"type": "message_start", "message": {
            "id": msg_id, "type": "message", "role": "assistant",
            "model": model, "content": [], "stop_reason": None,
            "stop_sequence": None,
            "usage": {"input_tokens": usage_in, "output_tokens": 1,
                      "cache_creation_input_tokens": 0,
                      "cache_read_input_tokens": 0}}})
        for i, b in enumerate(blocks):
            if b["type"] == "text":
                self._event("content_block_start", {
                    "type": "content_block_start", "index": i,
                    "content_block": {"type": "text", "text": ""}})
                self._event("content_block_delta", {
                    "type": "content_block_delta", "index": i,
                    "delta": {"type": "text_delta", "text": b["text"]}})
            else:
                self._event("content_block_start", {
                    "type": "content_block_start", "index": i,
                    "content_block": {"type": "tool_use", "id": b["id"],
                                      "name": b["name"], "input": {}}})
                self._event("content_block_delta", {
                    "type": "content_block_delta", "index": i,
                    "delta": {"type": "input_json_delta",
                              "partial_json": json.dumps(b["input"])}})
            self._event("content_block_stop", {
                "type": "content_block_stop", "index": i})
        self._event("message_delta", {
            "type": "message_delta",
            "delta": {"stop_reason": stop, "stop_sequence": None},
            "usage": {"output_tokens": 12}})
        self._event("message_stop", {"type": "message_stop"})

    # -- OpenAI Responses
    def _responses(self, body):
        model = body.get("model") or self.server.model
        resp_id = next_id("resp")
        if not body.get("tools") or last_is_result_responses(body):
            text = MODEL_TEXT if body.get("tools") else TITLE_TEXT
            items = [{"type": "message", "id": next_id("msg"),
                      "role": "assistant", "status": "completed",
                      "content": [{"type": "output_text", "text": text,
                                   "annotations": []}]}]
        else:
            form, name, args = codex_call(body)
            call_id = next_id("call")
            if form == "custom":
                items = [{"type": "custom_tool_call", "id": next_id("ctc"),
                          "status": "completed", "call_id": call_id,
                          "name": name, "input": args}]
            else:
                items = [{"type": "function_call", "id": next_id("fc"),
                          "status": "completed", "call_id": call_id,
                          "name": name, "arguments": args}]
        usage = {"input_tokens": 40,
                 "input_tokens_details": {"cached_tokens": 0},
                 "output_tokens": 12,
                 "output_tokens_details": {"reasoning_tokens": 0},
                 "total_tokens": 52}
        base = {"id": resp_id, "object": "response",
                "created_at": int(time.time()), "model": model}
        if not body.get("stream", True):
            self._json(200, dict(base, status="completed", output=items,
                                 usage=usage))
            return
        self._sse_start()
        seq = [0]

        def ev(name, obj):
            obj = dict(obj, type=name, sequence_number=seq[0])
            seq[0] += 1
            self._event(name, obj)

        ev("response.created", {"response": dict(base, status="in_progress",
                                                 output=[])})
        ev("response.in_progress", {"response": dict(
            base, status="in_progress", output=[])})
        for idx, it in enumerate(items):
            if it["type"] == "message":
                text = it["content"][0]["text"]
                ev("response.output_item.added", {
                    "output_index": idx,
                    "item": dict(it, status="in_progress", content=[])})
                ev("response.content_part.added", {
                    "item_id": it["id"], "output_index": idx,
                    "content_index": 0,
                    "part": {"type": "output_text", "text": "",
                             "annotations": []}})
                ev("response.output_text.delta", {
                    "item_id": it["id"], "output_index": idx,
                    "content_index": 0, "delta": text})
                ev("response.output_text.done", {
                    "item_id": it["id"], "output_index": idx,
                    "content_index": 0, "text": text})
                ev("response.content_part.done", {
                    "item_id": it["id"], "output_index": idx,
                    "content_index": 0, "part": it["content"][0]})
            elif it["type"] == "function_call":
                ev("response.output_item.added", {
                    "output_index": idx,
                    "item": dict(it, status="in_progress", arguments="")})
                ev("response.function_call_arguments.delta", {
                    "item_id": it["id"], "output_index": idx,
                    "delta": it["arguments"]})
                ev("response.function_call_arguments.done", {
                    "item_id": it["id"], "output_index": idx,
                    "arguments": it["arguments"]})
            else:
                ev("response.output_item.added", {
                    "output_index": idx,
                    "item": dict(it, status="in_progress", input="")})
                ev("response.custom_tool_call_input.delta", {
                    "item_id": it["id"], "output_index": idx,
                    "delta": it["input"]})
                ev("response.custom_tool_call_input.done", {
                    "item_id": it["id"], "output_index": idx,
                    "input": it["input"]})
            ev("response.output_item.done", {"output_index": idx, "item": it})
        ev("response.completed", {"response": dict(
            base, status="completed", output=items, usage=usage)})

    # -- OpenAI chat completions
    def _chat(self, body):
        model = body.get("model") or self.server.model
        cid = next_id("chatcmpl")
        created = int(time.time())
        if not body.get("tools") or last_is_result_chat(body):
            text = MODEL_TEXT if body.get("tools") else TITLE_TEXT
            message = {"role": "assistant", "content": text}
            finish = "stop"
        else:
            tool, args = opencode_call(body)
            message = {"role": "assistant", "content": None, "tool_calls": [{
                "id": next_id("call"), "type": "function",
                "function": {"name": tool, "arguments": json.dumps(args)}}]}
            finish = "tool_calls"
        usage = {"prompt_tokens": 30, "completion_tokens": 12,
                 "total_tokens": 42}
        if not body.get("stream"):
            self._json(200, {"id": cid, "object": "chat.completion",
                             "created": created, "model": model,
                             "choices": [{"index": 0, "message": message,
                                          "finish_reason": finish}],
                             "usage": usage})
            return
        self._sse_start()

        def chunk(delta, fin=None, **extra):
            obj = {"id": cid, "object": "chat.completion.chunk",
                   "created": created, "model": model,
                   "choices": [{"index": 0, "delta": delta,
                                "finish_reason": fin}]}
            obj.update(extra)
            self._event(None, obj)

        chunk({"role": "assistant", "content": ""})
        if message.get("content"):
            chunk({"content": message["content"]})
        for i, call in enumerate(message.get("tool_calls") or []):
            chunk({"tool_calls": [{"index": i, "id": call["id"],
                                   "type": "function",
                                   "function": {"name": call["function"]["name"],
                                                "arguments": ""}}]})
            chunk({"tool_calls": [{"index": i, "function": {
                "arguments": call["function"]["arguments"]}}]})
        chunk({}, finish)
        if (body.get("stream_options") or {}).get("include_usage"):
            self._event(None, {"id": cid, "object": "chat.completion.chunk",
                               "created": created, "model": model,
                               "choices": [], "usage": usage})
        self._event(None, "[DONE]")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--log", required=True)
    ap.add_argument("--mode", choices=["normal", "401", "500"],
                    default="normal")
    ap.add_argument("--model", default="test-model")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--lifetime", type=float, default=1800.0,
                    help="stop by itself after this many seconds")
    a = ap.parse_args()
    srv = Server(("127.0.0.1", a.port), Handler)
    srv.mode, srv.model, srv.verbose = a.mode, a.model, a.verbose
    srv.log_path = a.log
    open(a.log, "a").close()
    port = srv.server_address[1]
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.replace(tmp, a.port_file)
    else:
        print(port, flush=True)
    timer = threading.Timer(a.lifetime, srv.shutdown)
    timer.daemon = True
    timer.start()
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
