#!/usr/bin/env bash
# Side by side: `zelk tool build --all` over 500 tools against Python doing the
# same reads, digests and temporary-file + fsync + rename writes (target: at
# most 1x), and Python only reading the manifests; then `tool search` and
# `tool inspect` among the 500 built tools against /bin/true (target: at most
# 2x).
set -euo pipefail
zelk="${ZELK_BIN:?set ZELK_BIN to the zelk binary}"
script="$(cd "$(dirname "$0")" && pwd)/tool_catalog.py"
zelk_root="$(mktemp -d)"
python_root="$(mktemp -d)"
trap 'rm -rf "$zelk_root" "$python_root"' EXIT
python3 "$script" make "$zelk_root" 500
python3 "$script" make "$python_root" 500
echo "cores: $(nproc); tools: 500"
cd "$zelk_root"
"$zelk" tool build --all >/dev/null
# Both sides digest the same bytes: zelk wrote the hashes Python computes.
python3 "$(dirname "$script")/../tests/cli/tool/check_catalog.py" "$zelk_root"
hyperfine -N --warmup 2 --min-runs 10 \
  --command-name "zelk tool build --all" "$zelk tool build --all" \
  --command-name "python3 build" "python3 $script build $python_root" \
  --command-name "python3 read only" "python3 $script read $python_root"
export ZELK_ENABLE_FIXTURE_TOOL_CATALOG=1
hyperfine -N --warmup 20 --min-runs 300 \
  --command-name "/bin/true" "/bin/true" \
  --command-name "zelk tool search echo" "$zelk tool search echo" \
  --command-name "zelk tool inspect ns07.tool0257" "$zelk tool inspect ns07.tool0257"
