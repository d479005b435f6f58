"""Stand-in services for the browser tests, served by one HTTP server on loopback:

- an OpenAI-compatible chat-completions service (POST /v1/chat/completions) whose
  streamed answers are chosen by the conversation's last message (see ``reply_for``);
- the callback of an external tool "lookup" (POST /tools/lookup). Calls made by one
  model answer wait for each other, so that parallel calls overlap in time for certain;
- an authentication gateway (GET /auth/me) that knows two tokens.
"""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADMIN_TOKEN = "console-admin-token"
VIEWER_TOKEN = "console-viewer-token"
USERS = {ADMIN_TOKEN: ("casey", "admin"), VIEWER_TOKEN: ("vic", "user")}

# A long tool output, for the folding of tool cards.
LONG_TEXT = "\n".join(f"line {i}: the stand-in looked this up at length" for i in range(1, 41))

# The "slow" answer sends a piece this often and gives up after this many pieces.
SLOW_PIECE_SECONDS = 0.1
SLOW_PIECES = 600


def _chunk(delta, finish=None):
    body = {"object": "chat.completion.chunk", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    return ("data: " + json.dumps(body) + "\n\n").encode()


def _text_events(text):
    words = text.split(" ")
    pieces = [w + (" " if i + 1 < len(words) else "") for i, w in enumerate(words)]
    return [_chunk({"role": "assistant", "content": ""})] + [_chunk({"content": p}) for p in pieces] + [
        _chunk({}, "stop"),
        b"data: [DONE]\n\n",
    ]


def _tool_events(calls):
    """calls: list of (id, name, arguments object), all in one answer."""
    events = [_chunk({"role": "assistant", "content": None})]
    for index, (call_id, name, args) in enumerate(calls):
        events.append(
            _chunk(
                {
                    "tool_calls": [
                        {"index": index, "id": call_id, "type": "function", "function": {"name": name, "arguments": json.dumps(args)}}
                    ]
                }
            )
        )
    return events + [_chunk({}, "tool_calls"), b"data: [DONE]\n\n"]


def reply_for(messages, serial):
    """The scripted answer to a conversation: ("events", [bytes]), ("slow", None) or
    ("fail", None). serial numbers the requests, to make tool call ids unique."""
    last = messages[-1] if messages else {"role": "user", "content": ""}
    if last.get("role") == "tool":
        outputs = []
        for m in reversed(messages):
            if m.get("role") != "tool":
                break
            outputs.insert(0, m.get("content") or "")
        if len(outputs) == 1 and len(outputs[0]) < 80:
            return "events", _text_events(f"The result is {outputs[0]}.")
        return "events", _text_events(f"I have {len(outputs)} results: " + "; ".join(o.splitlines()[0] for o in outputs))
    text = (last.get("content") or "").strip()
    word = text.split(" ", 1)[0].lower()
    rest = text[len(word):].strip()
    if word == "calc":
        return "events", _tool_events([(f"call_{serial}_calc", "calculate", {"expression": rest})])
    if word == "lookup":
        terms = rest.split() or ["nothing"]
        batch = f"b{serial}"
        return "events", _tool_events(
            [(f"call_{serial}_{i}", "lookup", {"term": t, "batch": batch, "of": len(terms)}) for i, t in enumerate(terms)]
        )
    if word == "slow":
        return "slow", None
    if word == "fail":
        return "fail", None
    turn = sum(1 for m in messages if m.get("role") == "user")
    return "events", _text_events(f"Turn {turn}: you said “{text}”.")


class StandIns:
    """The stand-in server. Tests read what it saw through its attributes."""

    def __init__(self):
        self.lock = threading.Lock()
        self.model_requests = []  # the JSON bodies sent to the model
        self.cancelled_streams = 0  # slow answers whose reader went away before the end
        self.tool_calls = []  # (term, time the call began, time it ended)
        self._serial = 0
        self._barriers = {}
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"  # each answer ends when the connection closes

            def log_message(self, *args):
                pass

            def _body(self):
                length = int(self.headers.get("Content-Length") or 0)
                return json.loads(self.rfile.read(length) or b"{}")

            def _json(self, status, value):
                data = json.dumps(value).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path != "/auth/me":
                    return self._json(404, {"error": "not here"})
                auth = self.headers.get("Authorization", "")
                user = USERS.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
                if not user:
                    return self._json(401, {"error": "unknown token"})
                self._json(200, {"username": user[0], "role": user[1]})

            def do_POST(self):
                if self.path == "/v1/chat/completions":
                    return owner._chat(self, self._body())
                if self.path == "/tools/lookup":
                    return self._json(200, {"result": owner._lookup(self._body().get("args") or {})})
                self._json(404, {"error": "not here"})

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def _chat(self, handler, body):
        messages = body.get("messages") or []
        with self.lock:
            self.model_requests.append(body)
            self._serial += 1
            serial = self._serial
        kind, events = reply_for([m for m in messages if m.get("role") != "system"], serial)
        if kind == "fail":
            return handler._json(500, {"error": {"message": "the stand-in model is out of order"}})
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.end_headers()
        if kind == "events":
            for e in events:
                handler.wfile.write(e)
                handler.wfile.flush()
            return
        # A long answer, paced like a slow model, that notices when its reader goes away.
        stop = threading.Event()
        try:
            handler.wfile.write(_chunk({"role": "assistant", "content": ""}))
            for _ in range(SLOW_PIECES):
                handler.wfile.write(_chunk({"content": "tick "}))
                handler.wfile.flush()
                if stop.wait(SLOW_PIECE_SECONDS):
                    break
            handler.wfile.write(_chunk({}, "stop") + b"data: [DONE]\n\n")
            handler.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            with self.lock:
                self.cancelled_streams += 1

    def _lookup(self, args):
        term = str(args.get("term", ""))
        began = time.monotonic()
        parties = int(args.get("of") or 1)
        if parties > 1:
            with self.lock:
                barrier = self._barriers.setdefault(args.get("batch"), threading.Barrier(parties))
            barrier.wait(timeout=20)
        ended = time.monotonic()
        with self.lock:
            self.tool_calls.append((term, began, ended))
        if term == "long":
            return LONG_TEXT
        return f"{term}: found in the stand-in's dictionary"
