#!/usr/bin/env python3
"""An MCP tool server for the client tests. It reads one JSON-RPC message per
line and answers in Content-Length frames; its mode decides how it answers
tools/call (or whether it answers at all)."""

import argparse
import json
import os
import signal
import sys
import time

LIMIT = 1048576

parser = argparse.ArgumentParser()
parser.add_argument("--mode", default="text")
parser.add_argument("--tag", default="")
parser.add_argument("--answer-at-ms", type=int, default=0, help="wall-clock time (ms since the epoch) to answer at")
parser.add_argument("--pid-file", default="")
parser.add_argument("--stderr-bytes", type=int, default=0)
parser.add_argument("--ignore-term", action="store_true")
parser.add_argument("--grandchild", action="store_true")
options = parser.parse_args()

if options.ignore_term:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if options.pid_file:
    # Renamed into place, so a reader never sees the file without the pid.
    with open(options.pid_file + ".part", "w") as f:
        f.write(str(os.getpid()))
    os.rename(options.pid_file + ".part", options.pid_file)

grandchild = 0
if options.grandchild:
    grandchild = os.fork()
    if grandchild == 0:
        # Holds the pipes it inherited, and outlives its parent unless killed.
        while True:
            time.sleep(60)

stdin = sys.stdin.buffer
out = sys.stdout.buffer


def write_bytes(data, bytewise=False):
    if bytewise:
        for i in range(len(data)):
            os.write(1, data[i : i + 1])
    else:
        out.write(data)
        out.flush()


def frame(body, extra_header=b""):
    return extra_header + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body


def send(message, extra_header=b"", bytewise=False):
    body = json.dumps(message, separators=(",", ":")).encode()
    write_bytes(frame(body, extra_header), bytewise)


def receive():
    while True:
        line = stdin.readline()
        if not line:
            return None
        if line.strip():
            return json.loads(line)


def answer(message, result):
    send({"jsonrpc": "2.0", "id": message["id"], "result": result})


def wait_for(method):
    while True:
        message = receive()
        if message is None:
            return None
        if message.get("method") == method:
            return message


def at_limit_answer(message):
    # A result whose framed body is exactly LIMIT bytes.
    shell = {"jsonrpc": "2.0", "id": message["id"], "result": {"content": [{"type": "text", "text": ""}]}}
    pad = LIMIT - len(json.dumps(shell, separators=(",", ":")).encode())
    shell["result"]["content"][0]["text"] = "x" * pad
    body = json.dumps(shell, separators=(",", ":")).encode()
    assert len(body) == LIMIT
    return body


def serve():
    mode = options.mode
    initialize = wait_for("initialize")
    if mode == "exit":
        sys.exit(0)
    if initialize is None:
        return
    if mode == "silent":
        wait_for("nothing that comes")
        return
    if mode == "oversize-initialize":
        write_bytes(b"Content-Length: " + str(LIMIT + 1).encode() + b"\r\n\r\n")
        return
    answer(initialize, {"protocolVersion": "2025-11-25", "capabilities": {"tools": {}},
                        "serverInfo": {"name": "framed-peer", "version": "1"}})
    while True:
        call = wait_for("tools/call")
        if call is None:
            return
        if options.stderr_bytes:
            os.write(2, b"e" * options.stderr_bytes)
        if options.answer_at_ms:
            time.sleep(max(0, options.answer_at_ms / 1000 - time.time()))
        params = call.get("params", {})
        text = "pid=%d grandchild=%d tag=%s arguments=%s" % (
            os.getpid(), grandchild, options.tag, json.dumps(params.get("arguments"), sort_keys=True))
        if mode == "text":
            send({"jsonrpc": "2.0", "id": call["id"], "result": {"content": [{"type": "text", "text": text}]}},
                 extra_header=b"Content-Type: application/json\r\n")
        elif mode == "is-error":
            answer(call, {"content": [{"type": "text", "text": "b"}], "isError": True, "unlisted": 1})
        elif mode == "error":
            send({"jsonrpc": "2.0", "id": call["id"],
                  "error": {"code": -32602, "message": "bad arguments", "data": {"why": "test"}}})
        elif mode == "oversize-call":
            write_bytes(b"Content-Length: " + str(LIMIT + 1).encode() + b"\r\n\r\n")
        elif mode in ("at-limit", "at-limit-bytewise"):
            write_bytes(frame(at_limit_answer(call)), bytewise=mode == "at-limit-bytewise")
        elif mode == "asks-client":
            # Requests and a notification of its own before it answers.
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "hi"}})
            send({"jsonrpc": "2.0", "id": "p1", "method": "ping"})
            send({"jsonrpc": "2.0", "id": "r1", "method": "roots/list"})
            replies = {}
            while len(replies) < 2:
                reply = receive()
                if reply is None:
                    return
                replies[reply.get("id")] = reply
            roots_error = replies["r1"].get("error", {}).get("code")
            summary = "ping=%s roots=%s" % (json.dumps(replies["p1"].get("result")), roots_error)
            answer(call, {"content": [{"type": "text", "text": summary}]})
        elif mode == "flood":
            # Asks without end and never reads the answers.
            n = 0
            while True:
                n += 1
                send({"jsonrpc": "2.0", "id": n, "method": "ping"})
        elif mode == "no-content":
            answer(call, {"structuredContent": {"a": 1}})
        elif mode == "silent-call":
            pass


serve()
if options.ignore_term:
    # Stays after its input ends, until something stronger than SIGTERM comes.
    while True:
        time.sleep(60)
