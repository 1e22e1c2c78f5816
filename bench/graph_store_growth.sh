#!/usr/bin/env bash
# A graph of 100 cli-tool steps running /bin/true into a store of 100,000
# receipts, beside the same graph into a fresh store (removed before each
# run): a graph's receipts come into the store as one unit with one index
# update, so the receipts already there must cost little. Runs alternate.
# Target: the run into 100,000 receipts costs at most 1.5 times the run into
# a fresh store.
set -euo pipefail
zelk="${ZELK_BIN:-build/bench/zelk}"
build="${BENCH_BUILD:-build/bench}"
count="${RECEIPT_COUNT:-100000}"
steps="${GRAPH_STEPS:-100}"
tools="$(cd "$(dirname "$0")/tools" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-graph-store-XXXXXX")"
trap 'rm -rf "$work"' EXIT

. "$tools/signing_key.sh"
bench_signing_env "$work"
"$build/bench/make_receipt_store" "$work/large" "$count"
mkdir "$work/graph"
{
  printf 'skill: graph\nrunners:\n  r:\n    type: graph\n    graph:\n      name: hundred\n      steps:\n'
  for i in $(seq 1 "$steps"); do
    printf '        - {id: s%d, run: {type: cli-tool, command: /bin/true}}\n' "$i"
  done
} >"$work/graph/X.yaml"
cd "$work"
# The first run into the large store builds its index from the receipt files.
"$zelk" skill ./graph --receipt-dir large >/dev/null
uptime
python3 "$tools/interleave.py" --runs "${RUNS:-10}" --warmup 1 --target 1.5 --prepare "fresh=rm -rf fresh" \
  "fresh=$zelk skill ./graph --receipt-dir fresh" "large=$zelk skill ./graph --receipt-dir large"
