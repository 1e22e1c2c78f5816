#!/usr/bin/env bash
# Whole-process cost of `zelk skill`, side by side with what it wraps: a skill
# whose command is /bin/true against /bin/true itself, and the same skill under
# bubblewrap against bubblewrap running its two probes and the wrapped command.
# The store grows by one receipt per run, as it would in use.
set -euo pipefail
zelk=${ZELK_BIN:?set ZELK_BIN to the zelk binary}
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/plain" "$work/boxed"
printf 'skill: plain\nrunners:\n  r:\n    type: cli-tool\n    command: /bin/true\n' >"$work/plain/X.yaml"
printf 'skill: boxed\nrunners:\n  r:\n    type: cli-tool\n    command: /bin/true\n    sandbox:\n      profile: readonly\n' \
  >"$work/boxed/X.yaml"
. "$(dirname "$0")/tools/signing_key.sh"
bench_signing_env "$work"
cd "$work"
bwrap_args="--unshare-all --die-with-parent --proc /proc --dev /dev --tmpfs /tmp --ro-bind-try /usr /usr --ro-bind-try /bin /bin --ro-bind-try /lib /lib --ro-bind-try /lib64 /lib64"
# The same work bubblewrap does for zelk: the allowing probe, the refusing
# probe and the wrapped command.
# zelk starts its two probes at the same time, so the second line does too.
bwrap_alone="bwrap $bwrap_args -- /usr/bin/true; bwrap $bwrap_args -- /bin/cat /etc/passwd >/dev/null 2>&1; bwrap $bwrap_args --chdir /usr -- /bin/true"
bwrap_paired="bwrap $bwrap_args -- /usr/bin/true & bwrap $bwrap_args -- /bin/cat /etc/passwd >/dev/null 2>&1; wait; bwrap $bwrap_args --chdir /usr -- /bin/true"
hyperfine -N --warmup 5 --runs 100 '/bin/true' "$zelk skill ./plain"
hyperfine --warmup 3 --runs 50 "sh -c '$bwrap_alone'" "sh -c '$bwrap_paired'" "$zelk skill ./boxed"
