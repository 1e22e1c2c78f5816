#!/usr/bin/env python3
"""Round trips of authorised MCP pings on one kept loopback connection to
`zelk mcp serve --http-listen`, the way a client that acknowledges late (the
system's default) sees them.

usage: mcp_http_ping.py [--rounds N] [--pings N] [--target MS] NAME=ZELK [NAME=ZELK ...]

Starts one server per program, then runs the rounds: in each, one program
after the other (so a machine whose load changes weighs on all alike), a new
connection opens a session and times --pings pings on it. Prints per program
the median of each round's median and the slowest round's median, in ms.
"""
import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, program, skill_dir):
        self.port = free_port()
        self.process = subprocess.Popen(
            [program, "mcp", "serve", skill_dir, "--http-listen", f"127.0.0.1:{self.port}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        first = self.process.stderr.readline()
        match = re.match(r"zelk MCP HTTP bearer token: ([0-9a-f]{64})$", first.strip())
        if not match:
            sys.exit(f"{program} did not start: {first}")
        self.token = match.group(1)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                return
            except OSError:
                time.sleep(0.02)
        sys.exit(f"{program} does not accept connections")

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Connection:
    def __init__(self, server):
        self.server = server
        self.socket = socket.create_connection(("127.0.0.1", server.port))
        self.session = ""

    def post(self, body):
        head = (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {self.server.token}\r\n"
                f"Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
                f"{self.session}Content-Length: {len(body)}\r\n\r\n")
        self.socket.sendall(head.encode() + body.encode())
        answer = b""
        # An event stream ends with its last chunk; a notification's answer is its head.
        while not (answer.endswith(b"0\r\n\r\n") or answer.startswith(b"HTTP/1.1 202") and answer.endswith(b"\r\n\r\n")):
            piece = self.socket.recv(65536)
            if not piece:
                sys.exit(f"connection closed after {answer!r}")
            answer += piece
        return answer.decode()

    def open_session(self):
        answer = self.post('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
                           '"capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}')
        self.session = "Mcp-Session-Id: " + re.search(r"\r\nMcp-Session-Id: ([0-9a-f]+)\r\n", answer).group(1) + "\r\n"
        self.post('{"jsonrpc":"2.0","method":"notifications/initialized"}')

    def ping_ms(self, id):
        start = time.perf_counter()
        answer = self.post(f'{{"jsonrpc":"2.0","id":{id},"method":"ping"}}')
        elapsed = (time.perf_counter() - start) * 1000
        if f'"id":{id},"jsonrpc":"2.0","result":{{}}' not in answer:
            sys.exit(f"unexpected answer {answer!r}")
        return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--pings", type=int, default=20)
    parser.add_argument("--target", type=float, default=2.0)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        skill_dir = os.path.join(work, "truth")
        os.mkdir(skill_dir)
        with open(os.path.join(skill_dir, "SKILL.md"), "w") as f:
            f.write("---\nname: truth\nsource: {type: cli-tool, command: /bin/true}\n---\n")
        names = [p.split("=", 1)[0] for p in args.programs]
        servers = [Server(p.split("=", 1)[1], skill_dir) for p in args.programs]
        medians = {name: [] for name in names}
        try:
            for _ in range(args.rounds):
                for name, server in zip(names, servers):
                    connection = Connection(server)
                    connection.open_session()
                    times = [connection.ping_ms(i + 2) for i in range(args.pings)]
                    connection.socket.close()
                    medians[name].append(statistics.median(times))
        finally:
            for server in servers:
                server.stop()
    print(f"median of {args.pings} authorised pings on one kept connection, {args.rounds} rounds "
          f"(target < {args.target} ms)")
    for name in names:
        verdict = "meets" if statistics.median(medians[name]) < args.target else "misses"
        print(f"  {name:12} median {statistics.median(medians[name]):8.3f} ms, slowest round "
              f"{max(medians[name]):8.3f} ms  ({verdict} the target)")


if __name__ == "__main__":
    main()
