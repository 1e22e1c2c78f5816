#!/usr/bin/env bash
# `zelk registry` side by side on one machine:
# - `zelk registry install` of a 1 MB signed package from a local store,
#   against `cp -r` of its files + one `openssl pkeyutl -verify` + `sha256sum`
#   of the bytes (target: at most 2 times);
# - `zelk registry search` over 1,000 stored versions, against python3
#   `json.load` of the same files (target: no slower) and `cat` of them (reported).
set -euo pipefail
build="${BENCH_BUILD:-build/bench}"
zelk="${ZELK_BIN:-$build/zelk}"
tool="$build/bench/registry_store"
work="$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-registry-XXXXXX")"
trap 'rm -rf "$work"' EXIT

openssl genpkey -algorithm ed25519 -out "$work/key.pem"
openssl pkey -in "$work/key.pem" -pubout -out "$work/pub.pem"
"$tool" package "$work/install-store" "$work"
openssl pkeyutl -sign -rawin -inkey "$work/key.pem" -in "$work/manifest.txt" -out "$work/signature"
"$tool" sign "$work/install-store" "$work"
export ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64
ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64="$(openssl pkey -in "$work/key.pem" -pubout -outform DER | tail -c 32 | base64 -w0)"
export ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID=bench ZELK_REGISTRY_MANIFEST_TRUST_OWNER=acme
"$zelk" registry install acme/tool@1.0.0 --registry-dir "$work/install-store" --to "$work/check" | grep -q "signed           yes (bench)"
files=$(cd "$work/files" && find . -type f | sort | tr '\n' ' ')
echo "cores: $(nproc); package: $(du -sb "$work/files" | cut -f1) bytes in $(echo $files | wc -w) files"

hyperfine --warmup 2 --runs 20 --export-json "$work/install.json" \
  --prepare "rm -rf $work/dest" \
  -n "registry install" "$zelk registry install acme/tool@1.0.0 --registry-dir $work/install-store --to $work/dest" \
  -n "cp -r + openssl verify + sha256sum" \
  "cp -r $work/files $work/dest && openssl pkeyutl -verify -pubin -inkey $work/pub.pem -rawin -in $work/manifest.txt -sigfile $work/signature && cd $work/files && sha256sum $files"

"$tool" search-store "$work/search-store" 250 4
echo "search store: $(find "$work/search-store" -name '*.json' | wc -l) version files, $(du -sb "$work/search-store" | cut -f1) bytes"
# The interpreter itself, not a version manager's shim in front of it.
python="$(python3 -c 'import sys; print(sys.executable)')"
cat > "$work/load.py" <<'PY'
import glob, json, sys
for path in glob.glob(sys.argv[1] + "/*/*/*.json"):
    with open(path, encoding="utf-8") as f:
        json.load(f)
PY
hyperfine --warmup 2 --runs 20 --export-json "$work/search.json" \
  -n "registry search" "$zelk registry search records --registry-dir $work/search-store --limit 1000" \
  -n "python3 json.load" "$python $work/load.py $work/search-store" \
  -n "cat" "cat $work/search-store/*/*/*.json"

python3 - "$work/install.json" "$work/search.json" <<'PY'
import json, sys
install = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
search = {r["command"]: r["mean"] for r in json.load(open(sys.argv[2]))["results"]}
ours, base = install["registry install"], install["cp -r + openssl verify + sha256sum"]
print(f"install: {ours * 1000:.1f} ms vs {base * 1000:.1f} ms = {ours / base:.2f}x (target <= 2x)")
ours, py, cat = search["registry search"], search["python3 json.load"], search["cat"]
print(f"search: {ours * 1000:.1f} ms vs python3 json.load {py * 1000:.1f} ms = {ours / py:.2f}x (target <= 1x); "
      f"vs cat {cat * 1000:.1f} ms = {ours / cat:.2f}x")
PY
