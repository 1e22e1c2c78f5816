#!/usr/bin/env bash
# Start-up cost of the command line: `zelk --help` and a refused command line
# against /bin/true, one run of each in turn (bench/tools/interleave.py),
# medians of processor time. Target: each within 1.8 times /bin/true, as for
# `zelk --version` (bench/startup.sh): the Release program keeps address-space
# randomisation and pays for its packed relocations at every start, which a
# fixed-address build (then within 1.5 times) did not. RUNS sets the runs.
set -euo pipefail
zelk="${ZELK_BIN:?set ZELK_BIN to the zelk binary}"
here="$(cd "$(dirname "$0")" && pwd)"
uptime
python3 "$here/tools/interleave.py" --runs "${RUNS:-300}" --warmup 20 --target 1.8 \
  "/bin/true=/bin/true" "zelk --help=$zelk --help"
python3 "$here/tools/interleave.py" --runs "${RUNS:-300}" --warmup 20 --target 1.8 --status "zelk doctor --bogus=64" \
  "/bin/true=/bin/true" "zelk doctor --bogus=$zelk doctor --bogus"
uptime
