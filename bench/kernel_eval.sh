#!/bin/sh
# The whole `zelk kernel eval` process on a typical document beside /bin/true.
set -eu
: "${ZELK_BIN:?set ZELK_BIN to the zelk binary}"
doc="$(dirname "$0")/../tests/cli/kernel_eval/admit_local_skill.input.json"
hyperfine --warmup 20 --runs 300 -N \
  "/bin/true" \
  "$ZELK_BIN kernel eval --input $doc --json"
