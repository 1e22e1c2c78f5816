#!/usr/bin/env bash
# Side by side: zelk loading and validating a typical skill and a 500-step
# graph, against Python's CSafeLoader merely loading the same bytes.
set -euo pipefail
bench="${BENCH_BUILD:?}/bench/bench_parser"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
"$bench" --write-fixtures "$dir"
python3 "$(dirname "$0")/parser_vs_python.py" "$dir"
"$bench" --benchmark_filter='BM_LoadValidate' --benchmark_min_time=0.5s
