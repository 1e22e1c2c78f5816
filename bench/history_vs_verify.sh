#!/usr/bin/env bash
# `zelk history --limit 5` over a store of 10,000 receipts beside `zelk
# verify` of the same store: history reads and checks every receipt, on the
# threads of store verification. Runs alternate. Target: history costs at
# most 1.3 times verify.
set -euo pipefail
zelk="${ZELK_BIN:-build/bench/zelk}"
build="${BENCH_BUILD:-build/bench}"
count="${RECEIPT_COUNT:-10000}"
tools="$(cd "$(dirname "$0")/tools" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-history-XXXXXX")"
trap 'rm -rf "$work"' EXIT

. "$tools/signing_key.sh"
bench_signing_env "$work"
export ZELK_RECEIPT_VERIFY_KID=bench
ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64="$(openssl pkey -in "$work/key.pem" -pubout -outform DER | tail -c 32 | base64 -w0)"
export ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64
"$build/bench/make_receipt_store" "$work/receipts" "$count"
cd "$work"
uptime
python3 "$tools/interleave.py" --runs "${RUNS:-10}" --warmup 1 --target 1.3 \
  "verify=$zelk verify --receipt-dir receipts" "history=$zelk history --limit 5 --receipt-dir receipts"
