#!/usr/bin/env bash
# What a graph step costs beyond its command: a graph of 100 cli-tool steps
# running /bin/true, its whole run less 100 shell-wrapped /bin/true, over 100,
# next to a one-step `zelk skill` of /bin/true less one shell-wrapped
# /bin/true. Both in wall time and in processor time (user and system, of
# zelk and its children); the graph's per-step processor time is meant to stay
# at or below half the one-step figure. Every run starts afresh (the finished checkpoint of the
# previous run is replaced) and stores its receipts, as it would in use.
set -euo pipefail
zelk=${ZELK_BIN:?set ZELK_BIN to the zelk binary}
steps=${GRAPH_STEPS:-100}
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/single" "$work/graph"
printf 'skill: single\nrunners:\n  r:\n    type: cli-tool\n    command: /bin/true\n' >"$work/single/X.yaml"
{
  printf 'skill: graph\nrunners:\n  r:\n    type: graph\n    graph:\n      name: hundred\n      steps:\n'
  for i in $(seq 1 "$steps"); do
    printf '        - {id: s%d, run: {type: cli-tool, command: /bin/true}}\n' "$i"
  done
} >"$work/graph/X.yaml"
. "$(dirname "$0")/tools/signing_key.sh"
bench_signing_env "$work"
cd "$work"
# The shell the process layer puts in front of every command.
wrapped="/bin/sh -c 'ulimit -n 1024 && ulimit -f unlimited && ulimit -t unlimited && shift 3 && exec \"\$@\"' sh 1024 unlimited unlimited /bin/true"
hyperfine -N --warmup 3 --runs 50 --export-json "$work/small.json" "$wrapped" "$zelk skill ./single"
hyperfine -N --warmup 1 --runs 5 --export-json "$work/graph.json" "$zelk skill ./graph"
python3 - "$work/small.json" "$work/graph.json" "$steps" <<'EOF'
import json, sys
small = json.load(open(sys.argv[1]))["results"]
graph = json.load(open(sys.argv[2]))["results"][0]
steps = int(sys.argv[3])
wrapped, single = small[0]["mean"], small[1]["mean"]
per_step = (graph["mean"] - steps * wrapped) / steps
budget = single - wrapped
print(f"graph of {steps} steps: {graph['mean'] * 1000:.1f} ms; shell-wrapped /bin/true: {wrapped * 1000:.2f} ms")
print(f"wall time: per-step overhead {per_step * 1000:.2f} ms; one-step zelk skill overhead {budget * 1000:.2f} ms; "
      f"ratio {per_step / budget:.2f}")
cpu = lambda r: r["user"] + r["system"]
cpu_step = (cpu(graph) - steps * cpu(small[0])) / steps
cpu_budget = cpu(small[1]) - cpu(small[0])
print(f"processor time: per-step overhead {cpu_step * 1000:.2f} ms; one-step zelk skill overhead "
      f"{cpu_budget * 1000:.2f} ms; ratio {cpu_step / cpu_budget:.2f} (target at most 0.5)")
EOF
