#!/usr/bin/env bash
# `zelk verify` over a store of 10,000 receipts signed with an openssl key,
# beside the machine's single-core Ed25519 verification rate (openssl speed).
# Target: receipts verified per second >= 75% of that rate.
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

echo "cores: $(nproc)"
openssl_rate="$(openssl speed -seconds 1 ed25519 2>/dev/null | awk '/\(Ed25519\)/ {print $NF}' | tail -n 1)"
echo "openssl single-core Ed25519 verify/s: $openssl_rate"
hyperfine -N --warmup 1 --runs 5 --export-json "$work/all.json" "$zelk verify --receipt-dir $work/receipts"
hyperfine -N --warmup 1 --runs 5 --export-json "$work/one.json" "taskset -c 0 $zelk verify --receipt-dir $work/receipts"
python3 - "$count" "$openssl_rate" "$work/all.json" "$work/one.json" <<'PY'
import json, sys
count, rate = int(sys.argv[1]), float(sys.argv[2])
for label, path in (("all cores", sys.argv[3]), ("one core", sys.argv[4])):
    mean = json.load(open(path))["results"][0]["mean"]
    ours = count / mean
    print(f"zelk verify ({label}): {ours:.0f} receipts/s = {100 * ours / rate:.0f}% of openssl (target >= 75%)")
PY
