#!/usr/bin/env bash
# Side by side on one machine: recording one idempotency entry into a local
# effect-state file of 1,000 entries on tmpfs, against python3 reading that
# file with json.load and writing it back with json.dump. Target: at most 2x.
set -euo pipefail
bench="${BENCH_BUILD:-build/bench}/bench/bench_effect_state"
doc="$(mktemp /dev/shm/zelk-bench-effect-state-XXXXXX.json)"
trap 'rm -f "$doc" "$doc.out"' EXIT
"$bench" --write-doc="$doc"
echo "cores: $(nproc); effect-state file: $(stat -c %s "$doc") bytes on $(stat -f -c %T "$doc")"
python3 - "$doc" <<'PY'
import json, os, sys, time
path = sys.argv[1]
def once():
    with open(path, encoding="utf-8") as f:
        value = json.load(f)
    with open(path + ".out", "w", encoding="utf-8") as f:
        json.dump(value, f)
def best(fn, n=20):
    times = []
    for _ in range(n):
        t = time.perf_counter(); fn(); times.append(time.perf_counter() - t)
    return min(times) * 1000
print(f"python json.load + json.dump: {best(once):.2f} ms")
PY
"$bench" --benchmark_filter='RecordIdempotencyEntry1000' --benchmark_repetitions=1
