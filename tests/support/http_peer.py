"""Loopback HTTP peers for the transport tests, run inside a private network
namespace: a scripted HTTP/1.1 server (plain and TLS), a TLS server whose
certificate no trusted CA signed, a silent server and a CONNECT/forward proxy.

Usage: http_peer.py CERT KEY OTHER_CERT OTHER_KEY
Prints "ready" once every port listens. Ports: 80 http, 443 https,
8443 https (other CA), 81 silent, 3128 proxy.

Routes of the scripted server:
  /echo, /echo/... the request as JSON: method, target, headers (in order), body
  /size/N          N bytes with Content-Length
  /chunked/N       N bytes in chunks, then a trailer field
  /cl/RAW          "Content-Length: RAW" (percent-decoded) and the body "hello"
  /short           Content-Length 10, five bytes, then the connection closes
  /stall           Content-Length 10, five bytes, then nothing
  /bytes/HEX       the bytes HEX as body
  /redirect        302 to /echo
  /status/N        status N
  /_log            the paths this server was asked for (but these two), as JSON
  /_proxylog       what the proxy was asked to reach, as JSON
"""

import json
import socket
import ssl
import sys
import threading
import urllib.parse

LOG = []
PROXY_LOG = []
LOCK = threading.Lock()


def listen(port):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", port))
    s.listen(64)
    return s


def read_head(conn, buffer):
    while b"\r\n\r\n" not in buffer:
        data = conn.recv(65536)
        if not data:
            return None, buffer
        buffer += data
    head, rest = buffer.split(b"\r\n\r\n", 1)
    return head, rest


def send(conn, status, reason, headers, body=b""):
    lines = [f"HTTP/1.1 {status} {reason}".encode()]
    for name, value in headers:
        lines.append(name.encode() + b": " + (value if isinstance(value, bytes) else str(value).encode()))
    conn.sendall(b"\r\n".join(lines) + b"\r\n\r\n" + body)


def respond(conn, method, target, headers, body):
    path = urllib.parse.urlsplit(target).path if target.startswith("http") else target.split("?")[0]
    if path not in ("/_log", "/_proxylog"):
        with LOCK:
            LOG.append(path)
    parts = path.split("/")
    if path == "/echo" or path.startswith("/echo/"):
        payload = {
            "method": method,
            "target": target,
            "headers": headers,
            "body": body.decode("utf-8", "replace"),
        }
        data = json.dumps(payload).encode()
        send(conn, 200, "OK", [("Content-Type", "application/json"), ("Content-Length", len(data))], data)
    elif parts[1] == "size":
        n = int(parts[2])
        send(conn, 200, "OK", [("Content-Length", n)], b"a" * n)
    elif parts[1] == "chunked":
        n = int(parts[2])
        send(conn, 200, "OK", [("Transfer-Encoding", "chunked")])
        left = n
        while left > 0:
            size = min(left, 65536)
            conn.sendall(b"%x\r\n" % size + b"b" * size + b"\r\n")
            left -= size
        conn.sendall(b"0\r\nX-Trailer: t\r\n\r\n")
    elif parts[1] == "cl":
        raw = urllib.parse.unquote_to_bytes(parts[2])
        send(conn, 200, "OK", [("Content-Length", raw)], b"hello")
    elif path == "/short":
        send(conn, 200, "OK", [("Content-Length", 10), ("Connection", "close")], b"12345")
        return False
    elif path == "/stall":
        send(conn, 200, "OK", [("Content-Length", 10)], b"12345")
        threading.Event().wait()
    elif parts[1] == "bytes":
        data = bytes.fromhex(parts[2])
        send(conn, 200, "OK", [("Content-Length", len(data))], data)
    elif path == "/redirect":
        send(conn, 302, "Found", [("Location", "/echo"), ("Content-Length", 5)], b"moved")
    elif parts[1] == "status":
        status = int(parts[2])
        data = b"" if status == 204 else f"status {status}".encode()
        fields = [] if status == 204 else [("Content-Length", len(data))]
        send(conn, status, "Status", fields, data)
    elif path in ("/_log", "/_proxylog"):
        with LOCK:
            data = json.dumps(LOG if path == "/_log" else PROXY_LOG).encode()
        send(conn, 200, "OK", [("Content-Length", len(data))], data)
    else:
        send(conn, 404, "Not Found", [("Content-Length", 9)], b"not found")
    return True


def serve_connection(conn):
    buffer = b""
    try:
        while True:
            head, buffer = read_head(conn, buffer)
            if head is None:
                return
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = [[n, v.strip(" \t")] for n, v in (line.split(":", 1) for line in lines[1:])]
            length = next((int(v) for n, v in headers if n.lower() == "content-length"), 0)
            while len(buffer) < length:
                data = conn.recv(65536)
                if not data:
                    return
                buffer += data
            body, buffer = buffer[:length], buffer[length:]
            if not respond(conn, method, target, headers, body):
                return
            if any(n.lower() == "connection" and v.lower() == "close" for n, v in headers):
                return
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def accept_loop(listener, context=None, handler=serve_connection):
    while True:
        conn, _ = listener.accept()

        def run(conn=conn):
            if context is not None:
                try:
                    conn = context.wrap_socket(conn, server_side=True)
                except (OSError, ssl.SSLError):
                    conn.close()
                    return
            handler(conn)

        threading.Thread(target=run, daemon=True).start()


def silent(conn):
    threading.Event().wait()


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def proxy(conn):
    head, rest = read_head(conn, b"")
    if head is None:
        conn.close()
        return
    first, _, fields = head.partition(b"\r\n")
    method, target, version = first.decode().split(" ")
    if method == "CONNECT":
        host, port = target.rsplit(":", 1)
        with LOCK:
            PROXY_LOG.append(target)
        upstream = socket.create_connection((host, int(port)))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        upstream.sendall(rest)
    else:
        url = urllib.parse.urlsplit(target)
        with LOCK:
            PROXY_LOG.append(target)
        upstream = socket.create_connection((url.hostname, url.port or 80))
        origin = url.path + ("?" + url.query if url.query else "")
        upstream.sendall(f"{method} {origin} {version}\r\n".encode() + fields + b"\r\nConnection: close\r\n\r\n" + rest)
    threading.Thread(target=pipe, args=(upstream, conn), daemon=True).start()
    pipe(conn, upstream)


def main():
    cert, key, other_cert, other_key = sys.argv[1:5]
    trusted = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    trusted.load_cert_chain(cert, key)
    untrusted = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    untrusted.load_cert_chain(other_cert, other_key)
    servers = [
        (listen(80), None, serve_connection),
        (listen(443), trusted, serve_connection),
        (listen(8443), untrusted, serve_connection),
        (listen(81), None, silent),
        (listen(3128), None, proxy),
    ]
    for listener, context, handler in servers:
        threading.Thread(target=accept_loop, args=(listener, context, handler), daemon=True).start()
    print("ready", flush=True)
    sys.stdin.read()


main()
