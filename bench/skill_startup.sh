#!/usr/bin/env bash
# Whole-process cost of a one-step `zelk skill` of /bin/true, side by side
# with what it wraps, each pair run back to back and the pairs interleaved so
# both sides see the same machine:
# - unconfined: the skill against /bin/true itself (and, with ZELK_BASE_BIN
#   naming an earlier zelk, against that zelk's run of the same skill, which
#   it should be no slower than);
# - sandboxed (readonly): the skill against a hand-run bubblewrap of
#   /bin/true with the same namespaces and read-only binds. Target: the
#   skill within 2.5 times the bubblewrap run's median wall time.
# - granted (workspace-write, its own directory): with ZELK_BASE_BIN, this
#   zelk against the earlier one; what a grant's bind covers is kept with
#   mounts only where it holds something the run keeps, so it should cost
#   no more.
# Medians of wall time, processor time (user and system of the child and
# what it started) and minor page faults. The store grows by one receipt per
# run, as it would in use.
set -euo pipefail
zelk=${ZELK_BIN:?set ZELK_BIN to the zelk binary}
base=${ZELK_BASE_BIN:-}
runs=${BENCH_RUNS:-60}
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
work=$(cd "$work" && pwd -P)
mkdir -p "$work/plain" "$work/boxed" "$work/granted"
printf 'skill: granted\nrunners:\n  r:\n    type: cli-tool\n    command: /bin/true\n    sandbox:\n      profile: workspace-write\n      writable_paths: ["."]\n' \
  >"$work/granted/X.yaml"
printf -- '---\nname: granted\ndescription: a one-step skill granted its own directory\n---\n' >"$work/granted/SKILL.md"
printf 'skill: plain\nrunners:\n  r:\n    type: cli-tool\n    command: /bin/true\n' >"$work/plain/X.yaml"
printf 'skill: boxed\nrunners:\n  r:\n    type: cli-tool\n    command: /bin/true\n    sandbox:\n      profile: readonly\n' \
  >"$work/boxed/X.yaml"
. "$(dirname "$0")/tools/signing_key.sh"
bench_signing_env "$work"
cd "$work"
python3 - "$zelk" "$base" "$runs" "$work" <<'EOF'
import os, resource, statistics, subprocess, sys, time

zelk, base, runs, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
ro = ["/usr", "/bin", "/sbin", "/lib", "/lib64", work, work + "/boxed"]
bwrap = ["bwrap", "--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL",
         "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"]
for p in ro:
    bwrap += ["--ro-bind-try", p, p]
bwrap += ["--chdir", work + "/boxed", "--", "/bin/true"]

def measure(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed: {done.stderr.decode()}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall * 1000, cpu * 1000, after.ru_minflt - before.ru_minflt

def compare(title, sides, target=None):
    samples = {name: [] for name, _ in sides}
    for _ in range(3):
        for _, command in sides:
            measure(command)
    for i in range(runs):
        # Interleaved pairs, the order turned each time.
        order = sides if i % 2 == 0 else list(reversed(sides))
        for name, command in order:
            samples[name].append(measure(command))
    print(f"{title} ({runs} interleaved pairs; medians)")
    medians = {}
    for name, _ in sides:
        wall, cpu, faults = (statistics.median(s[k] for s in samples[name]) for k in range(3))
        medians[name] = wall
        print(f"  {name:<28} wall {wall:7.2f} ms  processor {cpu:7.2f} ms  minor faults {faults:7.0f}")
    (first, _), (second, _) = sides[0], sides[1]
    ratio = medians[first] / medians[second]
    pairs = sorted(a[0] / b[0] for a, b in zip(samples[first], samples[second]))
    quarter = len(pairs) // 4
    line = (f"  {first} / {second}: {ratio:.2f}x wall (per pair: median {statistics.median(pairs):.2f}x, "
            f"middle half {pairs[quarter]:.2f}x to {pairs[-quarter - 1]:.2f}x)")
    if target is not None:
        line += f"; target <= {target}x: {'met' if ratio <= target else 'missed'}"
    print(line)

compare("unconfined one-step skill", [("zelk skill ./plain", [zelk, "skill", "./plain"]),
                                      ("/bin/true", ["/bin/true"])])
if base:
    compare("unconfined one-step skill, this zelk against the earlier one",
            [("zelk skill ./plain", [zelk, "skill", "./plain"]),
             ("earlier zelk skill ./plain", [base, "skill", "./plain"])])
compare("sandboxed (readonly) one-step skill", [("zelk skill ./boxed", [zelk, "skill", "./boxed"]),
                                                 ("bwrap /bin/true", bwrap)], 2.5)
if base:
    compare("sandboxed one-step skill, this zelk against the earlier one",
            [("zelk skill ./boxed", [zelk, "skill", "./boxed"]),
             ("earlier zelk skill ./boxed", [base, "skill", "./boxed"])])
    compare("granted (workspace-write) one-step skill, this zelk against the earlier one",
            [("zelk skill ./granted", [zelk, "skill", "./granted"]),
             ("earlier zelk skill ./granted", [base, "skill", "./granted"])])
EOF
