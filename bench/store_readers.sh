#!/usr/bin/env bash
# The other readers of a whole store beside `zelk verify` of the same store,
# all of them reading and checking every receipt on the threads of store
# verification. Runs alternate.
# - `zelk history --limit 5` over 10,000 receipts: target at most 1.3 times verify.
# - An index rebuild of 100,000 receipts (a `zelk skill` run of /bin/true into
#   the store after its index.json was removed): target at most 1.3 times verify.
# HISTORY_COUNT and REBUILD_COUNT change the store sizes, RUNS the runs.
set -euo pipefail
zelk="${ZELK_BIN:-build/bench/zelk}"
build="${BENCH_BUILD:-build/bench}"
tools="$(cd "$(dirname "$0")/tools" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-readers-XXXXXX")"
trap 'rm -rf "$work"' EXIT

. "$tools/signing_key.sh"
bench_signing_env "$work"
bench_verify_env "$work"
"$build/bench/make_receipt_store" "$work/history" "${HISTORY_COUNT:-10000}"
"$build/bench/make_receipt_store" "$work/rebuild" "${REBUILD_COUNT:-100000}"
mkdir "$work/plain"
printf 'skill: plain\nrunners:\n  r:\n    type: cli-tool\n    command: /bin/true\n' >"$work/plain/X.yaml"
cd "$work"
uptime
python3 "$tools/interleave.py" --runs "${RUNS:-10}" --warmup 1 --target 1.3 \
  "verify=$zelk verify --receipt-dir history" "history=$zelk history --limit 5 --receipt-dir history"
uptime
python3 "$tools/interleave.py" --runs "${RUNS:-5}" --warmup 1 --target 1.3 --prepare "rebuild=rm -f rebuild/index.json" \
  "verify=$zelk verify --receipt-dir rebuild" "rebuild=$zelk skill ./plain --receipt-dir rebuild"
