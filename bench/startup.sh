#!/usr/bin/env bash
# Whole-process start-up of `zelk --version` against /bin/true, side by side.
# Target: within 1.3 times /bin/true. The relocations the loader applies at
# start are printed first: the Release program is a fixed-address executable,
# so none of them should be relative ones.
set -euo pipefail
zelk="${ZELK_BIN:-build/bench/zelk}"
echo "cores: $(nproc); $(uptime)"
LD_DEBUG=statistics "$zelk" --version 2>&1 >/dev/null | grep -E "relocations" || true
hyperfine -N --warmup 50 --runs 500 "$zelk --version" "/bin/true"
