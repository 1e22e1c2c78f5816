#!/usr/bin/env bash
# 400 `zelk skill` runs of /bin/true into one store, once one after another
# and once as 8 processes of 50 runs each: writers wait for each other only
# for the index update under its lock, so the concurrent runs must take no
# longer than the sequential ones. Target: concurrent wall time <= sequential
# wall time (one measurement each).
set -euo pipefail
zelk="${ZELK_BIN:-build/bench/zelk}"
work="$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-concurrency-XXXXXX")"
trap 'rm -rf "$work"' EXIT

. "$(dirname "$0")/tools/signing_key.sh"
bench_signing_env "$work"
mkdir "$work/plain"
printf 'skill: plain\nrunners:\n  r:\n    type: cli-tool\n    command: /bin/true\n' >"$work/plain/X.yaml"
cd "$work"
export zelk

# Each run has an input of its own: two runs alike in everything down to the
# millisecond would seal one receipt.
runs_of_50() {
  for i in $(seq 50); do "$zelk" skill ./plain --receipt-dir "$1" --input "run=$2-$i" >/dev/null; done
}
export -f runs_of_50

now_ms() { echo $(($(date +%s%N) / 1000000)); }

start=$(now_ms)
for worker in $(seq 8); do runs_of_50 sequential "$worker"; done
sequential=$(($(now_ms) - start))

start=$(now_ms)
seq 8 | xargs -P 8 -I{} bash -c 'runs_of_50 concurrent {}'
concurrent=$(($(now_ms) - start))

for store in sequential concurrent; do
  count=$(find "$store" -maxdepth 1 -name 'sha256:*.json' | wc -l)
  listed=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["entries"]))' "$store/index.json")
  [ "$count" = 400 ] && [ "$listed" = 400 ] || { echo "store $store: $count files, $listed listed" >&2; exit 1; }
done
python3 - "$sequential" "$concurrent" <<'PY'
import sys
sequential, concurrent = int(sys.argv[1]), int(sys.argv[2])
print(f"zelk skill x400 into one store: {sequential} ms in sequence, {concurrent} ms as 8 x 50 concurrent: "
      f"{concurrent / sequential:.2f}x (target <= 1.0x)")
PY
