#!/usr/bin/env bash
# `zelk mcp serve` over stdio, one session of many tool calls (6,000 unless
# CALLS is set) of a cli-tool skill running /bin/true, at most 32 in flight:
# the server's threads, descriptors and resident memory every 500 calls.
# Target: flat. After the first 1,000 calls threads and descriptors come
# back to where they were, and resident memory grows by less than 10%.
# Run it on a Release build (ZELK_BIN).
set -euo pipefail
zelk=${ZELK_BIN:?set ZELK_BIN to the zelk binary}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/truth"
printf -- '---\nname: truth\ndescription: Runs /bin/true.\nsource:\n  type: cli-tool\n  command: /bin/true\n---\n' \
  >"$work/truth/SKILL.md"
. "$here/tools/signing_key.sh"
bench_signing_env "$work"
export ZELK_RECEIPT_DIR="$work/receipts"
cd "$work"
echo "cores: $(nproc); $(uptime)"
python3 "$here/tools/mcp_stdio_flat.py" "${CALLS:-6000}" 32 500 "$zelk" mcp serve ./truth
