#!/usr/bin/env bash
# `zelk verify` over a store of 10,000 receipts signed with an openssl key,
# beside the machine's single-core Ed25519 verification rate (openssl speed).
# Targets: on one core (both pinned to the same core with taskset) receipts
# verified per second >= 75% of that rate; on all cores, close to that rate
# times the number of cores.
set -euo pipefail
zelk="${ZELK_BIN:-build/bench/zelk}"
build="${BENCH_BUILD:-build/bench}"
count="${RECEIPT_COUNT:-10000}"
work="$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-verify-XXXXXX")"
trap 'rm -rf "$work"' EXIT

openssl genpkey -algorithm ed25519 -out "$work/key.pem"
seed="$(openssl pkey -in "$work/key.pem" -outform DER | tail -c 32 | base64 -w0)"
public="$(openssl pkey -in "$work/key.pem" -pubout -outform DER | tail -c 32 | base64 -w0)"
ZELK_RECEIPT_SIGN_KID=bench ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64="$seed" ZELK_RECEIPT_SIGN_ISSUER_TYPE=ci \
  "$build/bench/make_receipt_store" "$work/receipts" "$count"
export ZELK_RECEIPT_VERIFY_KID=bench ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64="$public"
"$zelk" verify --receipt-dir "$work/receipts" | tail -n 1

cores="$(nproc)"
echo "cores: $cores"
openssl_rate="$(taskset -c 0 openssl speed -seconds 3 ed25519 2>/dev/null | awk '/\(Ed25519\)/ {print $NF}' | tail -n 1)"
echo "openssl single-core Ed25519 verify/s: $openssl_rate"
hyperfine -N --warmup 1 --runs 5 --export-json "$work/one.json" "taskset -c 0 $zelk verify --receipt-dir $work/receipts"
hyperfine -N --warmup 1 --runs 5 --export-json "$work/all.json" "$zelk verify --receipt-dir $work/receipts"
python3 - "$count" "$openssl_rate" "$cores" "$work/one.json" "$work/all.json" <<'PY'
import json, sys
count, rate, cores = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
one = count / json.load(open(sys.argv[4]))["results"][0]["mean"]
every = count / json.load(open(sys.argv[5]))["results"][0]["mean"]
print(f"zelk verify (one core): {one:.0f} receipts/s = {100 * one / rate:.0f}% of openssl (target >= 75%)")
print(f"zelk verify ({cores} cores): {every:.0f} receipts/s = {every / one:.1f}x one core")
PY
