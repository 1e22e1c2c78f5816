#!/usr/bin/env python3
"""`zelk mcp serve` under an address-space limit (ulimit -v), as a new user
would find it: right after initialize, a burst of calls of a skill that runs
`sh -c 'echo hi'`, then a ping, over stdio and over HTTP, some rounds at each
limit. Per round it tells whether the server lived, how the calls were
answered, how many commands started and how many were sealed, and whether a
call made once the burst is over still runs and signs; at the end, whether
`zelk verify` passes on each store.

  ZELK_BIN=build/release/zelk bench/mcp_memory_limit.py [--limits 100000,150000,200000] [--rounds 10] [--calls 100]
"""
import argparse
import base64
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

INITIALIZE = ('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
              '"capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}')
INITIALIZED = '{"jsonrpc":"2.0","method":"notifications/initialized"}'
PING = '{"jsonrpc":"2.0","id":2,"method":"ping"}'
LATER = 100000
RAN = '"result":{"content":[{"text":"hi\\n"'


def call(i):
    return '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"hi","arguments":{}}}' % i


def kind(message):
    """'result', 'shortage', 'error' or None, and the id."""
    m = re.search(r'"id":(\d+),"jsonrpc"', message)
    if not m:
        return None, None
    if message.startswith('{"error":'):
        return ("shortage" if "out of memory" in message else "error"), int(m.group(1))
    return "result", int(m.group(1))


def limited(limit, args):
    return ["/bin/sh", "-c", 'ulimit -v %d && exec "$0" "$@"' % limit] + args


class Round:
    def __init__(self, work, env, zelk, limit, calls):
        self.work, self.env, self.zelk, self.limit, self.calls = work, env, zelk, limit, calls
        self.answers = {}
        self.died = None

    def started(self):
        path = os.path.join(self.work, "started")
        return os.path.getsize(path) if os.path.exists(path) else 0

    def sealed(self):
        store = os.path.join(self.work, "receipts")
        return sum(1 for f in os.listdir(store) if f.startswith("sha256:")) if os.path.isdir(store) else 0

    def verified(self, public_key):
        env = dict(self.env, ZELK_RECEIPT_VERIFY_KID="bench", ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64=public_key)
        if not os.path.isdir(os.path.join(self.work, "receipts")):
            return True
        done = subprocess.run([self.zelk, "verify", "--receipt-dir", os.path.join(self.work, "receipts")], env=env,
                              cwd=self.work, capture_output=True, text=True)
        return done.returncode == 0 and "verification: ok" in done.stdout

    def take(self, message):
        what, i = kind(message)
        if i is not None:
            self.answers[i] = (what, message)


def read_lines(stream, deadline, want, round_):
    buffer = b""
    while time.monotonic() < deadline and not want():
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(stream.fileno(), 1 << 16)
        if not chunk:
            break
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            round_.take(line.decode(errors="replace"))


def stdio_round(r):
    server = subprocess.Popen(limited(r.limit, [r.zelk, "mcp", "serve", os.path.join(r.work, "hi")]),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=r.env,
                              cwd=r.work)
    ids = list(range(10, 10 + r.calls))
    try:
        server.stdin.write((INITIALIZE + "\n").encode())
        server.stdin.flush()
        read_lines(server.stdout, time.monotonic() + 30, lambda: 1 in r.answers, r)
        text = INITIALIZED + "\n" + "".join(call(i) + "\n" for i in ids) + PING + "\n"
        server.stdin.write(text.encode())
        server.stdin.flush()
        read_lines(server.stdout, time.monotonic() + 120, lambda: all(i in r.answers for i in ids + [2]), r)
        server.stdin.write((call(LATER) + "\n").encode())
        server.stdin.flush()
        read_lines(server.stdout, time.monotonic() + 60, lambda: LATER in r.answers, r)
        server.stdin.close()
    except BrokenPipeError:
        pass
    try:
        status = server.wait(timeout=60)
    except subprocess.TimeoutExpired:
        server.kill()
        status = server.wait()
    err = server.stderr.read().decode(errors="replace")
    if status != 0:
        r.died = "status %d: %s" % (status, err.strip()[-300:])


def http_exchange(port, token, body, session=None, timeout=60):
    head = ("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
            "Accept: application/json, text/event-stream\r\n%sContent-Length: %d\r\n\r\n"
            % (token, "Mcp-Session-Id: %s\r\n" % session if session else "", len(body)))
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(head.encode() + body.encode())
    return s


def http_answer(s, deadline):
    got = b""
    try:
        while b"0\r\n\r\n" not in got and time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            got += chunk
    except (socket.timeout, OSError):
        pass
    s.close()
    return got.decode(errors="replace")


def event_message(answer):
    m = re.search(r"data: (.*)\n", answer)
    return m.group(1) if m else ""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def http_round(r):
    port = free_port()
    server = subprocess.Popen(limited(r.limit, [r.zelk, "mcp", "serve", os.path.join(r.work, "hi"),
                                                "--http-listen", "127.0.0.1:%d" % port]),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              env=r.env, cwd=r.work)
    try:
        line = server.stderr.readline().decode()
        m = re.search(r"bearer token: ([0-9a-f]{64})", line)
        if not m:
            r.died = "did not start: " + line
            return
        token = m.group(1)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        answer = http_answer(http_exchange(port, token, INITIALIZE), time.monotonic() + 30)
        r.take(event_message(answer))
        sm = re.search(r"\r\nMcp-Session-Id: ([0-9a-f]{32})\r\n", answer)
        session = sm.group(1) if sm else None
        if session:
            sockets = [(i, http_exchange(port, token, call(i), session)) for i in range(10, 10 + r.calls)]
            sockets.append((2, http_exchange(port, token, PING, session)))
            deadline = time.monotonic() + 120
            for _, s in sockets:
                r.take(event_message(http_answer(s, deadline)))
        if server.poll() is None:
            if not session:
                answer = http_answer(http_exchange(port, token, INITIALIZE), time.monotonic() + 30)
                sm = re.search(r"\r\nMcp-Session-Id: ([0-9a-f]{32})\r\n", answer)
                session = sm.group(1) if sm else None
            if session:
                r.take(event_message(http_answer(http_exchange(port, token, call(LATER), session),
                                                 time.monotonic() + 60)))
    except OSError as e:
        r.died = r.died or ("connection failed: %s" % e)
    finally:
        alive = server.poll() is None
        if not alive:
            r.died = "status %d: %s" % (server.returncode, server.stderr.read().decode(errors="replace").strip()[-300:])
        else:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=60)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limits", default="100000,150000,200000")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--calls", type=int, default=100)
    parser.add_argument("--transports", default="stdio,http")
    args = parser.parse_args()
    zelk = os.path.abspath(os.environ.get("ZELK_BIN", "build/release/zelk"))
    seed_bytes = os.urandom(32)
    seed = base64.b64encode(seed_bytes).decode()
    der = bytes.fromhex("302e020100300506032b657004220420") + seed_bytes
    public = subprocess.run(["openssl", "pkey", "-inform", "DER", "-pubout", "-outform", "DER"], input=der,
                            capture_output=True, check=True).stdout[-32:]
    public_key = base64.b64encode(public).decode()
    held = True
    other_errors = {}
    print("limit KiB  transport  round  lived  calls: run/shortage/other/unanswered  started  sealed  verified  later call")
    for limit in [int(x) for x in args.limits.split(",")]:
        for transport in args.transports.split(","):
            for n in range(args.rounds):
                work = tempfile.mkdtemp(prefix="zelk-memory-limit-")
                os.makedirs(os.path.join(work, "hi"))
                with open(os.path.join(work, "hi", "SKILL.md"), "w") as f:
                    f.write("---\nname: hi\nsource: {type: cli-tool, command: /bin/sh, timeout_seconds: 60,\n"
                            "  args: [-c, 'printf x >> %s/started; echo hi']}\n---\n" % work)
                env = {"PATH": "/usr/bin:/bin", "HOME": work, "TMPDIR": work,
                       "ZELK_RECEIPT_DIR": os.path.join(work, "receipts"), "ZELK_RECEIPT_SIGN_KID": "bench",
                       "ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64": seed, "ZELK_RECEIPT_SIGN_ISSUER_TYPE": "ci"}
                r = Round(work, env, zelk, limit, args.calls)
                (stdio_round if transport == "stdio" else http_round)(r)
                ids = range(10, 10 + args.calls)
                kinds = [r.answers.get(i, (None, ""))[0] for i in ids]
                later = r.answers.get(LATER, (None, ""))
                later_ok = later[0] == "result" and RAN in later[1]
                started, sealed = r.started(), r.sealed()
                unaccounted = started - sealed - sum(1 for k in kinds if k in ("shortage", "error"))
                for i in ids:
                    what, message = r.answers.get(i, (None, ""))
                    if what == "error":
                        text = re.sub(r'"id":\d+', '"id":N', message)
                        other_errors[text] = other_errors.get(text, 0) + 1
                verified = r.verified(public_key)
                ok = r.died is None and later_ok and unaccounted <= 0 and verified
                held = held and ok
                print("%9d  %-9s  %5d  %-5s  %4d/%4d/%4d/%4d  %16d  %6d  %-8s  %s%s" % (
                    limit, transport, n + 1, "yes" if r.died is None else "NO", kinds.count("result"),
                    kinds.count("shortage"), kinds.count("error"), kinds.count(None), started, sealed,
                    "yes" if verified else "NO",
                    "ran and signed" if later_ok else "FAILED " + later[1][:120],
                    "" if r.died is None else "  died: " + r.died))
                sys.stdout.flush()
                subprocess.run(["rm", "-rf", work])
    for text, count in sorted(other_errors.items(), key=lambda item: -item[1]):
        print("%6d calls answered %s" % (count, text[:300]))
    print("all held" if held else "NOT ALL HELD")
    return 0 if held else 1


if __name__ == "__main__":
    sys.exit(main())
