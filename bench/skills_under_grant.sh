#!/usr/bin/env bash
# Cost of a sandboxed one-step `zelk skill` (the README's skills/rep,
# `cwd_policy: workspace`) beside many other definitions, all of which the
# run keeps in place. A row is a layout and the run's grant:
#
#   - plain, grant ["."]: 1, 100 and 1,000 other skills in skills/, each
#     with X.yaml, SKILL.md and fixtures/basic.yaml;
#   - linked, grant ["out"] and grant ["packages"]: 500 such skills, each
#     reached through a link `skills/sN -> ../packages/sN` and each with a
#     tool of its own (packages/sN/tools/ns/tN); `out` is made beforehand,
#     so the first grant binds only itself, while the second holds every
#     package;
#   - graphs, grant ["."]: 500 graph skills skills/gN, each with a step
#     that nests the small skill lib/lN by path and a step that runs the
#     project's tool ns.tN (tools/ns/tN).
#
# Prints, per user and row, the median wall time of the run (with
# ZELK_BASE_BIN naming an earlier zelk, that one's too, the two run in
# turns), the arguments handed to bubblewrap, and the mounts the command's
# sandbox holds. Target: every run of either binary seals, and each row
# costs no more than 1.3 times the base's, interleaved, for root and for an
# ordinary user alike. A run that does not seal prints "failed" in its row,
# its error after the table, and makes the script exit 1.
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

# The run's skill, writing its report into what it is granted.
rep() {  # rep DIR GRANT
  local dir=$1 grant=$2 report=report.txt
  [ "$grant" = . ] || report=$grant/report.txt
  mkdir -p "$dir/skills/rep" "$dir/$grant"
  printf -- '---\nname: rep\ndescription: writes a report into the workspace\n---\n' >"$dir/skills/rep/SKILL.md"
  cat >"$dir/skills/rep/X.yaml" <<YAML
skill: rep
runners:
  r:
    type: cli-tool
    command: sh
    args: [-c, 'echo done > $report; grep -c . /proc/self/mountinfo']
    sandbox:
      profile: workspace-write
      cwd_policy: workspace
      writable_paths: ["$grant"]
YAML
}

# A one-step skill named NAME in DIR, with its fixture.
other_skill() {  # other_skill DIR NAME
  local s=$1 name=$2
  mkdir -p "$s/fixtures"
  printf -- '---\nname: %s\ndescription: other skill\n---\n' "$name" >"$s/SKILL.md"
  printf 'skill: %s\nrunners:\n  r:\n    type: cli-tool\n    command: "true"\n    sandbox: {profile: readonly}\n' "$name" >"$s/X.yaml"
  printf 'name: %s-fx\ntarget: {kind: skill, ref: %s}\nexpect: {status: sealed}\n' "$name" "$name" >"$s/fixtures/basic.yaml"
}

tool() {  # tool DIR REF: a cli-tool manifest in DIR
  mkdir -p "$1"
  printf '{"name":"%s","source":{"type":"cli-tool","command":"/bin/echo","args":["real"],"sandbox":{"profile":"readonly"}}}' \
    "$2" >"$1/manifest.json"
}

layout() {  # layout DIR KIND N GRANT
  local dir=$1 kind=$2 n=$3 grant=$4 i
  rep "$dir" "$grant"
  for ((i = 1; i <= n; i++)); do
    case $kind in
      plain) other_skill "$dir/skills/s$i" "s$i" ;;
      linked)
        other_skill "$dir/packages/s$i" "s$i"
        tool "$dir/packages/s$i/tools/ns/t$i" "ns.t$i"
        ln -s "../packages/s$i" "$dir/skills/s$i"
        ;;
      graphs)
        mkdir -p "$dir/lib/l$i"
        printf -- '---\nname: l%d\ndescription: nested skill\n---\n' "$i" >"$dir/lib/l$i/SKILL.md"
        printf 'skill: l%d\nrunners:\n  r:\n    type: cli-tool\n    command: "true"\n    sandbox: {profile: readonly}\n' \
          "$i" >"$dir/lib/l$i/X.yaml"
        tool "$dir/tools/ns/t$i" "ns.t$i"
        other_skill "$dir/skills/g$i" "g$i"
        printf 'skill: g%d\nrunners:\n  flow:\n    type: graph\n    graph:\n      name: g%d\n      steps:\n' "$i" "$i" \
          >"$dir/skills/g$i/X.yaml"
        printf '        - {id: a, skill: ../../lib/l%d}\n        - {id: b, tool: ns.t%d}\n' "$i" "$i" \
          >>"$dir/skills/g$i/X.yaml"
        ;;
    esac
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

run_ms() {  # run_ms UID BIN DIR: wall time of one sealed run, or "failed" (what it said kept in $work/failures)
  local uid=$1 bin=$2 dir=$3 start end
  start=$(date +%s%N)
  if (cd "$dir" && as_user "$uid" "$dir/../home" "$bin" skill skills/rep >"$work/out" 2>"$work/err"); then
    end=$(date +%s%N)
    if grep -qx 'status: sealed' "$work/out"; then
      echo $(((end - start) / 1000000))
      return
    fi
  fi
  printf '%s in %s as uid %s:\n%s\n' "$bin" "$dir" "$uid" "$(head -c 2000 "$work/err" "$work/out")" >>"$work/failures"
  echo failed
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
# names its file). The stand-in covers bubblewrap's own path, so it reaches
# the real one through a bind of it made first.
bwrap=$(command -v bwrap)
printf '#!/bin/sh\nprintf "%%s\\n" "$#" >>"%s"\nexec "%s" "$@"\n' "$work/counts" "$work/real-bwrap" \
  >"$work/counting-bwrap"
chmod 755 "$work/counting-bwrap"
: >"$work/real-bwrap"

# Each row: the directory's name, the number of other definitions, the
# layout and the grant.
rows=(
  "ws1 1 plain ."
  "ws100 100 plain ."
  "ws1000 1000 plain ."
  "linked-out 500 linked out"
  "linked-packages 500 linked packages"
  "graphs 500 graphs ."
)
: >"$work/failures"
printf '%-7s %-7s %-7s %-12s %-10s %-10s %-16s %s\n' uid skills layout grant "zelk ms" "base ms" "bwrap args" \
  "sandbox mounts"
for uid in $users; do
  for row in "${rows[@]}"; do
    read -r name n kind grant <<<"$row"
    dir="$work/u$uid/$name"
    layout "$dir" "$kind" "$n" "$grant"
    mkdir -p "$work/u$uid/home"
    chown -hR "$uid:$uid" "$work/u$uid" 2>/dev/null || [ "$uid" = "$me" ]
    read -r new old <<<"$(medians "$uid" "$dir")"
    mounts=$(cd "$dir" && as_user "$uid" "$dir/../home" "$zelk" skill skills/rep --json 2>/dev/null |
      sed -n 's/.*"stdout": *"\([0-9]*\)\\n".*/\1/p') || true
    counts=-
    if [ "$me" = 0 ] && unshare --mount true 2>/dev/null; then
      : >"$work/counts"
      chmod 666 "$work/counts"
      if (cd "$dir" && HOME="$dir/../home" unshare --mount sh -c \
        'mount -n --bind "$3" "$2" && mount -n --bind "$1" "$3" && shift 3 && if [ "$1" = 0 ]; then shift; exec "$@"; fi;
         uid=$1; shift; exec setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"' \
        sh "$work/counting-bwrap" "$work/real-bwrap" "$bwrap" "$uid" "$zelk" skill skills/rep >"$work/out" 2>"$work/err") &&
        grep -qx 'status: sealed' "$work/out"; then
        counts=$(tail -n 1 "$work/counts")
      else
        printf 'the counted run in %s as uid %s:\n%s\n' "$dir" "$uid" "$(head -c 2000 "$work/err" "$work/out")" \
          >>"$work/failures"
        counts=failed
      fi
    fi
    printf '%-7s %-7s %-7s %-12s %-10s %-10s %-16s %s\n' "$uid" "$n" "$kind" "[\"$grant\"]" "$new" "$old" "$counts" \
      "${mounts:-?}"
  done
done
if [ -s "$work/failures" ]; then
  echo "runs that did not seal:" >&2
  cat "$work/failures" >&2
  exit 1
fi
