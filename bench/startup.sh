#!/usr/bin/env bash
# Whole-process start-up of `zelk --version` against /bin/true, side by side.
set -euo pipefail
zelk="${ZELK_BIN:-build/bench/zelk}"
echo "cores: $(nproc)"
hyperfine -N --warmup 50 --runs 500 "$zelk --version" "/bin/true"
