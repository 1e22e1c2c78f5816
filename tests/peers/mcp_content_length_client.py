#!/usr/bin/env python3
"""An MCP client that speaks in Content-Length frames (and, when asked, in
lines), for the stdio tests of `zelk mcp serve`. It starts the server given
after its options, writes the messages of the script, reads answers in either
framing, closes the server's standard input once it has read the number of
answers asked for, reads what is left and waits for the exit.

  mcp_content_length_client.py '<script>' <command> [args...]

The script is a JSON object:
  "messages": list of {"json": object} (sent in Content-Length frames),
              {"line": object} (sent as one line), or {"raw": text} (sent as
              the text's code points taken as bytes)
  "write":    "whole" (one write), "bytewise" (one byte per write)
  "await":    answers to read before standard input is closed (default 0)

It prints one JSON object: "answers" (each {"framing", "message"}), "status"
(the exit status, or -signal) and "stderr"."""

import json
import subprocess
import sys
import threading

script = json.loads(sys.argv[1])
command = sys.argv[2:]


def encode(item):
    if "json" in item:
        body = json.dumps(item["json"], separators=(",", ":")).encode()
        return b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body
    if "line" in item:
        return json.dumps(item["line"], separators=(",", ":")).encode() + b"\n"
    return item["raw"].encode("latin-1")


server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
errors = []
stderr_reader = threading.Thread(target=lambda: errors.append(server.stderr.read()))
stderr_reader.start()

data = b"".join(encode(item) for item in script.get("messages", []))
try:
    if script.get("write", "whole") == "bytewise":
        for i in range(len(data)):
            server.stdin.write(data[i : i + 1])
            server.stdin.flush()
    else:
        server.stdin.write(data)
        server.stdin.flush()
except BrokenPipeError:
    pass

out = server.stdout
answers = []


def read_answer():
    first = out.read(1)
    while first in (b"\r", b"\n", b" ", b"\t"):
        first = out.read(1)
    if not first:
        return None
    if first == b"{":
        line = first + out.readline()
        return {"framing": "line", "message": json.loads(line)}
    header = first
    while not header.endswith(b"\r\n\r\n"):
        byte = out.read(1)
        if not byte:
            return None
        header += byte
    length = 0
    for line in header.decode().split("\r\n"):
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    return {"framing": "content-length", "message": json.loads(out.read(length))}


for _ in range(script.get("await", 0)):
    answer = read_answer()
    if answer is None:
        break
    answers.append(answer)
try:
    server.stdin.close()
except BrokenPipeError:
    pass
while True:
    answer = read_answer()
    if answer is None:
        break
    answers.append(answer)
status = server.wait()
stderr_reader.join()
print(json.dumps({"answers": answers, "status": status, "stderr": errors[0].decode("utf-8", "replace")}))
