#!/usr/bin/env bash
# An index rebuild of a store of 100,000 receipts beside `zelk verify` of the
# same store: a `zelk skill` run of /bin/true into the store after its
# index.json was removed reads and verifies every receipt, on the threads of
# store verification. Runs alternate. Target: the rebuilding run costs at
# most 1.3 times verify.
set -euo pipefail
zelk="${ZELK_BIN:-build/bench/zelk}"
build="${BENCH_BUILD:-build/bench}"
count="${RECEIPT_COUNT:-100000}"
tools="$(cd "$(dirname "$0")/tools" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-rebuild-XXXXXX")"
trap 'rm -rf "$work"' EXIT

. "$tools/signing_key.sh"
bench_signing_env "$work"
export ZELK_RECEIPT_VERIFY_KID=bench
ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64="$(openssl pkey -in "$work/key.pem" -pubout -outform DER | tail -c 32 | base64 -w0)"
export ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64
"$build/bench/make_receipt_store" "$work/receipts" "$count"
mkdir "$work/plain"
printf 'skill: plain\nrunners:\n  r:\n    type: cli-tool\n    command: /bin/true\n' >"$work/plain/X.yaml"
cd "$work"
uptime
python3 "$tools/interleave.py" --runs "${RUNS:-5}" --warmup 1 --target 1.3 --prepare "rebuild=rm -f receipts/index.json" \
  "verify=$zelk verify --receipt-dir receipts" "rebuild=$zelk skill ./plain --receipt-dir receipts"
