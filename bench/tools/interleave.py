#!/usr/bin/env python3
"""Runs commands side by side, one run of each in turn, so that a machine
whose load changes during the benchmark weighs on all of them alike; prints
each command's median wall and processor (user + system, children included)
time and the ratio of each to the first.

usage: interleave.py [--runs N] [--warmup N] NAME=COMMAND [NAME=COMMAND ...]
  [--prepare NAME=COMMAND ...]   (run through the shell before each run of
                                  NAME, not timed)
  [--target RATIO]               (the target of the second to the first)
  [--status NAME=CODE ...]       (the exit status NAME ends with; default 0)
"""
import argparse
import os
import shlex
import statistics
import subprocess
import sys
import time


def timed(command, expected_status=0):
    start = time.monotonic()
    pid = os.posix_spawnp(command[0], command, os.environ,
                          file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                        (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != expected_status:
        sys.exit(f"{shlex.join(command)} failed with status {os.waitstatus_to_exitcode(status)}")
    return wall, usage.ru_utime + usage.ru_stime


def pairs(items):
    out = {}
    for item in items:
        name, _, command = item.partition("=")
        out[name] = command
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--prepare", action="append", default=[])
    parser.add_argument("--target", type=float)
    parser.add_argument("--status", action="append", default=[])
    parser.add_argument("commands", nargs="+")
    args = parser.parse_args()
    commands = pairs(args.commands)
    prepare = pairs(args.prepare)
    statuses = {name: int(code) for name, code in pairs(args.status).items()}
    names = list(commands)
    times = {name: [] for name in names}
    for round_ in range(args.warmup + args.runs):
        for name in names:
            if name in prepare:
                subprocess.run(prepare[name], shell=True, check=True)
            result = timed(shlex.split(commands[name]), statuses.get(name, 0))
            if round_ >= args.warmup:
                times[name].append(result)
    first = names[0]
    base_wall = statistics.median(w for w, _ in times[first])
    base_cpu = statistics.median(c for _, c in times[first])
    for name in names:
        wall = statistics.median(w for w, _ in times[name])
        cpu = statistics.median(c for _, c in times[name])
        line = (f"{name}: wall {wall * 1000:.1f} ms ({wall / base_wall:.2f}x), "
                f"user+system {cpu * 1000:.1f} ms ({cpu / base_cpu:.2f}x)")
        if name != first and args.target is not None:
            line += f" (target <= {args.target}x of {first})"
        print(line)


if __name__ == "__main__":
    main()
