#!/usr/bin/env bash
# A sandboxed one-step `zelk skill` granted its whole workspace (`["."]`,
# the README's `skills/rep`), beside 0, 99 and 999 other skills in
# `skills/*`, each with X.yaml, SKILL.md and fixtures/: the median wall time
# of the run and the number of mounts handed to bubblewrap (binds of the
# workspace, of the kept directories and of the kept files). Everything
# zelk's lookup would find there is kept, so the mounts grow with the
# skills, one directory and three kept paths each; the time should grow no
# faster than linearly, and the one-skill case cost no more than with
# ZELK_BASE_BIN, an earlier zelk, when given.
# Needs root: the counting stand-in is bound over /usr/bin/bwrap in a mount
# namespace of its own, and execs a copy of the real bubblewrap.
set -euo pipefail
zelk=${ZELK_BIN:?set ZELK_BIN to the zelk binary}
base=${ZELK_BASE_BIN:-}
runs=${BENCH_RUNS:-7}
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
work=$(cd "$work" && pwd -P)
cp /usr/bin/bwrap "$work/real-bwrap"
cat >"$work/counting-bwrap" <<EOF
#!/bin/sh
n=0
for a in "\$@"; do
  case "\$a" in
    --bind|--ro-bind|--bind-try|--ro-bind-try|--bind-fd|--ro-bind-fd) n=\$((n + 1)) ;;
  esac
done
echo "\$n" >>"$work/mounts"
exec "$work/real-bwrap" "\$@"
EOF
chmod +x "$work/counting-bwrap"
. "$(dirname "$0")/tools/signing_key.sh"
bench_signing_env "$work"

make_workspace() {
  local ws=$1 others=$2
  mkdir -p "$ws/skills/rep"
  printf -- '---\nname: rep\ndescription: writes a report into the workspace\n---\n' >"$ws/skills/rep/SKILL.md"
  printf 'skill: rep\nrunners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, "echo done > report.txt"]\n    sandbox:\n      profile: workspace-write\n      cwd_policy: workspace\n      writable_paths: ["."]\n' \
    >"$ws/skills/rep/X.yaml"
  local i
  for ((i = 0; i < others; i++)); do
    local d="$ws/skills/s$i"
    mkdir -p "$d/fixtures"
    printf -- '---\nname: s%d\ndescription: d\n---\n' "$i" >"$d/SKILL.md"
    printf 'skill: s%d\nrunners:\n  r:\n    type: cli-tool\n    command: /bin/true\n' "$i" >"$d/X.yaml"
    printf 'name: smoke\nkind: skill\ntarget: ..\n' >"$d/fixtures/smoke.yaml"
  done
}

# One line per binary and workspace: the median wall time in ms of `runs`
# runs, the mounts of the last, and the first failure's message if any.
measure() {
  local bin=$1 ws=$2 label=$3
  : >"$work/mounts"
  local times=() failed=""
  local i
  for ((i = 0; i < runs; i++)); do
    local start end
    start=$(date +%s%N)
    if ! (cd "$ws" && unshare --mount sh -c 'mount -n --bind "$1" /usr/bin/bwrap && shift && exec "$@"' sh \
      "$work/counting-bwrap" "$bin" skill skills/rep >/dev/null 2>"$work/err"); then
      failed=$(head -c 300 "$work/err")
    fi
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  printf '%-6s %5s skills  %8.1f ms  %5s mounts%s\n' "$label" "$4" "$(echo "$median / 1000" | bc -l)" \
    "$(tail -n 1 "$work/mounts")" "${failed:+  failed: $failed}"
}

for n in 1 100 1000; do
  ws="$work/ws$n"
  make_workspace "$ws" $((n - 1))
  measure "$zelk" "$ws" zelk "$n"
  if [ -n "$base" ]; then measure "$base" "$ws" base "$n"; fi
done
