#!/usr/bin/env bash
# Cost of a sandboxed one-step `zelk skill` granted the workspace it runs in
# (the README's skills/rep, `writable_paths: ["."]`, `cwd_policy:
# workspace`) beside 1, 100 and 1,000 other skills, each with X.yaml,
# SKILL.md and fixtures/basic.yaml, all of which the run keeps in place.
# Prints, per user and size, the median wall time of the run (with
# ZELK_BASE_BIN naming an earlier zelk, that one's too, the two run in
# turns), the arguments handed to bubblewrap, and the mounts the command's
# sandbox holds. Target: every run seals, the one-skill case no dearer than
# before, and the cost growing no faster than the number of skills, for
# root and for an ordinary user alike.
#
# Run as root it measures root and user 65534 (through `setpriv --reuid
# 65534 --regid 65534 --clear-groups`, in directories that user owns);
# BENCH_USERS names the uids instead (for example BENCH_USERS=65534), and
# run as another user it measures that user alone. The binaries must be
# readable and executable by each user. The bubblewrap argument count needs
# root (a mount namespace of its own), for either user.
#
#   ZELK_BIN=build/release/zelk ZELK_BASE_BIN=/path/to/base/zelk bench/skills_under_grant.sh
set -euo pipefail
zelk=${ZELK_BIN:?set ZELK_BIN to the zelk binary (a Release build)}
base=${ZELK_BASE_BIN:-}
runs=${BENCH_RUNS:-9}
me=$(id -u)
if [ "$me" = 0 ]; then users=${BENCH_USERS:-0 65534}; else users=$me; fi
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
work=$(cd "$work" && pwd -P)
chmod 755 "$work"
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

# Runs its arguments as user `uid` (the current user runs them itself),
# with a home of that user's.
as_user() {  # as_user UID HOME COMMAND...
  local uid=$1 home=$2
  shift 2
  if [ "$uid" = "$me" ]; then
    HOME=$home "$@"
  else
    HOME=$home setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"
  fi
}

run_ms() {  # run_ms UID BIN DIR: wall time of one run, or "failed"
  local uid=$1 bin=$2 dir=$3 start end
  start=$(date +%s%N)
  (cd "$dir" && as_user "$uid" "$dir/../home" "$bin" skill skills/rep >/dev/null 2>&1) || { echo failed; return; }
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
medians() {  # medians UID DIR: "<zelk ms> <base ms>"
  local uid=$1 dir=$2 i
  local -a new=() old=()
  for ((i = 0; i < runs; i++)); do
    new+=("$(run_ms "$uid" "$zelk" "$dir")")
    [ -n "$base" ] && old+=("$(run_ms "$uid" "$base" "$dir")")
  done
  echo "$(printf '%s\n' "${new[@]}" | median) $([ -n "$base" ] && printf '%s\n' "${old[@]}" | median || echo -)"
}

# What bubblewrap is handed, through a stand-in that counts and goes on
# (zelk hands its children no environment of its own, so the stand-in
# names its file).
bwrap=$(command -v bwrap)
printf '#!/bin/sh\nprintf "%%s\\n" "$#" >>"%s"\nexec %s "$@"\n' "$work/counts" "$bwrap" \
  >"$work/counting-bwrap"
chmod 755 "$work/counting-bwrap"

printf '%-7s %-7s %-10s %-10s %-16s %s\n' uid skills "zelk ms" "base ms" "bwrap args" "sandbox mounts"
for uid in $users; do
  for n in 1 100 1000; do
    dir="$work/u$uid/ws$n"
    layout "$dir" "$n"
    mkdir -p "$work/u$uid/home"
    chown -R "$uid:$uid" "$work/u$uid" 2>/dev/null || [ "$uid" = "$me" ]
    read -r new old <<<"$(medians "$uid" "$dir")"
    mounts=$(cd "$dir" && as_user "$uid" "$dir/../home" "$zelk" skill skills/rep --json |
      sed -n 's/.*"stdout": *"\([0-9]*\)\\n".*/\1/p')
    counts=-
    if [ "$me" = 0 ] && unshare --mount true 2>/dev/null; then
      : >"$work/counts"
      chmod 666 "$work/counts"
      (cd "$dir" && HOME="$dir/../home" unshare --mount sh -c \
        'mount -n --bind "$1" /usr/bin/bwrap && shift && if [ "$1" = 0 ]; then shift; exec "$@"; fi;
         uid=$1; shift; exec setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"' \
        sh "$work/counting-bwrap" "$uid" "$zelk" skill skills/rep >/dev/null 2>&1) || true
      counts=$(tail -n 1 "$work/counts")
    fi
    printf '%-7s %-7s %-10s %-10s %-16s %s\n' "$uid" "$n" "$new" "$old" "$counts" "${mounts:-?}"
  done
done
