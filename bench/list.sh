#!/usr/bin/env bash
# `zelk list` and `zelk doctor` side by side with a program that only loads
# and validates the same execution profiles with the definition parser, on a
# workspace of 200 skills, each with an X.yaml and fixtures (target: each at
# most 1.5 times).
set -euo pipefail
build="${BENCH_BUILD:-build/bench}"
zelk="${ZELK_BIN:-$build/zelk}"
tool="$build/bench/list_workspace"
work="$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-list-XXXXXX")"
trap 'rm -rf "$work"' EXIT

"$tool" make "$work/ws" 200
test "$("$tool" load "$work/ws")" = 200
test "$(cd "$work/ws" && "$zelk" list skills | grep -c $'\tok\t')" = 200
(cd "$work/ws" && "$zelk" doctor >/dev/null)
echo "cores: $(nproc); workspace: $(find "$work/ws" -type f | wc -l) files"

hyperfine --warmup 3 --runs 30 --export-json "$work/list.json" \
  -n "zelk list --json" "cd $work/ws && $zelk list --json" \
  -n "zelk doctor --json" "cd $work/ws && $zelk doctor --json" \
  -n "parser load + validate" "$tool load $work/ws"

python3 - "$work/list.json" <<'PY'
import json, sys
results = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
base = results["parser load + validate"]
for name in ("list", "doctor"):
    ours = results[f"zelk {name} --json"]
    print(f"{name}: {ours * 1000:.1f} ms vs {base * 1000:.1f} ms = {ours / base:.2f}x (target <= 1.5x)")
PY
