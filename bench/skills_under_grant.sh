#!/usr/bin/env bash
# Cost of a sandboxed one-step `zelk skill` granted the workspace it runs in
# (the README's skills/rep, `writable_paths: ["."]`, `cwd_policy:
# workspace`) beside 1, 100 and 1,000 other skills, each with X.yaml,
# SKILL.md and fixtures/basic.yaml, all of which the run keeps in place.
# Prints, per size, the median wall time of the run (with ZELK_BASE_BIN
# naming an earlier zelk, that one's too, side by side), the arguments
# handed to bubblewrap, and the mounts the command's sandbox
# holds. Target: the one-skill case no dearer than before, and the cost
# growing no faster than the number of skills.
set -euo pipefail
zelk=${ZELK_BIN:?set ZELK_BIN to the zelk binary (a Release build)}
base=${ZELK_BASE_BIN:-}
runs=${BENCH_RUNS:-9}
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
work=$(cd "$work" && pwd -P)
export ZELK_RECEIPT_SIGN_KID=bench ZELK_RECEIPT_SIGN_ISSUER_TYPE=ci
ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64=$(head -c 32 /dev/urandom | base64)
export ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64

layout() {  # layout DIR N
  local dir=$1 n=$2 i s
  mkdir -p "$dir/skills/rep"
  printf -- '---\nname: rep\ndescription: writes a report into the workspace\n---\n' >"$dir/skills/rep/SKILL.md"
  cat >"$dir/skills/rep/X.yaml" <<'YAML'
skill: rep
runners:
  r:
    type: cli-tool
    command: sh
    args: [-c, 'echo done > report.txt; grep -c . /proc/self/mountinfo']
    sandbox:
      profile: workspace-write
      cwd_policy: workspace
      writable_paths: ["."]
YAML
  for ((i = 1; i <= n; i++)); do
    s="$dir/skills/s$i"
    mkdir -p "$s/fixtures"
    printf -- '---\nname: s%d\ndescription: other skill\n---\n' "$i" >"$s/SKILL.md"
    printf 'skill: s%d\nrunners:\n  r:\n    type: cli-tool\n    command: "true"\n    sandbox: {profile: readonly}\n' "$i" >"$s/X.yaml"
    printf 'name: s%d-fx\ntarget: {kind: skill, ref: s%d}\nexpect: {status: sealed}\n' "$i" "$i" >"$s/fixtures/basic.yaml"
  done
}

median_ms() {  # median_ms BIN DIR: median wall time of `runs` runs
  local bin=$1 dir=$2 i start end
  local -a times=()
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    (cd "$dir" && "$bin" skill skills/rep >/dev/null 2>&1) || { echo "failed"; return; }
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

# What bubblewrap is handed, through a stand-in that counts and goes on
# (zelk hands its children no environment of its own, so the stand-in
# names its file).
bwrap=$(command -v bwrap)
printf '#!/bin/sh\nprintf "%%s\\n" "$#" >>"%s"\nexec %s "$@"\n' "$work/counts" "$bwrap" \
  >"$work/counting-bwrap"
chmod +x "$work/counting-bwrap"

printf '%-7s %-10s %-10s %-16s %s\n' skills "zelk ms" "base ms" "bwrap args" "sandbox mounts"
for n in 1 100 1000; do
  dir="$work/ws$n"
  layout "$dir" "$n"
  new=$(median_ms "$zelk" "$dir")
  old=-
  [ -n "$base" ] && old=$(median_ms "$base" "$dir")
  mounts=$(cd "$dir" && "$zelk" skill skills/rep --json | sed -n 's/.*"stdout": *"\([0-9]*\)\\n".*/\1/p')
  counts=-
  if [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null; then
    : >"$work/counts"
    (cd "$dir" && unshare --mount sh -c \
      'mount -n --bind "$1" /usr/bin/bwrap && shift && exec "$@"' sh "$work/counting-bwrap" "$zelk" skill skills/rep \
      >/dev/null 2>&1) || true
    counts=$(tail -n 1 "$work/counts")
  fi
  printf '%-7s %-10s %-10s %-16s %s\n' "$n" "$new" "$old" "$counts" "${mounts:-?}"
done
