#!/usr/bin/env bash
# A `zelk skill` run of /bin/true into a store of 10,000 receipts beside the
# same run into a store of 100: storing a receipt must not cost more as the
# store grows. Target: the 10,000-receipt run costs at most 1.3 times the
# 100-receipt run.
set -euo pipefail
zelk="${ZELK_BIN:-build/bench/zelk}"
build="${BENCH_BUILD:-build/bench}"
work="$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-store-XXXXXX")"
trap 'rm -rf "$work"' EXIT

. "$(dirname "$0")/tools/signing_key.sh"
bench_signing_env "$work"
"$build/bench/make_receipt_store" "$work/small" 100
"$build/bench/make_receipt_store" "$work/large" 10000
mkdir "$work/plain"
printf 'skill: plain\nrunners:\n  r:\n    type: cli-tool\n    command: /bin/true\n' >"$work/plain/X.yaml"
cd "$work"
# The first run into each store builds its index from the receipt files.
"$zelk" skill ./plain --receipt-dir small >/dev/null
"$zelk" skill ./plain --receipt-dir large >/dev/null
hyperfine -N --warmup 5 --runs 100 --export-json "$work/runs.json" \
  "$zelk skill ./plain --receipt-dir small" "$zelk skill ./plain --receipt-dir large"
python3 - "$work/runs.json" <<'PY'
import json, sys
small, large = json.load(open(sys.argv[1]))["results"]
# Wall time, and the processor time alone: on a busy machine the wall time
# mostly measures the wait for a core and for the disk's syncs.
for what, cost in (("wall", lambda r: r["mean"]), ("user+system", lambda r: r["user"] + r["system"])):
    print(f"zelk skill ({what}): {1000 * cost(small):.1f} ms into 100 receipts, "
          f"{1000 * cost(large):.1f} ms into 10,000: {cost(large) / cost(small):.2f}x (target <= 1.3x)")
PY
