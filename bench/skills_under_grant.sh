#!/usr/bin/env bash
# Cost of a sandboxed one-step `zelk skill` granted the workspace it runs in
# (the README's skills/rep, `writable_paths: ["."]`, `cwd_policy:
# workspace`) beside 1, 100 and 1,000 other skills, each with X.yaml,
# SKILL.md and fixtures/basic.yaml, all of which the run keeps in place.
# Prints, per size, the median wall time of the run (with ZELK_BASE_BIN
# naming an earlier zelk, that one's too, the two run in turns), the arguments
# handed to bubblewrap, and the mounts the command's sandbox
# holds. Target: the one-skill case no dearer than before, and the cost
# growing no faster than the number of skills, for root and for an
# ordinary user alike (run it through `setpriv --reuid 65534 --regid 65534
# --clear-groups` too; the bubblewrap argument count needs root).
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

run_ms() {  # run_ms BIN DIR: wall time of one run, or "failed"
  local bin=$1 dir=$2 start end
  start=$(date +%s%N)
  (cd "$dir" && "$bin" skill skills/rep >/dev/null 2>&1) || { echo failed; return; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

median() {  # median of the numbers on standard input, or "failed" if any run failed
  local all
  all=$(cat)
  if grep -q failed <<<"$all"; then echo failed; return; fi
  sort -n <<<"$all" | sed -n "$(((runs + 1) / 2))p"
}

# Medians of `runs` runs of zelk and, when given, of the base binary,
# the two taking turns so that the machine's drift falls on both alike.
medians() {  # medians DIR: "<zelk ms> <base ms>"
  local dir=$1 i
  local -a new=() old=()
  for ((i = 0; i < runs; i++)); do
    new+=("$(run_ms "$zelk" "$dir")")
    [ -n "$base" ] && old+=("$(run_ms "$base" "$dir")")
  done
  echo "$(printf '%s\n' "${new[@]}" | median) $([ -n "$base" ] && printf '%s\n' "${old[@]}" | median || echo -)"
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
  read -r new old <<<"$(medians "$dir")"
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
