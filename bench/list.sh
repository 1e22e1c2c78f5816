#!/usr/bin/env bash
# `zelk list` side by side with a program that only loads and validates the
# same execution profiles with the definition parser, on a workspace of 200
# skills, each with an X.yaml and fixtures (target: at most 1.5 times).
set -euo pipefail
build="${BENCH_BUILD:-build/bench}"
zelk="${ZELK_BIN:-$build/zelk}"
tool="$build/bench/list_workspace"
work="$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-list-XXXXXX")"
trap 'rm -rf "$work"' EXIT

"$tool" make "$work/ws" 200
test "$("$tool" load "$work/ws")" = 200
test "$(cd "$work/ws" && "$zelk" list skills | grep -c $'\tok\t')" = 200
echo "cores: $(nproc); workspace: $(find "$work/ws" -type f | wc -l) files"

hyperfine --warmup 3 --runs 30 --export-json "$work/list.json" \
  -n "zelk list --json" "cd $work/ws && $zelk list --json" \
  -n "parser load + validate" "$tool load $work/ws"

python3 - "$work/list.json" <<'PY'
import json, sys
results = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
ours, base = results["zelk list --json"], results["parser load + validate"]
print(f"list: {ours * 1000:.1f} ms vs {base * 1000:.1f} ms = {ours / base:.2f}x (target <= 1.5x)")
PY
