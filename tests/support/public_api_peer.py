"""A stand-in for the hosted public API on loopback: answers each route from a
script and records every request, so tests can compare the exact bytes a
client sent.

Usage: public_api_peer.py SCRIPT LOG [PORT]
SCRIPT is a JSON file {"<request target>": [answer, ...], ...}; the answers of
a target are given in turn and the last one repeats. An answer is
{"status": N, "body": "text"} or {"status": N, "json": value}, optionally with
"repeat": N (the body repeated N times) and "content_type". A target without a
script answers 404 "no route". After each request LOG holds the requests seen
so far as JSON: [{"method", "target", "headers": [[name, value], ...], "body"}].
PORT defaults to 0 (any free port). Listens on every address, IPv4 and IPv6,
and prints "ready <port>" once it does.
"""

import http.server
import json
import os
import socket
import sys
import threading

LOCK = threading.Lock()
LOG = []
SCRIPT = {}
TURNS = {}
LOG_PATH = ""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with LOCK:
            LOG.append({
                "method": self.command,
                "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
            with open(LOG_PATH + ".tmp", "w", encoding="utf-8") as f:
                json.dump(LOG, f)
            os.replace(LOG_PATH + ".tmp", LOG_PATH)
            answers = SCRIPT.get(self.path)
            if not answers:
                self.answer(404, b"no route", "text/plain")
                return
            turn = TURNS.get(self.path, 0)
            TURNS[self.path] = turn + 1
            reply = answers[min(turn, len(answers) - 1)]
        if "json" in reply:
            data = json.dumps(reply["json"]).encode()
            content_type = "application/json"
        else:
            data = reply.get("body", "").encode("utf-8", "surrogateescape")
            content_type = "text/plain"
        data *= reply.get("repeat", 1)
        self.answer(reply.get("status", 200), data, reply.get("content_type", content_type))

    do_GET = handle_any
    do_POST = handle_any


class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def main():
    global LOG_PATH
    with open(sys.argv[1], encoding="utf-8") as f:
        SCRIPT.update(json.load(f))
    LOG_PATH = sys.argv[2]
    with open(LOG_PATH, "w", encoding="utf-8") as f:
        f.write("[]")
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    server = Server(("::", port), Handler)
    print(f"ready {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
