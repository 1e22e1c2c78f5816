"""Sends CALLS tool calls of the tool `truth` over one stdio session of the
server given after the three numbers, keeping at most IN_FLIGHT unanswered,
and prints the server's threads, descriptors and resident memory every EVERY
answers. Usage: mcp_stdio_flat.py CALLS IN_FLIGHT EVERY server args..."""
import json
import os
import subprocess
import sys
import time

calls, in_flight, every = (int(a) for a in sys.argv[1:4])
server = subprocess.Popen(sys.argv[4:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def send(message):
    server.stdin.write((json.dumps(message) + "\n").encode())
    server.stdin.flush()


def receive():
    line = server.stdout.readline()
    if not line:
        sys.exit("the server ended")
    return json.loads(line)


def sample():
    status = {}
    with open(f"/proc/{server.pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            status[name] = value.strip()
    return (int(status["Threads"]), len(os.listdir(f"/proc/{server.pid}/fd")), int(status["VmRSS"].split()[0]))


send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
      "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})
receive()
send({"jsonrpc": "2.0", "method": "notifications/initialized"})
print(f"{'calls':>7} {'threads':>8} {'fds':>5} {'rss KiB':>9} {'calls/s':>8}")
threads, fds, rss = sample()
print(f"{0:7} {threads:8} {fds:5} {rss:9} {'':>8}")
samples = []
sent = answered = failed = 0
start = last = time.monotonic()
while answered < calls:
    while sent < calls and sent - answered < in_flight:
        sent += 1
        send({"jsonrpc": "2.0", "id": sent, "method": "tools/call", "params": {"name": "truth", "arguments": {}}})
    answer = receive()
    answered += 1
    if "error" in answer or answer.get("result", {}).get("isError"):
        failed += 1
    if answered % every == 0:
        # Sampled once the calls in flight have been answered, so that the
        # threads counted are the server's own, not those of running calls.
        while answered < sent:
            answer = receive()
            answered += 1
            failed += "error" in answer or bool(answer.get("result", {}).get("isError"))
        time.sleep(0.2)
        threads, fds, rss = sample()
        now = time.monotonic()
        print(f"{answered:7} {threads:8} {fds:5} {rss:9} {every / (now - last):8.0f}")
        samples.append((answered, threads, fds, rss))
        last = time.monotonic()
server.stdin.close()
server.wait()
print(f"answered {answered} calls ({failed} failed) in {time.monotonic() - start:.1f} s")
base = next((s for s in samples if s[0] >= 1000), samples[0])
end = samples[-1]
print(f"from {base[0]} to {end[0]} calls: threads {base[1]} -> {end[1]}, descriptors {base[2]} -> {end[2]}, "
      f"resident memory {base[3]} -> {end[3]} KiB ({(end[3] - base[3]) * 100 / base[3]:+.1f}%)")
