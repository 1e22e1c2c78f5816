#!/usr/bin/env bash
# Side by side on one machine: reading the 10 MB receipt-like document into
# records and writing it compact, against Python's json.loads and json.dumps.
set -euo pipefail
bench="${BENCH_BUILD:-build/bench}/bench/bench_json"
doc="$(mktemp /tmp/zelk-bench-json-XXXXXX.json)"
trap 'rm -f "$doc"' EXIT
"$bench" --write-doc="$doc"
echo "cores: $(nproc); document: $(stat -c %s "$doc") bytes"
python3 - "$doc" <<'PY'
import json, sys, time
text = open(sys.argv[1], encoding="utf-8").read()
def best(fn, n=5):
    times = []
    for _ in range(n):
        t = time.perf_counter(); fn(); times.append(time.perf_counter() - t)
    return min(times) * 1000
value = json.loads(text)
print(f"python json.loads: {best(lambda: json.loads(text)):.1f} ms")
print(f"python json.dumps compact: {best(lambda: json.dumps(value, separators=(',', ':'))):.1f} ms")
PY
"$bench" --benchmark_filter='ReadRecords10MB|ReadJsonValue10MB|WriteCompact10MB' --benchmark_repetitions=1
