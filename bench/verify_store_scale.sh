#!/usr/bin/env bash
# `zelk verify` over stores of 100,000 and 1,000,000 receipts, in the two
# shapes stores take: one-receipt trees (plain `zelk skill` runs) and
# five-receipt trees (a graph receipt over four step receipts). Reports wall
# time, processor time and peak memory of each, the machine's load beside
# them, and receipts verified per processor-second beside openssl's
# single-core Ed25519 verification rate.
# Targets: 1,000,000 receipts in <= 20 s within 1 GiB peak on 8 idle cores,
# both shapes; per core >= 75% of openssl's rate.
# The stores take minutes to build and are kept under $VERIFY_STORE_CACHE
# (default /tmp/zelk-bench-verify-stores) for the next run; remove it to
# start over. SIZES and SHAPES narrow the runs (defaults "100000 1000000",
# "one five"); RUNS sets the runs per store (default 3).
set -euo pipefail
zelk="${ZELK_BIN:-build/bench/zelk}"
build="${BENCH_BUILD:-build/bench}"
cache="${VERIFY_STORE_CACHE:-/tmp/zelk-bench-verify-stores}"
sizes="${SIZES:-100000 1000000}"
shapes="${SHAPES:-one five}"
runs="${RUNS:-3}"
mkdir -p "$cache"

if [ ! -f "$cache/key.pem" ]; then
  openssl genpkey -algorithm ed25519 -out "$cache/key.pem.tmp"
  mv "$cache/key.pem.tmp" "$cache/key.pem"
fi
seed="$(openssl pkey -in "$cache/key.pem" -outform DER | tail -c 32 | base64 -w0)"
public="$(openssl pkey -in "$cache/key.pem" -pubout -outform DER | tail -c 32 | base64 -w0)"

steps_of() { [ "$1" = one ] && echo 0 || echo 4; }

# A store is complete once its marker exists; a half-built one is rebuilt.
build_store() {
  local shape="$1" size="$2" dir="$cache/$1-$2"
  [ -f "$dir.done" ] && return
  rm -rf "$dir"
  local shards pids=()
  shards="$(nproc)"
  echo "building $dir ..."
  for ((s = 0; s < shards; ++s)); do
    ZELK_RECEIPT_SIGN_KID=bench ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64="$seed" ZELK_RECEIPT_SIGN_ISSUER_TYPE=ci \
      "$build/bench/make_receipt_store" "$dir" "$size" "$(steps_of "$shape")" "$s" "$shards" >/dev/null &
    pids+=("$!")
  done
  for p in "${pids[@]}"; do wait "$p"; done
  touch "$dir.done"
}

for size in $sizes; do
  for shape in $shapes; do build_store "$shape" "$size"; done
done

export ZELK_RECEIPT_VERIFY_KID=bench ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64="$public"
openssl_rate="$(taskset -c 0 openssl speed -seconds 3 ed25519 2>/dev/null | awk '/\(Ed25519\)/ {print $NF}' | tail -n 1)"
echo "openssl single-core Ed25519 verify/s: $openssl_rate (load: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "cores: $(nproc)"

# The store report goes to a file, as a caller would keep it; its last line
# tells the verdict.
out="$(mktemp "${TMPDIR:-/tmp}/zelk-bench-verify-out-XXXXXX")"
trap 'rm -f "$out" "$out.time"' EXIT
for size in $sizes; do
  for shape in $shapes; do
    dir="$cache/$shape-$size"
    for ((r = 0; r < runs; ++r)); do
      load="$(cut -d' ' -f1-3 /proc/loadavg)"
      /usr/bin/time -f '%e %U %S %M' -o "$out.time" "$zelk" verify --receipt-dir "$dir" >"$out" || true
      read -r wall user sys rss <"$out.time"
      python3 - "$shape" "$size" "$wall" "$user" "$sys" "$rss" "$openssl_rate" "$load" "$(tail -n 1 "$out")" <<'PY'
import sys
shape, size, wall, user, system, rss, rate, load, verdict = sys.argv[1:]
size, wall, cpu, rss, rate = int(size), float(wall), float(user) + float(system), int(rss), float(rate)
per_core = size / cpu
print(f"{shape}-receipt trees, {size} receipts: {wall:.2f} s wall (target <= 20 s at 1,000,000), "
      f"{cpu:.1f} s processor, peak {rss / 1048576:.2f} GiB (target <= 1 GiB); "
      f"{per_core:.0f} receipts per processor-second = {100 * per_core / rate:.0f}% of openssl (target >= 75%); "
      f"load {load}; {verdict}")
PY
    done
  done
done
