#!/usr/bin/env bash
# `zelk mcp serve` over stdio with the MCP SDK's client, side by side with
# server-everything: tools/list round trips per second, and the latency of a
# tool call of a cli-tool skill running /bin/true against one `zelk skill`
# run of the same skill (hyperfine) and against server-everything's echo.
set -euo pipefail
zelk=${ZELK_BIN:?set ZELK_BIN to the zelk binary}
here=$(cd "$(dirname "$0")" && pwd)
everything="$here/../tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js"
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/truth"
printf -- '---\nname: truth\ndescription: Runs /bin/true.\nsource:\n  type: cli-tool\n  command: /bin/true\n---\n' \
  >"$work/truth/SKILL.md"
printf 'skill: truth\nrunners:\n  r:\n    type: cli-tool\n    command: /bin/true\n' >"$work/truth/X.yaml"
. "$here/tools/signing_key.sh"
bench_signing_env "$work"
cd "$work"
seconds=${MCP_BENCH_SECONDS:-5}
calls=${MCP_BENCH_CALLS:-300}
node "$here/tools/mcp_stdio_bench.mjs" truth '{}' "$seconds" "$calls" "$zelk" mcp serve ./truth >zelk.json
node "$here/tools/mcp_stdio_bench.mjs" echo '{"message":"x"}' "$seconds" "$calls" node "$everything" stdio >everything.json
hyperfine -N --warmup 5 --runs "$calls" --export-json skill.json "$zelk skill ./truth" >/dev/null
python3 - <<'PY'
import json
zelk = json.load(open("zelk.json"))
everything = json.load(open("everything.json"))
times = sorted(t * 1000 for t in json.load(open("skill.json"))["results"][0]["times"])
skill = {"p50": times[len(times) // 2], "p99": times[min(len(times) - 1, int(0.99 * len(times)))]}
print("mcp serve over stdio, SDK client       zelk      server-everything   ratio")
for key, name in (("list_per_second", "tools/list per s, one at a time"), ("list_per_second_64", "tools/list per s, 64 in flight")):
    print(f"{name:36} {zelk[key]:9.0f} {everything[key]:12.0f} {zelk[key] / everything[key]:12.2f}")
for q in ("p50", "p99"):
    call = zelk[f"call_{q}_ms"]
    echo = everything[f"call_{q}_ms"]
    print(f"tools/call {q} (ms): zelk /bin/true {call:.2f}, zelk skill run {skill[q]:.2f} (ratio {call / skill[q]:.2f}), "
          f"server-everything echo {echo:.2f} (ratio {call / echo:.2f})")
PY
