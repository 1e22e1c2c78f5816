#!/usr/bin/env bash
# `zelk dev` over 100 tool fixtures whose tool is a one-line sh command,
# against a shell loop running the same 100 commands: the dev command (doctor
# step, discovery, YAML reading, one child per fixture, checks and report)
# should take at most twice the loop.
set -euo pipefail
zelk=${ZELK_BIN:?set ZELK_BIN to the zelk binary}
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/ws/tools/bench/echo/fixtures"
printf '{"source": {"command": "sh", "args": ["-c", "echo \\"$FIXTURE_WORD\\""]}}\n' \
  >"$work/ws/tools/bench/echo/manifest.json"
for i in $(seq 1 100); do
  printf 'name: f%03d\ntarget: {kind: tool, ref: bench.echo}\nenv: {FIXTURE_WORD: w%d}\nexpect: {output: {exact: w%d}}\n' \
    "$i" "$i" "$i" >"$work/ws/tools/bench/echo/fixtures/f$i.yaml"
done
cat >"$work/loop.sh" <<'LOOP'
for i in $(seq 1 100); do FIXTURE_WORD=w$i sh -c 'echo "$FIXTURE_WORD"' >/dev/null; done
LOOP
cd "$work/ws"
"$zelk" dev >/dev/null
hyperfine -N --warmup 2 --runs 10 --export-json "$work/dev.json" "bash $work/loop.sh" "$zelk dev"
python3 - "$work/dev.json" <<'PY'
import json, sys
loop, dev = json.load(open(sys.argv[1]))["results"]
print(f"zelk dev over 100 sh tool fixtures: {dev['mean'] * 1000:.1f} ms; shell loop: {loop['mean'] * 1000:.1f} ms; "
      f"ratio {dev['mean'] / loop['mean']:.2f} (target at most 2)")
PY
