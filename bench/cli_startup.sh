#!/usr/bin/env bash
# Start-up cost of the command line: `zelk --help` and a refused command line
# against /bin/true, side by side. Target: each within 1.5 times /bin/true.
set -euo pipefail
zelk="${ZELK_BIN:?set ZELK_BIN to the zelk binary}"
hyperfine -N --warmup 20 --min-runs 300 --ignore-failure \
  --command-name "/bin/true" "/bin/true" \
  --command-name "zelk --help" "$zelk --help" \
  --command-name "zelk (refused: unknown doctor flag)" "$zelk doctor --bogus"
