#!/usr/bin/env bash
# `zelk mcp serve --http-listen`: the round trip of an authorised ping on a
# kept loopback connection, seen by a client that acknowledges late (the
# system's default), median of 20 pings per connection over 15 rounds.
# Target: under 2 ms. Set ZELK_COMPARE_BIN to another build of zelk to run it
# beside, one round of each in turn. ROUNDS sets the rounds.
set -euo pipefail
zelk="${ZELK_BIN:-build/bench/zelk}"
here="$(cd "$(dirname "$0")" && pwd)"
echo "cores: $(nproc); $(uptime)"
python3 "$here/tools/mcp_http_ping.py" --rounds "${ROUNDS:-15}" --pings 20 --target 2 \
  "zelk=$zelk" ${ZELK_COMPARE_BIN:+"compared=$ZELK_COMPARE_BIN"}
uptime
