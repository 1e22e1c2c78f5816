#!/usr/bin/env bash
# Whole-process start-up of `zelk --version` against /bin/true, one run of each
# in turn (bench/tools/interleave.py), medians of processor time.
# Target: within 1.8 times /bin/true.
# The Release program is a position-independent executable with the
# distribution's hardening (cmake/hardening.cmake): it parses what others send
# it (registry answers, adapter frames, MCP requests, receipts from any store),
# so it keeps address-space randomisation. Its some 21,000 relative
# relocations are packed (DT_RELR), which keeps them cheap to apply; what they
# still cost is a page fault for each page of pointers they write. A
# fixed-address build took about a third less processor time; set ZELK_COMPARE_BIN to
# another build of zelk to run it beside them.
# First checks that the program is so linked, then prints the load, the
# loader's statistics (packed relocations are not counted as relative ones)
# and the page faults of one start. RUNS sets the runs (default 300).
set -euo pipefail
zelk="${ZELK_BIN:-build/bench/zelk}"
here="$(cd "$(dirname "$0")" && pwd)"
"$here/../scripts/check_release_hardening" "$zelk"
echo "cores: $(nproc); $(uptime)"
LD_DEBUG=statistics "$zelk" --version 2>&1 >/dev/null | grep -E "relocations" || true
for program in /bin/true "$zelk" ${ZELK_COMPARE_BIN:+"$ZELK_COMPARE_BIN"}; do
  /usr/bin/time -f "page faults of one start of $program: %R" "$program" --version >/dev/null
done
python3 "$here/tools/interleave.py" --runs "${RUNS:-300}" --warmup 20 --target 1.8 \
  "/bin/true=/bin/true" "zelk --version=$zelk --version" \
  ${ZELK_COMPARE_BIN:+"compared --version=$ZELK_COMPARE_BIN --version"}
uptime
