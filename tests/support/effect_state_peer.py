"""A hosted effect-state backend for the store tests: versioned GET and PUT
of each family's state on "<anything>/families/<family>", over plain HTTP/1.1
on 127.0.0.1, one request per connection.

Usage: effect_state_peer.py DIR
Prints "ready PORT" once it listens. Everything it keeps is in DIR, so a test
can seed it, script it and look at it between requests:
  state.json   {family: {"state": ..., "version": N}}; read before and
               written after every request. A family never written is an
               empty object at version 0.
  log.jsonl    every request as received, one JSON string (bytes as latin-1)
               a line.
  script.json  a list of actions, the first one taken by each request:
                 "ok"              the versioned answer (also with no script)
                 {"status": N}     status N with the current state, nothing applied
                 {"raw": TEXT}     TEXT (latin-1) as the whole reply
                 "silent"          no reply; the connection stays open
                 {"oversized": N}  status 200 and a body of N spaces
"""

import json
import os
import socket
import sys
import threading

LOCK = threading.Lock()
HELD = []


def load(path, default):
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode("utf-8"))
    except FileNotFoundError:
        return default


def save(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, sort_keys=True)
    os.replace(tmp, path)


def next_action(directory):
    path = os.path.join(directory, "script.json")
    script = load(path, [])
    if not script:
        return "ok"
    action = script.pop(0)
    save(path, script)
    return action


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data, b""
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body, body


def reply(conn, status, payload):
    body = json.dumps(payload, separators=(",", ":")).encode()
    head = f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    conn.sendall(head.encode() + b"Connection: close\r\n\r\n" + body)


def empty_state():
    return {}


def handle(conn, directory):
    raw, body = read_request(conn)
    with LOCK:
        with open(os.path.join(directory, "log.jsonl"), "a", encoding="utf-8") as log:
            log.write(json.dumps(raw.decode("latin-1")) + "\n")
        action = next_action(directory)
        if action == "silent":
            HELD.append(conn)
            return
        if isinstance(action, dict) and "raw" in action:
            conn.sendall(action["raw"].encode("latin-1"))
            conn.close()
            return
        if isinstance(action, dict) and "oversized" in action:
            n = action["oversized"]
            conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {n}\r\n\r\n".encode())
            chunk = b" " * 65536
            sent = 0
            try:
                while sent < n:
                    part = chunk[: min(len(chunk), n - sent)]
                    conn.sendall(part)
                    sent += len(part)
            except OSError:
                pass
            conn.close()
            return
        state_path = os.path.join(directory, "state.json")
        states = load(state_path, {})
        request_line = raw.split(b"\r\n", 1)[0].decode("latin-1")
        method, target = request_line.split(" ")[:2]
        family = target.rsplit("/families/", 1)[1]
        current = states.get(family, {"state": empty_state(), "version": 0})
        if isinstance(action, dict) and "status" in action:
            reply(conn, action["status"], current)
        elif method == "GET":
            reply(conn, 200, current)
        else:
            commit = json.loads(body.decode("utf-8"))
            if commit["expected_version"] != current["version"]:
                reply(conn, 409, current)
            else:
                current = {"state": commit["state"], "version": current["version"] + 1}
                states[family] = current
                save(state_path, states)
                reply(conn, 200, current)
        conn.close()


def main():
    directory = sys.argv[1]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    print(f"ready {server.getsockname()[1]}", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn, directory), daemon=True).start()


if __name__ == "__main__":
    main()
