#!/usr/bin/env bash
# Side by side on one machine: resolving 12 context skills (262,140 bytes) and
# writing the agent-act request, against python3 reading, hashing and
# json.dumps-ing the same texts. Target: zelk at most python3's time.
set -euo pipefail
bench="${BENCH_BUILD:-build/bench}/bench/bench_context_skills"
dir="$(mktemp -d /tmp/zelk-bench-context-XXXXXX)"
trap 'rm -rf "$dir"' EXIT
"$bench" --write-skills="$dir"
echo "cores: $(nproc); skills: $(cat "$dir"/*/SKILL.md | wc -c) bytes"
python3 - "$dir" <<'PY'
import hashlib, json, os, sys, time
root = sys.argv[1]
names = sorted(os.listdir(root))
def run():
    entries = []
    for name in names:
        with open(os.path.join(root, name, "SKILL.md"), "rb") as f:
            data = f.read()
        digest = "sha256:" + hashlib.sha256(data).hexdigest()
        entries.append({"data": {"content": data.decode("utf-8"), "sha256": digest, "ref": name},
                        "meta": {"hash": digest, "size_bytes": len(data)}})
    return json.dumps({"kind": "agent_act", "current_context": entries}, separators=(",", ":"))
times = []
for _ in range(20):
    t = time.perf_counter(); run(); times.append(time.perf_counter() - t)
print(f"python3 read+sha256+json.dumps: {min(times) * 1000:.3f} ms")
PY
"$bench" --benchmark_repetitions=1
